// The posters drawn in this session, by artwork, outside the Poster screen.
// A drawing is paid for: from the moment it arrives its picture is kept here
// until its titled file is written, so a refused save, or a drawing that
// lands once the screen has gone, shows again when the screen is back, with
// Save again, and is never drawn or paid for twice; a drawing on its way
// shows there too, and holds the buttons that would draw again. An
// artwork's pictures are forgotten once no screen shows them, each is
// saved, and no drawing or save of theirs is on its way.
import { create } from 'zustand';
import { errorText } from '../../api';
import { useApp } from '../../stores/app';
import { holdSave } from '../../stores/unsaved';
import { tellsLoss } from '../../ui/lostAnswer';
import { posterCommands, type Drawing } from './commands';
import { cleanPicture, composePoster, type Words } from './compose';
import { artworkStem, inOrder, kindInfo, NewestSave, posterPaths, type PosterKind, type Quality } from './logic';

/** A drawn picture: without words (decoded, and as PNG), its cost, and its titled picture once set. */
export interface Picture {
  clean: ImageBitmap;
  png: Blob;
  usd: number;
  /** Where its word-free file was written, or null before. */
  art: string | null;
  /** The drawing as asked for: the save of its word-free file spends it in the core (until then the core gives it back for the same ask, unpaid). */
  drawn: Drawing;
  /** The titled picture shown, and its saved file, or null while its save was refused. */
  titled: { url: string; path: string | null } | null;
}

/** One artwork's pictures, with the folder and the words the screen last handed over for them. */
export interface Artwork {
  pictures: Partial<Record<PosterKind, Picture>>;
  /** The kinds being drawn now. */
  drawing: PosterKind[];
  /** The kinds whose last drawing was paid for and lost: their card offers Try again. */
  lost: PosterKind[];
  folder: string;
  words: Words;
  /** Drawings and saves on their way. */
  working: number;
  saves: Record<PosterKind, NewestSave>;
}

const artworks = new Map<string, Artwork>();
/** The artwork the screen shows, and the one it showed last. */
let shown: string | null = null;
let last: string | null = null;

/** Changes whenever a picture, a drawing or a save does, so the screen draws again. */
export const usePosters = create<{ changes: number }>(() => ({ changes: 0 }));
const changed = () => usePosters.setState((s) => ({ changes: s.changes + 1 }));

export const artworkOf = (path: string): Artwork | undefined => artworks.get(path);

/** A refused save: where, why, and what to do next. */
function notSavedText(folder: string, why: string): string {
  return `Could not save it in ${folder}: ${why.replace(/\.?$/, '.')} The picture is kept: choose another folder, or press Save again. Nothing is drawn or paid again.`;
}

const saved = (p: Picture | undefined) => !p || (p.titled !== null && p.titled.path !== null);

/** Forgets an artwork's pictures once no screen shows them, all are saved and nothing of theirs is on its way. */
function tidy(path: string | null): void {
  const a = path === null ? undefined : artworks.get(path);
  if (!a || path === shown || a.working > 0 || a.drawing.length > 0 || !Object.values(a.pictures).every(saved)) return;
  for (const p of Object.values(a.pictures)) {
    if (!p) continue;
    if (p.titled) URL.revokeObjectURL(p.titled.url);
    p.clean.close();
  }
  artworks.delete(path!);
  changed();
}

/** Takes the screen's folder and words for `path`'s pictures, from now on. */
export function handOver(path: string, folder: string, words: Words): void {
  const a = artworks.get(path);
  if (a) {
    a.folder = folder;
    a.words = words;
  } else {
    artworks.set(path, {
      pictures: {}, drawing: [], lost: [], folder, words, working: 0, saves: { poster: new NewestSave(), banner: new NewestSave() },
    });
  }
}

/** The screen shows `path` (null: no artwork), and no longer the one before. */
export function showArtwork(path: string | null): void {
  const before = shown;
  shown = path;
  if (path !== null) last = path;
  if (before !== path) tidy(before);
}

/** The screen has gone. */
export function leavePoster(): void {
  const before = shown;
  shown = null;
  tidy(before);
}

/** The artwork whose pictures are still kept from the screen's last visit, with their folder and words. */
export function keptArtwork(): { path: string; folder: string; words: Words } | null {
  const a = last === null ? undefined : artworks.get(last);
  return a && last !== null ? { path: last, folder: a.folder, words: a.words } : null;
}

/**
 * Sets the artwork's current words on the kind's picture and saves it over
 * its titled file, with its word-free file first when that is not yet in the
 * folder. A refused save keeps the picture, unsaved, and throws the reason.
 */
