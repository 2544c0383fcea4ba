// The transcript editor's rules: edits that each make a new transcript
// (returning the same one when nothing changes, so nothing is pushed or
// saved), the undo history, the filters, the speaker map and the file form.
import type { CueFlag, Transcript, TranscriptLine } from '../../types';
import { HISTORY_LIMIT, newHistory, push, redo, undo, type History as GenericHistory } from '../../stores/history';
import { merge3, same } from '../../stores/merge';
import { speakerKey } from '../../ui/speakers';

export { HISTORY_LIMIT };

export const FLAG_TEXTS: Record<CueFlag, { shown: string; rule: string }> = {
  overlap: { shown: 'Two voices may overlap here', rule: 'overlapping voices (from word timings)' },
  uncertain_speaker: { shown: 'A short turn between another speaker\'s lines', rule: 'short speaker turns' },
  low_confidence: { shown: 'The engine was unsure of some words', rule: 'low confidence' },
  very_short: { shown: 'Under half a second', rule: 'very short' },
};

export function flagText(flag: string): string {
  return FLAG_TEXTS[flag as CueFlag]?.shown ?? flag;
}

export type FilterId = 'all' | 'speaker' | 'low_confidence' | 'very_short';

export const FILTERS: readonly { id: FilterId; label: string; flags: readonly string[] }[] = [
  { id: 'all', label: 'All', flags: [] },
  { id: 'speaker', label: 'Check speaker', flags: ['overlap', 'uncertain_speaker'] },
  { id: 'low_confidence', label: 'Low confidence', flags: ['low_confidence'] },
  { id: 'very_short', label: 'Very short', flags: ['very_short'] },
];

export function toCheck(line: TranscriptLine): boolean {
  return !line.checked && line.flags.length > 0;
}

export function countToCheck(lines: readonly TranscriptLine[]): number {
  let n = 0;
  for (const l of lines) if (toCheck(l)) n += 1;
  return n;
}

// ---------------------------------------------------------------- a save written again

const sameCues = (a: readonly TranscriptLine[], b: readonly TranscriptLine[]) => a.length === b.length
  && a.every((l, i) => l.n === b[i].n && l.start_ms === b[i].start_ms && l.end_ms === b[i].end_ms);

/**
 * The user's transcript (`mine`, edited on `base`) put onto the transcript
 * as the file holds it now (`theirs`): the speakers the user named, added or
 * merged away, and the lines the user changed, wherever the file did not
 * change them since. When the file's cues are no longer those the user
 * edited (a new transcription), its lines stand: the user's line edits were
 * typed for cues it no longer has. `theirs` itself when nothing is left.
 */
export function mergeTranscript(base: Transcript | undefined, mine: Transcript, theirs: Transcript): Transcript {
  if (base === undefined) return mine;
  const speakers = merge3(base.speakers, mine.speakers, theirs.speakers);
  let lines = theirs.lines;
  if (same(theirs.lines, base.lines)) {
    if (!same(mine.lines, base.lines)) lines = mine.lines;
  } else if (sameCues(base.lines, theirs.lines) && sameCues(base.lines, mine.lines)) {
    const merged = theirs.lines.map((l, i) => merge3(base.lines[i], mine.lines[i], l));
    if (merged.some((l, i) => l !== theirs.lines[i])) lines = merged;
  }
  return speakers === theirs.speakers && lines === theirs.lines ? theirs : { ...theirs, speakers, lines };
}

// ---------------------------------------------------------------- edits

function replaceLine(t: Transcript, n: number, change: (l: TranscriptLine) => TranscriptLine): Transcript {
  const at = t.lines.findIndex((l) => l.n === n);
  if (at < 0) return t;
  const next = change(t.lines[at]);
  if (next === t.lines[at]) return t;
  const lines = t.lines.slice();
  lines[at] = next;
  return { ...t, lines };
}

