// The demo's Combine screen: the facts of the chosen files, level strips, a
// render job of two parts that ends with a canned report, and episode cuts.
// It builds on the base module and plugs itself in there (index.ts). Its
// query keys: `combine` (running, paused, failed, sample, stale, exported or
// nosource; any other value gives a film ready to combine), `length=off`
// (the voice track 3 s shorter than the video) and `burn` (burning offered).
import type { CombineInputs, CombineRecord, CombineSettings, Film, Job, Levels, MediaFacts, RenderReport } from '../types';
import {
  everyTick,
  emitJob, fileRow, findFilm, hash, hasTask, jobCommand, makeFilm, now, pauseTask, putFile, seededRandom, state, stepPart, stopTimer, touch,
  wait,
} from './mock';

export const TICK_MS = 200;
const STEP_MS = 100;
const NOTES = ['Measuring the loudness of the mix', 'Rendering'];
const FAILED = 'ffmpeg failed: Error while filtering: the render stopped at 00:07:12 (Invalid data found when processing input)';

const demo = { canBurn: false, voiceShortS: 0 };

const REPORT: RenderReport = {
  took_s: 754,
  loudness: { input_i: -21.4, output_i: -16, output_tp: -1.6 },
  length: { video_s: 8048, voice_s: 8047.6, diff_s: -0.4, matches: true },
  cues: 1842,
  speakers: 4,
  overruns: 3,
  look: [
    { at_ms: 612_000, note: 'S2 runs 0.4 s into the next gap.' },
    { at_ms: 2_470_500, note: 'First line from S3, who shares a voice with S4.' },
  ],
};

/** The film whose folder holds a path. */
function filmOf(path: string | null | undefined): Film | undefined {
  if (!path) return undefined;
  return state.films.find((f) => path.startsWith(`${f.dir}/`));
}

function videoSeconds(path: string): number {
  return filmOf(path)?.facts?.duration_s ?? 8048;
}

function audioFacts(seconds: number): MediaFacts {
  return {
    duration_s: seconds, size_bytes: Math.round(seconds * 192_000), container: 'wav', width: null, height: null,
    video_codec: null, fps: null, audio_codec: 'pcm_s16le', audio_channels: 2, audio_sample_rate: 48000,
  };
}

function inputs(paths: Record<string, string | null>): CombineInputs {
  const film = filmOf(paths.video);
  const videoS = film?.facts?.duration_s ?? 8048;
  return {
    video: film?.facts ?? null,
    voice: paths.voice ? audioFacts(videoS - demo.voiceShortS) : null,
    music: paths.music ? audioFacts(videoS) : null,
    subs: paths.subs ? { cues: 1842, speakers: 4 } : null,
    can_burn: demo.canBurn,
  };
}

/** A strip like speech: phrases with gaps for a voice track, a steadier bed otherwise. */
function levels(path: string): Levels {
  const rand = seededRandom(parseInt(hash(path), 16));
  const steps = Math.round(videoSeconds(path) * (1000 / STEP_MS));
  const voice = /\.km\.wav$/.test(path);
  const db = new Array<number>(steps);
  let talking = false;
  for (let i = 0; i < steps; i++) {
    if (voice && rand() < 0.02) talking = !talking;
    const base = voice ? (talking ? -18 : -60) : -30 + 12 * Math.sin(i / 900);
    db[i] = Math.round(Math.max(-60, Math.min(0, base + (rand() - 0.5) * 14)));
  }
  return { step_ms: STEP_MS, db };
}

// ---------------------------------------------------------------- the render job

function renderJob(film: Film, settings: CombineSettings): Job {
  const t = now();
  return {
    id: `combine-${hash(settings.out)}`, tool: 'combine', dir: film.dir,
    inputs: [settings.video, settings.voice], output: settings.out, settings, state: 'queued',
    parts_done: 0, parts_total: 2, note: '', part_fraction: 0, problems: 0, error: null, log: [], created_at: t, updated_at: t,
  };
}

function run(job: Job): void {
  job.state = 'running';
  job.error = null;
  job.note = NOTES[job.parts_done] ?? '';
  touch(job, job.parts_done === 0 && job.part_fraction === 0 ? 'Started' : `Resumed at part ${job.parts_done + 1} of 2`);
  emitJob(job);
  everyTick(job, TICK_MS, () => tick(job));
}

function tick(job: Job): void {
  if (!stepPart(job) || job.parts_done < job.parts_total) {
    job.note = NOTES[job.parts_done];
    emitJob(job);
    return;
  }
  stopTimer(job);
  job.state = 'done';
  job.note = 'Finished';
  const film = findFilm(job.dir);
  if (film) putFile(film, exportRow(film, job.settings as CombineSettings));
  emitJob(job);
}

function exportRow(film: Film, settings: CombineSettings, stale = false) {
  const name = settings.out.split('/').pop() ?? '';
  const voiceName = settings.voice.split('/').pop() ?? '';
  const row = fileRow(name, settings.sample_from === null ? 4_900_000_000 : 73_000_000, 'combine', [film.source ?? '', voiceName]);
  const record: CombineRecord = {
    settings,
    report: {
      ...REPORT,
      length: { ...REPORT.length, voice_s: REPORT.length.video_s - demo.voiceShortS, diff_s: -demo.voiceShortS + settings.offset_ms / 1000 },
    },
  };
  record.report.length.matches = Math.abs(record.report.length.diff_s) <= 0.5;
  row.record!.settings = record;
  if (stale) row.stale_inputs = [voiceName];
  return row;
}