export async function titleAndSave(path: string, kind: PosterKind): Promise<void> {
  const a = artworks.get(path);
  const picture = a?.pictures[kind];
  if (!a || !picture) return;
  a.working += 1;
  try {
    const place = a.saves[kind].ask();
    const titled = await composePoster(picture.clean, kind, a.words);
    const paths = posterPaths(a.folder, artworkStem(path), kind);
    // Only the picture still kept for the kind is shown: a newer drawing has taken its place.
    const show = (file: string | null) => {
      if (a.pictures[kind] !== picture) return;
      if (picture.titled) URL.revokeObjectURL(picture.titled.url);
      picture.titled = { url: URL.createObjectURL(titled), path: file };
      changed();
    };
    let done: { value: string } | null;
    try {
      done = await a.saves[kind].run(place, async () => {
        if (picture.art !== paths.art) {
          await posterCommands.save(paths.art, picture.png, picture.drawn);
          picture.art = paths.art;
        }
        return posterCommands.save(paths.titled, titled);
      });
    } catch (e) {
      show(null);
      throw new Error(notSavedText(a.folder, errorText(e)));
    }
    if (done) show(done.value);
  } finally {
    a.working -= 1;
    tidy(path);
  }
}

/** The last re-title's saves: true once each went through. */
let retitling: Promise<boolean> = Promise.resolve(true);

/** Titles and saves again each kind drawn so far; failures go to `fail`. */
export function retitle(path: string, fail: (text: string) => void): void {
  const a = artworks.get(path);
  retitling = Promise.all(inOrder(Object.keys(a?.pictures ?? {}) as PosterKind[]).map((kind) => save(path, kind, fail)))
    .then((all) => all.every(Boolean));
}

/** The kinds of the artwork whose titled picture's save was refused. */
function unsavedKinds(path: string): PosterKind[] {
  const a = artworks.get(path);
  return inOrder(Object.keys(a?.pictures ?? {}) as PosterKind[]).filter((kind) => a?.pictures[kind]?.titled?.path === null);
}

/** Saves again each kind (or only `only`) whose save was refused; failures go to `fail`. Resolves with whether each went through. */
export function saveUnsaved(path: string, fail: (text: string) => void, only?: PosterKind): Promise<boolean> {
  const saves = unsavedKinds(path).filter((kind) => !only || kind === only).map((kind) => save(path, kind, fail));
  return Promise.all(saves).then((all) => all.every(Boolean));
}

/** Saves again each refused picture that is to be written as one of `paths` (its titled file, or its word-free one not yet written). */
function saveUnsavedAs(paths: readonly string[], fail: (text: string) => void): Promise<boolean> {
  const saves = [...artworks].flatMap(([path, a]) => unsavedKinds(path).filter((kind) => {
    const files = posterPaths(a.folder, artworkStem(path), kind);
    return paths.includes(files.titled) || (a.pictures[kind]?.art !== files.art && paths.includes(files.art));
  }).map((kind) => save(path, kind, fail)));
  return Promise.all(saves).then((all) => all.every(Boolean));
}

// The studio's end waits for a re-title's saves and writes each picture still
// unsaved; one that still cannot be written keeps it open, as any edit the
// page could not write does. A step that sends a picture's file (a publish)
// writes it first, the same way.
const tell = (text: string) => useApp.getState().setError(text);
holdSave({
  flush: async () => {
    await retitling;
    const written = await Promise.all([...artworks.keys()].map((path) => saveUnsaved(path, tell)));
    return written.every(Boolean);
  },
  flushFiles: async (paths) => {
    await retitling;
    return saveUnsavedAs(paths, tell);
  },
  failedValues: () => [...artworks.values()].flatMap((a) => Object.values(a.pictures).filter((p) => p?.titled?.path === null)),
});

function save(path: string, kind: PosterKind, fail: (text: string) => void): Promise<boolean> {
  return titleAndSave(path, kind).then(() => true, (e) => {
    fail(`${kindInfo(kind).label}: ${errorText(e)}`);
    return false;
  });
}

/**
 * Draws `kinds` from the artwork at once, each paid with `usd`, then titles
 * and saves each one. A failure goes to `fail` with the kind's label, and
 * does not stop the other kind; a drawing paid for and lost marks its kind lost.
 */
export async function drawPictures(path: string, kinds: PosterKind[], quality: Quality, title: string, usd: number,
  fail: (text: string) => void): Promise<void> {
  const a = artworks.get(path);
  if (!a) return;
  a.drawing = [...a.drawing, ...kinds];
  a.lost = a.lost.filter((k) => !kinds.includes(k));
  changed();
  await Promise.all(kinds.map(async (kind) => {
    try {
      const drawn = await posterCommands.draw(path, kind, quality, title, usd);
      const clean = await cleanPicture(drawn.png_b64, kind);
      // The new drawing takes the kind's place: the picture it replaces is released.
      const before = a.pictures[kind];
      if (before?.titled) URL.revokeObjectURL(before.titled.url);
      before?.clean.close();
      a.pictures[kind] = {
        clean: clean.picture, png: clean.png, usd: drawn.usd, art: null, drawn: { image: path, kind, quality, title }, titled: null,
      };
      await titleAndSave(path, kind);
    } catch (e) {
      const text = errorText(e);
      if (tellsLoss(text)) a.lost = [...a.lost, kind];
      fail(`${kindInfo(kind).label}: ${text}`);
    } finally {
      a.drawing = a.drawing.filter((k) => k !== kind);
      changed();
      tidy(path);
    }
  }));
}
