// The demo back end: answers the page's commands from canned, in-memory
// state when the page runs in an ordinary browser. Nothing here touches
// files, keys or the network. The state is seeded once from the page
// address's query (see seedFromQuery) and lives until the page reloads.
import { jobKey, type JobRef } from '../jobKey';
import { SITES } from '../tools';
import type {
  AddonStatus, ChainEvent, Film, FileRow, Job, KeyId, KeyStatuses, MediaFacts, PriceRow, SearchHit,
  Settings, ToolStatus, TranscribeRequest, Transcript,
} from '../types';
import { disk, DISK_FULL, write } from './disk';

export const LIBRARY = '/Users/you/Movies/Varnelle';

// ---------------------------------------------------------------- reports

type Listener<T> = (value: T) => void;
const jobListeners = new Set<Listener<Job>>();
const chainListeners = new Set<Listener<ChainEvent>>();

/** Subscribes to the demo's job reports; returns the unsubscribe operation. */
export function onMockJob(listener: Listener<Job>): () => void {
  jobListeners.add(listener);
  return () => jobListeners.delete(listener);
}

/** Subscribes to the demo's full-dub reports; returns the unsubscribe operation. */
export function onMockChain(listener: Listener<ChainEvent>): () => void {
  chainListeners.add(listener);
  return () => chainListeners.delete(listener);
}

/**
 * The demo's stand-in for the window's close, for the browser tests: each
 * listener answers whether the studio may end, as the shell asks the page.
 */
const closeListeners = new Set<() => Promise<boolean> | boolean>();

export function onMockClose(listener: () => Promise<boolean> | boolean): () => void {
  closeListeners.add(listener);
  return () => closeListeners.delete(listener);
}

/** Closes the demo's "window": resolves with false when a listener keeps the studio open. */
export async function closeWindow(): Promise<boolean> {
  const answers = await Promise.all([...closeListeners].map((l) => l()));
  return answers.every(Boolean);
}

export function emitJob(job: Job): void {
  for (const l of jobListeners) l(structuredClone(job));
}

export function emitChain(ev: ChainEvent): void {
  for (const l of chainListeners) l(structuredClone(ev));
}

// ---------------------------------------------------------------- state

export const now = (): number => Math.floor(Date.now() / 1000);
export const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/**
 * The demo's saved jobs, each under its film folder and its id as the core
 * keeps them: two films can each hold a job of one id.
 */
export class JobTable {
  private readonly byKey = new Map<string, Job>();

  /** The job `id` of the film folder `dir`, as a command names it. */
  get(dir: unknown, id: unknown): Job | undefined {
    return this.byKey.get(jobKey({ dir: String(dir ?? ''), id: String(id ?? '') }));
  }

  put(job: Job): void {
    this.byKey.set(jobKey(job), job);
  }

  delete(job: JobRef): void {
    this.byKey.delete(jobKey(job));
  }

  values(): IterableIterator<Job> {
    return this.byKey.values();
  }
}

const KEY_IDS: KeyId[] = ['elevenlabs', 'assemblyai', 'gemini', 'azure_speech', 'huggingface', 'kiri', 'sorella', 'tavik', 'openai'];

export interface DemoState {
  settings: Settings;
  keys: KeyStatuses;
  films: Film[];
  jobs: JobTable;
  tools: ToolStatus[];
  addon: AddonStatus;
  failOnRun: boolean;
}

export const state: DemoState = {
  settings: {
    library_dir: LIBRARY,
    dont_ask_under_usd: 0,
    translate_engine: 'gemini',
    gemini_model: 'gemini-3.8-flash',
    claude_model: 'sonnet',
    azure_region: 'southeastasia',
    voice_engine: 'azure',
    rates: {},
    sorella_url: SITES[0].defaultUrl,
    tavik_url: SITES[1].defaultUrl,
    sorella_email: '',
    tavik_email: '',
  },
  keys: Object.fromEntries(KEY_IDS.map((k) => [k, false])) as KeyStatuses,
  films: [],
  jobs: new JobTable(),
  tools: [
    { name: 'ffmpeg', path: '/opt/homebrew/bin/ffmpeg', version: 'ffmpeg version 8.1.1' },
    { name: 'ffprobe', path: '/opt/homebrew/bin/ffprobe', version: 'ffprobe version 8.1.1' },
    { name: 'yt-dlp', path: null, version: null },
  ],
  addon: { installed: false, dir: '/Users/you/.varnelle/offline-addon' },
  failOnRun: false,
};

