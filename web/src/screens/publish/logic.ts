// The Publish screen's rules that need no browser: names and numbers read
// from the form, the problems that stop a start, the request sent to the core,
// the episode list's order and marks, and the job's notes in Khmer.
import { isActive } from '../../stores/jobs';
import type { SiteId } from '../../tools';
import type { Job, PublishEpisode, PublishRequest, SiteSeries } from '../../types';
import type { Lang, PublishTexts } from './texts';

/** Whether a text holds a Khmer letter. */
export function hasKhmer(text: string): boolean {
  return /[\u1780-\u17FF]/.test(text);
}

/** A web address part: lower-case Latin letters and digits joined by "-", at most 80 characters. */
export function slugify(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 80);
}

/** The season proposed for more episodes of a series: the one after its last, or none. */
export function nextSeason(series: Pick<SiteSeries, 'last_season'>): string {
  return series.last_season > 0 ? String(series.last_season + 1) : '';
}

export function episodeTitle(n: number, khmer: boolean): string {
  return khmer ? `ភាគ ${n}` : `Episode ${n}`;
}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

/** A field's number: blank reads 0, anything that is not a decimal number is NaN. */
export function readNumber(text: string): number {
  const t = text.trim();
  if (t === '') return 0;
  return DECIMAL.test(t) ? Number(t) : NaN;
}

/**
 * The largest value of each whole-number field that the core reads: free
 * episodes and coins are 32-bit counts there; views go up to the largest whole
 * number the page itself holds exactly, so no digit typed is rounded away.
 */
export const MOST = { free: 4_294_967_295, price: 4_294_967_295, views: Number.MAX_SAFE_INTEGER } as const;

/** A whole number from 0 to `most`; blank reads 0. */
export function isWhole(text: string, most: number): boolean {
  const n = readNumber(text);
  return Number.isInteger(n) && n >= 0 && n <= most;
}

/** A finite amount of 0 or more; blank reads 0. */
export function isAmount(text: string): boolean {
  const n = readNumber(text);
  return Number.isFinite(n) && n >= 0;
}

export function seasonValid(text: string): boolean {
  if (text.trim() === '') return true;
  const n = readNumber(text);
  return Number.isInteger(n) && n >= 1 && n <= 1000;
}

/** Compares two texts with their digit runs read as numbers, so part-2 comes before part-10. */
export function naturalCompare(a: string, b: string): number {
  const split = (s: string) => s.match(/\d+|\D+/g) ?? [];
  const x = split(a);
  const y = split(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const p = x[i];
    const q = y[i];
    if (p === q) continue;
    const digits = /^\d/.test(p) && /^\d/.test(q);
    if (digits) {
      // Longer runs are larger once leading zeros are gone; equal lengths compare as text.
      const u = p.replace(/^0+/, '');
      const v = q.replace(/^0+/, '');
      if (u.length !== v.length) return u.length - v.length;
      if (u !== v) return u < v ? -1 : 1;
    }
    return p < q ? -1 : 1;
  }
  return x.length - y.length;
}

/**
 * The list after adding chosen videos: in natural order, without the paths
 * already listed (or chosen twice), each titled by the place it takes.
 */
export function addEpisodes(list: PublishEpisode[], chosen: string[], khmer: boolean): PublishEpisode[] {
  const known = new Set(list.map((e) => e.path));
  const added: PublishEpisode[] = [];
  for (const path of [...chosen].sort(naturalCompare)) {
    if (known.has(path)) continue;
    known.add(path);
    added.push({ path, title: episodeTitle(list.length + added.length + 1, khmer) });
  }
  return [...list, ...added];
}

export type ProblemKey =
  | 'chooseSeries' | 'needTitle' | 'needSlug' | 'needEpisode' | 'badSeason'
  | 'badFree' | 'badPrice' | 'badFull' | 'badWas' | 'badViews';

/** The form as the rules read it. */
export interface PublishForm {
  site: SiteId;
  target: 'new' | 'existing';
  seriesList: SiteSeries[] | null;
  seriesId: number | null;
  season: string;
  titleEn: string;
  titleKm: string;
  slug: string;
  synopsisEn: string;
  synopsisKm: string;
  genres: number[];
  free: string;
  price: string;
  fullPrice: string;
  fullPriceWas: string;
  views: string;
  published: boolean;
  featured: boolean;
  credit: string;
  color: string;
  poster: string | null;
  banner: string | null;
  episodes: PublishEpisode[];
}

/** The first thing that stops a start, or null. */
export function firstProblem(f: PublishForm): ProblemKey | null {
  const fresh = f.target === 'new';
  if (!fresh && !(f.seriesList ?? []).some((s) => s.id === f.seriesId)) return 'chooseSeries';
  if (fresh && f.titleEn.trim() === '') return 'needTitle';
  if (fresh && slugify(f.slug) === '') return 'needSlug';
  if (f.episodes.length === 0) return 'needEpisode';
  if (!seasonValid(f.season)) return 'badSeason';
  if (fresh && !isWhole(f.free, MOST.free)) return 'badFree';
  if (fresh && f.site === 'sorella' && !isWhole(f.price, MOST.price)) return 'badPrice';
  if (fresh && (f.fullPrice.trim() === '' || !isAmount(f.fullPrice))) return 'badFull';
  if (fresh && !isAmount(f.fullPriceWas)) return 'badWas';
  if (fresh && !isWhole(f.views, MOST.views)) return 'badViews';
  return null;
}

