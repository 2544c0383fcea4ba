// The Transcribe screen's rules that need no browser.
import type {
  Film, Job, KeyId, KeyStatuses, SpeechEngine, TranscribeQuote, TranscribeRequest,
} from '../../types';

export interface EngineRow {
  id: SpeechEngine;
  label: string;
  note: string;
  key: KeyId;
  company: string;
}

export const ENGINES: readonly EngineRow[] = [
  { id: 'scribe', label: 'Scribe v2', note: 'Cloud · whole film in one upload', key: 'elevenlabs', company: 'ElevenLabs' },
  { id: 'assemblyai', label: 'AssemblyAI', note: 'Cloud · second opinion', key: 'assemblyai', company: 'AssemblyAI' },
  { id: 'gemini', label: 'Gemini 3.5 Transcribe', note: 'Cloud · sent in 25-minute parts, up to 8 speakers a part', key: 'gemini', company: 'Google' },
  { id: 'whisperx', label: 'WhisperX', note: 'This computer · free · slower on a CPU', key: 'huggingface', company: '' },
];

export function engineRow(id: SpeechEngine): EngineRow {
  return ENGINES.find((e) => e.id === id) ?? ENGINES[0];
}

export const PART_NAMES = (engine: SpeechEngine) => ['Extract the sound', `Transcribe with ${engineRow(engine).label}`, 'Build cues'];

export type Language = 'en' | 'zh' | 'auto';

export interface Form {
  engine: SpeechEngine;
  language: Language;
  speakers: number | null;
  maxChars: number;
  maxSecs: number;
  stripMusic: boolean;
}

/**
 * A cue limit field: its default and the range the core holds it to. The core
 * reads the characters as a whole number, so the page sends them whole.
 */
export interface Limit { fallback: number; min: number; max: number; whole: boolean }

export const CHARS_LIMIT: Limit = { fallback: 84, min: 10, max: 500, whole: true };
export const SECS_LIMIT: Limit = { fallback: 6, min: 1, max: 30, whole: false };

export const DEFAULT_FORM: Form = {
  engine: 'scribe', language: 'en', speakers: null, maxChars: CHARS_LIMIT.fallback, maxSecs: SECS_LIMIT.fallback, stripMusic: false,
};
export const MAX_SPEAKERS = 32;

interface JobSettings {
  engine?: unknown;
  language?: unknown;
  speakers?: unknown;
  strip_music?: unknown;
  rules?: { max_chars?: unknown; max_ms?: unknown };
}

/** The form a job was started with, when its settings hold the cue rules; else the defaults. */
export function formFromJob(job: Job | null): Form {
  const s = (job?.settings ?? null) as JobSettings | null;
  if (!s || typeof s !== 'object' || !s.rules || typeof s.rules !== 'object') return DEFAULT_FORM;
  const engine = s.engine === 'assemblyai' || s.engine === 'gemini' || s.engine === 'whisperx' ? s.engine : 'scribe';
  const language: Language = s.language === 'en' || s.language === 'zh' ? s.language : 'auto';
  const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
  return {
    engine,
    language,
    speakers: typeof s.speakers === 'number' ? s.speakers : null,
    maxChars: num(s.rules.max_chars, DEFAULT_FORM.maxChars),
    maxSecs: num(s.rules.max_ms, DEFAULT_FORM.maxSecs * 1000) / 1000,
    stripMusic: s.strip_music === true,
  };
}

/** "+": automatic counts as 0, up to 32. "−": 1 goes back to automatic. */
export function moreSpeakers(n: number | null): number {
  return Math.min(MAX_SPEAKERS, (n ?? 0) + 1);
}
export function fewerSpeakers(n: number | null): number | null {
  return n === null || n <= 1 ? null : n - 1;
}

/**
 * A cue limit as typed: a value that does not read as a number other than 0
 * puts back the default; any other is held to the limit's range (a huge one
 * to the top) and, for characters, rounded to a whole number.
 */
