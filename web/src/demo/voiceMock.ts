// The demo's voicing: a 2,000-cue Khmer film whose cues are voiced a batch
// per tick, with clip levels, the fit of each line, sex guesses and the
// local VoxCPM2 install. It builds on the base module and plugs itself in
// there (index.ts). Query key `voice`: "ready" (the default: Khmer
// subtitles, no track), "none", "untagged" (some lines without a speaker),
// "running", "paused", "failed" or "done"; `vtick` sets ms per batch (300).
import { jobKey } from '../jobKey';
import type { CastEntry, CueState, CueView, Draft, Estimate, Film, Job, SexGuess, Voice, VoiceView } from '../types';
import { disk, DISK_FULL, write } from './disk';
import { failTask, pauseTask, runTask, stopTask, touch } from './jobTask';
import { billed } from './losses';
import { emitJob, fileRow, findFilm, generateTranscript, hash, hasTask, jobCommand, now, putFile, seededRandom, state } from './mock';
import { KHMER_LINES, khmerText, setKhmerText } from './translateMock';

const CUES = 2000;
const BATCH = 50;
let tickMs = 300;

const CATALOGUES: Record<string, Voice[]> = {
  azure_tts_neural: [
    { id: 'km-KH-PisethNeural', label: 'Piseth · male', gender: 'male', styles: [] },
    { id: 'km-KH-SreymomNeural', label: 'Sreymom · female', gender: 'female', styles: [] },
  ],
  kiritts: [
    ...['Dara', 'Vannak', 'Rithy', 'Sokha', 'Visal', 'Piseth', 'Bora'].map((n) => ({ id: `kiri-${n.toLowerCase()}`, label: `${n} · male`, gender: 'male' as const, styles: [] })),
    ...['Sophea', 'Chenda', 'Bopha', 'Malis', 'Nary'].map((n) => ({ id: `kiri-${n.toLowerCase()}`, label: `${n} · female`, gender: 'female' as const, styles: [] })),
  ],
  voxcpm: [
    ...['Deep', 'Warm', 'Young', 'Old'].map((n) => ({ id: `vox-m-${n.toLowerCase()}`, label: `${n} man · male`, gender: 'male' as const, styles: [] })),
    ...['Bright', 'Soft', 'Young', 'Old'].map((n) => ({ id: `vox-f-${n.toLowerCase()}`, label: `${n} woman · female`, gender: 'female' as const, styles: [] })),
  ],
};
CATALOGUES.voxcpm_local = CATALOGUES.voxcpm;
CATALOGUES.fixture = CATALOGUES.azure_tts_neural;

const ENGINE_IDS: Record<string, string> = { azure: 'azure_tts_neural', kiri: 'kiritts', voxcpm: 'voxcpm', voxcpm_local: 'voxcpm_local' };
const LABELS: Record<string, string> = {
  azure_tts_neural: 'Azure neural voices · cloud', kiritts: 'Kiri TTS · cloud', voxcpm: 'VoxCPM2 · demo Space',
  voxcpm_local: 'VoxCPM2 · this computer', fixture: 'Test tones · nothing sent',
};
const PRICES: Record<string, number> = { azure_tts_neural: 16, kiritts: 99.86 };
const KEY_REFUSED = 'Azure Speech did not accept the key (401 Unauthorized). Save a new key, then resume.';
const SPEAKERS = { S1: { name: 'Dara', gender: 'male' }, S2: { name: 'Sophea', gender: 'female' }, S3: { name: 'Vannak', gender: 'male' }, S4: { name: 'Chenda', gender: 'female' } };

interface Cue {
  n: number; start_ms: number; end_ms: number; speaker: number | null; text: string;
  /** How long the voice of this text runs against its slot (1 fits exactly). */
  fit: number;
  peaks: number[];
  /** What the clip was voiced from (text, voice, take); none while not voiced. */
  voiced: string | null;
  failed: string | null;
}

interface Voicing { cues: Cue[]; draft: Draft | null; snapshot: Map<number, string>; outExists: boolean }
const films = new Map<string, Voicing>();

