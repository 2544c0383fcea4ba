// The demo's downloads: sample videos, a three-video playlist, a private
// video that fails, and one download at a time while the others wait. It
// builds on the base module and plugs itself in there (index.ts). Its query
// keys: `dl=queue` starts with a download in every state, `ytdlp=missing`
// has no yt-dlp.
import type {
  DownloadChoice, DownloadSettings, Film, Job, LinkInfo, PlaylistEntry, Quality, Section, StartDownload, ToolStatus,
} from '../types';
import { sameJob, type JobRef } from '../jobKey';
import { emitJob, fileRow, findFilm, hash, hasTask, jobCommand, makeFilm, now, putFile, setTask, state, stopTimer } from './mock';

export const TICK_MS = 250;
const STEP = 0.05;
const WAITING = 'Waiting for the download before it';
const PRIVATE = 'This video is private. Ask the uploader for a copy or for access, then retry.';
const NOT_A_LINK = 'That is not a link. Paste the full address, starting with https://.';
const RIGHTS = 'Tick “I own this video or have permission to reuse it” first. Nothing was downloaded.';

// A small picture in place of a site's thumbnail: the demo never touches the network.
const THUMBNAIL = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">'
  + '<stop offset="0" stop-color="#1d3b4f"/><stop offset="1" stop-color="#c98a3c"/></linearGradient></defs>'
  + '<rect width="320" height="180" fill="url(#g)"/></svg>',
)}`;

const SAMPLES = [
  { title: 'Harbour Lights — Full Film', channel: 'Tidewater Pictures', duration: 5412, date: '2024-03-18', license: 'Creative Commons Attribution license (reuse allowed)' },
  { title: 'The Lantern Keeper', channel: 'North Shore Films', duration: 2718, date: '2023-11-02', license: null },
  { title: 'Rice Fields at Dawn (short)', channel: 'Mekong Stories', duration: 906, date: '2025-01-27', license: 'Creative Commons Attribution license (reuse allowed)' },
];

const PLAYLIST = [
  { title: 'River Towns, Episode 1', duration: 1520 },
  { title: 'River Towns, Episode 2', duration: 1488 },
  { title: 'River Towns, Episode 3', duration: 1602 },
];

/** Whether the page address says yt-dlp is missing (read when asked: it needs no film). */
function ytdlpMissing(): boolean {
  return typeof location !== 'undefined' && new URLSearchParams(location.search).get('ytdlp') === 'missing';
}

/** What yt-dlp reports: found, unless the demo says it is missing and it was not installed since. */
function ytdlp(): ToolStatus {
  const row = state.tools.find((t) => t.name === 'yt-dlp');
  if (row?.path || ytdlpMissing()) return row ?? { name: 'yt-dlp', path: null, version: null };
  return { name: 'yt-dlp', path: '/opt/homebrew/bin/yt-dlp', version: '2026.05.02' };
}

/** The core's test of a link: http or https, at least 11 bytes, no blank anywhere. */
function checkLink(url: string): void {
  if (!/^https?:\/\//.test(url) || url.length < 11 || /\s/.test(url)) throw new Error(NOT_A_LINK);
}

function choicesFor(duration: number | null): DownloadChoice[] {
  const size = (perSecond: number) => (duration === null ? null : Math.round(duration * perSecond));
  return [
    { quality: '1080', label: '1080p video', ext: '.mp4', size_bytes: size(620_000) },
    { quality: '720', label: '720p video', ext: '.mp4', size_bytes: size(310_000) },
    { quality: 'audio', label: 'Audio only', ext: '.m4a', size_bytes: size(16_000) },
  ];
}

function info(url: string, playlist: boolean): LinkInfo {
  checkLink(url);
  if (playlist && /[?&]list=/.test(url)) {
    const entries: PlaylistEntry[] = PLAYLIST.map((e, i) => ({ url: `https://www.youtube.com/watch?v=river${i + 1}`, title: e.title, duration_s: e.duration }));
    return {
      url, title: 'River Towns', channel: 'Mekong Stories', duration_s: entries.reduce((s, e) => s + (e.duration_s ?? 0), 0),
      upload_date: null, license: null, language: 'en', thumbnail: THUMBNAIL, captions: [],
      choices: [
        { quality: '1080', label: 'Up to 1080p video', ext: '.mp4', size_bytes: null },
        { quality: '720', label: 'Up to 720p video', ext: '.mp4', size_bytes: null },
        { quality: 'audio', label: 'Audio only', ext: '.m4a', size_bytes: null },
      ],
      entries,
    };
  }
  if (/private/i.test(url)) {
    return {
      url, title: 'Family Reunion (private)', channel: null, duration_s: 1210, upload_date: null, license: null,
      language: null, thumbnail: null, captions: [], choices: choicesFor(1210), entries: [],
    };
  }
  const sample = SAMPLES[parseInt(hash(url).slice(0, 6), 16) % SAMPLES.length];
  return {
    url, title: /slow/.test(url) ? 'Slow Boat Home' : sample.title, channel: sample.channel, duration_s: sample.duration, upload_date: sample.date,
    license: sample.license, language: 'en', thumbnail: THUMBNAIL,
    captions: [
      { code: 'en', name: 'English' }, { code: 'zh-Hans', name: 'Chinese (Simplified)' },
      { code: 'fr', name: 'French' }, { code: 'es', name: 'Spanish' },
    ],
    choices: choicesFor(sample.duration),
    entries: [],
  };
}

