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

// ---------------------------------------------------------------- rendering

export interface Channel { db: number; mute: boolean }

export interface Mix {
  voice: Channel;
  music: Channel;
  original: Channel;
  duck: boolean;
}

export type PictureMode = 'copy' | 'reencode';
export type TracksMode = 'khmer_and_original' | 'khmer_only';
export type SubsSetting = 'none' | { track: string } | { burn: string };

/** The argument `settings` of `start_combine`, and a render job's settings. */
export interface CombineSettings {
  video: string;
  voice: string;
  music: string | null;
  split_music: boolean;
  mix: Mix;
  lufs: number;
  offset_ms: number;
  picture: PictureMode;
  tracks: TracksMode;
  subs: SubsSetting;
  sample_from: number | null;
  out: string;
}

export interface CombineInputPaths {
  video: string | null;
  voice: string | null;
  music: string | null;
  subs: string | null;
}

/** What `combine_inputs` read of the chosen files; a file it could not read is null. */
export interface CombineInputs {
  video: MediaFacts | null;
  voice: MediaFacts | null;
  music: MediaFacts | null;
  subs: { cues: number; speakers: number } | null;
  can_burn: boolean;
}

export interface LengthCheck { video_s: number; voice_s: number; diff_s: number; matches: boolean }

export interface LookPlace { at_ms: number; note: string }

/** The render report a combine file keeps beside its settings. */
export interface RenderReport {
  took_s: number;
  loudness: { input_i: number; output_i: number; output_tp: number };
  length: LengthCheck;
  cues: number | null;
  speakers: number | null;
  overruns: number;
  look: LookPlace[];
}

/** A combine file row's `record.settings`. */
export interface CombineRecord { settings: CombineSettings; report: RenderReport }

/** A file's loudness strip: one whole dB value (−60 to 0) per step. */
export interface Levels { step_ms: number; db: number[] }

// ---------------------------------------------------------------- splitting

export interface SplitSource { facts: MediaFacts; default_out: string }

export interface SplitSettings { video: string; minutes: number; out_dir: string }

export interface SplitChunk { path: string; start_s: number; duration_s: number }

export interface ChunkList { source: string; minutes: number; chunks: SplitChunk[] }
// ---------------------------------------------------------------- translation

export type SourceLang = 'en' | 'zh';
export type Register = 'spoken' | 'formal' | 'literal';
export type TranslateKind = 'translate' | 'shorter' | 'alternatives';

export interface SpeechRates { default: number | null; speakers: Record<string, number> }

/** What a length measure needs of a document. */
export interface Pace { rates: SpeechRates; base_rate: number; too_long: number }

export interface DocLine {
  n: number;
  start_ms: number;
  end_ms: number;
  speaker: number | null;
  text: string;
  source: string | null;
  failed: string | null;
  edited: boolean;
  stale: boolean;
}

export interface Doc extends Pace {
  lines: DocLine[];
  source: string | null;
  stale: number[];
  removed: number[];
  proposals: Record<string, string>;
}

/** The live view of a running translation: the batch being translated is `working`. */
export interface TranslateProgress extends Doc { working: number[] }

export interface TranslateView {
  source: string | null;
  from: SourceLang | null;
  source_cues: number;
  has_tags: boolean;
  out: string;
  doc: Doc | null;
  glossary: Record<string, string>;
  engine: string;
}

export interface TranslateOptions { from: SourceLang; register: Register; fit_length: boolean; whole_scene: boolean }

export interface TranslatePlan extends TranslateOptions {
  dir: string;
  kind: TranslateKind;
  only: number[] | null;
  confirmed_usd?: number | null;
}

export interface TranslateQuote { cues: number; chars: number; engine: string; estimate: Estimate | null }

export interface Alternatives { shorter: string; closer: string }

// ---------------------------------------------------------------- voicing

export type CueState = 'waiting' | 'ready' | 'into_gap' | 'too_long' | 'cut' | 'failed' | 'empty';
export type Overrun = 'flag' | 'gap' | 'cut';

export interface CueView {
  n: number;
  start_ms: number;
  end_ms: number;
  speaker: number | null;
  text: string;
  state: CueState;
  voice_ms?: number | null;
  speed: number;
  over_ms: number;
  gap_ms: number;
  max_speed: number;
  rule: Overrun;
  peaks: number[];
  clip?: string | null;
  reason?: string | null;
  chars: number;
}

export interface CastEntry { voice: string; pitch_st: number; pace: number }
export interface CueFix { max_speed?: number; rule?: Overrun; take: number }

export interface Draft {
  cast: Record<string, CastEntry>;
  max_speed: number;
  overrun: Overrun;
  fixes: Record<string, CueFix>;
  per_speaker: boolean;
  clips: boolean;
}

export interface Voice { id: string; label: string; gender: 'male' | 'female'; styles: string[] }

export interface VoiceView {
  srt: string;
  out: string;
  out_exists: boolean;
  draft: Draft;
  speakers: Record<string, { name: string; gender: string }>;
  tags: string[];
  cues: CueView[];
  changed: number[];
  total_ms: number;
  voices: Voice[];
  engine: string;
  pitch_st: [number, number];
  pace: [number, number];
}

export interface VoiceQuote { cues: number; chars: number; engine: string; estimate: Estimate | null }
export interface SexGuess { gender: 'male' | 'female'; hz: number }
export interface LocalStatus { installed: boolean; dir: string }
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