/**
 * A number the screen did not check (the coins on Tavik, whose field is
 * hidden, or any selling term of an existing series) goes as 0 when it is not
 * valid: the core would refuse it, naming a field the user cannot see.
 */
const wholeOrZero = (text: string, most: number) => (isWhole(text, most) ? readNumber(text) : 0);
const amountOrZero = (text: string) => (isAmount(text) ? readNumber(text) : 0);

/** The folder a path lies in: the text up to its last "/" or "\". */
export function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return at < 0 ? '' : path.slice(0, at);
}

export function fileNameOf(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(at + 1);
}

/** The request of `start_publish` for a form without problems. */
export function publishRequest(
  f: PublishForm, connection: { url: string; email: string }, filmDir: string | null,
): PublishRequest {
  const season = f.season.trim();
  return {
    site: f.site,
    url: connection.url,
    email: connection.email,
    dir: filmDir ?? folderOf(f.episodes[0]?.path ?? ''),
    series: {
      title: f.titleEn.trim(),
      slug: slugify(f.slug),
      title_km: f.titleKm.trim(),
      synopsis: f.synopsisEn.trim(),
      synopsis_km: f.synopsisKm.trim(),
      genres: f.genres,
      free_episodes: wholeOrZero(f.free, MOST.free),
      episode_price: wholeOrZero(f.price, MOST.price),
      full_price: amountOrZero(f.fullPrice),
      full_price_was: amountOrZero(f.fullPriceWas),
      views_base: wholeOrZero(f.views, MOST.views),
      credit: f.credit.trim(),
      color: f.color,
      published: f.published,
      featured: f.featured,
    },
    poster: f.poster,
    banner: f.banner,
    episodes: f.episodes,
    series_id: f.target === 'existing' ? f.seriesId : null,
    season: season === '' ? null : readNumber(season),
  };
}

/**
 * What the user may choose for a job that stopped because the site's answer
 * to adding an episode was lost and nothing on the site told whether it was
 * added: the core's stop asks for "It is on the site" or "Post it".
 */
export type LostAnswerChoice = 'on_site' | 'post';

/** Whether a job's error is that stop, which the user settles by a choice. */
export function asksToChoose(error: string | null | undefined): boolean {
  return !!error && error.startsWith("The site's answer to adding ")
    && error.endsWith('Then choose "It is on the site" or "Post it".');
}

/** The files a publish of `req` uploads: the episodes, and the pictures of a series it makes (one on the site keeps its own). */
export function sentFiles(req: PublishRequest): string[] {
  const pictures = req.series_id === null ? [req.poster, req.banner] : [];
  return [...pictures.filter((p): p is string => p !== null), ...req.episodes.map((e) => e.path)];
}

const KHMER_NOTES: Record<string, string> = {
  'Signing in': 'កំពុងចូល',
  'Finding the series': 'កំពុងរករឿង',
  'Uploading the poster': 'កំពុងផ្ទុកផ្ទាំងរូបភាពឡើង',
  'Uploading the banner': 'កំពុងផ្ទុកបដាឡើង',
  'Creating the series': 'កំពុងបង្កើតរឿង',
  Paused: 'បានផ្អាក',
};

/** A job's note as the screen shows it: in Khmer only where the whole note is one the job sends. */
export function shownNote(note: string, lang: Lang): string {
  if (lang === 'en') return note;
  if (Object.hasOwn(KHMER_NOTES, note)) return KHMER_NOTES[note];
  let m = /^Uploading episode (\d+) of (\d+)$/.exec(note);
  if (m) return `កំពុងផ្ទុកភាគ ${m[1]} ក្នុងចំណោម ${m[2]} ឡើង`;
  m = /^Adding episode (\d+)$/.exec(note);
  if (m) return `កំពុងបន្ថែមភាគ ${m[1]}`;
  return note;
}

/**
 * An episode row's mark while a job is followed: part 1 makes or finds the
 * series, part n + 1 publishes episode n.
 */
export function rowMark(position: number, job: Pick<Job, 'parts_done' | 'state'> | null): 'done' | 'now' | undefined {
  if (!job) return undefined;
  if (position < job.parts_done) return 'done';
  if (position === job.parts_done && isActive(job.state)) return 'now';
  return undefined;
}

/** A series' title as the screen shows it in the language. */
export function seriesTitle(s: Pick<SiteSeries, 'title' | 'title_km'>, lang: Lang): string {
  return lang === 'km' && s.title_km ? s.title_km : s.title;
}

/** The problem's text, for the strip and the primary button's tooltip. */
export function problemText(t: PublishTexts, key: ProblemKey): string {
  return t[key];
}

/** The stored language: Khmer only when the stored value is exactly "km". */
export function readLang(storage: Pick<Storage, 'getItem'> | null): Lang {
  try {
    return storage?.getItem('publish-lang') === 'km' ? 'km' : 'en';
  } catch {
    return 'en';
  }
}

export function writeLang(storage: Pick<Storage, 'setItem'> | null, lang: Lang): void {
  try {
    storage?.setItem('publish-lang', lang);
  } catch {
    // A language that cannot be kept is only forgotten on the next visit.
  }
}