const PRICES: PriceRow[] = [
  { engine: 'scribe_v2', label: 'Scribe v2', unit: 'audio_hour', usd: 0.2, listed_on: '2026-11-20', source: 'https://elevenlabs.io/pricing/api' },
  { engine: 'assemblyai', label: 'AssemblyAI', unit: 'audio_hour', usd: 0.23, listed_on: '2026-11-21', source: 'https://www.assemblyai.com/pricing' },
  { engine: 'kiritts', label: 'Kiri TTS', unit: 'million_chars', usd: 99.86, listed_on: '2026-11-21', source: 'https://kiritts.com/pricing' },
];

const MEDIA_EXT = /\.(mp4|mkv|mov|webm|avi|m4v|ts|wav|m4a|mp3|flac|ogg|opus)$/i;

function videoFacts(name: string): MediaFacts {
  const audioOnly = /\.(wav|m4a|mp3|flac|ogg|opus)$/i.test(name);
  return {
    duration_s: 8048,
    size_bytes: 4_812_000_000,
    container: 'matroska,webm',
    width: audioOnly ? null : 1920,
    height: audioOnly ? null : 1080,
    video_codec: audioOnly ? null : 'h264',
    fps: audioOnly ? null : 24,
    audio_codec: 'aac',
    audio_channels: 6,
    audio_sample_rate: 48000,
  };
}

export function fileRow(name: string, size: number, tool: string, inputs: string[] = [], stale = false): FileRow {
  return {
    name,
    size_bytes: size,
    record: { tool, made_at: now(), settings: {}, inputs },
    stale_inputs: stale ? inputs.slice(0, 1) : [],
  };
}

/** A new film from a file name, named like the core names its folders. */
export function makeFilm(fileName: string, createdAt = now()): Film {
  const dot = fileName.lastIndexOf('.');
  const base = dot > 0 ? fileName.slice(0, dot) : fileName;
  let title = base;
  for (let n = 2; state.films.some((f) => f.title === title); n++) title = `${base} ${n}`;
  const media = MEDIA_EXT.test(fileName);
  const facts = media ? videoFacts(fileName) : null;
  const ext = dot > 0 ? fileName.slice(dot) : '';
  const stored = `${title}${ext}`;
  return {
    dir: `${LIBRARY}/${title}`,
    title,
    stem: title,
    source: media ? stored : null,
    facts,
    created_at: createdAt,
    files: [fileRow(stored, facts?.size_bytes ?? 48_200, 'imported')],
    chain: null,
  };
}

export function findFilm(dir: unknown): Film | undefined {
  return state.films.find((f) => f.dir === dir);
}

export function hasTranscript(film: Film): boolean {
  return film.files.some((f) => f.name === `${film.stem}.en.srt`);
}

/** Adds a file to a film, or replaces the one of that name where it stands. */
export function putFile(film: Film, row: FileRow): void {
  const at = film.files.findIndex((f) => f.name === row.name);
  film.files = at < 0 ? [...film.files, row] : film.files.map((f, i) => (i === at ? row : f));
}

export function addTranscript(film: Film): void {
  const input = film.source ? [film.source] : [];
  putFile(film, fileRow(`${film.stem}.en.srt`, 182_400, 'transcribe', input));
  putFile(film, fileRow(`${film.stem}.speakers.json`, 412, 'transcribe', input));
}

// ---------------------------------------------------------------- transcripts

/** A small seeded generator, so the demo's transcript is the same every time. */
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const ENGLISH_LINES = [
  'We leave for the harbour before the tide turns.',
  'Nobody in this village has seen the lighthouse lit in years.',
  'Tell your brother the boat is ready.',
  'I kept every letter you sent me.',
  'The market opens early on festival days.',
  'If the storm comes tonight, we stay inside.',
  'You should have told me about the money.',
  'Grandmother says the river remembers everything.',
];

const FLAGS = ['low_confidence', 'very_short', 'overlap', 'uncertain_speaker'] as const;
const FLAG_RATES = [0.03, 0.02, 0.015, 0.02];

