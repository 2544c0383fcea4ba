// The core's records as the page reads them. The screens and the demo back
// end both build on these, so a field added here reaches both.

export type ToolId =
  | 'download' | 'transcribe' | 'translate' | 'voice'
  | 'combine' | 'split' | 'poster' | 'publish';

export type Route = 'home' | 'settings' | ToolId;

export interface MediaFacts {
  duration_s: number;
  size_bytes: number;
  container?: string;
  width?: number | null;
  height?: number | null;
  video_codec?: string | null;
  fps?: number | null;
  audio_codec?: string | null;
  audio_channels?: number | null;
  audio_sample_rate?: number | null;
}

export interface FileRecord {
  tool: string;
  made_at: number;
  settings: unknown;
  inputs: unknown;
}

export interface FileRow {
  name: string;
  size_bytes: number;
  record: FileRecord | null;
  stale_inputs: string[];
}

export type ChainStep = 'transcribe' | 'translate' | 'voice' | 'combine';

export interface ChainCost { usd: number; sends: string; basis: string }

export type ChainState =
  | { state: 'running'; step: ChainStep }
  | { state: 'paused'; step: ChainStep }
  | { state: 'check_speakers' }
  | { state: 'confirm_cost'; step: ChainStep; cost: ChainCost }
  | { state: 'failed'; step: ChainStep; error: string }
  | { state: 'done' };

export interface Chain {
  state: ChainState;
  speakers_checked?: boolean;
  confirmed_usd?: Partial<Record<ChainStep, number>>;
  updated_at?: number;
}

export interface Film {
  dir: string;
  title: string;
  stem: string;
  source: string | null;
  facts: MediaFacts | null;
  created_at: number;
  files: FileRow[];
  chain: Chain | null;
}

export type JobState = 'queued' | 'running' | 'paused' | 'done' | 'failed';

export interface JobLogLine { at: number; text: string }

export interface Job {
  id: string;
  tool: string;
  dir: string;
  inputs: string[];
  output: string | null;
  settings: unknown;
  state: JobState;
  parts_done: number;
  parts_total: number;
  note: string;
  part_fraction: number;
  problems: number;
  error: string | null;
  log: JobLogLine[];
  created_at: number;
  updated_at: number;
}

export interface SearchHit {
  dir: string;
  title: string;
  file: string | null;
  n: number | null;
  start_ms: number | null;
  text: string;
}

export interface Settings {
  library_dir: string;
  dont_ask_under_usd: number;
  translate_engine: string;
  gemini_model: string;
  claude_model: string;
  azure_region: string;
  voice_engine: string;
  rates: Record<string, number>;
  sorella_url: string;
  tavik_url: string;
  sorella_email: string;
  tavik_email: string;
}

export type KeyId =
  | 'elevenlabs' | 'assemblyai' | 'gemini' | 'azure_speech' | 'huggingface'
  | 'kiri' | 'sorella' | 'tavik' | 'openai';

export type KeyStatuses = Record<KeyId, boolean>;

export interface ToolStatus { name: string; path: string | null; version: string | null }

export interface PriceRow {
  engine: string;
  label: string;
  unit: 'audio_hour' | 'million_chars' | 'picture';
  usd: number;
  listed_on: string;
  source: string;
}

export interface AddonStatus { installed: boolean; dir: string }

/** The answer the page sends with `chain_run`. */
export type ChainAnswer =
  | null
  | { answer: 'stop' }
  | { answer: 'speakers_checked' }
  | { answer: 'confirm'; step: ChainStep; usd: number };

export interface ChainEvent { dir: string; chain: Chain | null }

// ---------------------------------------------------------------- quotes

/** The price a quote applied: the user's own when `listed_on` is null. */
export interface Rate {
  engine?: string;
  unit?: string;
  usd: number;
  listed_on: string | null;
}

/** One quote of a paid operation; a quote without a price has none. */
export interface Estimate {
  usd: number;
  quantity: number;
  rate: Rate;
  under_dont_ask: boolean;
}

export type CheckResult = 'valid' | 'invalid' | 'unknown';

// ---------------------------------------------------------------- transcription

export type SpeechEngine = 'scribe' | 'assemblyai' | 'gemini' | 'whisperx';

export interface TranscribeQuote {
  file: string;
  duration_s: number;
  upload_bytes: number;
  engine: string;
  estimate: Estimate | null;
}

export interface TranscribeRequest {
  dir: string;
  language: 'en' | 'zh' | null;
  speakers: number | null;
  max_chars: number;
  max_secs: number;
  engine: SpeechEngine;
  strip_music: boolean;
  confirmed_usd: number | null;
}

export type CueFlag = 'overlap' | 'uncertain_speaker' | 'low_confidence' | 'very_short';

export interface TranscriptLine {
  n: number;
  start_ms: number;
  end_ms: number;
  speaker: number | null;
  text: string;
  flags: string[];
  confidence: number | null;
  checked: boolean;
}

/** A speaker's entry; fields other than `name` pass back unchanged. */
export interface SpeakerEntry {
  name: string;
  [field: string]: unknown;
}

export interface Transcript {
  lines: TranscriptLine[];
  speakers: Record<string, SpeakerEntry>;
  rules: string[];
  audio: string | null;
}

// ---------------------------------------------------------------- downloads

export type Quality = '1080' | '720' | 'audio';

export interface Caption { code: string; name: string }

export interface DownloadChoice {
  quality: Quality;
  label: string;
  ext: string;
  size_bytes: number | null;
}

export interface PlaylistEntry { url: string; title: string; duration_s: number | null }

/** What `download_info` read from a link. */
export interface LinkInfo {
  url: string;
  title: string;
  channel: string | null;
  duration_s: number | null;
  upload_date: string | null;
  license: string | null;
  language: string | null;
  thumbnail: string | null;
  captions: Caption[];
  choices: DownloadChoice[];
  entries: PlaylistEntry[];
}

export interface Section { from_s: number; to_s: number }

export interface DownloadOptions {
  quality: Quality;
  audio_too: boolean;
  captions: boolean;
  section: Section | null;
  rights: boolean;
}

/** The argument `req` of `download_start`: the facts as read, beside the choices. */
export interface StartDownload extends DownloadOptions {
  info: LinkInfo;
}

/** A download job's `settings`. */
export interface DownloadSettings extends DownloadOptions {
  url: string;
  title: string;
  duration_s: number | null;
}

/** One series as a publishing site lists it. */
export interface SiteSeries {
  id: number;
  title: string;
  title_km: string;
  slug: string;
  published: number;
  episodes: number;
  last_season: number;
}

/** One genre a publishing site offers. */
export interface Genre { id: number; name: string; name_km: string }

/** What `publish_found` found in a film's folder. */
export interface FoundEpisodes { episodes: string[]; banner: string | null }

export interface PublishSeries {
  title: string;
  slug: string;
  title_km: string;
  synopsis: string;
  synopsis_km: string;
  genres: number[];
  free_episodes: number;
  episode_price: number;
  full_price: number;
  full_price_was: number;
  views_base: number;
  credit: string;
  color: string;
  published: boolean;
  featured: boolean;
}

export interface PublishEpisode { path: string; title: string }

/** The request of `start_publish`. */
export interface PublishRequest {
  site: 'sorella' | 'tavik';
  url: string;
  email: string;
  dir: string;
  series: PublishSeries;
  poster: string | null;
  banner: string | null;
  episodes: PublishEpisode[];
  series_id: number | null;
  season: number | null;
}
