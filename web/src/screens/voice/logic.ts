// The Voice screen's rules: the engines, the cast (least-used voices, sex
// guesses, shared voices), the draft's signature, what is left to voice,
// the fixes of a line that is too long, and the timeline's geometry.
import type { CastEntry, CueState, CueView, Draft, Job, KeyId, SexGuess, Voice, VoiceView } from '../../types';
import { oneDecimal } from '../translate/measure';

export const SAVE_DELAY_MS = 400;
export const QUOTE_DELAY_MS = 300;
export const REFRESH_DELAY_MS = 900;

export type EngineKey = 'azure' | 'kiri' | 'voxcpm' | 'voxcpm_local';

export interface EngineRow { key: KeyId; option: string; about: string; note: string; notice: string }

export const KIRI_HOST = 'api.kiritts.com';
export const VOXCPM_DEMO_HOST = 'huggingface.co';

export const VOICE_ENGINES: Record<EngineKey, EngineRow> = {
  azure: {
    key: 'azure_speech',
    option: 'Azure · 2 voices',
    about: 'Azure Speech has two Khmer voices, Piseth (male) and Sreymom (female). Only the Khmer text is sent; no audio leaves this computer.',
    note: 'The key belongs to one Azure region. The region is set in Settings. There is no offline Khmer voice yet.',
    notice: 'The text is sent to Microsoft Azure Speech in the region set in Settings. Audio comes back; nothing else leaves this computer.',
  },
  kiri: {
    key: 'kiri',
    option: 'Kiri · 12 voices',
    about: 'Kiri TTS has twelve Khmer voices, seven male and five female, so most casts get a voice for each speaker. Only the Khmer text is sent; no audio leaves this computer.',
    note: 'Kiri\'s API needs its Starter plan or higher. Kiri has no pitch control; pace is sent as Kiri\'s speed.',
    notice: `The text is sent to Kiri TTS (${KIRI_HOST}). Audio comes back; nothing else leaves this computer. Kiri takes the credits from your plan's monthly pool.`,
  },
  voxcpm: {
    key: 'huggingface',
    option: 'VoxCPM2 · free',
    about: `VoxCPM2 is an open voice model from OpenBMB that speaks Khmer among 30 languages. It is used through its free demo (${VOXCPM_DEMO_HOST}). Only the Khmer text is sent, to the Space openbmb/VoxCPM-Demo.`,
    note: 'It needs no key and costs nothing. It has no ready voices: each of the eight here is made once from a description and kept on this computer (in .varnelle/voxcpm-voices in your home folder), so a speaker keeps one voice. It is a demo: it can be busy, and then the job waits. No pitch or pace control.',
    notice: 'The text is sent to the VoxCPM2 demo Space on Hugging Face. Audio comes back; nothing else leaves this computer.',
  },
  voxcpm_local: {
    key: 'huggingface',
    option: 'VoxCPM2 · this computer',
    about: 'The same VoxCPM2 model, run on this computer. Nothing is sent anywhere.',
    note: 'It costs nothing and never waits on a busy demo. It needs about 8 GB of memory and is quick only on an Apple-silicon Mac or with an NVIDIA graphics card. The voices are the demo\'s eight, kept in .varnelle/voxcpm-voices, so a speaker sounds the same on either. No pitch or pace control.',
    notice: 'Nothing leaves this computer: VoxCPM2 runs here.',
  },
};

/** The setting as an engine; a missing or unknown one is Azure. */
export function engineKey(setting: string | null | undefined): EngineKey {
  return setting && setting in VOICE_ENGINES ? (setting as EngineKey) : 'azure';
}

/** The engine whose notice the sheet shows, by the view's engine id. */
export function noticeFor(viewEngine: string): string {
  if (viewEngine === 'kiritts') return VOICE_ENGINES.kiri.notice;
  if (viewEngine === 'voxcpm' || viewEngine === 'voxcpm_local') return VOICE_ENGINES[viewEngine].notice;
  return VOICE_ENGINES.azure.notice;
}

export const CUE_FILTERS: { id: 'too_long' | 'failed' | 'waiting'; label: string }[] = [
  { id: 'too_long', label: 'Long' },
  { id: 'failed', label: 'Failed' },
  { id: 'waiting', label: 'Waiting' },
];
export type CueFilter = 'all' | 'too_long' | 'failed' | 'waiting';

export const OVERRUN_CHOICES = [
  { value: 'flag', label: 'Flag it for me' },
  { value: 'gap', label: 'Let it run into the next gap' },
  { value: 'cut', label: 'Cut it at the cue end' },
] as const;

export const STATE_WORDS: Record<CueState, string> = {
  waiting: 'Waiting',
  ready: 'Fits',
  into_gap: 'Runs into the gap',
  too_long: 'Too long',
  cut: 'Cut off',
  failed: 'Failed',
  empty: 'No text',
};

// ---------------------------------------------------------------- the plan

