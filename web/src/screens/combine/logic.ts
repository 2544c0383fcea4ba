// The Combine screen's rules as plain functions: the mix settings and their
// undo history, what a render is started with, the checks and meters the
// screen shows, and its formatters (also used by the exported view).
import type {
  Channel, CombineInputs, CombineRecord, CombineSettings, Film, FileRow, Levels, Mix, PictureMode, SubsSetting,
  TracksMode,
} from '../../types';

// ---------------------------------------------------------------- formatters

const MINUS = '\u2212';
const two = (v: number) => String(v).padStart(2, '0');

/** 3_725_000 → "01:02:05". */
export function formatClock(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  return `${two(Math.floor(total / 3600) % 100)}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

/** −16 → "−16.0". */
export function formatDb(value: number): string {
  return `${value < 0 ? MINUS : ''}${Math.abs(value).toFixed(1)}`;
}

/** "Muted", "+1.5 dB", "−6.0 dB", "0.0 dB". */
export function formatGain(db: number, muted: boolean): string {
  if (muted) return 'Muted';
  const sign = db > 0 ? '+' : db < 0 ? MINUS : '';
  return `${sign}${Math.abs(db).toFixed(1)} dB`;
}

/** How long ago a unix time was, in words. */
export function relativeTime(unixS: number, nowS = Date.now() / 1000): string {
  const age = nowS - unixS;
  if (age < 90) return 'just now';
  if (age < 3600) return `${Math.round(age / 60)} min ago`;
  if (age < 86400) return `${Math.round(age / 3600)} h ago`;
  if (age < 172800) return 'yesterday';
  return `${Math.round(age / 86400)} days ago`;
}

/** The voice track's length against the video's, in words. */
export function lengthSentence(diffS: number): string {
  const value = Math.abs(diffS).toFixed(1);
  return diffS < 0
    ? `The voice track ends ${value} s before the video`
    : `The voice track runs ${value} s past the end of the video`;
}

/** Why an export is out of date. */
export function staleMessage(name: string, stale: string[], stem: string): string {
  let why: string;
  if (stale.includes(`${stem}.km.wav`)) why = 'the Khmer voice track changed in 4 Voice';
  else if (stale.includes(`${stem}.km.srt`)) why = 'the translation changed in 3 Translate';
  else why = `${stale.join(' and ')} changed`;
  return `${name} was exported before ${why}. Export again to include the change.`;
}

/** The last component of a path. */
export function fileNameOf(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

/** The path a file chooser gives in the demo: "/demo/khmer-voice-track.wav". */
export function demoPick(label: string, extensions: readonly string[]): string {
  return `/demo/${label.toLowerCase().replace(/\W+/g, '-')}.${extensions[0]}`;
}

// ---------------------------------------------------------------- the film's paths

export interface FilmPaths {
  video: string;
  defaultVoice: string | null;
  subs: string | null;
  exportPath: string;
  samplePath: string;
  exportRow: FileRow | null;
  sampleRow: FileRow | null;
}

function combineRow(film: Film, name: string): FileRow | null {
  return film.files.find((f) => f.name === name && f.record?.tool === 'combine') ?? null;
}

export function filmPaths(film: Film): FilmPaths {
  const { dir, stem } = film;
  const has = (name: string) => film.files.some((f) => f.name === name);
  return {
    video: `${dir}/${film.source ?? ''}`,
    defaultVoice: has(`${stem}.km.wav`) ? `${dir}/${stem}.km.wav` : null,
    subs: has(`${stem}.km.srt`) ? `${dir}/${stem}.km.srt` : null,
    exportPath: `${dir}/${stem}.km.mp4`,
    samplePath: `${dir}/${stem}.km.sample.mp4`,
    exportRow: combineRow(film, `${stem}.km.mp4`),
    sampleRow: combineRow(film, `${stem}.km.sample.mp4`),
  };
}

/** A combine file row's {settings, report}, when it has them. */
export function recordOf(row: FileRow | null): CombineRecord | null {
  const s = row?.record?.settings as Partial<CombineRecord> | null | undefined;
  return s && typeof s === 'object' && s.settings && s.report ? (s as CombineRecord) : null;
}

// ---------------------------------------------------------------- mix settings

export type SubsMode = 'track' | 'burn' | 'none';
export type MusicMode = 'file' | 'split' | 'original' | 'none';
export type ChannelId = 'voice' | 'music' | 'original';

export interface MixSettings {
  voice: string | null;
  music: string | null;
  splitMusic: boolean;
  mix: Mix;
  offsetMs: number;
  lufs: number;
  picture: PictureMode;
  tracks: TracksMode;
  subsMode: SubsMode;
}

export const DEFAULT_MIX: MixSettings = {
  voice: null,
  music: null,
  splitMusic: false,
  mix: {
    voice: { db: 0, mute: false },
    music: { db: -6, mute: false },
    original: { db: -18, mute: true },
    duck: true,
  },
  offsetMs: 0,
  lufs: -16,
  picture: 'copy',
  tracks: 'khmer_and_original',
  subsMode: 'track',
};

export const LOUDNESS_TARGETS = [
  { value: -16, label: '−16 LUFS · streaming and web' },
  { value: -14, label: '−14 LUFS · louder web platforms' },
  { value: -23, label: '−23 LUFS · EBU R128 broadcast' },
  { value: -24, label: '−24 LUFS · US broadcast' },
] as const;

export const PEAK_CEILING = -1.5;
export const RENDER_STEPS = ['Measure the loudness of the mix', 'Render'] as const;
export const VOICE_FILE = { label: 'Khmer voice track', extensions: ['wav', 'flac', 'm4a'] } as const;
export const MUSIC_FILE = { label: 'Music and effects', extensions: ['wav', 'flac', 'm4a', 'mp3'] } as const;
const COPYABLE = ['h264', 'hevc', 'av1', 'vp9', 'mpeg4'];

export function musicMode(o: MixSettings): MusicMode {
  if (o.music) return 'file';
  if (o.splitMusic) return 'split';
  return o.mix.original.mute ? 'none' : 'original';
}

export function withMusicMode(o: MixSettings, mode: MusicMode, path: string | null = null): MixSettings {
  return {
    ...o,
    music: mode === 'file' ? path : null,
    splitMusic: mode === 'split',
    mix: { ...o.mix, original: { ...o.mix.original, mute: mode !== 'original' } },
  };
}

export function effectivePicture(o: MixSettings): PictureMode {
  return o.subsMode === 'burn' ? 'reencode' : o.picture;
}

/** Whether an .mp4 can hold the picture as it is; an unknown codec counts as yes. */
export function canCopy(codec: string | null | undefined): boolean {
  return !codec || COPYABLE.includes(codec);
}

/** The voice track in use: the chosen one, else the film's own. */
export function voiceInUse(o: MixSettings, paths: Pick<FilmPaths, 'defaultVoice'>): string | null {
  return o.voice ?? paths.defaultVoice;
}

/** What `start_combine` gets: an export without a sample start, else a sample from it. */
export function jobSettings(
  o: MixSettings, paths: FilmPaths, codec: string | null | undefined, sampleFrom: number | null,
): CombineSettings {
  let subs: SubsSetting = 'none';
  if (paths.subs && o.subsMode === 'burn') subs = { burn: paths.subs };
  else if (paths.subs && o.subsMode === 'track') subs = { track: paths.subs };
  return {
    video: paths.video,
    voice: voiceInUse(o, paths) ?? '',
    music: o.music,
    split_music: o.splitMusic && !o.music,
    mix: o.mix,
    lufs: o.lufs,
    offset_ms: o.offsetMs,
    picture: canCopy(codec) ? effectivePicture(o) : 'reencode',
    tracks: o.tracks,
    subs,
    sample_from: sampleFrom,
    out: sampleFrom === null ? paths.exportPath : paths.samplePath,
  };
}

/** A render's settings read back into the screen's choices. */
export function mixFromSettings(s: CombineSettings, defaultVoice: string | null): MixSettings {
  let subsMode: SubsMode = 'track';
  if (s.subs === 'none') subsMode = 'none';
  else if (typeof s.subs === 'object' && s.subs !== null && 'burn' in s.subs) subsMode = 'burn';
  return {
    voice: s.voice === defaultVoice ? null : s.voice,
    music: s.music ?? null,
    splitMusic: s.split_music,
    mix: s.mix,
    offsetMs: s.offset_ms,
    lufs: s.lufs,
    picture: s.picture,
    tracks: s.tracks,
    subsMode,
  };
}

export const storageKey = (dir: string) => `combine:${dir}`;

/**
 * The settings a film opens with: the stored ones laid over the defaults (a
 * stored `mix` replaces the whole default one), else the export's when it
 * was made and the film has its own voice track, else the defaults.
 */
export function openingMix(stored: string | null, exported: CombineRecord | null, defaultVoice: string | null): MixSettings {
  if (stored !== null) {
    try {
      const value: unknown = JSON.parse(stored);
      if (value && typeof value === 'object' && !Array.isArray(value)) return { ...DEFAULT_MIX, ...(value as Partial<MixSettings>) };
    } catch {
      // Not JSON: as if nothing were stored.
    }
  }
  if (exported && defaultVoice) return mixFromSettings(exported.settings, defaultVoice);
  return DEFAULT_MIX;
}

// ---------------------------------------------------------------- the history

export interface History {
  past: MixSettings[];
  present: MixSettings;
  future: MixSettings[];
  lastKey: string | null;
}

export const newHistory = (present: MixSettings): History => ({ past: [], present, future: [], lastKey: null });

/** One edit: a repeat of the last key folds into the last step; an edit that changes nothing is no step. */
export function applyEdit(h: History, change: (o: MixSettings) => MixSettings, key: string | null = null): History {
  const next = change(h.present);
  if (JSON.stringify(next) === JSON.stringify(h.present)) return h;
  if (key !== null && key === h.lastKey) return { ...h, present: next };
  return { past: [...h.past, h.present], present: next, future: [], lastKey: key };
}

export function undo(h: History): History {
  if (h.past.length === 0) return h;
  return { past: h.past.slice(0, -1), present: h.past[h.past.length - 1], future: [h.present, ...h.future], lastKey: null };
}

export function redo(h: History): History {
  if (h.future.length === 0) return h;
  return { past: [...h.past, h.present], present: h.future[0], future: h.future.slice(1), lastKey: null };
}

export function setChannel(o: MixSettings, id: ChannelId, change: Partial<Channel>): MixSettings {
  return { ...o, mix: { ...o.mix, [id]: { ...o.mix[id], ...change } } };
}

/** A typed offset: the nearest whole number, 0 for what is not a number. */
export function typedOffset(text: string): number {
  const n = Number(text);
  return text.trim() !== '' && Number.isFinite(n) ? Math.round(n) : 0;
}

// ---------------------------------------------------------------- checks and meters

/** A sample's start: two minutes around the playhead that fit in the film. */
export function sampleStart(timeMs: number, lengthS: number): number {
  return Math.max(0, Math.min(timeMs / 1000, lengthS - 120));
}

export interface LengthResult { diff: number; matches: boolean; videoS: number; voiceS: number }

export function lengthCheck(facts: CombineInputs | null, offsetMs: number): LengthResult | null {
  if (!facts?.voice || !facts.video) return null;
  const diff = facts.voice.duration_s + offsetMs / 1000 - facts.video.duration_s;
  return { diff, matches: Math.abs(diff) <= 0.5, videoS: facts.video.duration_s, voiceS: facts.voice.duration_s };
}

/** A strip's level at a time: −60 outside it, none without one. */
export function levelAt(strip: Levels | null | undefined, timeMs: number): number | null {
  if (!strip || strip.db.length === 0) return null;
  const i = Math.floor(timeMs / strip.step_ms);
  return i >= 0 && i < strip.db.length ? strip.db[i] : -60;
}

export const METER_SEGMENTS = 22;

/** Lit segments: the level plus the gain, −48 dB none to 0 dB all. */
export function litSegments(level: number | null, channel: Channel, disabled: boolean): number {
  if (level === null || channel.mute || disabled) return 0;
  const lit = Math.round(((level + channel.db + 48) / 48) * METER_SEGMENTS);
  return Math.min(METER_SEGMENTS, Math.max(0, lit));
}

export function segmentKind(index: number): 'over' | 'hot' | 'on' {
  if (index >= 20) return 'over';
  return index >= 16 ? 'hot' : 'on';
}
