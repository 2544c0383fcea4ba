// The demo's poster pictures: drawn on a canvas in the page at the size the
// model gives (1024 × 1536, or 1920 × 640 for a banner, whose top and bottom
// 20 px are painted red so a test can see they are cut), with the cost gate
// and the save checks of the core. Saved pictures are kept in memory.
import { toBytes } from '../bytes';
import type { Estimate } from '../types';
import { pictures, write } from './disk';
import { billed } from './losses';
import { state } from './mock';

const PRICES = { medium: ['openai_image_medium', 0.07], high: ['openai_image_high', 0.21] } as const;
const LISTED_ON = '2026-11-21';

/** What the demo saved and drew, for the browser tests to read back. */
export const posterLog = { saved: new Map<string, Uint8Array>(), draws: 0, spent: [] as unknown[] };
const behaviour = { failKind: '' };
(globalThis as { varnellePosterLog?: typeof posterLog }).varnellePosterLog = posterLog;

function estimate(quality: unknown, pictures: number): Estimate {
  const [engine, listed] = PRICES[quality === 'high' ? 'high' : 'medium'];
  const own = state.settings.rates[engine];
  const rate = own ?? listed;
  const usd = rate * pictures;
  return {
    usd,
    quantity: pictures,
    rate: { engine, unit: 'picture', usd: rate, listed_on: own === undefined ? LISTED_ON : null },
    under_dont_ask: usd < state.settings.dont_ask_under_usd,
  } as Estimate;
}

function drawPicture(kind: string, title: string): string {
  const banner = kind === 'banner';
  const canvas = document.createElement('canvas');
  canvas.width = banner ? 1920 : 1024;
  canvas.height = banner ? 640 : 1536;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('The picture could not be made.');
  const sky = ctx.createLinearGradient(0, 0, canvas.width, canvas.height);
  sky.addColorStop(0, '#1d3557');
  sky.addColorStop(1, '#2a9d8f');
  ctx.fillStyle = sky;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#e9c46a';
  ctx.beginPath();
  ctx.arc(canvas.width * 0.7, canvas.height * 0.4, canvas.height * 0.15, 0, Math.PI * 2);
  ctx.fill();
  if (banner) {
    ctx.fillStyle = '#ff0000';
    ctx.fillRect(0, 0, canvas.width, 20);
    ctx.fillRect(0, canvas.height - 20, canvas.width, 20);
  }
  void title;
  return canvas.toDataURL('image/png').split(',')[1];
}

const PNG = [0x89, 0x50, 0x4e, 0x47];

export async function posterInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'poster_quote':
      return estimate(args.quality, Number(args.pictures ?? 1));
    case 'poster_draw': {
      if (!state.keys.openai) throw new Error('Add your OpenAI key first, in Settings.');
      const quote = estimate(args.quality, 1);
      if (!quote.under_dont_ask && typeof args.confirmedUsd !== 'number') throw new Error('Confirm the estimated cost before starting.');
      posterLog.draws += 1;
      await new Promise((r) => setTimeout(r, 300));
      if (behaviour.failKind === args.kind) throw new Error('OpenAI refused the picture (server busy). Try again.');
      const png = drawPicture(String(args.kind), String(args.title ?? ''));
      const image = String(args.image ?? '');
      billed(name, `the ${args.kind === 'banner' ? 'banner' : 'poster'} drawn from ${image.slice(Math.max(image.lastIndexOf('/'), image.lastIndexOf('\\')) + 1)}`);
      return { png_b64: png, usd: quote.usd };
    }
    case 'poster_save': {
      const path = String(args.path ?? '');
      const bytes = toBytes((args.png as Uint8Array | number[] | undefined) ?? []).slice();
      const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
      const name = path.slice(at + 1);
      const okName = name.endsWith('.png') && !name.startsWith('.') && at > 0;
      if (!okName || bytes.length <= 3 || PNG.some((b, i) => bytes[i] !== b)) throw new Error('That picture can not be saved here.');
      write();
      posterLog.saved.set(path, bytes);
      pictures.set(path, bytes);
      if (args.drawn) posterLog.spent.push(args.drawn);
      return path;
    }
    default:
      throw new Error(`No mock for ${name}`);
  }
}

/** `posterfail=banner` (or poster) makes that kind's drawing fail. */
export function seedPoster(q: URLSearchParams): void {
  behaviour.failKind = q.get('posterfail') ?? '';
}
