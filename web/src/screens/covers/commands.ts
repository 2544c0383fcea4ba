// The core's cover and key-art commands, as the cover maker calls them.
// combine_frame and combine_art answer JPEG bytes (an ArrayBuffer from the
// bridge); the saved cover goes as a Uint8Array.
import { callCommand } from '../../api';
import { toBytes } from '../../bytes';
import type { Estimate } from '../../types';
import type { CoverKind, Moment } from './logic';

type Bytes = ArrayBuffer | number[];

export interface Plan { frames: number[]; headline: string[] }

/** The key-art drawing a cover was made from, as it was asked for: its save spends it in the core. */
export interface ArtDrawing { video: string; atMs: number[]; kind: CoverKind }

export const coverCommands = {
  moments: (video: string) => callCommand<Moment[]>('combine_moments', { video }),
  frame: async (video: string, atMs: number, width: number, height: number, enhance: boolean, place: number) =>
    toBytes(await callCommand<Bytes>('combine_frame', { video, atMs, width, height, enhance, place })),
  saveCover: async (dir: string, name: string, jpeg: Blob, drawn: ArtDrawing | null) =>
    callCommand<string>('combine_save_cover', { dir, name, jpeg: new Uint8Array(await jpeg.arrayBuffer()), drawn }),
  artQuote: () => callCommand<Estimate | null>('combine_art_quote'),
  // Both stop in the core when `signal` aborts: the maker closed.
  artPlan: (video: string, atMs: number[], title: string, subs: string | null, confirmedUsd: number,
    signal?: AbortSignal) =>
    callCommand<Plan>('combine_art_plan', { video, atMs, title, subs, confirmedUsd }, signal),
  art: async (video: string, atMs: number[], kind: CoverKind, confirmedUsd: number, signal?: AbortSignal) =>
    toBytes(await callCommand<Bytes>('combine_art', { video, atMs, kind, confirmedUsd }, signal)),
};