/**
 * Canonical text of a value: object keys sorted, lists in order, anything
 * else as JSON. The core keeps the draft's numbers as 32-bit floats, and a
 * job's settings hold them widened (1.15 as 1.149999976158142), so a number
 * is written at that precision on both sides.
 */
function canonical(value: unknown): string {
  if (typeof value === 'number') return JSON.stringify(Number.isInteger(value) ? value : Math.fround(value));
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const o = value as Record<string, unknown>;
    return `{${Object.keys(o).sort().map((k) => `${k}:${canonical(o[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

/** What a run would voice from: two drafts with the same signature make the same track. */
export function draftSignature(d: Partial<Draft>): string {
  return canonical({
    cast: d.cast, max_speed: d.max_speed, overrun: d.overrun, fixes: d.fixes ?? {}, per_speaker: d.per_speaker, clips: d.clips,
  });
}

export interface Counts { all: number; waiting: number; failed: number; too_long: number; empty: number; toVoice: number; voiced: number }

export function countCues(cues: readonly CueView[]): Counts {
  const c = { all: cues.length, waiting: 0, failed: 0, too_long: 0, empty: 0 };
  for (const cue of cues) {
    if (cue.state === 'waiting' || cue.state === 'failed' || cue.state === 'too_long' || cue.state === 'empty') c[cue.state] += 1;
  }
  return { ...c, toVoice: c.waiting + c.failed, voiced: c.all - c.waiting - c.failed - c.empty };
}

/** `edited`: texts changed on the screen that the view does not show yet (their save is on its way). */
export function workToDo(view: VoiceView, draft: Draft, job: Job | null, edited = false): boolean {
  if (countCues(view.cues).toVoice > 0 || view.changed.length > 0 || edited) return true;
  return job?.state === 'done' && draftSignature(job.settings as Partial<Draft>) !== draftSignature(draft);
}

// ---------------------------------------------------------------- the cast

const tagNumber = (tag: string) => (tag === 'all' ? 0 : Number(tag.slice(1)));
const byNumber = (a: string, b: string) => tagNumber(a) - tagNumber(b);

/** The voice of a gender that the fewest other speakers use; the catalogue's order breaks ties. */
export function leastUsedVoice(cast: Record<string, CastEntry>, voices: readonly Voice[], gender: string, tag: string): string | null {
  let best: string | null = null;
  let fewest = Infinity;
  for (const v of voices) {
    if (v.gender !== gender) continue;
    const uses = Object.entries(cast).filter(([t, e]) => t !== tag && e.voice === v.id).length;
    if (uses < fewest) { best = v.id; fewest = uses; }
  }
  return best;
}

/** "Male" or "Female" pressed: always the least-used voice of that gender. */
export function setSex(cast: Record<string, CastEntry>, voices: readonly Voice[], tag: string, gender: string): Record<string, CastEntry> {
  const entry = cast[tag];
  const voice = entry ? leastUsedVoice(cast, voices, gender, tag) : null;
  if (!entry || voice === null || voice === entry.voice) return cast;
  return { ...cast, [tag]: { ...entry, voice } };
}

/** A guess leaves alone speakers whose voice already has the guessed gender. */
export function applyGuess(cast: Record<string, CastEntry>, voices: readonly Voice[], guess: Record<string, SexGuess>): Record<string, CastEntry> {
  let next = cast;
  for (const [tag, g] of Object.entries(guess)) {
    const entry = next[tag];
    if (!entry) continue;
    if (voices.find((v) => v.id === entry.voice)?.gender === g.gender) continue;
    next = setSex(next, voices, tag, g.gender);
  }
  return next;
}

/** Speakers sharing a voice: groups of two or more, each by speaker number. */
export function sharedVoices(cast: Record<string, CastEntry>): { voice: string; tags: string[] }[] {
  const groups = new Map<string, string[]>();
  for (const [tag, e] of Object.entries(cast)) groups.set(e.voice, [...(groups.get(e.voice) ?? []), tag]);
  return [...groups].filter(([, tags]) => tags.length > 1).map(([voice, tags]) => ({ voice, tags: tags.sort(byNumber) }));
}

/** "S1 and S2", "S1, S2 and S3". */
export function joinTags(tags: readonly string[]): string {
  return tags.length < 2 ? tags.join('') : `${tags.slice(0, -1).join(', ')} and ${tags[tags.length - 1]}`;
}

export function voiceName(voices: readonly Voice[], id: string): string {
  const v = voices.find((x) => x.id === id);
  if (!v) return id;
  const dot = v.label.indexOf(' ·');
  return dot < 0 ? v.label : v.label.slice(0, dot);
}

export const cueTag = (cue: Pick<CueView, 'speaker'>) => (cue.speaker === null ? 'all' : `S${cue.speaker}`);

/** A speaker's cues for Watch: longest first. */
export function watchOrder(cues: readonly CueView[], tag: string): CueView[] {
  return cues.filter((c) => cueTag(c) === tag)
    .map((c, i) => ({ c, i }))
    .sort((a, b) => (b.c.end_ms - b.c.start_ms) - (a.c.end_ms - a.c.start_ms) || a.i - b.i)
    .map(({ c }) => c);
}

/** The longest voiced clip of a speaker, played as it sounds in the track. */
export function preview(cues: readonly CueView[], tag: string): CueView | null {
  let best: CueView | null = null;
  for (const c of cues) {
    if (cueTag(c) !== tag || !c.clip || !c.voice_ms) continue;
    if (!best || c.voice_ms > (best.voice_ms ?? 0)) best = c;
  }
  return best;
}

export function pitchLabel(st: number): string {
  if (st > 0) return `+${st} st`;
  if (st < 0) return `\u2212${Math.abs(st)} st`;
  return '0 st';
}

/** "1 cue", "2 cues", with locale grouping; "3 too long" keeps one form. */
export function counted(n: number, word: string, plural = `${word}s`): string {
  return `${n.toLocaleString()} ${n === 1 ? word : plural}`;
}

// ---------------------------------------------------------------- fixes

export interface FixOption { id: 'shorter' | 'speed' | 'gap' | 'regenerate'; label: string; disabled?: boolean; need?: number }

/** What helps a line that is too long, best first. */
export function fixOptions(cue: CueView, limit = 1.3): FixOption[] {
  const slot = cue.end_ms - cue.start_ms;
  const need = cue.voice_ms ? Math.ceil((cue.voice_ms / slot) * 100 - 1e-9) / 100 : 1;
  const options: FixOption[] = [{ id: 'shorter', label: 'Use a shorter translation' }];
  options.push(need <= limit
    ? { id: 'speed', label: `Speed this line up to ${need.toFixed(2)}×`, need }
    : { id: 'speed', label: `Speed this line up (it would need ${need.toFixed(2)}×, over the ${limit.toFixed(2)}× limit)`, disabled: true, need });
  if (cue.rule !== 'gap' && cue.gap_ms > 0) {
    options.push(cue.over_ms <= cue.gap_ms
      ? { id: 'gap', label: `Let it run ${oneDecimal(cue.over_ms / 1000)} s into the next gap` }
      : { id: 'gap', label: `Let it run into the next gap (only ${oneDecimal(cue.gap_ms / 1000)} s free)`, disabled: true });
  }
  options.push({ id: 'regenerate', label: 'Regenerate the same text' });
  return options;
}

// ---------------------------------------------------------------- timeline

/** Pixels per second at a zoom from 1 to 10. */
export function pps(zoom: number): number {
  return 2 * 1.75 ** (zoom - 1);
}

const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800];

/** Seconds between ruler ticks: the first step at least 70 pixels wide. */
export function tickStep(pixelsPerSecond: number): number {
  return STEPS.find((s) => s * pixelsPerSecond >= 70) ?? 3600;
}

export function ticks(fromMs: number, toMs: number, totalMs: number, pixelsPerSecond: number): number[] {
  const step = tickStep(pixelsPerSecond);
  const end = Math.min(toMs, totalMs) / 1000;
  const out: number[] = [];
  for (let t = Math.floor(fromMs / 1000 / step) * step; t <= end; t += step) out.push(t);
  return out;
}

/** 00:30 below an hour, 1:05:00 from an hour. */
export function tickLabel(seconds: number): string {
  const two = (v: number) => String(v).padStart(2, '0');
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** The span drawn around the scroll position: one width before, two after, in ms. */
export function visibleWindow(scrollLeft: number, width: number, pixelsPerSecond: number): { from: number; to: number } {
  return {
    from: Math.max(0, ((scrollLeft - width) / pixelsPerSecond) * 1000),
    to: ((scrollLeft + 2 * width) / pixelsPerSecond) * 1000,
  };
}

export function clipGeometry(cue: CueView, pixelsPerSecond: number): { x: number; width: number; over: number } {
  const over = cue.state === 'too_long' || cue.state === 'into_gap' ? (cue.over_ms / 1000) * pixelsPerSecond : 0;
  return {
    x: (cue.start_ms / 1000) * pixelsPerSecond,
    width: Math.max(6, ((cue.end_ms - cue.start_ms) / 1000) * pixelsPerSecond),
    over,
  };
}

/** The scroll position that keeps the playhead still on screen when the zoom changes. */
export function zoomScroll(positionS: number, oldPps: number, newPps: number, oldScroll: number): number {
  return positionS * newPps - (positionS * oldPps - oldScroll);
}

/** "00:41:10,800" and its end without the first six characters ("14,700"). */
export { cueTime } from '../transcribe/transcript';

export function playedMs(cue: CueView): number {
  return cue.voice_ms ? Math.round(cue.voice_ms / (cue.speed || 1)) : 0;
}