export function generateTranscript(count = 1842, seed = 1842) {
  const rand = seededRandom(seed);
  let at = 1200;
  const lines = Array.from({ length: count }, (_, i) => {
    const length = 900 + Math.floor(rand() * 3200);
    const flags = FLAGS.filter((_, k) => rand() < FLAG_RATES[k]);
    const line = {
      n: i + 1,
      start_ms: at,
      end_ms: at + length,
      speaker: 1 + Math.floor(rand() * 4),
      text: ENGLISH_LINES[Math.floor(rand() * ENGLISH_LINES.length)],
      flags: [...flags],
      confidence: Math.round((0.7 + rand() * 0.3) * 100) / 100,
      checked: false,
    };
    at += length + 200 + Math.floor(rand() * 1500);
    return line;
  });
  return {
    lines,
    speakers: {
      S1: { name: 'Dara', gender: 'male' },
      S2: { name: 'Sophea', gender: 'female' },
      S3: { name: 'Vannak', gender: 'male' },
      S4: { name: 'Chenda', gender: 'female' },
    },
    rules: [...FLAGS],
    audio: '/mock/audio.wav',
  };
}

/** The film's transcripts as saved, by path; a path never saved reads as the generated one. */
const transcripts = new Map<string, Transcript>();
/** Runs over a transcript already there, each giving other lines. */
let reruns = 0;

export const transcriptPath = (film: Film) => `${film.dir}/${film.stem}.en.srt`;

function readTranscript(path: string): Transcript {
  let transcript = transcripts.get(path);
  if (!transcript) {
    transcript = generateTranscript();
    transcripts.set(path, transcript);
  }
  return transcript;
}

/**
 * The transcript a finished run writes: the generated one for a film's first
 * transcript, and another one (the same length, other lines and speakers)
 * over one already there, as a new run of the engine gives.
 */
function newTranscript(film: Film): Transcript {
  const path = transcriptPath(film);
  const had = transcripts.has(path) || hasTranscript(film);
  const transcript = had ? generateTranscript(1842, 1842 + ++reruns) : generateTranscript();
  transcripts.set(path, transcript);
  return transcript;
}

// ---------------------------------------------------------------- jobs

const TRANSCRIBE_NOTES = [
  'Extracting the sound',
  'Sending 258 MB of sound to Scribe v2 and waiting for the transcript',
  'Building cues',
];
const REFUSED_KEY = 'ElevenLabs did not accept the key (invalid api key). Save a new key, then resume.';
const OUT_OF_CREDIT = 'ElevenLabs refused the run (quota exceeded). Check your plan\'s quota or balance, then resume.';
/** Milliseconds per tenth of a transcription part (`ttick` sets it). */
let tickMs = 250;

/**
 * The demo's running jobs, of every module, by jobKey(): a job that is here
 * has a task, so `list_jobs` does not report it as stopped.
 */
const timers = new Map<string, ReturnType<typeof setInterval> | null>();

/** Whether the job has a task. */
export function hasTask(job: JobRef): boolean {
  return timers.has(jobKey(job));
}

/** Gives the job a task whose steps `timer` makes (null: another's timer moves it). */
export function setTask(job: JobRef, timer: ReturnType<typeof setInterval> | null): void {
  timers.set(jobKey(job), timer);
}

/**
 * For the browser tests: while `held` is set, every running job stays where
 * it is, between two of its steps, so a test acts during a run however slow
 * the machine, and lets it go on when it is ready.
 */
export const jobSteps = { held: false };

/** A job's task: `step` every `ms` (but not while the tests hold the jobs), until its timer is stopped. */
export function everyTick(job: JobRef, ms: number, step: () => void): void {
  setTask(job, setInterval(() => { if (!jobSteps.held) step(); }, ms));
}

/** Marks a job as changed now, with a log line when given. */
export function touch(job: Job, text?: string): void {
  job.updated_at = now();
  if (text) job.log = [...job.log, { at: job.updated_at, text }].slice(-200);
}

/** Moves a job's running part on by a tenth; true once that part is finished and counted. */
export function stepPart(job: Job): boolean {
  job.part_fraction = Math.round((job.part_fraction + 0.1) * 10) / 10;
  if (job.part_fraction < 1) {
    touch(job);
    return false;
  }
  job.parts_done += 1;
  job.part_fraction = 0;
  touch(job, `Part ${job.parts_done} of ${job.parts_total} finished`);
  return true;
}

