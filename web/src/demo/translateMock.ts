// The demo's translations: the first film's English transcript turned into
// Khmer from a fixed list, a batch of cues per tick, shorter proposals for
// the lines the page's own length model marks long, and a sample glossary.
// It builds on the base module and plugs itself in there (index.ts). Query
// keys: `translated` (the film has Khmer subtitles), `proposals` (with
// shorter proposals), `stale` (marked out of date), `trjob` (a translation
// job "running", "paused" or "failed"; "full": a run again of a translated
// film that answered every batch and could not write the Khmer file on a
// full disk), `trtick` (ms per batch, 350).
import { jobKey } from '../jobKey';
import { isLong } from '../screens/translate/measure';
import type { Doc, DocLine, Estimate, Film, Job, TranslateOptions, TranslatePlan } from '../types';
import { disk, DISK_FULL, write } from './disk';
import { failTask, pauseTask, runTask, stopTask, touch } from './jobTask';
import { emitJob, fileRow, findFilm, generateTranscript, hash, hasTask, hasTranscript, jobCommand, now, putFile, state } from './mock';

export const KHMER_LINES = [
  'យើងគួរចាកចេញមុនទឹកឡើង',
  'ខ្ញុំមិនដឹងថាគាត់នៅឯណាទេ',
  'ចាំបន្តិច ខ្ញុំឮសំឡេងអ្វីម្យ៉ាង',
  'អរគុណ',
  'តើអ្នកបានឃើញទូកនោះទេ?',
  'យប់នេះភ្លៀងធ្លាក់ខ្លាំងណាស់ ហើយផ្លូវទៅភូមិពិបាកដើរណាស់ យើងត្រូវរង់ចាំដល់ព្រឹក',
  'ទៅ!',
  'គ្មាននរណាម្នាក់ត្រូវដឹងរឿងនេះឡើយ',
];

const DEFAULT_GLOSSARY = { Dara: 'ដារ៉ា', 'the harbour': 'កំពង់ផែ' };
const BATCH = 40;
const KEY_REFUSED = 'Gemini did not accept the key (API key not valid. Please pass a valid API key.). Save a new key, then resume.';
const PRICE_PER_MILLION = 2.5;

interface Translation {
  doc: Doc | null;
  glossary: Record<string, string>;
  /** The live job's Khmer so far, by cue. */
  live: Map<number, string>;
  /** Runs started so far: each gives other Khmer, as a new ask of the translator does. */
  runs: number;
}

const films = new Map<string, Translation>();

function of(film: Film): Translation {
  let t = films.get(film.dir);
  if (!t) { t = { doc: null, glossary: { ...DEFAULT_GLOSSARY }, live: new Map(), runs: 0 }; films.set(film.dir, t); }
  return t;
}

let tickMs = 350;

const khmerFor = (n: number, run = 0) => KHMER_LINES[(n * 7 + run) % KHMER_LINES.length];
/** The first half of a line's words: the demo's "shorter" Khmer. */
const shorter = (text: string) => text.split(' ')[0].slice(0, Math.max(4, Math.ceil(text.length / 3)));

function sourceLines(): ReturnType<typeof generateTranscript>['lines'] {
  return generateTranscript().lines;
}

function emptyDoc(film: Film): Doc {
  return {
    lines: sourceLines().map((l) => ({
      n: l.n, start_ms: l.start_ms, end_ms: l.end_ms, speaker: l.speaker, text: '', source: l.text, failed: null, edited: false, stale: false,
    })),
    source: `${film.dir}/${film.stem}.en.srt`,
    stale: [], removed: [], proposals: {},
    rates: { default: null, speakers: {} }, base_rate: 8, too_long: 1.1,
  };
}

function writeKm(film: Film): void {
  putFile(film, fileRow(`${film.stem}.km.srt`, 240_100, 'translate', [`${film.stem}.en.srt`]));
}

function translatedDoc(film: Film): Doc {
  const doc = emptyDoc(film);
  for (const line of doc.lines) line.text = khmerFor(line.n);
  return doc;
}

function proposalsFor(doc: Doc, cues: readonly DocLine[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of cues) if (isLong(doc, line)) out[line.n] = shorter(line.text);
  return out;
}

function outOf(film: Film): string {
  return `${film.dir}/${film.stem}.km.srt`;
}

function filmOfOut(path: unknown): Film {
  const film = state.films.find((f) => outOf(f) === path);
  if (!film) throw new Error(`${String(path)}: No such file or directory (os error 2)`);
  return film;
}

