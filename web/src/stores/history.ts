// The undo history of an editor: what came before, what is shown, what an
// undo took back. The transcript, translation and voicing editors keep 200 steps.

export const HISTORY_LIMIT = 200;

export interface History<T> {
  past: T[];
  present: T;
  future: T[];
}

export function newHistory<T>(present: T): History<T> {
  return { past: [], present, future: [] };
}

/** A new present; the same one adds no step. */
export function push<T>(h: History<T>, next: T): History<T> {
  if (next === h.present) return h;
  const past = [...h.past, h.present];
  return { past: past.length > HISTORY_LIMIT ? past.slice(past.length - HISTORY_LIMIT) : past, present: next, future: [] };
}

export function undo<T>(h: History<T>): History<T> {
  if (h.past.length === 0) return h;
  return { past: h.past.slice(0, -1), present: h.past[h.past.length - 1], future: [h.present, ...h.future] };
}

export function redo<T>(h: History<T>): History<T> {
  if (h.future.length === 0) return h;
  return { past: [...h.past, h.present], present: h.future[0], future: h.future.slice(1) };
}

/** Whether a key event is the editor's undo (-1) or redo (+1), or neither (0). */
export function undoKey(e: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'shiftKey'>): -1 | 0 | 1 {
  if (e.key.toLowerCase() !== 'z' || !(e.metaKey || e.ctrlKey)) return 0;
  return e.shiftKey ? 1 : -1;
}