// ---------------------------------------------------------------- the queue

/** The download holding the one slot, and the shared ticker that moves it on. */
let slot: JobRef | null = null;
let ticker: ReturnType<typeof setInterval> | null = null;

function touch(job: Job, text?: string): void {
  job.updated_at = now();
  if (text) job.log = [...job.log, { at: job.updated_at, text }].slice(-200);
}

function settingsOf(job: Job): DownloadSettings {
  return job.settings as DownloadSettings;
}

function totalBytes(job: Job): number {
  const s = settingsOf(job);
  const perSecond = s.quality === 'audio' ? 16_000 : s.quality === '720' ? 310_000 : 620_000;
  const length = s.section ? s.section.to_s - s.section.from_s : s.duration_s ?? 1200;
  return Math.max(1_000_000, Math.round(length * perSecond));
}

function progressNote(job: Job): string {
  const total = totalBytes(job) / 1_000_000;
  const done = total * job.part_fraction;
  const left = Math.max(1, Math.round((1 - job.part_fraction) / STEP) * (TICK_MS / 1000));
  const mb = (v: number) => (v >= 100 ? Math.round(v).toString() : v.toFixed(1));
  return `${mb(done)} of ${mb(total)} MB · about ${Math.round(left)} second${Math.round(left) === 1 ? '' : 's'} left`;
}

/** The live download jobs, oldest first: the order in which they take the slot. */
function live(): Job[] {
  return [...state.jobs.values()]
    .filter((j) => j.tool === 'download' && (j.state === 'running' || j.state === 'queued'))
    .sort((a, b) => a.created_at - b.created_at || a.id.localeCompare(b.id));
}

/** Gives the free slot to the oldest waiting job; stops the ticker when nothing is left. */
function next(): void {
  if (slot === null) {
    const first = live()[0];
    if (first) {
      slot = first;
      first.note = first.part_fraction > 0 ? progressNote(first) : 'Starting';
      touch(first, 'Downloading');
      emitJob(first);
    }
  }
  if (slot === null && ticker !== null) {
    clearInterval(ticker);
    ticker = null;
  }
}

function tick(): void {
  const job = slot === null ? undefined : state.jobs.get(slot.dir, slot.id);
  if (!job) {
    slot = null;
    next();
    return;
  }
  job.part_fraction = Math.min(1, Math.round((job.part_fraction + STEP) * 100) / 100);
  const s = settingsOf(job);
  if (/private/i.test(s.url) && job.part_fraction >= 0.3) {
    end(job, 'failed');
    return;
  }
  if (job.part_fraction >= 1) {
    end(job, 'done');
    return;
  }
  job.note = progressNote(job);
  touch(job);
  emitJob(job);
}

/** Ends the download that holds the slot and hands the slot on. */
function end(job: Job, how: 'done' | 'failed'): void {
  slot = null;
  stopTimer(job);
  if (how === 'failed') {
    job.state = 'failed';
    job.error = PRIVATE;
    job.note = '';
    touch(job, `Failed: ${PRIVATE}`);
  } else {
    const film = findFilm(job.dir);
    const name = film ? finishFilm(film, settingsOf(job)) : null;
    job.state = 'done';
    job.parts_done = 1;
    job.part_fraction = 0;
    job.note = 'Finished';
    job.output = film && name ? `${film.dir}/${name}` : null;
    touch(job, 'Part 1 of 1 finished');
  }
  emitJob(job);
  next();
}