function view(film: Film) {
  const t = of(film);
  const claude = state.settings.translate_engine === 'claude';
  return {
    source: hasTranscript(film) ? `${film.dir}/${film.stem}.en.srt` : null,
    from: hasTranscript(film) ? 'en' : null,
    source_cues: hasTranscript(film) ? sourceLines().length : 0,
    has_tags: true,
    out: outOf(film),
    doc: t.doc,
    glossary: t.glossary,
    engine: claude ? `Claude · ${state.settings.claude_model} · subscription` : `Gemini · ${state.settings.gemini_model}`,
  };
}

const NO_SOURCE = 'This film has no .en.srt or .zh.srt to translate. Run 2 Transcribe first, or drop an .srt.';

function planFilm(plan: Partial<TranslatePlan>): Film {
  const film = findFilm(plan.dir);
  if (!film) throw new Error('No such film.');
  if (!hasTranscript(film)) throw new Error(NO_SOURCE);
  return film;
}

function quote(plan: Partial<TranslatePlan>) {
  const film = planFilm(plan);
  const doc = of(film).doc;
  let lines = sourceLines().map((l) => ({ n: l.n, text: l.text }));
  if (plan.only) lines = lines.filter((l) => plan.only!.includes(l.n));
  if (plan.kind !== 'translate') lines = lines.filter((l) => doc?.lines.find((d) => d.n === l.n)?.text);
  const chars = lines.reduce((sum, l) => sum + l.text.length, 0) * (plan.kind === 'alternatives' ? 2 : 1);
  const claude = state.settings.translate_engine === 'claude';
  let estimate: Estimate | null = null;
  if (!claude) {
    const own = state.settings.rates.gemini_translate;
    const usd = own ?? PRICE_PER_MILLION;
    const quantity = chars / 1_000_000;
    estimate = {
      usd: quantity * usd, quantity,
      rate: { engine: 'gemini_translate', unit: 'million_chars', usd, listed_on: own === undefined ? '2026-11-21' : null },
      under_dont_ask: quantity * usd < state.settings.dont_ask_under_usd,
    };
  }
  return { cues: lines.length, chars, engine: view(film).engine, estimate };
}

function gate(plan: Partial<TranslatePlan>): void {
  const q = quote(plan);
  if (!q.estimate || q.chars === 0) return;
  if (!state.keys.gemini) throw new Error('Add your Gemini key first.');
  if (!q.estimate.under_dont_ask && (plan.confirmed_usd === undefined || plan.confirmed_usd === null)) {
    throw new Error('Confirm the estimated cost before starting.');
  }
}

interface Run {
  film: Film; cues: number[]; task: string;
  /** Which run of the film this is: its Khmer. */
  index: number;
  /** The Khmer file's lines as the run found them: its finish keeps a line edited since. */
  atStart: Map<number, string>;
}
/** By jobKey(). */
const runs = new Map<string, Run>();

function batches(run: Run): number[][] {
  const out: number[][] = [];
  for (let i = 0; i < run.cues.length; i += BATCH) out.push(run.cues.slice(i, i + BATCH));
  return out;
}

const jobId = (film: Film, kind: string) => `translate-${hash(`${outOf(film)}|${kind}`)}${hash(kind).slice(0, 4)}`;

function newJob(film: Film, kind: string, options: TranslateOptions, cues: number[], index = 0): Job {
  const t = now();
  const id = jobId(film, kind);
  const atStart = new Map((of(film).doc?.lines ?? []).map((l) => [l.n, l.text]));
  const run: Run = { film, cues, task: kind, index, atStart };
  runs.set(jobKey({ dir: film.dir, id }), run);
  return {
    id, tool: 'translate', dir: film.dir, inputs: [`${film.dir}/${film.stem}.en.srt`], output: outOf(film),
    settings: { task: kind, options }, state: 'queued', parts_done: 0, parts_total: batches(run).length + 1,
    note: '', part_fraction: 0, problems: 0, error: null, log: [], created_at: t, updated_at: t,
  };
}

function run(job: Job): void {
  runTask(job, tickMs, step, job.parts_done === 0 ? 'Started' : `Resumed at batch ${job.parts_done + 1}`);
}

function pause(job: Job): void {
  pauseTask(job, `Paused at batch ${job.parts_done + 1}`);
}

