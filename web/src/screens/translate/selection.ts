// The cue table's multiple selection, as plain operations on the cue
// numbers shown (in display order), so the filter decides what a range or
// "all" can reach.

export interface CueSelection { focus: number | null; anchor: number | null; picked: ReadonlySet<number> }

export const EMPTY_SELECTION: CueSelection = { focus: null, anchor: null, picked: new Set() };

export function one(n: number): CueSelection {
  return { focus: n, anchor: n, picked: new Set([n]) };
}

export function toggle(sel: CueSelection, n: number): CueSelection {
  const picked = new Set(sel.picked);
  if (picked.has(n)) picked.delete(n); else picked.add(n);
  return { focus: n, anchor: n, picked };
}

export function range(sel: CueSelection, shown: readonly number[], n: number): CueSelection {
  const from = shown.indexOf(sel.anchor ?? n);
  const to = shown.indexOf(n);
  if (from < 0 || to < 0) return one(n);
  const [a, b] = from <= to ? [from, to] : [to, from];
  return { focus: n, anchor: sel.anchor, picked: new Set(shown.slice(a, b + 1)) };
}

export function pick(sel: CueSelection, shown: readonly number[], n: number, how: { range?: boolean; toggle?: boolean }): CueSelection {
  if (how.range) return range(sel, shown, n);
  if (how.toggle) return toggle(sel, n);
  return one(n);
}

export function move(sel: CueSelection, shown: readonly number[], delta: 1 | -1, extend: boolean): CueSelection {
  if (shown.length === 0) return sel;
  const at = sel.focus === null ? -1 : shown.indexOf(sel.focus);
  const target = at < 0 ? shown[0] : shown[Math.min(shown.length - 1, Math.max(0, at + delta))];
  return extend && sel.focus !== null ? range(sel, shown, target) : one(target);
}

export function all(sel: CueSelection, shown: readonly number[]): CueSelection {
  const first = shown[0] ?? null;
  return { focus: sel.focus ?? first, anchor: sel.anchor ?? first, picked: new Set(shown) };
}