/** Stops a demo job's task and reports it paused. */
export function pauseTask(job: Job, text = 'Paused'): void {
  stopTimer(job);
  job.state = 'paused';
  job.note = 'Paused';
  touch(job, text);
  emitJob(job);
}

/** A job record as the core makes it: nothing done, no note, no error, created now. */
export function newJob(
  fields: Pick<Job, 'id' | 'tool' | 'dir' | 'inputs' | 'settings' | 'parts_total'>, state: Job['state'] = 'queued',
): Job {
  const t = now();
  return {
    ...fields, output: null, state, parts_done: 0, note: '', part_fraction: 0, problems: 0,
    error: null, log: [], created_at: t, updated_at: t,
  };
}

function transcribeJob(film: Film, state: Job['state']): Job {
  return newJob({
    id: `transcribe-${hash(film.dir)}`,
    tool: 'transcribe',
    dir: film.dir,
    inputs: film.source ? [`${film.dir}/${film.source}`] : [],
    settings: { engine: 'scribe', language: null },
    parts_total: 3,
  }, state);
}

/** Runs a demo transcription from its first unfinished part. */
function runTranscription(job: Job): void {
  const part = job.parts_done;
  job.state = 'running';
  job.error = null;
  job.note = TRANSCRIBE_NOTES[Math.min(part, 2)];
  touch(job, part === 0 ? 'Started' : `Resumed at part ${part + 1} of ${job.parts_total}`);
  emitJob(job);
  everyTick(job, tickMs, () => tick(job));
}

/** Stops a demo job as failed with `error` (reported by the caller). */
function fail(job: Job, error: string): void {
  stopTimer(job);
  job.state = 'failed';
  job.error = error;
  job.note = '';
  touch(job, `Failed: ${error}`);
}

function tick(job: Job): void {
  if (!stepPart(job)) {
    emitJob(job);
    return;
  }
  if (state.failOnRun && job.parts_done === 2) {
    fail(job, OUT_OF_CREDIT);
  } else if (job.parts_done >= job.parts_total) {
    const film = findFilm(job.dir);
    if (!film) {
      fail(job, 'No such film.');
    } else if (disk.full) {
      // The last part writes the transcript: it is done again on Try again.
      job.parts_done -= 1;
      fail(job, DISK_FULL);
    } else {
      stopTimer(job);
      const transcript = newTranscript(film);
      addTranscript(film);
      job.state = 'done';
      job.note = 'Finished';
      job.output = transcriptPath(film);
      job.problems = transcript.lines.filter((l) => l.flags.length > 0).length;
    }
  } else {
    job.note = TRANSCRIBE_NOTES[job.parts_done];
  }
  emitJob(job);
}

function pauseTranscription(job: Job): void {
  pauseTask(job, `Paused during part ${job.parts_done + 1}`);
}

/** Ends the job's task (its own timer with it). */
export function stopTimer(job: JobRef): void {
  const timer = timers.get(jobKey(job));
  if (timer) clearInterval(timer);
  timers.delete(jobKey(job));
}

/** A short stable digest for demo job ids. */
export function hash(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return (h >>> 0).toString(16).padStart(8, '0');
}

// ---------------------------------------------------------------- seeding

function sampleFilms(): void {
  if (state.films.length > 0) return;
  const t = now();
  // Newest first, as the core lists them.
  state.films = [makeFilm('Sample Film A.mkv', t - 3600)];
  state.films.push(makeFilm('Sample Film B.mkv', t - 7200));
}

