// What the page holds that is not yet written: the edits open in a field
// (typed, but not yet handed to their editor) and the editors' pending
// saves. Each editor's field holds its commit here while it is open, and
// each editor its save; whatever takes the editors away commits the open
// edits first (a film or screen change, a drop), and the window's close
// waits for `writeAll`.
import { settled } from './saveQueue';

const edits = new Set<() => void>();
const saves = new Set<() => Promise<unknown>>();

/** Holds an open field's commit until the returned release; a commit with nothing new does nothing. */
export function holdEdit(commit: () => void): () => void {
  const entry = () => commit();
  edits.add(entry);
  return () => { edits.delete(entry); };
}

/** Holds an editor's flush (it writes the pending save at once) until the returned release. */
export function holdSave(flush: () => Promise<unknown>): () => void {
  const entry = () => flush();
  saves.add(entry);
  return () => { saves.delete(entry); };
}

/** Hands every open edit to its editor, which schedules its save. */
export function commitEdits(): void {
  for (const commit of [...edits]) {
    try {
      commit();
    } catch (e) {
      // One field's fault must not keep the others' text from their editors.
      setTimeout(() => { throw e; });
    }
  }
}

/**
 * Commits every open edit and writes every pending save at once; resolves
 * once every save handed to the page's save line has ended, well or not.
 */
export async function writeAll(): Promise<void> {
  commitEdits();
  await Promise.allSettled([...saves].map((flush) => flush()));
  await settled();
}
