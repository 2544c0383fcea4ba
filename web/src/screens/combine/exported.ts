// The exported view's rules: where the recorded files are now, the files
// written, the report's summary and the episode cutter's arithmetic.
import { formatBytes } from '../../format';
import type { CombineRecord, Film, FileRow } from '../../types';
import { fileNameOf, formatDb, lengthSentence } from './logic';

/** "59 s", "2 min 5 s". */
export function formatTook(seconds: number): string {
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

/** A recorded path, moved to the film folder when the film has a file of that name. */
export function resolvePath(film: Film, path: string): string {
  const name = fileNameOf(path);
  return film.files.some((f) => f.name === name) ? `${film.dir}/${name}` : path;
}

export interface WrittenFile { type: string; path: string; note: string }

export function filesWritten(film: Film, file: FileRow, record: CombineRecord): WrittenFile[] {
  const s = record.settings;
  const rows: WrittenFile[] = [{
    type: 'MP4',
    path: `${film.dir}/${file.name}`,
    note: `${formatBytes(file.size_bytes)} · ${s.tracks === 'khmer_only' ? 'Khmer mix only' : 'Khmer mix + original sound'}`,
  }];
  if (typeof s.subs === 'object' && s.subs !== null) {
    const burn = 'burn' in s.subs;
    rows.push({
      type: 'SRT',
      path: resolvePath(film, 'burn' in s.subs ? s.subs.burn : s.subs.track),
      note: burn ? 'Khmer subtitles, also drawn into the picture' : 'Khmer subtitles, also inside the .mp4 as a track',
    });
  }
  rows.push({ type: 'WAV', path: resolvePath(film, s.voice), note: 'Khmer voices only' });
  if (s.music) rows.push({ type: 'WAV', path: resolvePath(film, s.music), note: 'Music and effects only' });
  return rows;
}

export interface SummaryRow { label: string; value: string; warn: boolean }

export function summary(record: CombineRecord): SummaryRow[] {
  const r = record.report;
  const rows: SummaryRow[] = [{ label: 'Export took', value: formatTook(r.took_s), warn: false }];
  if (r.cues !== null) rows.push({ label: 'Cues', value: r.cues.toLocaleString(), warn: false });
  if (r.speakers !== null) rows.push({ label: 'Speakers', value: String(r.speakers), warn: false });
  rows.push(
    { label: 'Lines that overrun', value: String(r.overruns), warn: r.overruns > 0 },
    { label: 'Loudness', value: `${formatDb(r.loudness.output_i)} LUFS`, warn: false },
    { label: 'True peak', value: `${formatDb(r.loudness.output_tp)} dBTP`, warn: false },
    {
      label: 'Video and audio length',
      value: r.length.matches ? 'match' : lengthSentence(r.length.diff_s).replace(/^The voice track /, 'voice '),
      warn: !r.length.matches,
    },
  );
  return rows;
}

export const EPISODE_PRESETS = [10, 15, 20, 30] as const;

export const validMinutes = (minutes: number) => Number.isFinite(minutes) && minutes >= 1 && minutes <= 360;

/** How many episodes a film of that length makes; 0 when the minutes are not valid. */
export function episodeCount(durationS: number, minutes: number): number {
  return validMinutes(minutes) ? Math.ceil(durationS / (minutes * 60)) : 0;
}

/** "3 episodes · Film ep-01.mp4 … Film ep-03.mp4". */
export function episodesLine(paths: string[]): string {
  const n = paths.length;
  const first = paths[0] ? fileNameOf(paths[0]) : '';
  const last = n > 1 ? fileNameOf(paths[n - 1]) : '';
  return `${n} ${n === 1 ? 'episode' : 'episodes'} · ${first} … ${last}`;
}
