// The Translate screen's rules: edits of the document and whether it may be
// edited, the filters, the texts of the actions' cost sheets and of the stale
// banner, the ticks of the shorter review, the glossary's saved form, and the
// hand-over of a cue from another screen.
import { moneyText } from '../../format';
import type { Doc, DocLine, Estimate, Job, Pace, TranslateOptions, TranslateView } from '../../types';
import { isLong, measureLine, type Measure } from './measure';

export const DEFAULT_OPTIONS: TranslateOptions = { from: 'en', register: 'spoken', fit_length: true, whole_scene: true };

export const SAVE_DELAY_MS = 500;
export const GLOSSARY_DELAY_MS = 600;

const group = (n: number) => n.toLocaleString();
const lastSegment = (path: string | null) => (path ? path.slice(path.lastIndexOf('/') + 1) : '');
export { lastSegment as fileName };

/** An edit of one cue: trimmed; the same text returns the same document, so nothing is pushed. */
export function setLineText(doc: Doc, n: number, text: string): Doc {
  const trimmed = text.trim();
  const at = doc.lines.findIndex((l) => l.n === n);
  if (at < 0 || doc.lines[at].text === trimmed) return doc;
  const lines = doc.lines.slice();
  lines[at] = { ...lines[at], text: trimmed, edited: true, failed: null };
  return { ...doc, lines };
}

/** Several edits as one step (the ticked proposals of a review). */
export function setLineTexts(doc: Doc, texts: Record<string, string>): Doc {
  return Object.entries(texts).reduce((d, [n, text]) => setLineText(d, Number(n), text), doc);
}

type Edit = { n: number; text: string; edited: boolean };
const editOf = (l: DocLine): Edit => ({ n: l.n, text: l.text, edited: l.edited });
const sameEdit = (a: DocLine | undefined, b: DocLine | undefined) => a !== undefined && b !== undefined
  && a.text === b.text && a.edited === b.edited;

/**
 * The user's lines (`mine`, edited on `base`) put onto the file's document
 * as it is now: the text and the edited mark of each cue the user changed,
 * unless the file changed that cue since (a run's line, another screen's
 * edit), which is newer. Without a base every line of `mine` counts as the
 * user's. `theirs` itself when nothing of the user's is left to lay on it.
 */
export function mergeDoc(base: Doc | undefined, mine: Doc, theirs: Doc): Doc {
  const from = new Map(base?.lines.map((l) => [l.n, l]));
  const held = new Map(mine.lines.map((l) => [l.n, l]));
  let changed = false;
  const lines = theirs.lines.map((l) => {
    const m = held.get(l.n);
    const b = from.get(l.n);
    if (!m || sameEdit(m, l) || (base && (sameEdit(m, b) || !sameEdit(l, b)))) return l;
    changed = true;
    return { ...l, text: m.text, edited: m.edited, failed: m.edited ? null : l.failed };
  });
  return changed ? { ...theirs, lines } : theirs;
}

/** The save command's edits: the lines of `doc` that differ from `from` (every line without it), in order. */
export function edits(from: Doc | undefined, doc: Doc): Edit[] {
  const before = new Map(from?.lines.map((l) => [l.n, l]));
  return doc.lines.filter((l) => !sameEdit(l, before.get(l.n))).map(editOf);
}

/**
 * A new progress record whose unchanged lines are the previous record's own
 * objects, so the live table redraws only the rows that a batch filled.
 */
export function keepUnchanged(before: readonly DocLine[] | undefined, lines: DocLine[]): DocLine[] {
  if (!before) return lines;
  const old = new Map(before.map((l) => [l.n, l]));
  return lines.map((l) => {
    const was = old.get(l.n);
    return was && was.text === l.text && was.failed === l.failed && was.start_ms === l.start_ms
      && was.end_ms === l.end_ms && was.speaker === l.speaker && was.source === l.source ? was : l;
  });
}

export type Filter = 'all' | 'long' | 'failed' | 'changed' | 'edited';

export const FILTERS: { id: Exclude<Filter, 'all'>; label: string }[] = [
  { id: 'long', label: 'Long for dubbing' },
  { id: 'failed', label: 'Failed' },
  { id: 'changed', label: 'Changed in the source' },
  { id: 'edited', label: 'Edited by me' },
];

export function matches(doc: Doc, line: DocLine, filter: Filter): boolean {
  switch (filter) {
    case 'long': return isLong(doc, line);
    case 'failed': return line.failed !== null;
    case 'changed': return line.stale;
    case 'edited': return line.edited;
    default: return true;
  }
}

