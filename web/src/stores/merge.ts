// The user's changes put onto a file as it is now. An edit was made on the
// file as the editor read it (`base`); by the time it is written the file
// may hold something newer (`theirs`: a run's lines, another screen's edit).
// What the user changed goes in; what the file changed since stays. Where
// both changed the same field, the editor's rule says which came later: the
// user's value, the file's, or, where the page cannot know, neither is
// dropped: the file keeps its value and the user's is handed back as a
// clash to choose from.

/** Whether two values read from JSON hold the same. */
export function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    return a.length === other.length && a.every((v, i) => same(v, other[i]));
  }
  const ak = Object.keys(a as object).filter((k) => (a as Record<string, unknown>)[k] !== undefined);
  const bk = Object.keys(b as object).filter((k) => (b as Record<string, unknown>)[k] !== undefined);
  return ak.length === bk.length && ak.every((k) => same((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** Which value stays where the user and the file both changed the field at `path`: `ask` when the page cannot know which came later. */
export type Later = (path: readonly string[], mine: unknown, theirs: unknown) => 'mine' | 'theirs' | 'ask';

/** A field both changed, whose order the page could not know: the file keeps `theirs`, and the user chooses. */
export interface Clash { path: string[]; mine: unknown; theirs: unknown }

/** Nothing known of the order: every field both changed is the user's to choose. */
export const askAlways: Later = () => 'ask';

function mergeAt<T>(base: T | undefined, mine: T, theirs: T, later: Later, clashes: Clash[], path: string[]): T {
  if (same(mine, base) || same(mine, theirs)) return theirs;
  if (same(theirs, base)) return mine;
  if (!isRecord(base) || !isRecord(mine) || !isRecord(theirs)) {
    const pick = later(path, mine, theirs);
    if (pick === 'mine') return mine;
    if (pick === 'ask') clashes.push({ path, mine, theirs });
    return theirs;
  }
  const out: Record<string, unknown> = {};
  let changed = false;
  for (const key of new Set([...Object.keys(theirs), ...Object.keys(mine)])) {
    const value = mergeAt(base[key], mine[key], theirs[key], later, clashes, [...path, key]);
    if (value !== theirs[key]) changed = true;
    if (value !== undefined) out[key] = value;
  }
  return changed ? (out as T) : theirs;
}

/**
 * A three-way merge of JSON values: `mine` where the user changed it from
 * `base` and the file did not, `theirs` where only the file changed, and
 * where both changed a field, what `later` picks (a clash, with the file's
 * value kept, when it asks). Records merge key by key (a key the user
 * removed goes); lists and other values count whole. The value is `theirs`
 * itself when none of the user's changes is left in it, and `mine` when the
 * file was never read.
 */
export function mergeOnto<T>(base: T | undefined, mine: T, theirs: T, later: Later = askAlways): { value: T; clashes: Clash[] } {
  const clashes: Clash[] = [];
  const value = base === undefined ? mine : mergeAt(base, mine, theirs, later, clashes, []);
  return { value, clashes };
}

/**
 * The file's value is the later wherever both changed a field. It is so for
 * an editor that no run rewrites while it can be edited: no run starts while
 * its edits are held, so the file's change is another screen's, made after.
 */
export const fileWins: Later = () => 'theirs';

/** The three-way merge for an editor whose file's changes are the later (`fileWins`). */
export function merge3<T>(base: T | undefined, mine: T, theirs: T): T {
  return base === undefined ? theirs : mergeAt(base, mine, theirs, fileWins, [], []);
}

/** The user's changes onto the file as it is, or the changes as they are when the file was never read. */
export function onto<T>(base: T | undefined, mine: T, theirs: T): T {
  return mergeOnto(base, mine, theirs, fileWins).value;
}

/** `value` with `to` at `path`. */
export function setAt<T>(value: T, path: readonly string[], to: unknown): T {
  if (path.length === 0) return to as T;
  const [key, ...rest] = path;
  const record: Record<string, unknown> = isRecord(value) ? value : {};
  return { ...record, [key]: setAt(record[key], rest, to) } as T;
}

/** The value at `path` in `value`, undefined where there is none. */
export function getAt(value: unknown, path: readonly string[]): unknown {
  return path.reduce<unknown>((v, key) => (isRecord(v) ? v[key] : undefined), value);
}
