import { describe, expect, it } from 'vitest';
import { fitHeadline } from './fitHeadline';

// Every character is half the size wide.
const measure = (text: string, size: number) => text.length * size * 0.5;

describe('fitHeadline', () => {
  it('fits, wraps and shrinks', () => {
    const cases: { name: string; text: string; w: number; h: number; start: number; most: number; size: number; lines: string[] }[] = [
      { name: 'fits at the start', text: 'Sea King', w: 1000, h: 1000, start: 153.6, most: 3, size: 153.6, lines: ['Sea King'] },
      { name: 'wraps greedily', text: 'aaaa bbbb cccc', w: 50, h: 1000, start: 10, most: 3, size: 10, lines: ['aaaa bbbb', 'cccc'] },
      // 2 lines of 6 chars at 20 → 60 wide, too wide for 50; 18 → 54; 16 → 48.
      { name: 'keeps user lines, shrinking', text: 'abcdef\n  \nghi ', w: 50, h: 1000, start: 20, most: 2, size: 16, lines: ['abcdef', 'ghi'] },
      { name: 'height shrinks', text: 'ab', w: 1000, h: 28, start: 30, most: 2, size: 20, lines: ['ab'] },
      { name: 'stops at 12 or less', text: 'a'.repeat(100), w: 10, h: 10, start: 13, most: 2, size: 12, lines: ['a'.repeat(100)] },
      { name: 'cuts to most lines', text: 'a b c d', w: 1, h: 1000, start: 12, most: 2, size: 12, lines: ['a', 'b'] },
      { name: 'empty', text: '  ', w: 10, h: 10, start: 20, most: 2, size: 20, lines: [] },
    ];
    for (const c of cases) expect(fitHeadline(c.text, c.w, c.h, c.start, measure, c.most), c.name).toEqual({ size: c.size, lines: c.lines });
  });
});