export function filterCounts(doc: Doc): Record<Filter, number> {
  const counts: Record<Filter, number> = { all: doc.lines.length, long: 0, failed: 0, changed: 0, edited: 0 };
  for (const line of doc.lines) {
    for (const { id } of FILTERS) if (matches(doc, line, id)) counts[id] += 1;
  }
  return counts;
}

/** The options a job ran with, else the defaults with the source's language. */
export function optionsFor(job: Job | null, view: TranslateView | null): TranslateOptions {
  const options = (job?.settings as { options?: TranslateOptions } | null)?.options;
  if (options) return { ...DEFAULT_OPTIONS, ...options };
  return { ...DEFAULT_OPTIONS, from: view?.from ?? 'en' };
}

export function jobTask(job: Job | null): string {
  return (job?.settings as { task?: string } | null)?.task ?? 'translate';
}

/**
 * The unfinished translation the screen shows: the newest job while it is not
 * done; once a run has finished, the newest run that stands paused or failed
 * beside it (a whole-file run and each set of cues have ids of their own),
 * unless a whole-file run finished after it.
 */
export function unfinishedRun(jobs: Record<string, Job>, dir: string): Job | null {
  const mine = Object.values(jobs).filter((j) => j.dir === dir && j.tool === 'translate');
  const newest = (list: Job[]) => list.reduce<Job | null>((best, j) => (!best || j.updated_at > best.updated_at ? j : best), null);
  const last = newest(mine);
  if (!last || last.state !== 'done') return last;
  const wholeDone = newest(mine.filter((j) => j.state === 'done' && (j.settings as { only?: unknown } | null)?.only == null));
  return newest(mine.filter((j) => j.state !== 'done' && (!wholeDone || j.updated_at > wholeDone.updated_at)));
}

/** A translation job's batches (every part but the last, which writes the file) and the one at work. */
export function batchOf(job: Pick<Job, 'parts_done' | 'parts_total'>): { at: number; of: number } {
  const of = Math.max(0, job.parts_total - 1);
  return { at: Math.min(job.parts_done + 1, of), of };
}

/** The run card's muted line: the job's note while it runs and has one, else the batch at work. */
export function runCardLine(job: Pick<Job, 'state' | 'note' | 'parts_done' | 'parts_total'>): string {
  if ((job.state === 'running' || job.state === 'queued') && job.note) return job.note;
  const { at, of } = batchOf(job);
  return `Batch ${at} of ${of}`;
}

// ---------------------------------------------------------------- actions

export interface Ask {
  title: string;
  confirm: string;
  /** Added to the notice of what is sent. */
  notice: string;
  /** The sheet opens even when the run is free or under the limit. */
  forced: boolean;
}

export function wholeFileAsk(hasDoc: boolean, edited: number): Ask {
  return {
    title: hasDoc ? 'Translate the whole file again?' : 'Start the translation?',
    confirm: hasDoc ? 'Translate again' : 'Start translation',
    notice: edited > 0 ? ` It replaces every line, including the ${edited} you edited.` : '',
    forced: false,
  };
}

export function changedAsk(count: number): Ask {
  return { title: `Translate ${group(count)} changed cues?`, confirm: 'Translate them', notice: ' Every other line stays as it is.', forced: false };
}

/** Translating some cues again; an edited cue among them always asks first. */
export function againAsk(doc: Doc, cues: readonly number[]): Ask {
  const single = cues.length === 1;
  const edited = doc.lines.filter((l) => l.edited && cues.includes(l.n)).length;
  let notice = single
    ? ' Only this cue changes; every other line stays as it is.'
    : ' Only these cues change; every other line stays as it is.';
  if (edited > 0) {
    if (single) notice += ' You edited this line by hand; your version is replaced.';
    else notice += ` ${edited} of them you edited by hand; ${edited === 1 ? 'your version is' : 'your versions are'} replaced.`;
  }
  return {
    title: `Translate ${single ? `cue ${cues[0]}` : `${group(cues.length)} cues`} again?`,
    confirm: 'Translate again',
    notice,
    forced: edited > 0,
  };
}

export function shorterAsk(count: number): Ask {
  return { title: `Find shorter lines for ${count} cues?`, confirm: 'Find shorter lines', notice: ' You review every proposal before anything in the file changes.', forced: false };
}

