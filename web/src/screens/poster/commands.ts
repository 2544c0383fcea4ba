// The core's poster commands, as the Poster screen calls them.
import { callCommand } from '../../api';
import type { Estimate } from '../../types';
import type { PosterKind, Quality } from './logic';

export interface Drawn { png_b64: string; usd: number }

/** A drawing as it was asked for: the save of the picture without words spends it in the core. */
export interface Drawing { image: string; kind: PosterKind; quality: Quality; title: string }

export const posterCommands = {
  quote: (quality: Quality, pictures: number) => callCommand<Estimate | null>('poster_quote', { quality, pictures }),
  draw: (image: string, kind: PosterKind, quality: Quality, title: string, confirmedUsd: number) =>
    callCommand<Drawn>('poster_draw', { image, kind, quality, title, confirmedUsd }),
  save: async (path: string, png: Blob, drawn: Drawing | null = null) =>
    callCommand<string>('poster_save', { path, png: new Uint8Array(await png.arrayBuffer()), drawn }),
};
