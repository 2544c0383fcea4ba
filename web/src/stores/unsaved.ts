// The one door for what the page holds that is not yet written: the edits
// open in a field (typed, but not yet handed to their editor, each bound to
// the film and cue it was typed for), the timers that write a moment later
// (held here as open edits: committing one fires it now) and the editors'
// saves (each kept per film, see saveQueue). Whatever takes the editors
// away commits the open edits first (a film or screen change, a drop), and
// every way the studio ends runs `closeStudio` (stores/closing), which
// writes everything here first. A step that starts work on a film's files
// (a run, Resume, Try again) writes that film's first (`writeFilm`), one
// that sends files elsewhere writes what is held for those files
// (`writeFiles`), and neither starts when that write fails.
import { settled } from './saveQueue';

/** An editor's saves as the door sees them. */
export interface HeldSaves {
  /** Writes every pending save now; resolves with false when one failed. */
  flush: () => Promise<unknown>;
  /** Writes the pending saves of film `dir` (its folder and the files in it) now; false when one failed. */
  flushFilm?: (dir: string) => Promise<unknown>;
  /** Writes the pending saves of these files (full paths) now; false when one failed. */
  flushFiles?: (paths: readonly string[]) => Promise<unknown>;
  /** The values whose save failed and that wait to be written again. */
  failedValues?: () => unknown[];
  /** Whether a change of a target that `which` picks came while its save was on its way, and waits for a save of its own. */
  waiting?: (which: (target: string) => boolean) => boolean;
}

const edits = new Set<() => void>();
const saves = new Set<HeldSaves>();

/** Holds an open field's commit until the returned release; a commit with nothing new does nothing. */
export function holdEdit(commit: () => void): () => void {
  const entry = () => commit();
  edits.add(entry);
  return () => { edits.delete(entry); };
}

/** Holds an editor's saves (for a screen's life, or for the page's) until the returned release. */
export function holdSave(held: HeldSaves): () => void {
  const entry: HeldSaves = {
    flush: () => held.flush(),
    flushFilm: (dir) => held.flushFilm?.(dir) ?? Promise.resolve(true),
    flushFiles: (paths) => held.flushFiles?.(paths) ?? Promise.resolve(true),
    failedValues: () => held.failedValues?.() ?? [],
    waiting: (which) => held.waiting?.(which) ?? false,
  };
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

function flushAll(write: (s: HeldSaves) => Promise<unknown> = (s) => s.flush()): Promise<boolean> {
  return Promise.allSettled([...saves].map(write))
    .then((all) => all.every((r) => r.status === 'fulfilled' && r.value !== false));
}

/** Rounds of writes after the first, for changes that came while the one before went out. */
const MORE_ROUNDS = 10;

/**
 * Commits every open edit, then `write`s each held save; resolves once the
 * page's save line has ended, with whether each went through. A change that
 * came while those saves went out (a paid answer put on top of an edit held
 * for its film) is written in another round, so an end that waits for this
 * never leaves it behind.
 */
async function writeHeld(write?: (s: HeldSaves) => Promise<unknown>, which: (target: string) => boolean = () => true): Promise<boolean> {
  commitEdits();
  let written = await flushAll(write);
  await settled();
  for (let round = 0; written && round < MORE_ROUNDS && [...saves].some((s) => s.waiting?.(which)); round += 1) {
    written = await flushAll(write);
    await settled();
  }
  return written;
}

/**
 * Commits every open edit and writes every pending save at once; resolves
 * once every save handed to the page's save line has ended, with whether
 * every save went through.
 */
export function writeAll(): Promise<boolean> {
  return writeHeld();
}

/**
 * Commits every open edit and writes the pending saves of film `dir`, a
 * refused one included; resolves, once the page's save line has ended, with
 * whether each went through. A step that works on the film's files waits
 * for it, and does not start on false: the failed save has told the user why.
 */
export function writeFilm(dir: string): Promise<boolean> {
  return writeHeld((s) => s.flushFilm?.(dir) ?? Promise.resolve(true), (t) => t === dir || t.startsWith(`${dir}/`));
}

/**
 * As writeFilm, for the files at `paths` wherever they lie: a step that
 * sends them (an upload) waits for it, and does not start on false.
 */
export function writeFiles(paths: readonly string[]): Promise<boolean> {
  return writeHeld((s) => s.flushFiles?.(paths) ?? Promise.resolve(true), (t) => paths.includes(t));
}

/** Every value whose save failed and still waits to be written. */
export function failedValues(): unknown[] {
  return [...saves].flatMap((s) => s.failedValues?.() ?? []);
}

/** Writes the pending saves when the page goes hidden (it may never come back); returns the stop. */
export function saveOnHide(): () => void {
  const hidden = () => { if (document.visibilityState === 'hidden') void flushAll(); };
  document.addEventListener('visibilitychange', hidden);
  return () => document.removeEventListener('visibilitychange', hidden);
}