/** Prepares the demo state from the page address's query. */
export function seedFromQuery(search: string): void {
  const q = new URLSearchParams(search);
  if (q.has('keys')) { state.keys.elevenlabs = true; state.keys.azure_speech = true; }
  if (q.has('kirikey')) state.keys.kiri = true;
  if (q.has('openai')) state.keys.openai = true;
  if (q.has('gkey')) state.keys.gemini = true;
  for (const site of SITES) {
    if (q.has(site.id)) {
      state.keys[site.keyId] = true;
      state.settings[site.emailSetting] = `admin@${site.id}.example` as never;
    }
  }
  if (q.has('addon')) state.addon.installed = true;
  if (Number(q.get('ttick')) > 0) tickMs = Number(q.get('ttick'));
  const jobSeed = q.get('job');
  const outdated = q.get('outdated');
  // A screen module's seed (such as ?chain=running) works on the sample films too.
  if (q.has('films') || q.has('transcribed') || jobSeed || q.get('chain') || q.get('dl') || outdated || q.has('combine')) sampleFilms();
  const first = state.films[0];
  if (!first) return;
  if (q.has('transcribed')) addTranscript(first);

  if (jobSeed === 'fail-on-run') state.failOnRun = true;
  else if (jobSeed === 'running' || jobSeed === 'paused' || jobSeed === 'failed') {
    const job = transcribeJob(first, jobSeed);
    job.parts_done = 1;
    job.part_fraction = 0.3;
    job.note = jobSeed === 'paused' ? 'Paused' : TRANSCRIBE_NOTES[1];
    if (jobSeed === 'failed') { job.error = REFUSED_KEY; job.note = ''; }
    state.jobs.put(job);
    if (jobSeed === 'running') {
      job.state = 'queued';
      runTranscription(job);
    }
  }

  if (outdated) {
    const stale = new Set(outdated.split(',').map((s) => s.trim()));
    const s = first.stem;
    addTranscript(first);
    putFile(first, fileRow(`${s}.km.srt`, 240_100, 'translate', [`${s}.en.srt`], stale.has('translate')));
    putFile(first, fileRow(`${s}.km.wav`, 1_545_000_000, 'voice', [`${s}.km.srt`], stale.has('voice')));
    putFile(first, fileRow(`${s}.km.mp4`, 4_900_000_000, 'combine', [first.source ?? '', `${s}.km.wav`], stale.has('combine')));
  }

  for (const seed of seeds) seed(q, first);
}

// ---------------------------------------------------------------- base commands

function search(query: string): SearchHit[] {
  const q = query.trim().toLowerCase();
  const hits: SearchHit[] = [];
  if (!q) return hits;
  for (const film of state.films) {
    if (film.title.toLowerCase().includes(q)) {
      hits.push({ dir: film.dir, title: film.title, file: null, n: null, start_ms: null, text: film.title });
    }
    ENGLISH_LINES.slice(0, 3).forEach((text, i) => {
      if (text.toLowerCase().includes(q)) {
        hits.push({ dir: film.dir, title: film.title, file: `${film.stem}.en.srt`, n: 12 + i * 40, start_ms: 65_000 + i * 97_500, text });
      }
    });
  }
  return hits.slice(0, 200);
}

/**
 * The running job that `pause_job` names: by its folder and id, or, asked
 * without a folder as a plug-in may, the one running job of that id.
 */
function pausedJob(args: Record<string, unknown>): Job {
  const named = args.dir === undefined || args.dir === null;
  const running = [...state.jobs.values()].filter((j) => j.id === args.id && (named || j.dir === args.dir) && hasTask(j));
  if (running.length > 1) throw new Error("Jobs of this id run for more than one film. Name the film's folder to pause one.");
  if (running.length === 0) throw new Error('That job is not running.');
  return running[0];
}

/**
 * Pause, resume and discard of the job a folder and an id name, as every
 * module answers them: `run` starts the job's task from its first unfinished
 * part, `stop` pauses it.
 */