const engineId = () => ENGINE_IDS[state.settings.voice_engine] ?? 'azure_tts_neural';
const catalogue = () => CATALOGUES[engineId()];
const pitchRange = (): [number, number] => (engineId() === 'azure_tts_neural' ? [-12, 7] : [0, 0]);
const paceRange = (): [number, number] => {
  const id = engineId();
  if (id === 'azure_tts_neural') return [0.8, 1.25];
  if (id === 'kiritts') return [0.8, 1.2];
  return [1, 1];
};

function makeCues(untagged: boolean): Cue[] {
  const rand = seededRandom(2000);
  return generateTranscript(CUES, 77).lines.map((l) => {
    const roll = rand();
    const fit = roll < 0.05 ? 1.18 + rand() * 0.25 : roll < 0.08 ? 1.05 + rand() * 0.1 : 0.55 + rand() * 0.4;
    return {
      n: l.n, start_ms: l.start_ms, end_ms: l.end_ms,
      speaker: untagged && l.n % 9 === 0 ? null : l.speaker,
      text: KHMER_LINES[(l.n * 7) % KHMER_LINES.length],
      fit,
      peaks: Array.from({ length: 40 }, (_, i) => Math.round(20 + 70 * Math.abs(Math.sin(l.n + i * 0.7)) * (0.5 + rand() * 0.5))),
      voiced: null,
      failed: null,
    };
  });
}

const tagOf = (speaker: number | null) => (speaker === null ? 'all' : `S${speaker}`);

function tags(cues: readonly Cue[]): string[] {
  const numbers = [...new Set(cues.map((c) => c.speaker).filter((s): s is number => s !== null))].sort((a, b) => a - b);
  return [...(cues.some((c) => c.speaker === null) ? ['all'] : []), ...numbers.map((s) => `S${s}`)];
}

function leastUsed(cast: Record<string, CastEntry>, gender: string): string {
  const voices = catalogue().filter((v) => v.gender === gender);
  const uses = (id: string) => Object.values(cast).filter((e) => e.voice === id).length;
  return voices.reduce((best, v) => (uses(v.id) < uses(best.id) ? v : best), voices[0]).id;
}

/** The draft in force, its cast completed for the speakers present and for this engine's voices. */
function draftOf(v: Voicing, given?: Draft | null): Draft {
  const base: Draft = structuredClone(given ?? v.draft ?? { cast: {}, max_speed: 1.15, overrun: 'flag', fixes: {}, per_speaker: true, clips: false });
  const present = tags(v.cues);
  const cast: Record<string, CastEntry> = {};
  const ids = new Set(catalogue().map((c) => c.id));
  for (const tag of present) {
    const had = base.cast[tag];
    if (had && ids.has(had.voice)) { cast[tag] = had; continue; }
    const gender = (SPEAKERS as Record<string, { gender: string }>)[tag]?.gender ?? 'male';
    cast[tag] = { voice: leastUsed(cast, gender), pitch_st: 0, pace: 1 };
  }
  return { ...base, cast };
}

function voicedKey(cue: Cue, draft: Draft): string {
  const entry = draft.cast[tagOf(cue.speaker)];
  return JSON.stringify([cue.text, entry ?? null, draft.fixes[cue.n]?.take ?? 0]);
}