function step(job: Job): void {
  const r = runs.get(jobKey(job));
  if (!r) { stopTask(job); return; }
  const t = of(r.film);
  const all = batches(r);
  if (job.parts_done < all.length) {
    for (const n of all[job.parts_done]) t.live.set(n, khmerFor(n, r.index));
    job.parts_done += 1;
    job.note = `Translating batch ${Math.min(job.parts_done + 1, all.length)} of ${all.length}`;
    touch(job, `Batch ${job.parts_done} of ${all.length} finished`);
    return;
  }
  // The last part writes the Khmer file; on a full disk it is done again on Try again.
  if (disk.full) {
    failTask(job, DISK_FULL);
    return;
  }
  stopTask(job);
  const doc = t.doc ? structuredClone(t.doc) : emptyDoc(r.film);
  const chosen = new Set(r.cues);
  if (r.task === 'shorter') {
    doc.proposals = proposalsFor(doc, doc.lines.filter((l) => chosen.has(l.n)));
  } else {
    for (const line of doc.lines) {
      if (!chosen.has(line.n)) continue;
      const was = r.atStart.get(line.n);
      if (was !== undefined && was !== line.text) continue;
      line.text = t.live.get(line.n) ?? khmerFor(line.n, r.index);
      line.edited = false;
      line.failed = null;
      line.stale = false;
    }
    doc.stale = doc.stale.filter((n) => !chosen.has(n));
    doc.removed = [];
  }
  t.doc = doc;
  t.live.clear();
  writeKm(r.film);
  job.parts_done = job.parts_total;
  job.state = 'done';
  job.note = 'Finished';
  touch(job, 'Wrote the Khmer subtitles');
}

function start(plan: TranslatePlan): Job {
  if (plan.kind === 'alternatives') throw new Error('Alternatives are asked for with translate_alternatives.');
  const film = planFilm(plan);
  gate(plan);
  const t = of(film);
  let cues = sourceLines().map((l) => l.n);
  if (plan.only) cues = cues.filter((n) => plan.only!.includes(n));
  if (plan.kind === 'shorter') cues = cues.filter((n) => t.doc?.lines.find((l) => l.n === n)?.text);
  const options = { from: plan.from, register: plan.register, fit_length: plan.fit_length, whole_scene: plan.whole_scene };
  const running = state.jobs.get(film.dir, jobId(film, plan.kind));
  if (running && hasTask(running)) return running;
  const job = newJob(film, plan.kind, options, cues, plan.kind === 'translate' ? t.runs++ : t.runs);
  t.live.clear();
  state.jobs.put(job);
  emitJob(job);
  run(job);
  return job;
}

function progress(dir: unknown, id: unknown) {
  const job = state.jobs.get(dir, id);
  const r = runs.get(jobKey({ dir: String(dir ?? ''), id: String(id ?? '') }));
  const film = findFilm(dir);
  if (!job || !r || !film) throw new Error('No such file or directory (os error 2)');
  const t = of(film);
  const doc = emptyDoc(film);
  for (const line of doc.lines) line.text = t.live.get(line.n) ?? '';
  const all = batches(r);
  return { ...doc, working: job.parts_done < all.length ? all[job.parts_done] : [] };
}

function alternatives(plan: TranslatePlan, n: number) {
  const film = planFilm(plan);
  gate(plan);
  const line = of(film).doc?.lines.find((l) => l.n === n);
  if (!line) throw new Error(`Cue ${n} is not in the source file.`);
  if (!line.text) throw new Error(`Cue ${n} has no Khmer yet. Retranslate it first.`);
  return { shorter: shorter(line.text), closer: `${line.text} ណាស់` };
}

function save(path: unknown, edits: { n: number; text: string; edited: boolean }[]): null {
  const film = filmOfOut(path);
  const t = of(film);
  if (!t.doc) throw new Error(`${String(path)}: No such file or directory (os error 2)`);
  write();
  const byN = new Map(edits.map((e) => [e.n, e]));
  t.doc = {
    ...t.doc,
    lines: t.doc.lines.map((l) => {
      const e = byN.get(l.n);
      return e ? { ...l, text: e.text, edited: e.edited, failed: e.edited ? null : l.failed } : l;
    }),
  };
  return null;
}

/**
 * Line n of film `dir`'s Khmer subtitles, the one file the Voice screen's
 * texts are read from and written to too; undefined when the film has no
 * such line here.
 */
export function khmerText(dir: string, n: number): string | undefined {
  return films.get(dir)?.doc?.lines.find((l) => l.n === n)?.text;
}