export function jobCommand(name: string, args: Record<string, unknown>, run: (job: Job) => void, stop: (job: Job) => void): unknown {
  if (name === 'pause_job') {
    stop(pausedJob(args));
    return null;
  }
  const job = state.jobs.get(args.dir, args.id);
  if (!job) throw new Error('That is not a job.');
  if (name === 'resume_job') {
    if (!hasTask(job) && job.state !== 'done') run(job);
    return job;
  }
  if (hasTask(job)) throw new Error('Pause the job before starting over.');
  state.jobs.delete(job);
  return null;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

async function base(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'list_films':
      return [...state.films].sort((a, b) => b.created_at - a.created_at);
    case 'create_film': {
      const path = str(args.path).trim();
      const fileName = path.split('/').pop() ?? '';
      if (!fileName || path.endsWith('/')) throw new Error(`${path} is not a file.`);
      const film = makeFilm(fileName);
      state.films.unshift(film);
      return film;
    }
    case 'search_library':
      return search(str(args.query));
    case 'get_settings':
      return state.settings;
    case 'set_settings':
      write();
      state.settings = { ...state.settings, ...(args.settings as Partial<Settings>) };
      return null;
    case 'key_statuses':
      return state.keys;
    case 'set_key': {
      if (!str(args.key).trim()) throw new Error('The key is empty.');
      state.keys[args.id as KeyId] = true;
      return null;
    }
    case 'delete_key':
      state.keys[args.id as KeyId] = false;
      return null;
    case 'check_key':
      return args.id === 'elevenlabs' && state.keys.elevenlabs ? 'valid' : 'unknown';
    case 'price_table':
      return PRICES;
    case 'tool_statuses':
      return state.tools;
    case 'install_tool':
    case 'update_tool': {
      await wait(1200);
      const tool = state.tools.find((t) => t.name === args.name);
      if (!tool) throw new Error(`${str(args.name)} is not a helper program.`);
      tool.path = `/opt/homebrew/bin/${tool.name}`;
      tool.version = `${tool.name} version ${tool.name === 'yt-dlp' ? '2026.05.02' : '8.1.1'}`;
      return tool;
    }
    case 'addon_status':
      return state.addon;
    case 'addon_install':
    case 'addon_update':
      await wait(1500);
      state.addon.installed = true;
      return state.addon;
    case 'accept_inputs': {
      const film = findFilm(args.dir);
      const file = film?.files.find((f) => f.name === args.name);
      if (file) file.stale_inputs = [];
      return null;
    }
    case 'list_jobs':
      return [...state.jobs.values()].map((job) => {
        if ((job.state === 'running' || job.state === 'queued') && !hasTask(job)) {
          return { ...job, state: 'paused', note: 'Stopped. Resume to continue.' };
        }
        return job;
      }).sort((a, b) => b.updated_at - a.updated_at);
    case 'pause_job':
    case 'resume_job':
    case 'discard_job':
      return jobCommand(name, args, runTranscription, pauseTranscription);
    case 'transcribe_quote':
      return transcribeQuote(args.dir, str(args.engine));
    case 'start_transcribe': {
      const req = (args.req ?? {}) as Partial<TranscribeRequest>;
      const film = findFilm(req.dir);
      if (!film?.source) throw new Error('This film has no video or audio file.');
      checkTranscribeStart(film, req);
      let job = state.jobs.get(film.dir, `transcribe-${hash(film.dir)}`);
      if (!job || job.state === 'done' || job.state === 'failed') {
        job = transcribeJob(film, 'queued');
        job.settings = {
          engine: req.engine ?? 'scribe', language: req.language ?? null,
          rules: { max_chars: req.max_chars ?? 84, max_ms: (req.max_secs ?? 6) * 1000 },
          speakers: req.speakers ?? null, strip_music: req.strip_music === true,
        };
        state.jobs.put(job);
      }
      if (!hasTask(job)) runTranscription(job);
      return job;
    }
    case 'open_transcript':
      return readTranscript(str(args.path));
    case 'save_transcript':
      write();
      transcripts.set(str(args.path), structuredClone(args.transcript as Transcript));
      return null;
    default:
      throw new Error(`No mock for ${name}`);
  }
}

const ENGINE_QUOTES: Record<string, { label: string; price?: string }> = {
  scribe: { label: 'Scribe v2 · cloud', price: 'scribe_v2' },
  assemblyai: { label: 'AssemblyAI · cloud', price: 'assemblyai' },
  gemini: { label: 'Gemini 3.5 Transcribe · cloud', price: 'gemini_transcribe' },
  whisperx: { label: 'WhisperX · this computer' },
};

const ENGINE_KEYS: Record<string, [KeyId, string]> = {
  scribe: ['elevenlabs', 'Scribe v2'],
  assemblyai: ['assemblyai', 'AssemblyAI'],
  gemini: ['gemini', 'Gemini 3.5 Transcribe'],
};

/** The core's checks before a transcription starts, in its order. */
function checkTranscribeStart(film: Film, req: Partial<TranscribeRequest>): void {
  const engine = req.engine ?? 'scribe';
  if ((engine === 'whisperx' || req.strip_music) && !state.addon.installed) {
    throw new Error('Install the offline add-on in Settings first.');
  }
  const key = ENGINE_KEYS[engine];
  if (!key) return;
  if (!state.keys[key[0]]) throw new Error(`Add your key for ${key[1]} first.`);
  const quote = transcribeQuote(film.dir, engine);
  if (quote.estimate && !quote.estimate.under_dont_ask && typeof req.confirmed_usd !== 'number') {
    throw new Error('Confirm the estimated cost before starting.');
  }
}

