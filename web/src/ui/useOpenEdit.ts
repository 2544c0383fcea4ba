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

/**
 * A text field's open edit over `value` (the text of `of`, e.g. a cue
 * number): `[text, type, commit]`. What is typed belongs to the value it was
 * typed over; once the value or its owner changes (a reload, another cue,
 * the commit itself) the field shows the new value. `commit` hands a typed
 * text that differs from the value to `onCommit`, once; it is also held with
 * useOpenEdit.
 */
export function useTextEdit(value: string, onCommit: (typed: string) => void, of: unknown = null):
  [string, (text: string) => void, () => void] {
  const [draft, setDraft] = useState({ of, value, text: value });
  const mine = draft.of === of && draft.value === value;
  const text = mine ? draft.text : value;
  const sent = useRef<typeof draft | null>(null);
  const commit = () => {
    if (!mine || draft.text === value || sent.current === draft) return;
    sent.current = draft;
    onCommit(draft.text);
  };
  useOpenEdit(commit);
  const type = useCallback((next: string) => setDraft({ of, value, text: next }), [of, value]);
  return [text, type, commit];
}
