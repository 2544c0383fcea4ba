// The covers made in this session, by film and kind, outside the cover maker:
// a making on its way shows as such when its film comes back (and no second
// one starts for the same film and kind), and a picture whose save was
// refused stays here until a later save writes it, so it is never paid for
// twice. Such a picture is held with the page's other unsaved edits: the
// window's close writes it first, and keeps the studio open once when it
// still cannot be written. Gemini's frame choice for a film stays here too:
// one that lands after the maker closed is there when the film comes back,
// and is not asked again.
import { create } from 'zustand';
import { errorText } from '../../api';
import { useApp } from '../../stores/app';
import { holdSave } from '../../stores/unsaved';
import { coverCommands, type ArtDrawing } from './commands';
import { coverInfo, type CoverKind } from './logic';

export interface Cover {
  url: string;
  jpeg: Blob;
  /** The file it was saved as, or null while it is kept unsaved. */
  path: string | null;
  /** Where it is to be saved: the film's folder and the file's name. */
  dir: string;
  name: string;
  at_ms: number;
  small: boolean;
  /** The Gemini drawing it was made from; null for a frame of the film. */
  drawn: ArtDrawing | null;
}

export interface Slot {
  busy: boolean;
  cover: Cover | null;
  error: string | null;
}

const EMPTY: Slot = { busy: false, cover: null, error: null };
export const slotKey = (dir: string, kind: CoverKind) => `${kind}:${dir}`;

/** Gemini's frame choice for a film: the moments it chose, and its headline's lines. */
export interface Choice { frames: number[]; headline: string[] }

interface Covers {
  slots: Record<string, Slot>;
  /** By film folder. */
  choices: Record<string, Choice>;
}

export const useCovers = create<Covers>(() => ({ slots: {}, choices: {} }));

/** Keeps `choice` as the film's frame choice; null forgets it (the moments were looked for again). */
export function keepChoice(dir: string, choice: Choice | null): void {
  useCovers.setState((s) => {
    const choices = { ...s.choices };
    if (choice) choices[dir] = choice;
    else delete choices[dir];
    return { choices };
  });
}

export const slotOf = (slots: Record<string, Slot>, dir: string, kind: CoverKind): Slot => slots[slotKey(dir, kind)] ?? EMPTY;

function patch(dir: string, kind: CoverKind, change: Partial<Slot>): void {
  const key = slotKey(dir, kind);
  useCovers.setState((s) => ({ slots: { ...s.slots, [key]: { ...(s.slots[key] ?? EMPTY), ...change } } }));
}

/** Starts a making for the film and kind; false when one is already on its way. */
export function beginCover(dir: string, kind: CoverKind): boolean {
  if (slotOf(useCovers.getState().slots, dir, kind).busy) return false;
  patch(dir, kind, { busy: true, error: null });
  return true;
}

/** Ends the making; `error` (none for a stop at the screen's close) is shown with the slot. */
export function endCover(dir: string, kind: CoverKind, error: string | null = null): void {
  patch(dir, kind, { busy: false, ...(error === null ? {} : { error }) });
}

/** The text of a refused save: where, why, and that the picture waits for the next try. */
export function notSavedText(kind: CoverKind, path: string, why: string): string {
  return `The ${coverInfo(kind).label.toLowerCase()} could not be saved as ${path}: ${why.replace(/\.?$/, '.')} The picture is kept: make room or fix the folder, then press Save again. Nothing is drawn or paid again.`;
}

/**
 * Shows `cover` in its slot at once and saves it over the film's cover file.
 * A refused save keeps the picture, unsaved, with the reason; Save again writes it.
 */
export async function keepAndSave(kind: CoverKind, cover: Omit<Cover, 'url' | 'path'>): Promise<void> {
  const { dir } = cover;
  const before = slotOf(useCovers.getState().slots, dir, kind).cover;
  if (before) URL.revokeObjectURL(before.url);
  const kept: Cover = { ...cover, url: URL.createObjectURL(cover.jpeg), path: null };
  patch(dir, kind, { cover: kept, error: null });
  await saveKept(kind, kept);
}

/** Writes the slot's unsaved picture again (Save again); resolves with whether it is saved. */
export async function saveAgain(dir: string, kind: CoverKind): Promise<boolean> {
  const cover = slotOf(useCovers.getState().slots, dir, kind).cover;
  if (!cover || cover.path !== null) return true;
  patch(dir, kind, { busy: true, error: null });
  try {
    return await saveKept(kind, cover);
  } finally {
    patch(dir, kind, { busy: false });
  }
}

/** Cover saves on their way: the studio's end waits for them. */
const saving = new Set<Promise<boolean>>();

function saveKept(kind: CoverKind, cover: Cover): Promise<boolean> {
  const { dir } = cover;
  const save = (async () => {
    try {
      const path = await coverCommands.saveCover(dir, cover.name, cover.jpeg, cover.drawn);
      // Only the picture still in the slot is marked saved: a newer one has taken the file's name.
      if (slotOf(useCovers.getState().slots, dir, kind).cover === cover) patch(dir, kind, { cover: { ...cover, path } });
      return true;
    } catch (e) {
      if (slotOf(useCovers.getState().slots, dir, kind).cover === cover) {
        patch(dir, kind, { error: notSavedText(kind, `${dir}/${cover.name}`, errorText(e)) });
      }
      return false;
    }
  })();
  saving.add(save);
  void save.finally(() => saving.delete(save));
  return save;
}

/** The slots whose picture is kept unsaved, with their film and kind; not those making a new one, which takes its place. */
function unsaved(): { dir: string; kind: CoverKind; cover: Cover }[] {
  return Object.entries(useCovers.getState().slots).flatMap(([key, slot]) => {
    const cover = slot.cover;
    if (!cover || cover.path !== null || slot.busy) return [];
    return [{ dir: cover.dir, kind: key.slice(0, key.indexOf(':')) as CoverKind, cover }];
  });
}

/**
 * Writes again the kept pictures that `which` picks, once the saves on their
 * way have ended; a refusal's text also goes to `fail`. Whether each went through.
 */
async function writeKept(which: (cover: Cover) => boolean, fail?: (text: string) => void): Promise<boolean> {
  await Promise.all([...saving]);
  const written = await Promise.all(unsaved().filter(({ cover }) => which(cover)).map(async ({ dir, kind }) => {
    if (await saveAgain(dir, kind)) return true;
    const why = slotOf(useCovers.getState().slots, dir, kind).error;
    if (why) fail?.(why);
    return false;
  }));
  return written.every(Boolean);
}

// Every way the studio ends writes the kept pictures first; one still
// refused keeps the studio open once. A step that sends a cover's file (a
// publish) writes it first, and tells why it does not start where it was pressed.
holdSave({
  flush: () => writeKept(() => true),
  flushFiles: (paths) => writeKept((cover) => paths.includes(`${cover.dir}/${cover.name}`), (text) => useApp.getState().setError(text)),
  failedValues: () => unsaved().map(({ cover }) => cover),
});