/** The core's quote: the film's length at the engine's rate, the user's own rate first. */
function transcribeQuote(dir: unknown, engine: string) {
  const film = findFilm(dir);
  if (!film?.source) throw new Error('This film has no video or audio file.');
  const duration = film.facts?.duration_s ?? 0;
  const row = ENGINE_QUOTES[engine] ?? ENGINE_QUOTES.scribe;
  const listed = PRICES.find((p) => p.engine === row.price);
  const own = row.price === undefined ? undefined : state.settings.rates[row.price];
  let estimate = null;
  if (listed || own !== undefined) {
    const usd = own ?? listed!.usd;
    const quantity = duration / 3600;
    estimate = {
      usd: quantity * usd,
      quantity,
      rate: { engine: row.price, unit: 'audio_hour', usd, listed_on: own === undefined ? listed!.listed_on : null },
      // A length that cannot be read always asks.
      under_dont_ask: duration > 0 && quantity * usd < state.settings.dont_ask_under_usd,
    };
  }
  return { file: film.source, duration_s: duration, upload_bytes: Math.floor(duration * 32000) + 44, engine: row.label, estimate };
}

// ---------------------------------------------------------------- routing

/** `signal`, when the page gives one, aborts when the page stops the call. */
export type Handler = (name: string, args: Record<string, unknown>, signal?: AbortSignal) => Promise<unknown>;
export type ModuleName = 'download' | 'voice' | 'translate' | 'split' | 'poster' | 'publish' | 'chain' | 'covers' | 'combine' | 'base';
/** Prepares a module's part of the demo state from the page address's query, after the base seeds. */
export type Seed = (query: URLSearchParams, first: Film) => void;

/**
 * The demo modules by name. A screen's module depends on this one and plugs
 * itself in with addModule (see index.ts); until then its commands answer
 * "No mock for …".
 */
const modules: Partial<Record<ModuleName, () => Promise<Handler>>> = {
  base: async () => base,
};
const seeds: Seed[] = [];

/** Plugs in a screen's module: the commands it answers and, if any, its seed. */
export function addModule(name: ModuleName, load: () => Promise<Handler>, seed?: Seed): void {
  modules[name] = load;
  if (seed) seeds.push(seed);
}

/** The module that answers a command; the first rule that matches wins. */
export function moduleFor(name: string, args: Record<string, unknown>): ModuleName {
  const id = typeof args.id === 'string' ? args.id : '';
  if (name.startsWith('download_') || id.startsWith('download-')) return 'download';
  if (name.includes('voice') || name.startsWith('voxcpm_') || id.startsWith('voice-')) return 'voice';
  if (name.includes('translate') || id.startsWith('translate-')) return 'translate';
  if (name.includes('split') || id.startsWith('split-')) return 'split';
  if (name.startsWith('poster_')) return 'poster';
  if (name.includes('publish') || name.startsWith('sorella_') || id.startsWith('publish-')) return 'publish';
  if (name === 'chain_run') return 'chain';
  if (COVER_COMMANDS.includes(name)) return 'covers';
  if (name.startsWith('combine_') || name === 'start_combine' || id.startsWith('combine-')) return 'combine';
  return 'base';
}

/** The cover and key-art commands, which the covers module answers before the combine module. */
const COVER_COMMANDS = ['combine_moments', 'combine_frame', 'combine_save_cover', 'combine_art_quote', 'combine_art_plan', 'combine_art'];

let seeded = false;

/** The demo's answer to one command, as the core would give it. */
/** For the browser tests: how many times each command was asked for, and answered (well or not). */
export const asked: Record<string, number> = {};
export const answered: Record<string, number> = {};

export async function mockInvoke(
  name: string, args: Record<string, unknown> = {}, signal?: AbortSignal,
): Promise<unknown> {
  asked[name] = (asked[name] ?? 0) + 1;
  if (!seeded) {
    seeded = true;
    seedFromQuery(typeof location === 'undefined' ? '' : location.search);
  }
  try {
    const load = modules[moduleFor(name, args)];
    if (!load) throw new Error(`No mock for ${name}`);
    const handler = await load();
    // Replies are copies: the page must never share objects with the demo state.
    return structuredClone(await handler(name, args, signal));
  } finally {
    answered[name] = (answered[name] ?? 0) + 1;
  }
}
