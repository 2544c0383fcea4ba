// The one way an editor's open field keeps what is typed in it: its commit
// is held while the field is open (the window's close, a film or screen
// change and a drop commit it first), and runs when the field goes away,
// whatever takes it away (it loses its focus then without a blur). The
// commit must do nothing when nothing new was typed, as it may run more
// than once.
import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { holdEdit } from '../stores/unsaved';

export function useOpenEdit(commit: () => void): void {
  const latest = useRef(commit);
  latest.current = commit;
  // A layout effect: it ends before the editors' own effects let go of their
  // documents and write their pending saves.
  useLayoutEffect(() => {
    const run = () => latest.current();
    const release = holdEdit(run);
    return () => {
      release();
      run();
    };
  }, []);
}

interface Draft { of: unknown; value: string; text: string; onCommit: (typed: string) => void }

/**
 * A text field's open edit over `value` (the text of `of`, the film and cue
 * it belongs to): `[text, type, commit]`. What is typed belongs to the
 * value it was typed over and to its owner; once the value or its owner
 * changes (a reload, another cue, the commit itself) the field shows the new
 * value. `commit` hands a typed text that differs from the value to the
 * `onCommit` it was typed with, once: a text typed for one cue goes to that
 * cue even when the field already shows another (a list that selects on
 * mouse-down changes the owner before the field is left), and goes at once
 * when the owner changes. A text whose own value changed under it (a reload
 * of the same cue) is dropped. `commit` is also held with useOpenEdit.
 */
export function useTextEdit(value: string, onCommit: (typed: string) => void, of: unknown = null):
  [string, (text: string) => void, () => void] {
  const [draft, setDraft] = useState<Draft>({ of, value, text: value, onCommit });
  const mine = draft.of === of && draft.value === value;
  const text = mine ? draft.text : value;
  const latest = useRef(draft);
  latest.current = draft;
  const commitOf = useRef(onCommit);
  commitOf.current = onCommit;
  const sent = useRef<Draft | null>(null);
  const commit = () => {
    const d = latest.current;
    if (d.text === d.value || sent.current === d || (d.of === of && d.value !== value)) return;
    sent.current = d;
    d.onCommit(d.text);
  };
  useOpenEdit(commit);
  const owner = useRef(of);
  useLayoutEffect(() => {
    if (owner.current === of) return;
    owner.current = of;
    commit();
  });
  // Typed in an event on the field as last drawn: its commit is the one of its owner.
  const type = useCallback((next: string) => setDraft({ of, value, text: next, onCommit: commitOf.current }), [of, value]);
  return [text, type, commit];
}
