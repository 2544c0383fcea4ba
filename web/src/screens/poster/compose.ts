// The poster and banner pictures, set in a canvas in the page: the model's
// picture cut to its shape, and the title and tagline set on it with the
// Khmer fonts the page carries.
import { fitHeadline } from '../../ui/fitHeadline';
import { cleanPlacement, kindInfo, type PosterKind } from './logic';

const FAMILY = '"Noto Sans Khmer Variable", "Noto Sans Khmer", "Inter Variable", "Inter", sans-serif';
const LINE = 1.45;

const font = (weight: number, size: number) => `${weight} ${size}px ${FAMILY}`;

function canvasOf(width: number, height: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('The picture could not be made.');
  return [canvas, ctx];
}

function png(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('The picture could not be made.'))), 'image/png'));
}

function decodeBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/**
 * The model's PNG on the kind's canvas: scaled to the width and the drawn
 * height, cut evenly at top and bottom. Gives the PNG to save and the picture
 * itself, kept decoded so a re-title does not decode it again.
 */
export async function cleanPicture(pngBase64: string, kind: PosterKind): Promise<{ png: Blob; picture: ImageBitmap }> {
  const info = kindInfo(kind);
  const picture = await createImageBitmap(new Blob([decodeBase64(pngBase64) as BlobPart], { type: 'image/png' }));
  const [canvas, ctx] = canvasOf(info.width, info.height);
  const at = cleanPlacement(kind);
  ctx.drawImage(picture, 0, at.y, at.width, at.height);
  picture.close();
  return { png: await png(canvas), picture: await createImageBitmap(canvas) };
}

export interface Words { title: string; tagline: string; colour: string }

/** The clean picture with the title and tagline set on it, as a PNG. */
export async function composePoster(clean: ImageBitmap, kind: PosterKind, words: Words): Promise<Blob> {
  const { width: W, height: H } = kindInfo(kind);
  const [canvas, ctx] = canvasOf(W, H);
  ctx.drawImage(clean, 0, 0, W, H);
  const title = words.title.trim();
  const tagline = words.tagline.trim();
  if (!title && !tagline) return png(canvas);

  await Promise.all([
    document.fonts.load(font(800, 64), title || undefined),
    document.fonts.load(font(500, 32), tagline || undefined),
  ]).catch(() => {});

  const poster = kind === 'poster';
  const shade = poster ? ctx.createLinearGradient(0, 0.55 * H, 0, H) : ctx.createLinearGradient(0, 0, 0.55 * W, 0);
  if (poster) {
    shade.addColorStop(0, 'rgba(0,0,0,0)');
    shade.addColorStop(0.45, 'rgba(0,0,0,0.55)');
    shade.addColorStop(1, 'rgba(0,0,0,0.82)');
  } else {
    shade.addColorStop(0, 'rgba(0,0,0,0.78)');
    shade.addColorStop(0.6, 'rgba(0,0,0,0.45)');
    shade.addColorStop(1, 'rgba(0,0,0,0)');
  }
  ctx.fillStyle = shade;
  ctx.fillRect(0, 0, W, H);

  const box = poster
    ? { x: 0.07 * W, y: 0.68 * H, w: 0.86 * W, h: 0.24 * H }
    : { x: 0.05 * W, y: 0.14 * H, w: 0.38 * W, h: 0.72 * H };
  const t = Math.round((poster ? 0.034 : 0.065) * H);
  const band = tagline ? t * LINE * 1.3 : 0;
  const measure = (text: string, size: number) => {
    ctx.font = font(800, size);
    return ctx.measureText(text).width;
  };
  const fitted = title
    ? fitHeadline(title, box.w, box.h - band, (poster ? 0.1 : 0.24) * H, measure, 3)
    : { size: 0, lines: [] };
  const block = fitted.lines.length * LINE * fitted.size + band;
  let y = poster ? box.y + box.h - block : box.y + (box.h - block) / 2;
  const x = poster ? W / 2 : box.x;
  ctx.textBaseline = 'middle';
  ctx.textAlign = poster ? 'center' : 'left';

  for (const line of fitted.lines) {
    y += (LINE * fitted.size) / 2;
    ctx.font = font(800, fitted.size);
    ctx.shadowColor = 'rgba(0,0,0,0.7)';
    ctx.shadowBlur = 0.2 * fitted.size;
    ctx.shadowOffsetY = 0.05 * fitted.size;
    ctx.fillStyle = words.colour;
    ctx.fillText(line, x, y);
    y += (LINE * fitted.size) / 2;
  }
  if (tagline) {
    ctx.font = font(500, t);
    ctx.shadowBlur = 0.3 * t;
    ctx.fillStyle = 'rgba(255,255,255,0.92)';
    ctx.fillText(tagline, x, y + band / 2, box.w);
  }
  return png(canvas);
}