function cueView(cue: Cue, draft: Draft, next: Cue | undefined, totalMs: number): CueView {
  const slot = cue.end_ms - cue.start_ms;
  const gap = Math.max(0, (next ? next.start_ms : totalMs) - cue.end_ms);
  const fix = draft.fixes[cue.n];
  const maxSpeed = fix?.max_speed ?? draft.max_speed;
  const rule = fix?.rule ?? draft.overrun;
  let voiceState: CueState;
  if (!cue.text) voiceState = 'empty';
  else if (cue.failed) voiceState = 'failed';
  else if (cue.voiced === null || cue.voiced !== voicedKey(cue, draft)) voiceState = 'waiting';
  else voiceState = 'ready';
  const row: CueView = {
    n: cue.n, start_ms: cue.start_ms, end_ms: cue.end_ms, speaker: cue.speaker, text: cue.text, state: voiceState,
    voice_ms: null, speed: 1, over_ms: 0, gap_ms: gap, max_speed: maxSpeed, rule, peaks: [], clip: null,
    reason: cue.failed, chars: cue.text.length,
  };
  if (voiceState !== 'ready') return row;
  const voiceMs = Math.round(slot * cue.fit);
  const speed = Math.min(maxSpeed, Math.max(1, voiceMs / slot));
  const played = Math.round(voiceMs / speed);
  const over = Math.max(0, played - slot);
  row.voice_ms = voiceMs;
  row.speed = Math.round(speed * 100) / 100;
  row.over_ms = over;
  row.peaks = cue.peaks;
  row.clip = `/mock/clips/${cue.n}${speed > 1 ? '.fast' : ''}.wav`;
  if (over > 0) row.state = rule === 'cut' ? 'cut' : rule === 'gap' && over <= gap ? 'into_gap' : 'too_long';
  return row;
}

function outOf(film: Film): string {
  return `${film.dir}/${film.stem}.km.wav`;
}

function voicingOf(dir: unknown): { film: Film; v: Voicing } {
  const film = findFilm(dir);
  if (!film) throw new Error('No such film.');
  const v = films.get(film.dir);
  if (!v) throw new Error('This film has no .km.srt.');
  // The cues' texts are the Khmer file's, which the Translate screen edits too.
  for (const cue of v.cues) cue.text = khmerText(film.dir, cue.n) ?? cue.text;
  return { film, v };
}

function view(film: Film, v: Voicing, given?: Draft | null): VoiceView {
  const draft = draftOf(v, given);
  const totalMs = film.facts ? Math.round(film.facts.duration_s * 1000) : v.cues[v.cues.length - 1].end_ms;
  return {
    srt: `${film.dir}/${film.stem}.km.srt`,
    out: outOf(film),
    out_exists: v.outExists,
    draft,
    speakers: SPEAKERS,
    tags: tags(v.cues),
    cues: v.cues.map((c, i) => cueView(c, draft, v.cues[i + 1], totalMs)),
    changed: v.outExists ? v.cues.filter((c) => v.snapshot.has(c.n) && v.snapshot.get(c.n) !== c.text).map((c) => c.n) : [],
    total_ms: totalMs,
    voices: catalogue(),
    engine: engineId(),
    pitch_st: pitchRange(),
    pace: paceRange(),
  };
}

function quote(dir: unknown, draft: Draft) {
  const { film, v } = voicingOf(dir);
  const rows = view(film, v, draft).cues.filter((c) => c.state === 'waiting' || c.state === 'failed');
  const chars = rows.reduce((s, c) => s + c.chars, 0);
  const usdPerMillion = PRICES[engineId()];
  let estimate: Estimate | null = null;
  if (usdPerMillion !== undefined && rows.length > 0) {
    const quantity = chars / 1_000_000;
    estimate = {
      usd: quantity * usdPerMillion, quantity,
      rate: { engine: engineId(), unit: 'million_chars', usd: usdPerMillion, listed_on: '2026-11-21' },
      under_dont_ask: quantity * usdPerMillion < state.settings.dont_ask_under_usd,
    };
  }
  return { cues: rows.length, chars, engine: LABELS[engineId()], estimate };
}

function applyTexts(film: Film, v: Voicing, texts: Record<string, string>): void {
  for (const [n, text] of Object.entries(texts)) {
    const cue = v.cues.find((c) => c.n === Number(n));
    if (!cue) continue;
    cue.text = text.split('\n').map((l) => l.trim()).filter(Boolean).join('\n');
    setKhmerText(film.dir, cue.n, cue.text);
  }
}

// ---------------------------------------------------------------- the job

/** By jobKey(). */
const running = new Map<string, { film: Film; v: Voicing }>();

