// Fits a headline into a box: the largest size, from a starting size down by
// 0.94 a step, at which its lines fit. The user's own line breaks are kept;
// otherwise the words are laid greedily line by line.

export interface Fitted { size: number; lines: string[] }

/** Measures a text's width at a font size (a canvas's measureText in the page). */
export type Measure = (text: string, size: number) => number;

export const LINE_HEIGHT = 1.4;
const SMALLEST = 12;

export function fitHeadline(
  text: string, maxWidth: number, maxHeight: number, startSize: number, measure: Measure, mostLines = 2,
): Fitted {
  const userLines = text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');
  const words = text.trim().split(/\s+/).filter((w) => w !== '');
  let size = startSize;
  for (;;) {
    let lines: string[];
    if (userLines.length > 1) {
      lines = userLines;
    } else {
      lines = [];
      for (const word of words) {
        const last = lines.length - 1;
        const joined = last >= 0 ? `${lines[last]} ${word}` : word;
        if (last >= 0 && measure(joined, size) <= maxWidth) lines[last] = joined;
        else lines.push(word);
      }
    }
    const fits = lines.length <= mostLines
      && lines.length * size * LINE_HEIGHT <= maxHeight
      && lines.every((l) => measure(l, size) <= maxWidth);
    if (fits || size <= SMALLEST) return { size, lines: lines.slice(0, mostLines) };
    size = Math.floor(size * 0.94);
  }
}
