// The Poster screen's rules that need no browser: the picture kinds, file
// names, the problems that stop a drawing, the strip's words and the sheet's.
import type { Estimate } from '../../types';

export type PosterKind = 'poster' | 'banner';

export interface KindInfo { kind: PosterKind; label: string; width: number; height: number; drawnHeight: number }

export const KINDS: readonly KindInfo[] = [
  { kind: 'poster', label: 'Poster', width: 1024, height: 1536, drawnHeight: 1536 },
  { kind: 'banner', label: 'Banner', width: 1920, height: 600, drawnHeight: 640 },
];

export const kindInfo = (kind: PosterKind): KindInfo => KINDS.find((k) => k.kind === kind) ?? KINDS[0];

export const COLOURS = [
  { name: 'White', hex: '#FFFFFF' },
  { name: 'Gold', hex: '#F5C451' },
  { name: 'Red', hex: '#FF4D4D' },
  { name: 'Cyan', hex: '#5CE1FF' },
] as const;

export type ColourName = (typeof COLOURS)[number]['name'];

export type Quality = 'medium' | 'high';

export const QUALITIES: readonly { value: Quality; label: string }[] = [
  { value: 'medium', label: 'Medium · about $0.07 a picture' },
  { value: 'high', label: 'High · about $0.21 a picture' },
];

export const DEMO_ARTWORK = '/Users/you/Pictures/The Sea King key art.jpg';

/** The artwork's file name less its last extension; "artwork" without an artwork. */
export function artworkStem(path: string | null): string {
  if (!path) return 'artwork';
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

/** The folder a path lies in: the text up to its last "/" or "\". */
export function folderOf(path: string): string {
  return path.slice(0, Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')));
}

/**
 * Where a kind's files go: the titled picture and its word-free twin, both in
 * the chosen folder (the core saves only into a folder that exists).
 */
export function posterPaths(folder: string, stem: string, kind: PosterKind): { titled: string; art: string } {
  const sep = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return { titled: `${folder}${sep}${stem} ${kind}.png`, art: `${folder}${sep}${stem} ${kind} art.png` };
}

/** The first thing that stops a drawing, or null. */
export function posterProblem(artwork: string | null, kinds: PosterKind[], hasKey: boolean): string | null {
  if (!artwork) return 'Choose the film\'s artwork first.';
  if (kinds.length === 0) return 'Tick the poster, the banner, or both.';
  if (!hasKey) return 'Add your OpenAI key in Settings first.';
  return null;
}

/** The ticked kinds in table order. */
export function inOrder(kinds: Iterable<PosterKind>): PosterKind[] {
  const set = new Set(kinds);
  return KINDS.map((k) => k.kind).filter((k) => set.has(k));
}

export function primaryLabel(kinds: PosterKind[]): string {
  if (kinds.length === 2) return 'Make poster and banner';
  return kinds[0] === 'banner' ? 'Make banner' : 'Make poster';
}

/** "poster and banner", "banner": the kinds' labels in lower case. */
export function kindWords(kinds: PosterKind[]): string {
  return inOrder(kinds).map((k) => kindInfo(k).label.toLowerCase()).join(' and ');
}

export function costNote(count: number, estimate: Estimate): string {
  const pictures = count === 1 ? 'picture' : 'pictures';
  if (estimate.rate.listed_on) {
    return `${count} ${pictures} at about $${estimate.rate.usd.toFixed(2)} each (estimated ${estimate.rate.listed_on}; OpenAI bills per token). The real cost shows when they are back. Each new try costs the same.`;
  }
  return `${count} at your rate of $${estimate.rate.usd} each.`;
}

export function backRow(kinds: PosterKind[]): string {
  const each = inOrder(kinds).map((k) => {
    const info = kindInfo(k);
    return `${info.label} ${info.width} × ${info.height}`;
  });
  return `${each.join(', ')}, without words. The app sets your title on them.`;
}

/** Where the model's picture lands on the kind's canvas: full width, moved up by half the extra height. */
export function cleanPlacement(kind: PosterKind): { width: number; height: number; y: number } {
  const info = kindInfo(kind);
  return { width: info.width, height: info.drawnHeight, y: -(info.drawnHeight - info.height) / 2 };
}

export const hasKhmer = (text: string) => /[\u1780-\u17FF]/.test(text);

/**
 * The saves of one titled picture, one at a time in the order they were
 * asked for. A save waits for the one before it, and one that a newer ask has
 * overtaken by the time its turn comes is dropped, so the file always ends
 * with the newest words, whatever order the core would answer in.
 */
export class NewestSave {
  private asked = 0;
  private line: Promise<unknown> = Promise.resolve();

  /** A place in the order, taken when the words are read. */
  ask(): number {
    this.asked += 1;
    return this.asked;
  }

  /** Runs `save` in its turn unless a newer ask came meanwhile; null when dropped. */
  run<T>(place: number, save: () => Promise<T>): Promise<{ value: T } | null> {
    const turn = this.line.then(async () => (place === this.asked ? { value: await save() } : null));
    this.line = turn.catch(() => undefined);
    return turn;
  }
}