export function setSpeaker(t: Transcript, n: number, k: number): Transcript {
  const key = speakerKey(k);
  const speakers = key in t.speakers ? t.speakers : { ...t.speakers, [key]: { name: `Speaker ${k}` } };
  const changed = replaceLine(t, n, (l) => (l.speaker === k ? l : { ...l, speaker: k }));
  if (changed === t && speakers === t.speakers) return t;
  return { ...changed, speakers };
}

export function setText(t: Transcript, n: number, text: string): Transcript {
  return replaceLine(t, n, (l) => (l.text === text ? l : { ...l, text }));
}

export function confirm(t: Transcript, n: number): Transcript {
  return replaceLine(t, n, (l) => (l.checked ? l : { ...l, checked: true }));
}

/** Names a speaker; a speaker known only from its lines gets an entry of its own. */
export function rename(t: Transcript, key: string, name: string): Transcript {
  const entry = t.speakers[key];
  if (entry?.name === name) return t;
  return { ...t, speakers: { ...t.speakers, [key]: { ...entry, name } } };
}

/** Moves every line of speaker `from` to `into` and removes `from`'s entry. */
export function merge(t: Transcript, from: number, into: number): Transcript {
  if (from === into) return t;
  const { [speakerKey(from)]: _gone, ...speakers } = t.speakers;
  const lines = t.lines.map((l) => (l.speaker === from ? { ...l, speaker: into } : l));
  return { ...t, lines, speakers };
}

const HAN = /[\u3400-\u9fff]/;

/**
 * Where a text splits near position `p` (half its length when none is given):
 * the nearest space (the earlier of two equally near); without spaces, a text
 * of Chinese characters splits at `p` itself; anything else cannot split.
 */
export function splitPoint(text: string, p?: number): number | null {
  const at = p ?? text.length / 2;
  if (!text.includes(' ')) {
    if (HAN.test(text) && text.length > 1) return Math.min(text.length - 1, Math.max(1, Math.round(at)));
    return null;
  }
  let best: number | null = null;
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== ' ') continue;
    if (best === null || Math.abs(i - at) < Math.abs(best - at)) best = i;
  }
  return best;
}

/** Whether a cue's text has a split point (the split button is off otherwise). */
export function canSplit(text: string): boolean {
  return splitPoint(text) !== null;
}

/** Cuts cue `n` in two at its text's split point; later cues are numbered on. */
export function split(t: Transcript, n: number, position?: number): Transcript {
  const at = t.lines.findIndex((l) => l.n === n);
  if (at < 0) return t;
  const line = t.lines[at];
  const text = line.text;
  if (text.trim().length < 2) return t;
  const point = splitPoint(text, position);
  if (point === null) return t;
  const first = text.slice(0, point).trim();
  const second = text.slice(point).trim();
  if (first === '' || second === '') return t;
  const cut = Math.round(line.start_ms + ((line.end_ms - line.start_ms) * point) / text.length);
  const lines = t.lines.slice(0, at);
  lines.push({ ...line, text: first, end_ms: cut });
  lines.push({ ...line, n: line.n + 1, text: second, start_ms: cut, flags: [...line.flags] });
  for (const later of t.lines.slice(at + 1)) lines.push({ ...later, n: later.n + 1 });
  return { ...t, lines };
}

// ---------------------------------------------------------------- history

export type History = GenericHistory<Transcript>;
export { newHistory, push, redo, undo };

// ---------------------------------------------------------------- showing

/** Every speaker number of the map and of the lines, without repeats, ascending. */
export function speakerNumbers(t: Transcript): number[] {
  const seen = new Set<number>();
  for (const key of Object.keys(t.speakers)) {
    const m = /^S(\d+)$/.exec(key);
    if (m) seen.add(Number(m[1]));
  }
  for (const l of t.lines) if (l.speaker !== null) seen.add(l.speaker);
  return [...seen].sort((a, b) => a - b);
}

