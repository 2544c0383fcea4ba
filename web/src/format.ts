// Formatters shared by every screen.

/** 3725 → "1:02:05", 125 → "2:05". Rounds to whole seconds, never below 0. */
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (v: number) => String(v).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** 1500 → "1.5 KB", 4_800_000_000 → "4.8 GB"; decimal units. */
export function formatBytes(bytes: number): string {
  let value = Number.isFinite(bytes) ? bytes : 0;
  let unit = 0;
  while (value >= 1000 && unit < BYTE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const text = value >= 100 || unit === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${text} ${BYTE_UNITS[unit]}`;
}

/**
 * A long file name cut in the middle so its ending still shows: the extension
 * counts from the first "." after the first character, so ".en.srt" stays whole.
 */
export function shortName(name: string, max = 34): string {
  const chars = Array.from(name);
  if (chars.length <= max) return name;
  const dot = chars.indexOf('.', 1);
  const ext = dot < 0 ? [] : chars.slice(dot);
  const rest = dot < 0 ? chars : chars.slice(0, dot);
  const keep = Math.max(4, max - ext.length - 2);
  return rest.slice(0, keep).join('') + '…' + (rest[rest.length - 1] ?? '') + ext.join('');
}

export function channelsLabel(count: number | null | undefined): string {
  switch (count) {
    case null: case undefined: case 0: return 'no sound';
    case 1: return 'mono';
    case 2: return 'stereo';
    case 6: return '5.1 sound';
    case 8: return '7.1 sound';
    default: return `${count} channels`;
  }
}

/** "MP4" for "film.mp4"; empty for a name without an extension. */
export function extLabel(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toUpperCase();
}

/** "under $0.01" for tiny amounts, else dollars with two decimals. */
export function moneyText(usd: number): string {
  return usd < 0.01 ? 'under $0.01' : `$${usd.toFixed(2)}`;
}

/** A cue start for search hits, hours always shown: 65_000 → "0:01:05". */
export function hitTime(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const two = (v: number) => String(v).padStart(2, '0');
  return `${Math.floor(total / 3600)}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

/** "1 cue", "3 cues". */
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

/**
 * A path inside the user's home folder with that folder shown as "~"; any
 * other path, or any path while the home folder is not known, as it is.
 */
export function homeShort(path: string, home: string | null): string {
  const base = home?.replace(/[/\\]+$/, '') ?? '';
  if (base === '') return path;
  if (path === base) return '~';
  const sep = path.charAt(base.length);
  return path.startsWith(base) && (sep === '/' || sep === '\\') ? `~${path.slice(base.length)}` : path;
}
