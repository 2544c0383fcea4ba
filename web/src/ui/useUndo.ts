// Lends the header an editor's undo history, and undoes and redoes with
// ⌘Z / Ctrl+Z (Shift redoes) unless the key comes from a field the editor names
// or editing is locked.
import { useEffect, useLayoutEffect } from 'react';
import { undoKey, type History } from '../stores/history';
import { useApp } from '../stores/app';

/** Keys typed in a field are the field's own. */
export function inField(target: EventTarget | null, selector = 'input, textarea'): boolean {
  return target instanceof Element && target.closest(selector) !== null;
}

export interface UndoOptions {
  /** The fields whose keys are their own (default: inputs and text areas). */
  fields?: string;
  /** While editing is locked (a job writes the file), undo and redo are off, on the header and on the keys. */
  locked?: boolean;
}

export function useUndo(history: History<unknown> | null, undo: () => void, redo: () => void, options: UndoOptions = {}): void {
  const { fields = 'input, textarea', locked = false } = options;
  const canUndo = history ? !locked && history.past.length > 0 : null;
  const canRedo = history ? !locked && history.future.length > 0 : null;
  // In the same commit as the editor: the header never shows undo on for a
  // moment after a job has locked the editor.
  useLayoutEffect(() => {
    useApp.setState({ history: canUndo === null ? null : { canUndo, canRedo: canRedo === true, undo, redo } });
  }, [canUndo, canRedo, undo, redo]);
  useEffect(() => () => useApp.setState({ history: null }), []);
  const open = history !== null;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      const step = undoKey(e);
      if (step === 0 || inField(e.target, fields)) return;
      e.preventDefault();
      if (locked) return;
      if (step > 0) redo(); else undo();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, undo, redo, fields, locked]);
}