export function limitValue(text: string, limit: Limit): number {
  const v = Number(text.trim());
  if (text.trim() === '' || Number.isNaN(v) || v === 0) return limit.fallback;
  return Math.min(limit.max, Math.max(limit.min, limit.whole ? Math.round(v) : v));
}

export function startRequest(dir: string, form: Form, addonInstalled: boolean, confirmedUsd: number | null): TranscribeRequest {
  return {
    dir,
    language: form.language === 'auto' ? null : form.language,
    speakers: form.speakers,
    max_chars: form.maxChars,
    max_secs: form.maxSecs,
    engine: form.engine,
    strip_music: form.stripMusic && addonInstalled,
    confirmed_usd: confirmedUsd,
  };
}

/** The newest transcript the film has: its .srt made by transcribe with the latest `made_at`. */
export function newestTranscript(film: Film): string | null {
  let best: { name: string; at: number } | null = null;
  for (const f of film.files) {
    if (!f.name.endsWith('.srt') || f.record?.tool !== 'transcribe') continue;
    if (!best || f.record.made_at > best.at) best = { name: f.name, at: f.record.made_at };
  }
  return best ? `${film.dir}/${best.name}` : null;
}

export type ScreenState = 'no-file' | 'job' | 'done' | 'key-needed' | 'ready';

export interface Situation {
  state: ScreenState;
  /** The transcript to open, in the `done` state. */
  output: string | null;
}

/**
 * Whether `job` failed because the engine heard Khmer with the spoken language
 * on Auto. Its reply is kept, and the next start that names the language, with
 * the same engine, uses it; a resume would keep Auto and fail again.
 */
export function heardKhmer(job: Job | null): boolean {
  return job?.state === 'failed' && job.error?.startsWith('The engine heard Khmer (km)') === true;
}

export function situation(
  film: Film | null, job: Job | null, engine: SpeechEngine, keys: KeyStatuses | null, quote: TranscribeQuote | null,
): Situation {
  if (!film || !film.source) return { state: 'no-file', output: null };
  if (job && job.state !== 'done') return { state: 'job', output: null };
  const output = job?.state === 'done' && job.output ? job.output : newestTranscript(film);
  if (output) return { state: 'done', output };
  const keyMissing = engine !== 'whisperx' && keys !== null && keys[engineRow(engine).key] !== true;
  if (keyMissing && (!quote || quote.estimate !== null)) return { state: 'key-needed', output: null };
  return { state: 'ready', output: null };
}

const dollars = (usd: number) => usd.toFixed(2);

/** The cost line's value. */
export function costValue(quote: TranscribeQuote): string {
  const e = quote.estimate;
  if (!e) return 'nothing (test run)';
  if (quote.duration_s <= 0) return 'not known · asks first';
  return `$${dollars(e.usd)} · ${e.under_dont_ask ? 'under your limit' : 'asks first'}`;
}

/** The sheet's price: none for a free run, not known for a length the core could not read. */
export function sheetCost(quote: TranscribeQuote): string {
  if (!quote.estimate) return '—';
  return quote.duration_s > 0 ? `≈ $${dollars(quote.estimate.usd)}` : 'not known';
}

/** How the sheet's price was worked out, or why there is none. */
export function costNote(quote: TranscribeQuote): string {
  const e = quote.estimate;
  if (!e) return '';
  if (quote.duration_s <= 0) {
    return `The length of ${quote.file} cannot be read, so the cost cannot be worked out beforehand. All of its sound is sent.`;
  }
  const rate = e.rate.listed_on !== null
    ? `the listed $${dollars(e.rate.usd)} per hour (${e.rate.listed_on})`
    : `your rate of $${dollars(e.rate.usd)} per hour`;
  return `${e.quantity.toFixed(2)} hours at ${rate}. Your own plan may differ.`;
}

export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}