/** The files a finished download leaves in its film; returns the output's name. */
function finishFilm(film: Film, s: DownloadSettings): string {
  const audio = s.quality === 'audio';
  const name = `${film.stem}${audio ? '.m4a' : '.mp4'}`;
  const length = s.section ? s.section.to_s - s.section.from_s : s.duration_s ?? 1200;
  const rows = [
    fileRow(name, Math.round(length * (audio ? 16_000 : s.quality === '720' ? 310_000 : 620_000)), 'download'),
    fileRow(`${film.stem}.info.json`, 48_210, 'download'),
    fileRow(`${film.stem}.source-thumbnail.jpg`, 61_400, 'download'),
  ];
  if (s.audio_too && !audio) rows.push(fileRow(`${film.stem}.m4a`, Math.round(length * 16_000), 'download'));
  if (s.captions) rows.push(fileRow(`${film.stem}.en.srt`, 92_300, 'download'));
  for (const row of rows) putFile(film, row);
  film.source = name;
  film.facts = {
    duration_s: length, size_bytes: rows[0].size_bytes, container: audio ? 'mov,mp4,m4a' : 'mov,mp4,m4a,3gp',
    width: audio ? null : s.quality === '720' ? 1280 : 1920, height: audio ? null : s.quality === '720' ? 720 : 1080,
    video_codec: audio ? null : 'h264', fps: audio ? null : 25, audio_codec: 'aac', audio_channels: 2, audio_sample_rate: 44100,
  };
  return name;
}

/** Puts a job in line: it has a task now, and waits for the slot unless it is free. */
function enqueue(job: Job): void {
  job.state = 'running';
  job.error = null;
  job.note = WAITING;
  touch(job, job.parts_done === 0 && job.log.length === 0 ? 'Started' : 'Resumed at part 1 of 1');
  if (ticker === null) ticker = setInterval(tick, TICK_MS);
  setTask(job, null);  // the shared ticker moves it
  emitJob(job);
  next();
}

function stop(job: Job): void {
  stopTimer(job);
  if (slot && sameJob(slot, job)) slot = null;
  job.state = 'paused';
  job.note = 'Paused';
  touch(job, 'Paused during part 1');
  emitJob(job);
  next();
}

// ---------------------------------------------------------------- requests

/** The request as the core reads it: the facts under `info`, the choices beside them. */
function readRequest(req: unknown): StartDownload {
  const bad = (detail: string) => new Error(`invalid args \`req\` for command \`download_start\`: ${detail}`);
  if (!req || typeof req !== 'object' || Array.isArray(req)) throw bad('invalid type, expected a map');
  const r = req as Record<string, unknown>;
  for (const key of ['info', 'quality', 'audio_too', 'captions', 'rights']) if (!(key in r)) throw bad(`missing field \`${key}\``);
  const info = r.info as LinkInfo;
  if (!info || typeof info !== 'object' || typeof info.url !== 'string' || !Array.isArray(info.entries)) {
    throw bad('invalid type for `info`, expected struct Info');
  }
  if (!['1080', '720', 'audio'].includes(r.quality as string)) throw bad(`unknown variant \`${String(r.quality)}\``);
  return r as unknown as StartDownload;
}

function jobId(s: DownloadSettings): string {
  const section = s.section ? `${s.section.from_s}-${s.section.to_s}` : 'None';
  return `download-${hash(`${s.url}|${s.quality}|${s.audio_too}|${s.captions}|${section}`)}${hash(s.url).slice(0, 4)}`;
}

function newFilm(title: string, createdAt: number): Film {
  const film = makeFilm(`${title}.mp4`, createdAt);
  film.source = null;
  film.facts = null;
  film.files = [];
  state.films.unshift(film);
  return film;
}

function newJob(film: Film, s: DownloadSettings, createdAt: number): Job {
  return {
    id: jobId(s), tool: 'download', dir: film.dir, inputs: [], output: null, settings: s, state: 'queued',
    parts_done: 0, parts_total: 1, note: '', part_fraction: 0, problems: 0, error: null, log: [],
    created_at: createdAt, updated_at: createdAt,
  };
}