function voiceJob(film: Film, draft: Draft): Job {
  const t = now();
  const v = films.get(film.dir)!;
  return {
    id: `voice-${hash(outOf(film))}${hash(film.dir).slice(0, 4)}`, tool: 'voice', dir: film.dir,
    inputs: [`${film.dir}/${film.stem}.km.srt`], output: outOf(film), settings: { ...draft },
    state: 'queued', parts_done: 0, parts_total: v.cues.length + 1, note: '', part_fraction: 0, problems: 0,
    error: null, log: [], created_at: t, updated_at: t,
  };
}

function run(job: Job): void {
  runTask(job, tickMs, step, 'Started');
}

function pause(job: Job): void {
  pauseTask(job, 'Paused');
}

function step(job: Job): void {
  const r = running.get(jobKey(job));
  if (!r) { stopTask(job); return; }
  const draft = draftOf(r.v, job.settings as Draft);
  const todo = r.v.cues.filter((c) => c.text && (c.failed || c.voiced !== voicedKey(c, draft)));
  for (const cue of todo.slice(0, BATCH)) {
    cue.voiced = voicedKey(cue, draft);
    cue.failed = null;
  }
  const done = r.v.cues.length - Math.max(0, todo.length - BATCH);
  job.parts_done = Math.min(done, r.v.cues.length);
  if (todo.length > BATCH) {
    job.note = `Voicing cue ${todo[BATCH].n} (${job.parts_done + 1} of ${r.v.cues.length})`;
    touch(job);
    return;
  }
  // The last part writes the track; on a full disk it is done again on Try again.
  if (disk.full) {
    failTask(job, DISK_FULL);
    return;
  }
  stopTask(job);
  r.v.outExists = true;
  r.v.snapshot = new Map(r.v.cues.map((c) => [c.n, c.text]));
  putFile(r.film, fileRow(`${r.film.stem}.km.wav`, 1_545_000_000, 'voice', [`${r.film.stem}.km.srt`]));
  job.parts_done = job.parts_total;
  job.state = 'done';
  job.note = 'Finished';
  touch(job, 'Laid every clip into the track');
}

function start(req: { dir: string; draft: Draft; confirmed_usd: number | null }): Job {
  const { film, v } = voicingOf(req.dir);
  const q = quote(req.dir, req.draft);
  const id = engineId();
  if ((id === 'azure_tts_neural' || id === 'kiritts') && q.cues > 0) {
    const key = id === 'kiritts' ? 'kiri' : 'azure_speech';
    if (!state.keys[key]) throw new Error(`Add your ${id === 'kiritts' ? 'Kiri TTS' : 'Azure Speech'} key first.`);
    if (q.estimate && !q.estimate.under_dont_ask && req.confirmed_usd === null) throw new Error('Confirm the estimated cost before starting.');
  }
  write();
  v.draft = draftOf(v, req.draft);
  const job = voiceJob(film, v.draft);
  const was = state.jobs.get(job.dir, job.id);
  if (was && hasTask(was)) return was;
  running.set(jobKey(job), { film, v });
  state.jobs.put(job);
  emitJob(job);
  run(job);
  return job;
}

// ---------------------------------------------------------------- commands

const GUESSES: Record<string, SexGuess> = {
  S1: { gender: 'male', hz: 118 }, S2: { gender: 'female', hz: 212 }, S3: { gender: 'male', hz: 131 }, S4: { gender: 'female', hz: 198 },
};
const local = { installed: false, dir: '/Users/you/.varnelle/voxcpm-local' };