/** Per filter, the lines still to check that carry one of its flags. */
export function filterCounts(lines: readonly TranscriptLine[]): Record<FilterId, number> {
  const counts: Record<FilterId, number> = { all: lines.length, speaker: 0, low_confidence: 0, very_short: 0 };
  for (const l of lines) {
    if (!toCheck(l)) continue;
    for (const f of FILTERS) if (f.id !== 'all' && f.flags.some((x) => l.flags.includes(x))) counts[f.id] += 1;
  }
  return counts;
}

export function shownLines(lines: readonly TranscriptLine[], filter: FilterId, search: string): TranscriptLine[] {
  const flags = FILTERS.find((f) => f.id === filter)?.flags ?? [];
  const q = search.trim().toLowerCase();
  return lines.filter((l) => (filter === 'all' || l.flags.some((x) => flags.includes(x)))
    && (q === '' || l.text.toLowerCase().includes(q)));
}

/**
 * Where the selection goes when cue `n` is confirmed: the first later shown
 * line still to check (judged before the confirmation), else the next shown
 * line, else it stays.
 */
export function afterConfirm(shown: readonly TranscriptLine[], n: number): number {
  const at = shown.findIndex((l) => l.n === n);
  if (at < 0) return n;
  const rest = shown.slice(at + 1);
  return (rest.find(toCheck) ?? rest[0] ?? shown[at]).n;
}

export interface Span { start: number; end: number }
export interface Lane { n: number; spans: Span[] }

/** Who speaks when: a lane per speaker, lines less than 2 s apart drawn as one span. */
export function speakerLanes(lines: readonly TranscriptLine[], numbers: readonly number[]): Lane[] {
  const lanes: Lane[] = numbers.length === 0 ? [{ n: 0, spans: [] }] : numbers.map((n) => ({ n, spans: [] }));
  const byNumber = new Map(lanes.map((l) => [l.n, l]));
  for (const line of lines) {
    const lane = numbers.length === 0 ? lanes[0] : line.speaker === null ? undefined : byNumber.get(line.speaker);
    if (!lane) continue;
    const last = lane.spans[lane.spans.length - 1];
    if (last && line.start_ms < last.end + 2000) last.end = Math.max(last.end, line.end_ms);
    else lane.spans.push({ start: line.start_ms, end: line.end_ms });
  }
  return lanes;
}

/** The film's length in ms for the map: the larger of its duration and the last line's end. */
export function mapLength(lines: readonly TranscriptLine[], durationS: number | null | undefined): number {
  if (lines.length === 0) return 1;
  return Math.max((durationS ?? 0) * 1000, lines[lines.length - 1].end_ms);
}

/** 2_470_800 → "00:41:10,800". */
export function cueTime(ms: number): string {
  const total = Math.max(0, Math.round(ms));
  const two = (v: number) => String(v).padStart(2, '0');
  const h = Math.floor(total / 3_600_000);
  const m = Math.floor((total % 3_600_000) / 60_000);
  const s = Math.floor((total % 60_000) / 1000);
  return `${two(h)}:${two(m)}:${two(s)},${String(total % 1000).padStart(3, '0')}`;
}

/** A cue as the file holds it. */
export function srtBlock(l: Pick<TranscriptLine, 'n' | 'start_ms' | 'end_ms' | 'speaker' | 'text'>): string {
  const tag = l.speaker === null ? '' : `[S${l.speaker}] `;
  return `${l.n}\n${cueTime(l.start_ms)} --> ${cueTime(l.end_ms)}\n${tag}${l.text}`;
}

/** The selected line and the one after it, or the first two. */
export function previewLines(lines: readonly TranscriptLine[], selected: number | null): TranscriptLine[] {
  const at = selected === null ? -1 : lines.findIndex((l) => l.n === selected);
  return at < 0 ? lines.slice(0, 2) : lines.slice(at, at + 2);
}

/** The longest line of a speaker, played as its sample. */
export function longestLine(lines: readonly TranscriptLine[], speaker: number): TranscriptLine | null {
  let best: TranscriptLine | null = null;
  for (const l of lines) {
    if (l.speaker === speaker && (!best || l.end_ms - l.start_ms > best.end_ms - best.start_ms)) best = l;
  }
  return best;
}
