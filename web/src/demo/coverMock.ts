// The demo's covers and key art: twelve best moments, frames drawn on a
// canvas in the page and answered as JPEG bytes (an ArrayBuffer, as the
// bridge gives them), covers saved in memory, and Gemini's plan and picture
// behind the Gemini key and the cost gate.
import { toBytes } from '../bytes';
import type { Estimate } from '../types';
import { pictures, write } from './disk';
import { billed } from './losses';
import { state } from './mock';

/** What the demo saved, for the browser tests to read back; `finish` ends a "?slowart" drawing, `finishPlan` a "?slowplan" frame choice. */
export const coverLog = {
  saved: new Map<string, Uint8Array>(), plans: [] as number[][], arts: [] as number[][], spent: [] as unknown[],
  finish: () => {}, finishPlan: () => {},
};
(globalThis as { varnelleCoverLog?: typeof coverLog }).varnelleCoverLog = coverLog;

const LENGTH_MS = 8_048_000;
const SCORES = [31, 55, 12, 78, 44, 60, 78, 23, 50, 67, 39, 18];

function quote(): Estimate {
  const own = state.settings.rates.gemini_art;
  const rate = own ?? 0.08;
  return {
    usd: rate, quantity: 1,
    rate: { engine: 'gemini_art', unit: 'picture', usd: rate, listed_on: own === undefined ? '2026-11-21' : null },
    under_dont_ask: rate < state.settings.dont_ask_under_usd,
  } as Estimate;
}

function paidGate(args: Record<string, unknown>): void {
  if (!state.keys.gemini) throw new Error('Add your Gemini key first, in Settings.');
  const q = quote();
  if (!q.under_dont_ask && typeof args.confirmedUsd !== 'number') throw new Error('Confirm the estimated cost before starting.');
}

/** A picture of the moment: its time drawn over a colour of its own. */
async function picture(atMs: number, width: number, height: number, hue: number): Promise<ArrayBuffer> {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('The picture could not be made.');
  ctx.fillStyle = `hsl(${hue}, 55%, 40%)`;
  ctx.fillRect(0, 0, width, height);
  ctx.fillStyle = `hsl(${(hue + 40) % 360}, 70%, 65%)`;
  ctx.beginPath();
  ctx.arc(width * 0.65, height * 0.45, height * 0.25, 0, Math.PI * 2);
  ctx.fill();
  ctx.fillStyle = '#fff';
  ctx.font = `${Math.round(height / 8)}px sans-serif`;
  ctx.fillText(String(Math.round(atMs / 1000)), width * 0.05, height * 0.9);
  const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, 'image/jpeg', 0.85));
  if (!blob) throw new Error('The picture could not be made.');
  return blob.arrayBuffer();
}

/**
 * With "?slowart", a drawing takes until `coverLog.finish()`. Once asked for it
 * is paid for, so the page closing its screen does not stop it; only the app's close would.
 */
function drawnLater(): Promise<void> {
  return new Promise((resolve) => { coverLog.finish = resolve; });
}

/** With "?slowplan", a frame choice takes until `coverLog.finishPlan()`; once asked, it goes on as the drawing does. */
function chosenLater(): Promise<void> {
  return new Promise((resolve) => { coverLog.finishPlan = resolve; });
}

export async function coverInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'combine_moments': {
      const step = (LENGTH_MS * 0.9) / 12;
      return SCORES.map((score, i) => ({ at_ms: Math.round(LENGTH_MS * 0.05 + step * i + step / 2), score }));
    }
    case 'combine_frame': {
      const width = Number(args.width);
      const height = Number(args.height);
      if (!(width >= 16 && width <= 4096 && height >= 16 && height <= 4096)) throw new Error('That picture size is not supported.');
      const at = Number(args.atMs);
      if (at >= LENGTH_MS) throw new Error('There is no picture at that moment. Pick a moment before the end of the film.');
      return picture(at, width, height, Math.round(at / 20_000) % 360);
    }
    case 'combine_save_cover': {
      const name = String(args.name ?? '');
      const bytes = toBytes((args.jpeg as Uint8Array | number[] | undefined) ?? []).slice();
      const ok = name.endsWith('.jpg') && !/[/\\]/.test(name) && !name.startsWith('.') && bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xd8;
      if (!ok) throw new Error('That picture can not be saved here.');
      write();
      const path = `${String(args.dir)}/${name}`;
      coverLog.saved.set(path, bytes);
      pictures.set(path, bytes);
      if (args.drawn) coverLog.spent.push(args.drawn);
      return path;
    }
    case 'combine_art_quote':
      return quote();
    case 'combine_art_plan': {
      paidGate(args);
      const times = (args.atMs as number[]) ?? [];
      coverLog.plans.push(times);
      if (new URLSearchParams(location.search).has('slowplan')) await chosenLater();
      billed(name, 'the key-art frame choice');
      return { frames: times.length > 5 ? [3, 6] : [0], headline: ['ស្ដេច', 'សមុទ្រ'] };
    }
    case 'combine_art': {
      paidGate(args);
      const times = (args.atMs as number[]) ?? [];
      coverLog.arts.push(times);
      if (new URLSearchParams(location.search).has('slowart')) await drawnLater();
      const banner = args.kind === 'banner';
      billed(name, banner ? 'the key-art banner' : 'the key-art thumbnail');
      return picture(times[0] ?? 0, banner ? 2560 : 1280, banner ? 1440 : 720, 200);
    }
    default:
      throw new Error(`No mock for ${name}`);
  }
}
