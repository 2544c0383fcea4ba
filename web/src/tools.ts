// The two fixed tables every screen uses: the tools and the publishing sites.
import type { KeyId, Settings, ToolId } from './types';

export interface Tool {
  n: number;
  id: ToolId;
  name: string;
  input: string;
  output: string;
  note: string;
}

/** The first five rows are the dub line that Home shows as steps. */
export const TOOLS: readonly Tool[] = [
  { n: 1, id: 'download', name: 'Download', input: 'YouTube · Facebook', output: '.mp4', note: 'Save a video you own or may reuse.' },
  { n: 2, id: 'transcribe', name: 'Transcribe', input: 'video · audio', output: '.srt', note: 'English or Chinese speech, each speaker labelled.' },
  { n: 3, id: 'translate', name: 'Translate', input: '.srt', output: '.km.srt', note: 'To Khmer. Timecodes and speakers stay.' },
  { n: 4, id: 'voice', name: 'Voice', input: '.km.srt', output: '.wav', note: 'One Khmer voice per speaker, timed to each cue.' },
  { n: 5, id: 'combine', name: 'Combine', input: 'video + .wav', output: '.mp4', note: 'Khmer track over the film, music kept.' },
  { n: 6, id: 'split', name: 'Split', input: 'any video', output: 'chunks', note: 'Cut a video into parts of the minutes you set.' },
  { n: 7, id: 'poster', name: 'Poster', input: 'artwork', output: 'poster · banner', note: "Redesign a film's artwork into a poster and a website banner." },
  { n: 8, id: 'publish', name: 'Publish', input: 'episodes', output: 'Sorella · Tavik', note: 'Make a series on Sorella or Tavik and upload its episodes.' },
];

export function toolById(id: string): Tool | undefined {
  return TOOLS.find((t) => t.id === id);
}

/** "2 Transcribe" for a tool of the table, "Imported" for anything else. */
export function toolLabel(tool: string): string {
  const t = toolById(tool);
  return t ? `${t.n} ${t.name}` : 'Imported';
}

/** The tool's name, or the tool text itself when the table has no such row. */
export function toolName(tool: string): string {
  return toolById(tool)?.name ?? tool;
}

export function visibleTools(publishOn: boolean): readonly Tool[] {
  return publishOn ? TOOLS : TOOLS.filter((t) => t.id !== 'publish');
}

export function isToolRoute(route: string): route is ToolId {
  return toolById(route) !== undefined;
}

export type SiteId = 'sorella' | 'tavik';

export interface Site {
  id: SiteId;
  name: string;
  keyId: KeyId;
  urlSetting: keyof Settings;
  emailSetting: keyof Settings;
  defaultUrl: string;
}

export const SITES: readonly Site[] = [
  { id: 'sorella', name: 'Sorella', keyId: 'sorella', urlSetting: 'sorella_url', emailSetting: 'sorella_email', defaultUrl: 'https://admin.sorella.tv' },
  { id: 'tavik', name: 'Tavik', keyId: 'tavik', urlSetting: 'tavik_url', emailSetting: 'tavik_email', defaultUrl: 'https://admin.tavik.tv' },
];
