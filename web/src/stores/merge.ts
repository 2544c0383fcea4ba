// The user's changes put onto a file as it is now. An edit was made on the
// file as the editor read it (`base`); by the time it is written the file
// may hold something newer (`theirs`: a run's lines, another screen's edit).
// What the user changed goes in; what the file changed since stays; where
// both changed the same field, the file's newer value stays.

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

/**
 * A three-way merge of JSON values: `mine` where the user changed it from
 * `base` and the file did not, `theirs` everywhere else. Records merge key by
 * key (a key the user removed goes); lists and other values count whole.
 * Returns `theirs` itself when none of the user's changes is left.
 */
export function merge3<T>(base: T | undefined, mine: T, theirs: T): T {
  if (same(mine, base) || same(mine, theirs)) return theirs;
  if (same(theirs, base)) return mine;
  if (!isRecord(base) || !isRecord(mine) || !isRecord(theirs)) return theirs;
  const out: Record<string, unknown> = {};
  let changed = false;
  for (const key of new Set([...Object.keys(theirs), ...Object.keys(mine)])) {
    const value = merge3(base[key], mine[key], theirs[key]);
    if (value !== theirs[key]) changed = true;
    if (value !== undefined) out[key] = value;
  }
  return changed ? (out as T) : theirs;
}

/** The user's changes onto the file as it is, or the changes as they are when the file was never read. */
export function onto<T>(base: T | undefined, mine: T, theirs: T): T {
  return base === undefined ? mine : merge3(base, mine, theirs);
}
