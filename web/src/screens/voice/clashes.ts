// The lines (and plan fields) of each film that the user and the file both
// changed while the user's save could not be written, where the page cannot
// know which came later: the file keeps its value, and both are kept here,
// by film and outside the screen, until the user chooses one.
import { create } from 'zustand';
import type { Doc } from '../../types';
import { useApp } from '../../stores/app';
import type { Clash, Later } from '../../stores/merge';

export const useClashes = create<{ byFilm: Record<string, Clash[]> }>(() => ({ byFilm: {} }));

const key = (path: readonly string[]) => path.join('/');

/** What the user reads for the field at `path`. */
export function clashLabel(path: readonly string[]): string {
  return path[0] === 'texts' ? `Cue ${path[1]}` : `The plan's ${path.slice(1).join(' ')}`;
}

/** Keeps film `dir`'s new clashes (a newer one of the same field replaces the older) and tells the user. */
export function addClashes(dir: string, clashes: readonly Clash[]): void {
  if (clashes.length === 0) return;
  useClashes.setState((s) => {
    const fresh = new Set(clashes.map((c) => key(c.path)));
    const kept = (s.byFilm[dir] ?? []).filter((c) => !fresh.has(key(c.path)));
    return { byFilm: { ...s.byFilm, [dir]: [...kept, ...clashes] } };
  });
  const what = clashes.map((c) => clashLabel(c.path)).join(', ');
  useApp.getState().setError(`${what} changed in the file while your edit could not be saved. Both are kept on Voice: choose which to keep.`);
}

/** Film `dir`'s clashes of these fields are settled (chosen, or typed again). */
export function settleClashes(dir: string, paths: readonly (readonly string[])[]): void {
  const gone = new Set(paths.map(key));
  useClashes.setState((s) => {
    const was = s.byFilm[dir];
    if (!was?.some((c) => gone.has(key(c.path)))) return s;
    return { byFilm: { ...s.byFilm, [dir]: was.filter((c) => !gone.has(key(c.path))) } };
  });
}

export function clashesOf(dir: string | null): Clash[] {
  return (dir !== null && useClashes.getState().byFilm[dir]) || [];
}

/**
 * Which came later where the user and the Khmer file both changed a field:
 * a line a run wrote (not edited by hand) was settled when the run began,
 * and no run begins on a film whose held edits cannot be written, so the
 * user's line was typed after it, and is kept as the core keeps a line
 * edited during a run. A line changed by hand elsewhere, or a field of the
 * plan, cannot be placed: the user chooses.
 */
export function voiceLater(doc: Doc | null): Later {
  return (path) => {
    if (path[0] !== 'texts' || path.length !== 2) return 'ask';
    const line = doc?.lines.find((l) => String(l.n) === path[1]);
    return line && !line.edited ? 'mine' : 'ask';
  };
}