function start(req: StartDownload): Job[] {
  if (req.rights !== true) throw new Error(RIGHTS);
  const section = (req.section ?? null) as Section | null;
  if (section) {
    if (req.info.entries.length > 0) throw new Error('Only part of the video works for one video, not a whole playlist.');
    if (!(section.from_s >= 0 && section.to_s > section.from_s)) throw new Error('The part to download must end after it starts.');
  }
  const videos: PlaylistEntry[] = req.info.entries.length > 0
    ? req.info.entries : [{ url: req.info.url, title: req.info.title, duration_s: req.info.duration_s }];
  const t = now();
  const jobs = videos.map((v, i) => {
    checkLink(v.url);
    const s: DownloadSettings = {
      url: v.url, title: v.title, duration_s: v.duration_s ?? null, quality: req.quality as Quality,
      audio_too: req.audio_too, captions: req.captions, section, rights: req.rights,
    };
    // The film whose folder holds the link's job, as the core looks for it.
    const saved = [...state.jobs.values()].find((j) => j.id === jobId(s));
    if (saved) return saved;
    const job = newJob(newFilm(v.title, t + i), s, t + i);
    state.jobs.put(job);
    return job;
  });
  for (const job of jobs) {
    if (job.state === 'done') emitJob(job);
    else if (!hasTask(job)) enqueue(job);
  }
  return jobs;
}

export async function downloadInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'download_tool':
      return ytdlp();
    case 'download_info': {
      // A link with "slow" in it takes longer to read, so a newer read can overtake it.
      await new Promise((r) => setTimeout(r, /slow/.test(String(args.url)) ? 1500 : 400));
      if (!ytdlp().path) throw new Error('yt-dlp was not found. Install it or put it on PATH.');
      return info(String(args.url ?? '').trim(), args.playlist === true);
    }
    case 'download_start':
      return start(readRequest(args.req));
    case 'download_clear': {
      for (const pair of (args.jobs ?? []) as [string, string][]) {
        const job = state.jobs.get(pair[0], pair[1]);
        if (job && job.tool === 'download' && job.state === 'done') state.jobs.delete(job);
      }
      return null;
    }
    case 'pause_job':
    case 'resume_job':
    case 'discard_job':
      return jobCommand(name, args, enqueue, stop);
    default:
      throw new Error(`No mock for ${name}`);
  }
}

// ---------------------------------------------------------------- seeding

/** `dl=queue`: a download in every state, oldest first: two done, one failed, one paused, one running, two waiting. */
function seedQueue(): void {
  const t = now() - 600;
  const request = (url: string, quality: Quality = '1080'): Omit<StartDownload, 'info'> & { info: LinkInfo } => ({
    info: info(url, false), quality, audio_too: true, captions: true, section: null, rights: true,
  });
  const make = (url: string, at: number, quality?: Quality): Job => {
    const req = request(url, quality);
    const s: DownloadSettings = {
      url, title: req.info.title, duration_s: req.info.duration_s, quality: req.quality,
      audio_too: req.audio_too, captions: req.captions, section: null, rights: true,
    };
    const job = newJob(newFilm(req.info.title, at), s, at);
    state.jobs.put(job);
    return job;
  };
  for (const [i, url] of ['https://www.youtube.com/watch?v=done-a', 'https://www.youtube.com/watch?v=done-b'].entries()) {
    const job = make(url, t + i, i === 1 ? 'audio' : '1080');
    end(job, 'done');
  }
  const failed = make('https://www.facebook.com/watch/?v=private-1', t + 2);
  failed.state = 'failed';
  failed.error = PRIVATE;
  touch(failed, `Failed: ${PRIVATE}`);
  const paused = make('https://www.youtube.com/watch?v=paused-c', t + 3, '720');
  paused.state = 'paused';
  paused.part_fraction = 0.4;
  paused.note = 'Paused';
  for (const [i, url] of ['https://www.youtube.com/watch?v=run-d', 'https://www.youtube.com/watch?v=wait-e', 'https://www.youtube.com/watch?v=wait-f'].entries()) {
    enqueue(make(url, t + 4 + i));
  }
}

/** The module's seed, run after the base one's (see index.ts). */
export function seedDownloads(query: URLSearchParams): void {
  if (query.get('dl') === 'queue') seedQueue();
}