function startRender(settings: CombineSettings): Job {
  const film = filmOf(settings.video);
  if (!film) throw new Error(`${settings.video.split('/').pop()} is not there any more. Choose it again.`);
  if (!settings.voice) throw new Error('Choose the Khmer voice track first.');
  if (settings.split_music && !state.addon.installed) {
    throw new Error('Install the offline add-on in Settings first, to split the music from the video\'s sound.');
  }
  const id = `combine-${hash(settings.out)}`;
  let job = state.jobs.get(film.dir, id);
  const same = job && JSON.stringify(job.settings) === JSON.stringify(settings);
  if (!job || !same || job.state === 'done') {
    job = renderJob(film, settings);
    state.jobs.put(job);
  }
  if (!hasTask(job)) run(job);
  return job;
}

// ---------------------------------------------------------------- commands

async function episodes(args: Record<string, unknown>): Promise<string[]> {
  const video = String(args.video ?? '');
  const every = Number(args.everyS);
  const title = String(args.title ?? '').replace(/^\.+/, '');
  if (!Number.isInteger(every) || every < 60 || every > 21600) throw new Error('An episode is between 1 minute and 6 hours long.');
  if (!title) throw new Error('The film needs a title to name its episodes.');
  await wait(600);
  const folder = `${video.slice(0, video.lastIndexOf('/'))}/episodes`;
  const count = Math.max(1, Math.ceil(videoSeconds(video) / every));
  return Array.from({ length: count }, (_, i) => `${folder}/${title} ep-${String(i + 1).padStart(2, '0')}.mp4`);
}

export async function combineInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'combine_inputs':
      return inputs((args.paths ?? {}) as Record<string, string | null>);
    case 'combine_levels':
      await wait(150);
      return levels(String(args.path ?? ''));
    case 'start_combine':
      return startRender(args.settings as CombineSettings);
    case 'combine_episodes':
      return episodes(args);
    case 'pause_job':
    case 'resume_job':
    case 'discard_job':
      return jobCommand(name, args, run, (job) => pauseTask(job));
    default:
      throw new Error(`No mock for ${name}`);
  }
}

// ---------------------------------------------------------------- seeding

/** The settings the screen starts with for the first film. */
function defaultSettings(film: Film, sampleFrom: number | null): CombineSettings {
  const base = `${film.dir}/${film.stem}`;
  return {
    video: `${film.dir}/${film.source}`, voice: `${base}.km.wav`, music: null, split_music: false,
    mix: { voice: { db: 0, mute: false }, music: { db: -6, mute: false }, original: { db: -18, mute: true }, duck: true },
    lufs: -16, offset_ms: 0, picture: 'copy', tracks: 'khmer_and_original', subs: { track: `${base}.km.srt` },
    sample_from: sampleFrom, out: sampleFrom === null ? `${base}.km.mp4` : `${base}.km.sample.mp4`,
  };
}

export function seedCombine(q: URLSearchParams, first: Film): void {
  demo.canBurn = q.has('burn');
  demo.voiceShortS = q.get('length') === 'off' ? 3 : 0;
  const mode = q.get('combine');
  if (mode === null) return;
  if (mode === 'nosource') {
    state.films.push(makeFilm('Harbour Notes.srt', first.created_at + 60));
    return;
  }
  const s = first.stem;
  const srt = [`${s}.en.srt`];
  putFile(first, fileRow(`${s}.en.srt`, 182_400, 'transcribe', first.source ? [first.source] : []));
  putFile(first, fileRow(`${s}.km.srt`, 240_100, 'translate', srt));
  putFile(first, fileRow(`${s}.km.wav`, 1_545_000_000, 'voice', [`${s}.km.srt`]));

  const seedJob = (sampleFrom: number | null, jobState: Job['state']) => {
    const job = renderJob(first, defaultSettings(first, sampleFrom));
    job.state = jobState;
    job.parts_done = jobState === 'done' ? 2 : 1;
    job.part_fraction = jobState === 'done' ? 0 : 0.4;
    job.note = jobState === 'paused' ? 'Paused' : jobState === 'done' ? 'Finished' : NOTES[1];
    touch(job, 'Started');
    if (jobState === 'failed') {
      job.error = FAILED;
      job.note = '';
      touch(job, `Failed: ${FAILED}`);
    }
    state.jobs.put(job);
    return job;
  };

  switch (mode) {
    case 'running': {
      const job = seedJob(null, 'queued');
      job.parts_done = 0;
      job.part_fraction = 0;
      run(job);
      break;
    }
    case 'paused':
      seedJob(null, 'paused');
      break;
    case 'failed':
      seedJob(480, 'failed');
      break;
    case 'sample':
      seedJob(0, 'done');
      putFile(first, exportRow(first, defaultSettings(first, 0)));
      break;
    case 'stale':
      putFile(first, exportRow(first, defaultSettings(first, null), true));
      break;
    case 'exported':
      putFile(first, exportRow(first, defaultSettings(first, null)));
      break;
    default:
      break;
  }
}