export function alternativesAsk(n: number): Ask {
  return { title: `Suggest other lines for cue ${n}?`, confirm: 'Suggest', notice: ' Two short requests: one shorter line, one closer to the source.', forced: false };
}

export function sheetCost(estimate: Estimate | null, claude: boolean): string {
  if (estimate) return `≈ $${estimate.usd < 0.01 ? '0.01 or less' : estimate.usd.toFixed(2)}`;
  return claude ? 'Your Claude subscription' : 'Nothing (test run)';
}

export function sheetCostNote(estimate: Estimate | null, chars: number): string {
  if (!estimate) return '';
  const { rate } = estimate;
  const at = rate.listed_on
    ? `the listed $${rate.usd.toFixed(2)} per million (${rate.listed_on})`
    : `your rate of $${rate.usd.toFixed(2)} per million`;
  return `${group(chars)} characters at ${at}. Gemini bills by tokens, so this is a rough guide.`;
}

export function costLineValue(estimate: Estimate | null, claude: boolean): string {
  if (estimate) return `$${estimate.usd.toFixed(2)} · ${estimate.under_dont_ask ? 'under your limit' : 'asks first'}`;
  return claude ? 'nothing extra (your Claude subscription)' : 'nothing (test run)';
}

export { moneyText };

// ---------------------------------------------------------------- stale banner

export function staleMessage(sourceName: string, stale: number, removed: number): string {
  const changed = stale > 0 ? `${stale} ${stale === 1 ? 'cue' : 'cues'} changed or new` : 'no cue\'s text, time or speaker changed';
  return `${sourceName} changed after this translation was made: ${changed}${removed > 0 ? `, ${removed} gone` : ''}.`;
}

export function staleRedoLabel(stale: number): string {
  if (stale === 0) return 'Update the file';
  return `Translate only those ${stale} ${stale === 1 ? 'cue' : 'cues'}`;
}

// ---------------------------------------------------------------- shorter review

export interface ReviewEntry { line: DocLine; proposal: string; now: Measure; then: Measure }

/** The proposals for cues of the document, in its order, measured as the line is now and as proposed. */
export function reviewEntries(pace: Pace, lines: readonly DocLine[], proposals: Record<string, string>): ReviewEntry[] {
  return lines.filter((l) => proposals[l.n] !== undefined).map((line) => {
    const proposal = proposals[line.n];
    return { line, proposal, now: measureLine(pace, line, line.text), then: measureLine(pace, line, proposal) };
  });
}

/** Ticks the user set, and the proposals they were set on. */
export interface Ticks { of: Record<string, string>; on: ReadonlySet<number> }

/**
 * The ticks of the proposals shown: the user's own while they were set on
 * these very proposals; a new set (another film, a finished run) starts with
 * its own proposals that are quicker to say than the line now.
 */
export function ticksFor(held: Ticks | null, proposals: Record<string, string>, entries: readonly ReviewEntry[]): ReadonlySet<number> {
  if (held?.of === proposals) return held.on;
  return new Set(entries.filter((e) => e.then.say < e.now.say).map((e) => e.line.n));
}

/** What Use applies: the ticked proposals shown, and nothing else. */
export function chosenOf(entries: readonly ReviewEntry[], ticks: ReadonlySet<number>): Record<string, string> {
  return Object.fromEntries(entries.filter((e) => ticks.has(e.line.n)).map((e) => [e.line.n, e.proposal]));
}

// ---------------------------------------------------------------- glossary

export interface GlossaryRow { id: number; term: string; km: string }

/** Rows with both sides filled, trimmed; a later row with the same term wins. */
export function glossaryOf(rows: readonly GlossaryRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    const term = row.term.trim();
    const km = row.km.trim();
    if (term && km) out[term] = km;
  }
  return out;
}

// ---------------------------------------------------------------- hand-over

export const FOCUS_KEY = 'translate.focusCue';

/** The cue another screen asked to open, when it names this output and the document has it. */
export function focusRequest(raw: string | null, out: string, doc: Doc): number | null {
  if (raw === null) return null;
  try {
    const asked = JSON.parse(raw) as { srt?: unknown; n?: unknown };
    if (asked?.srt !== out || typeof asked.n !== 'number') return null;
    return doc.lines.some((l) => l.n === asked.n) ? asked.n : null;
  } catch {
    return null;
  }
}

export { cueTime as srtTime, srtBlock } from '../transcribe/transcript';