export async function voiceInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'voice_open': {
      const film = findFilm(args.dir);
      if (!film) throw new Error('No such film.');
      if (!films.has(film.dir)) return null;
      const { v } = voicingOf(film.dir);
      return view(film, v);
    }
    case 'voice_save': {
      const { film, v } = voicingOf(args.dir);
      write();
      v.draft = draftOf(v, args.draft as Draft);
      applyTexts(film, v, (args.texts ?? {}) as Record<string, string>);
      return view(film, v);
    }
    case 'voice_quote':
      return quote(args.dir, args.draft as Draft);
    case 'start_voice':
      return start(args.req as { dir: string; draft: Draft; confirmed_usd: number | null });
    case 'voice_keep': {
      const { film, v } = voicingOf(args.dir);
      const draft = draftOf(v);
      v.snapshot = new Map(v.cues.map((c) => [c.n, c.text]));
      // The track is kept as it is: its lines count as voiced from their present text.
      for (const c of v.cues) if (c.voiced !== null) c.voiced = voicedKey(c, draft);
      const row = film.files.find((f) => f.name === `${film.stem}.km.wav`);
      if (row) putFile(film, { ...row, stale_inputs: [] });
      return null;
    }
    case 'voice_guess_sex': {
      const { v } = voicingOf(args.dir);
      const film = findFilm(args.dir)!;
      if (!film.source) throw new Error('This film has no video or audio file to listen to.');
      if (args.with === 'gemini' && !state.keys.gemini) throw new Error('Add your Gemini key first, in Settings.');
      await new Promise((r) => setTimeout(r, 300));
      if (args.with === 'gemini') billed(name, 'Gemini\'s guess of the speakers\' sex');
      const present = new Set(tags(v.cues));
      return Object.fromEntries(Object.entries(GUESSES).filter(([t]) => present.has(t))
        .map(([t, g]) => [t, args.with === 'gemini' ? { ...g, hz: 0 } : g]));
    }
    case 'voice_sex_quote': {
      const film = findFilm(args.dir);
      if (!film?.source) throw new Error('This film has no video or audio file to listen to.');
      const quantity = 0.0125;
      return { usd: quantity * 1.2, quantity, rate: { engine: 'gemini_listen', unit: 'audio_hour', usd: 1.2, listed_on: '2026-11-21' }, under_dont_ask: quantity * 1.2 < state.settings.dont_ask_under_usd };
    }
    case 'voxcpm_local_status':
      return { ...local };
    case 'voxcpm_local_install':
    case 'voxcpm_local_update':
      await new Promise((r) => setTimeout(r, 800));
      local.installed = true;
      return { ...local };
    case 'pause_job':
    case 'resume_job':
    case 'discard_job':
      return jobCommand(name, args, run, pause);
    default:
      throw new Error(`No mock for ${name}`);
  }
}

export function seedVoice(q: URLSearchParams, first: Film): void {
  const tick = Number(q.get('vtick'));
  if (tick > 0) tickMs = tick;
  const seed = q.get('voice');
  if (seed === null || seed === 'none') return;
  const v: Voicing = { cues: makeCues(seed === 'untagged'), draft: null, snapshot: new Map(), outExists: false };
  films.set(first.dir, v);
  putFile(first, fileRow(`${first.stem}.km.srt`, 240_100, 'translate', [`${first.stem}.en.srt`]));
  if (seed === 'ready' || seed === 'untagged') return;
  const draft = draftOf(v);
  v.draft = draft;
  const voicedUpTo = seed === 'done' ? v.cues.length : 600;
  for (const cue of v.cues.slice(0, voicedUpTo)) cue.voiced = voicedKey(cue, draft);
  if (seed === 'failed') {
    for (const cue of v.cues.slice(0, voicedUpTo)) if (cue.n % 97 === 0) cue.failed = 'Azure Speech answered 500 (busy). Resume to try again.';
  }
  if (seed === 'done') {
    v.outExists = true;
    v.snapshot = new Map(v.cues.map((c) => [c.n, c.text]));
    putFile(first, fileRow(`${first.stem}.km.wav`, 1_545_000_000, 'voice', [`${first.stem}.km.srt`]));
  }
  const job = voiceJob(first, draft);
  running.set(jobKey(job), { film: first, v });
  job.parts_done = voicedUpTo;
  if (seed === 'done') {
    job.state = 'done';
    job.parts_done = job.parts_total;
    job.note = 'Finished';
  } else {
    job.state = seed === 'running' ? 'queued' : (seed as Job['state']);
    if (seed === 'failed') { job.error = KEY_REFUSED; job.log = [{ at: now(), text: `Failed: ${KEY_REFUSED}` }]; }
  }
  state.jobs.put(job);
  if (seed === 'running') run(job);
}
