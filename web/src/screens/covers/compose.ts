// A cover set in a canvas in the page: the picture, its shades, the badge
// and the headline in the Khmer fonts the page carries, as a JPEG no larger
// than its kind allows where the quality ladder can manage it.
import { fitHeadline, LINE_HEIGHT } from '../../ui/fitHeadline';
import { coverInfo, encodeWithin, isSmall, referenceHeight, type CoverKind } from './logic';

const FAMILY = '"Noto Sans Khmer Variable", "Noto Sans Khmer", "Khmer Sangam MN", "Inter Variable", sans-serif';
const font = (weight: number, size: number) => `${weight} ${size}px ${FAMILY}`;

export interface CoverWords { headline: string; badge: string; accent: string }

function jpeg(canvas: HTMLCanvasElement, quality: number): Promise<Blob> {
  return new Promise((resolve, reject) => canvas.toBlob(
    (b) => (b ? resolve(b) : reject(new Error('The picture could not be made.'))), 'image/jpeg', quality));
}

function shade(ctx: CanvasRenderingContext2D, g: CanvasGradient, stops: [number, number][], W: number, H: number): void {
  for (const [at, alpha] of stops) g.addColorStop(at, `rgba(0,0,0,${alpha})`);
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, W, H);
}

export async function composeCover(picture: Uint8Array, words: CoverWords, kind: CoverKind): Promise<{ jpeg: Blob; small: boolean }> {
  const info = coverInfo(kind);
  const W = info.width;
  const H = info.height;
  const canvas = document.createElement('canvas');
  canvas.width = W;
  canvas.height = H;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('The picture could not be made.');
  const bitmap = await createImageBitmap(new Blob([picture as BlobPart]));
  ctx.drawImage(bitmap, 0, 0, W, H);
  bitmap.close();

  const R = referenceHeight(info);
  const safe = info.safe ?? { width: W, height: H };
  const headline = words.headline.trim();
  const badge = words.badge.trim();
  const banner = kind === 'banner';
  if (headline || badge) await document.fonts.load(font(800, 64), `${headline}${badge}` || undefined).catch(() => {});

  if (headline && banner) {
    const top = (H - safe.height) / 2 - 160;
    const bottom = (H + safe.height) / 2 + 160;
    shade(ctx, ctx.createLinearGradient(0, top, 0, bottom), [[0, 0], [0.3, 0.66], [0.7, 0.66], [1, 0]], W, H);
  } else if (headline) {
    shade(ctx, ctx.createLinearGradient(0, 0, 0.72 * W, 0), [[0, 0.78], [0.55, 0.45], [1, 0]], W, H);
    shade(ctx, ctx.createLinearGradient(0, 0.55 * H, 0, H), [[0, 0], [1, 0.6]], W, H);
  }
  const inner = 0.45 * Math.min(W, H);
  shade(ctx, ctx.createRadialGradient(W / 2, H / 2, inner, W / 2, H / 2, Math.hypot(W, H) / 2), [[0, 0], [1, 0.45]], W, H);
  ctx.textBaseline = 'middle';
  ctx.lineJoin = 'round';

  let q = 0;
  if (badge) {
    const e = Math.round(R * (banner ? 0.13 : 0.062));
    const p = 0.7 * e;
    ctx.font = font(700, e);
    const boxW = ctx.measureText(badge).width + 2 * p;
    q = 1.9 * e;
    const x = banner ? (W - boxW) / 2 : 0.045 * W;
    const y = banner ? (H - safe.height) / 2 + 24 : 0.06 * H;
    ctx.fillStyle = '#E11D2E';
    ctx.beginPath();
    ctx.roundRect(x, y, boxW, q, 0.28 * q);
    ctx.fill();
    ctx.fillStyle = '#FFFFFF';
    ctx.textAlign = 'left';
    ctx.fillText(badge, x + p, y + q / 2 + 0.04 * e);
  }

  let small = false;
  if (headline) {
    const gap = badge ? (banner ? q + 12 : q + 0.03 * H) : 0;
    const box = banner
      ? { x: (W - safe.width) / 2 + 60, y: (H - safe.height) / 2 + 24 + gap, w: safe.width - 120, h: safe.height - 48 - gap }
      : { x: 0.045 * W, y: 0.06 * H + gap, w: 0.6 * W, h: 0.88 * H - gap };
    const measure = (text: string, size: number) => {
      ctx.font = font(800, size);
      return ctx.measureText(text).width;
    };
    const fitted = fitHeadline(headline, box.w, box.h, R * (banner ? 0.42 : 0.24), measure, info.lines);
    small = isSmall(info, fitted.size);
    const block = fitted.lines.length * fitted.size * LINE_HEIGHT;
    const top = banner ? box.y + (box.h - block) / 2 : box.y + box.h - block;
    const x = banner ? W / 2 : box.x;
    ctx.textAlign = banner ? 'center' : 'left';
    ctx.font = font(800, fitted.size);
    fitted.lines.forEach((line, i) => {
      const y = top + (i + 0.5) * fitted.size * LINE_HEIGHT;
      ctx.shadowColor = 'rgba(0,0,0,0.75)';
      ctx.shadowBlur = 0.18 * fitted.size;
      ctx.shadowOffsetY = 0.06 * fitted.size;
      ctx.strokeStyle = '#000000';
      ctx.lineWidth = 0.16 * fitted.size;
      ctx.strokeText(line, x, y);
      ctx.shadowColor = 'transparent';
      ctx.shadowBlur = 0;
      ctx.shadowOffsetY = 0;
      ctx.fillStyle = i === 0 ? words.accent : '#FFFFFF';
      ctx.fillText(line, x, y);
    });
  }
  return { jpeg: await encodeWithin(info.largest, (quality) => jpeg(canvas, quality)), small };
}
