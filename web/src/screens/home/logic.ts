// Home's rules that need no browser.
import { channelsLabel, formatBytes, formatDuration } from '../../format';
import type { Film, FileRow, ToolId } from '../../types';

/** The tool that opens a file, by the end of its name. */
export function toolForFile(name: string): ToolId {
  if (name.endsWith('.km.srt')) return 'voice';
  if (name.endsWith('.srt')) return 'translate';
  if (name.endsWith('.km.wav') || name.endsWith('.km.mp4')) return 'combine';
  return 'transcribe';
}

/** "2:14:08 · 1080p · h264 · 5.1 sound · 4.8 GB", or "subtitles only". */
export function filmSummary(film: Film): string {
  const f = film.facts;
  if (!f) return 'subtitles only';
  return [
    formatDuration(f.duration_s),
    f.height ? `${f.height}p` : 'audio only',
    f.video_codec ?? '',
    channelsLabel(f.audio_channels),
    formatBytes(f.size_bytes),
  ].filter((s) => s !== '').join(' · ');
}

/** The source file's picture and sound; every other file's size. */
export function fileDetail(film: Film, file: FileRow): string {
  if (file.name === film.source && film.facts) {
    return [film.facts.height ? `${film.facts.height}p` : '', channelsLabel(film.facts.audio_channels)]
      .filter((s) => s !== '').join(' · ');
  }
  return formatBytes(file.size_bytes);
}

/** The first film with an unfinished full dub, else the newest film. */
export function homeFilm(films: Film[]): Film | null {
  return films.find((f) => f.chain && f.chain.state.state !== 'done') ?? films[0] ?? null;
}

/** One http or https address with no blank in it, or null. */
export function asLink(text: string): string | null {
  const t = text.trim();
  return /^https?:\/\/\S+$/.test(t) ? t : null;
}