/** Writes line n of film `dir`'s Khmer subtitles from the Voice screen: an edit by the user. */
export function setKhmerText(dir: string, n: number, text: string): void {
  const t = films.get(dir);
  if (!t?.doc?.lines.some((l) => l.n === n)) return;
  t.doc = { ...t.doc, lines: t.doc.lines.map((l) => (l.n === n ? { ...l, text, edited: true, failed: null } : l)) };
}

export async function translateInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'translate_open': {
      const film = findFilm(args.dir);
      if (!film) throw new Error('No such film.');
      return view(film);
    }
    case 'translate_quote':
      return quote(args.plan as TranslatePlan);
    case 'start_translate':
      return start(args.plan as TranslatePlan);
    case 'translate_alternatives':
      return alternatives(args.plan as TranslatePlan, Number(args.n));
    case 'translate_progress':
      return progress(args.dir, args.id);
    case 'translate_save':
      return save(args.path, args.edits as { n: number; text: string; edited: boolean }[]);
    case 'translate_keep': {
      const film = filmOfOut(args.path);
      write();
      const t = of(film);
      // Keeping takes the source as it is now, but the file still lists cues the source lost.
      if (t.doc) t.doc = { ...t.doc, stale: [], lines: t.doc.lines.map((l) => (l.stale ? { ...l, stale: false } : l)) };
      const row = film.files.find((f) => f.name === `${film.stem}.km.srt`);
      if (row) putFile(film, { ...row, stale_inputs: [] });
      return null;
    }
    case 'translate_clear_proposals': {
      const t = of(filmOfOut(args.path));
      if (t.doc) t.doc = { ...t.doc, proposals: {} };
      return null;
    }
    case 'translate_save_glossary': {
      const film = findFilm(args.dir);
      if (!film) throw new Error('No such film.');
      write();
      const glossary = Object.fromEntries(Object.entries(args.glossary as Record<string, string>).filter(([k, v]) => k && v));
      of(film).glossary = glossary;
      return null;
    }
    case 'pause_job':
    case 'resume_job':
    case 'discard_job':
      return jobCommand(name, args, run, pause);
    default:
      throw new Error(`No mock for ${name}`);
  }
}

/** The first film's translation state from the query. */
export function seedTranslate(q: URLSearchParams, first: Film): void {
  const tick = Number(q.get('trtick'));
  if (tick > 0) tickMs = tick;
  const trjob = q.get('trjob');
  if (!q.has('translated') && !q.has('proposals') && !q.has('stale') && !trjob) return;
  if (!hasTranscript(first)) putFile(first, fileRow(`${first.stem}.en.srt`, 182_400, 'transcribe', first.source ? [first.source] : []));
  const t = of(first);
  if (q.has('translated') || q.has('proposals') || q.has('stale')) {
    const doc = translatedDoc(first);
    if (q.has('proposals')) doc.proposals = proposalsFor(doc, doc.lines);
    if (q.has('stale')) {
      doc.stale = [3, 7, 12];
      doc.removed = [1843];
      for (const line of doc.lines) line.stale = doc.stale.includes(line.n);
    }
    t.doc = doc;
    t.runs = 1;
    writeKm(first);
    if (q.has('stale')) putFile(first, fileRow(`${first.stem}.km.srt`, 240_100, 'translate', [`${first.stem}.en.srt`], true));
  }
  if (trjob === 'running' || trjob === 'paused' || trjob === 'failed') {
    const job = newJob(first, 'translate', { from: 'en', register: 'spoken', fit_length: true, whole_scene: true }, sourceLines().map((l) => l.n));
    job.parts_done = 3;
    for (const n of sourceLines().slice(0, 3 * BATCH).map((l) => l.n)) t.live.set(n, khmerFor(n));
    job.state = trjob === 'running' ? 'queued' : trjob;
    if (trjob === 'failed') { job.error = KEY_REFUSED; job.log = [{ at: now(), text: `Failed: ${KEY_REFUSED}` }]; }
    state.jobs.put(job);
    if (trjob === 'running') run(job);
  }
  if (trjob === 'full' && t.doc) {
    const cues = sourceLines().map((l) => l.n);
    const job = newJob(first, 'translate', { from: 'en', register: 'spoken', fit_length: true, whole_scene: true }, cues, t.runs++);
    for (const n of cues) t.live.set(n, khmerFor(n, t.runs - 1));
    job.parts_done = job.parts_total - 1;
    job.state = 'failed';
    job.error = DISK_FULL;
    job.log = [{ at: now(), text: `Failed: ${DISK_FULL}` }];
    state.jobs.put(job);
  }
}

