// The cover maker's rules that need no browser: the cover kinds, the headline
// taken from a title, the best moments, the frames sent to Gemini, the
// headline a plan may replace, and the JPEG quality ladder.
import type { Estimate } from '../../types';
import { formatClock as clock } from '../combine/logic';

export { clock };

export type CoverKind = 'thumbnail' | 'banner';

export interface CoverInfo {
  kind: CoverKind;
  label: string;
  width: number;
  height: number;
  safe: { width: number; height: number } | null;
  largest: number;
  lines: number;
}

export const COVER_KINDS: readonly CoverInfo[] = [
  { kind: 'thumbnail', label: 'Thumbnail', width: 1280, height: 720, safe: null, largest: 2_000_000, lines: 3 },
  { kind: 'banner', label: 'Banner', width: 2560, height: 1440, safe: { width: 1546, height: 423 }, largest: 6_000_000, lines: 2 },
];

export const coverInfo = (kind: CoverKind): CoverInfo => COVER_KINDS.find((k) => k.kind === kind) ?? COVER_KINDS[0];

export const ACCENTS = [
  { name: 'Yellow', hex: '#FFE600' },
  { name: 'White', hex: '#FFFFFF' },
  { name: 'Red', hex: '#FF3B30' },
  { name: 'Cyan', hex: '#2DE2FF' },
] as const;

export type AccentName = (typeof ACCENTS)[number]['name'];

export const BADGE = 'និយាយខ្មែរ';

/** The height a headline's size is judged against: the safe area's for the banner, the picture's for the thumbnail. */
export const referenceHeight = (info: CoverInfo) => info.safe?.height ?? info.height;

/** Whether a headline set at `size` is too small to read on a phone. */
export const isSmall = (info: CoverInfo, size: number) => size < 0.085 * referenceHeight(info);

/**
 * A film's title as a short headline: bracketed parts go, the text is cut at
 * the first ",", ":" or "|", and white space is tidied. Nothing left gives the title.
 */
export function coverTitle(title: string): string {
  const short = title
    .replace(/[【[(（][^】\])）]*[】\])）]/g, ' ')
    .split(/[,:|]/)[0]
    .replace(/\s+/g, ' ')
    .trim();
  return short === '' ? title : short;
}

export interface Moment { at_ms: number; score: number }

/** The times of the three best-scored moments; the earlier of equal scores first. */
export function topMoments(moments: Moment[]): number[] {
  return [...moments]
    .sort((a, b) => b.score - a.score || a.at_ms - b.at_ms)
    .slice(0, 3)
    .map((m) => m.at_ms);
}

/** The moment a picture is taken from: the chosen one, else the player's time (0 without a player). */
export function momentUsed(chosen: number | null, playerSeconds: number | null): number {
  if (chosen !== null) return chosen;
  return playerSeconds === null ? 0 : Math.round(playerSeconds * 1000);
}

/** Gemini's frames for a design: a chosen moment not among them goes first, and at most three are kept. */
export function designFrames(geminiFrames: number[], chosen: number | null): number[] {
  if (chosen === null || geminiFrames.includes(chosen)) return geminiFrames;
  return [chosen, ...geminiFrames].slice(0, 3);
}

/** The headline after a plan: the plan's lines replace only a headline the user has not touched. */
export function headlineAfterPlan(headline: string, filmTitle: string, planLines: string[]): string {
  const planned = planLines.join('\n');
  if (planned === '' || headline !== coverTitle(filmTitle)) return headline;
  return planned;
}

export const QUALITY_LADDER = [0.92, 0.85, 0.75, 0.6] as const;

/**
 * Encodes at 0.92, then lower while the picture is larger than the kind
 * allows; the last try is kept whatever its size.
 */
export async function encodeWithin(largest: number, encode: (quality: number) => Promise<Blob>): Promise<Blob> {
  let picture: Blob | null = null;
  for (const quality of QUALITY_LADDER) {
    picture = await encode(quality);
    if (picture.size <= largest) break;
  }
  return picture as Blob;
}

export function sheetRows(kind: CoverKind, geminiFrames: number[]): [string, string][] {
  const info = coverInfo(kind);
  const n = geminiFrames.length;
  const sent = n > 0
    ? `${n} film ${n === 1 ? 'frame' : 'frames'} with the lead characters, from ${geminiFrames.map(clock).join(', ')}`
    : 'The 12 best moments, small, for Gemini to find the lead characters\' faces; then up to 3 of them at full size';
  const back = `${n > 0 ? 'One' : 'A short Khmer hook, and one'} ${info.width}×${info.height} picture in YouTube's thumbnail style, built around those faces. Your headline and badge are set on it here.`;
  return [['Sent', sent], ['Back', back], ['Engine', 'Gemini Nano Banana 2.1 · cloud']];
}

export function sheetCostNote(estimate: Estimate): string {
  if (estimate.rate.listed_on) {
    return `One picture at the listed $${estimate.rate.usd.toFixed(2)} (${estimate.rate.listed_on}), frames and thinking included. Each new try costs the same.`;
  }
  return `One picture at your rate of $${estimate.rate.usd}. Each new try costs the same.`;
}
