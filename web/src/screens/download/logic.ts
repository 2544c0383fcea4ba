// The Download screen's rules that need no browser.
import { formatBytes } from '../../format';
import type { DownloadOptions, DownloadSettings, Film, Job, LinkInfo, Quality, ToolStatus } from '../../types';
import { jobKey } from '../../jobKey';
import type { MarkKind } from '../../stores/marks';

export const WAITING_NOTE = 'Waiting for the download before it';
export const RIGHTS_LABEL = 'I own this video or have permission to reuse it';

/**
 * A typed time in seconds: up to three fields split at ":", each digits with
 * an optional decimal part, every field after the first below 60, folded as
 * minutes and seconds ("1:02:03", "62:03" and "3723" are all 3723). Anything
 * else is null.
 */
export function parseTime(text: string): number | null {
  const fields = text.trim().split(':');
  if (fields.length > 3) return null;
  let total = 0;
  for (let i = 0; i < fields.length; i++) {
    if (!/^\d+(\.\d+)?$/.test(fields[i])) return null;
    const v = Number(fields[i]);
    if (i > 0 && v >= 60) return null;
    total = total * 60 + v;
  }
  return total;
}

/** 3723 → "1:02:03": hours, then minutes and seconds in two digits, the seconds rounded. */
export function writeTime(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  const two = (v: number) => String(v).padStart(2, '0');
  return `${Math.floor(total / 3600)}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

export function isPlaylist(info: LinkInfo | null): boolean {
  return (info?.entries.length ?? 0) > 0;
}

/** What is wrong with the part to download, or null; only for one video with the part ticked. */
export function partProblem(info: LinkInfo | null, onlyPart: boolean, from: string, to: string): string | null {
  if (!onlyPart || isPlaylist(info)) return null;
  const a = parseTime(from);
  const b = parseTime(to);
  if (a === null || b === null) return 'Write the times as 1:02:03, 62:03 or 3723.';
  if (b <= a) return 'The end must come after the start.';
  const length = info?.duration_s;
  if (length != null && b > length + 1) return `The video is ${writeTime(length)} long.`;
  return null;
}

export interface Choices {
  quality: Quality;
  audioToo: boolean;
  captions: boolean;
  onlyPart: boolean;
  from: string;
  to: string;
  rights: boolean;
}

/** The options sent beside the facts. */
export function downloadOptions(info: LinkInfo | null, c: Choices): DownloadOptions {
  const applies = c.onlyPart && !isPlaylist(info);
  const from = parseTime(c.from);
  const to = parseTime(c.to);
  return {
    quality: c.quality,
    audio_too: c.audioToo && c.quality !== 'audio',
    captions: c.captions,
    section: applies && from !== null && to !== null ? { from_s: from, to_s: to } : null,
    rights: c.rights,
  };
}

/** The first reason the download cannot start yet (the button's tooltip), or null. */
export function holdBack(tool: ToolStatus | null, info: LinkInfo | null, rights: boolean, problem: string | null): string | null {
  if (tool && !tool.path) return 'yt-dlp is needed first';
  if (!info) return 'Paste a link first';
  if (!rights) return `Tick “${RIGHTS_LABEL}” first`;
  return problem;
}

/** The quality kept after a new read: the same when still offered, else the first offered. */
export function keptQuality(info: LinkInfo, quality: Quality): Quality {
  return info.choices.some((c) => c.quality === quality) ? quality : info.choices[0]?.quality ?? quality;
}

/** Whether a typed link names a playlist: a "list=" field in its query. */
export function hasListField(link: string): boolean {
  return /[?&]list=/.test(link);
}

/** "youtube.com" for https://www.youtube.com/watch?v=…; "Web" when it is no address. */
export function hostLabel(link: string): string {
  try {
    const host = new URL(link.trim()).hostname;
    if (!host) return 'Web';
    return host.replace(/^www\./, '');
  } catch {
    return 'Web';
  }
}

export type RowTone = 'done' | 'failed' | 'paused' | 'waiting' | 'running';
export type RowAction = 'transcribe' | 'retry' | 'resume' | 'pause';

export interface RowView {
  stateText: string;
  tone: RowTone;
  action: RowAction;
  note: string;
  percent: number;
}

export function downloadPercent(job: Job): number {
  const fraction = job.state === 'done' ? 1 : Number.isFinite(job.part_fraction) ? job.part_fraction : 0;
  return Math.round(100 * Math.min(1, Math.max(0, fraction)));
}

/** How a download job shows as a queue row. */
export function rowView(job: Job): RowView {
  const percent = downloadPercent(job);
  switch (job.state) {
    case 'done':
      return { stateText: 'Done', tone: 'done', action: 'transcribe', percent,
        note: job.output ? `Saved as ${job.output.slice(job.output.lastIndexOf('/') + 1)}` : 'Saved' };
    case 'failed':
      return { stateText: 'Failed', tone: 'failed', action: 'retry', percent, note: job.error ?? 'Stopped. Retry to continue.' };
    case 'paused':
      return { stateText: 'Paused', tone: 'paused', action: 'resume', percent,
        note: job.part_fraction > 0 ? `Paused at ${percent}%. Resume continues the partial file.` : 'Paused.' };
    default:
      if (job.state === 'queued' || job.note === WAITING_NOTE) {
        return { stateText: 'Waiting', tone: 'waiting', action: 'pause', percent, note: 'Starts when the download before it finishes.' };
      }
      return { stateText: `${percent}%`, tone: 'running', action: 'pause', percent, note: job.note || 'Starting' };
  }
}

export const TONE_MARK: Record<RowTone, MarkKind | null> = {
  done: 'done', running: 'running', paused: 'attention', failed: 'failed', waiting: null,
};

export const QUALITY_WORD: Record<Quality, string> = { '1080': '1080p', '720': '720p', audio: 'audio' };

/** The download jobs of every film, oldest first, ties by id. */
export function queueOf(jobs: Record<string, Job>): Job[] {
  return Object.values(jobs)
    .filter((j) => j.tool === 'download')
    .sort((a, b) => a.created_at - b.created_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function isActiveDownload(job: Job): boolean {
  return job.state === 'queued' || job.state === 'running';
}

/** The job that is downloading now: the first active one whose row is running. */
export function downloading(queue: readonly Job[]): Job | null {
  return queue.find((j) => isActiveDownload(j) && rowView(j).tone === 'running') ?? null;
}

/** Pausing the queue: the waiting jobs first, the one downloading last, so none starts in its place. */
export function pauseOrder(queue: readonly Job[]): Job[] {
  const active = queue.filter(isActiveDownload);
  const now = downloading(queue);
  return [...active.filter((j) => j !== now), ...(now ? [now] : [])];
}

export function settingsOf(job: Job): Partial<DownloadSettings> {
  return job.settings && typeof job.settings === 'object' ? (job.settings as Partial<DownloadSettings>) : {};
}

/**
 * The jobs that finished since they were last seen: seen before in another
 * state and done now. `seen` (by jobKey()) is updated to the current states.
 */
export function newlyDone(seen: Map<string, string>, queue: readonly Job[]): Job[] {
  const done: Job[] = [];
  for (const job of queue) {
    const before = seen.get(jobKey(job));
    if (before !== undefined && before !== 'done' && job.state === 'done') done.push(job);
    seen.set(jobKey(job), job.state);
  }
  return done;
}

/** What a finished download's file is, by the end of its name; any other file shows its size. */
export function fileDescription(name: string, sizeBytes: number): string {
  if (name.endsWith('.source-thumbnail.jpg')) return 'The video\'s own thumbnail';
  if (name.endsWith('.mp4')) return 'The video, for 5 Combine';
  if (name.endsWith('.m4a')) return 'The sound by itself';
  if (name.endsWith('.srt')) return 'Uploader captions, no speaker labels';
  if (name.endsWith('.info.json')) return 'Title, channel, link and licence';
  return formatBytes(sizeBytes);
}

/** The film's files that a download made. */
export function downloadFiles(film: Film | null) {
  return film ? film.files.filter((f) => f.record?.tool === 'download') : [];
}

/** The name the output port shows for the film: its downloaded source, else what its job will make. */
export function outputName(film: Film | null, job: Job | null): string | null {
  if (!film) return null;
  const files = downloadFiles(film);
  if (files.length > 0 && film.source && files.some((f) => f.name === film.source)) return film.source;
  if (job) return `${film.stem}${settingsOf(job).quality === 'audio' ? '.m4a' : '.mp4'}`;
  return null;
}
