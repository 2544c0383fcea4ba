// The Split screen's arithmetic: the minutes typed, the chunks expected and
// the plan shown before a run.
import { formatDuration } from '../../format';

export const QUICK_MINUTES = [5, 10, 15, 30] as const;
export const PLAN_ROWS = 200;
export const VIDEO_FILTER = 'Video';
export const VIDEO_TYPES = ['mp4', 'mkv', 'mov', 'webm', 'avi', 'm4v', 'ts', 'mts', 'm2ts', 'flv', 'wmv', 'mpg', 'mpeg', '3gp'];

/** The typed minutes as a number, or null when they are not a usable length (one second at least). */
export function readMinutes(text: string): number | null {
  if (text.trim() === '') return null;
  const minutes = Number(text);
  return Number.isFinite(minutes) && minutes * 60 >= 1 ? minutes : null;
}

/** The chunks a video of that length makes; an exact multiple does not count one more. */
export function expectedChunks(lengthS: number, minutes: number | null): number {
  if (minutes === null || lengthS <= 0) return 0;
  return Math.max(1, Math.ceil(lengthS / (minutes * 60) - 0.000001));
}

export interface PlanRow { n: string; from: string; length: string }

/** The first rows of the plan, at most PLAN_ROWS. */
export function planRows(lengthS: number, minutes: number | null): PlanRow[] {
  const count = Math.min(PLAN_ROWS, expectedChunks(lengthS, minutes));
  const each = (minutes ?? 0) * 60;
  return Array.from({ length: count }, (_, i) => {
    const start = i * each;
    return {
      n: String(i + 1).padStart(2, '0'),
      from: `from ${formatDuration(start)}`,
      length: `≈ ${formatDuration(Math.min(each, lengthS - start))}`,
    };
  });
}

/** What the left panel says of the minutes. */
export function chunkSentence(lengthS: number, minutes: number | null): string {
  if (minutes === null) return 'Enter a number above 0, such as 10 or 2.5.';
  const count = expectedChunks(lengthS, minutes);
  if (count <= 1) {
    return `The video is ${formatDuration(lengthS)} long, shorter than one chunk of that length, so you get one chunk: a copy of the whole video.`;
  }
  return `${count} chunks of about ${formatDuration(minutes * 60)}; the last holds the remaining ${formatDuration(lengthS - (count - 1) * minutes * 60)}.`;
}

/** The part of a path after its last "/" or "\". */
export function baseName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

/** A file name without its last extension. */
export function stemOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}
