import { describe, expect, it } from 'vitest';
import { fitHeadline } from '../../ui/fitHeadline';
import {
  clock, coverInfo, coverTitle, designFrames, encodeWithin, headlineAfterPlan, isSmall, momentUsed, topMoments,
} from './logic';

describe('coverTitle', () => {
  it('keeps the short title', () => {
    const cases: [string, string][] = [
      ['The Sea King 【Khmer dub】 (2024), part 1', 'The Sea King'],
      ['[ep 1]', '[ep 1]'],
      ['Harbour Lights: the return', 'Harbour Lights'],
      ['Night  Market | full film', 'Night Market'],
      ['ស្ដេចសមុទ្រ（ភាគ ១）', 'ស្ដេចសមុទ្រ'],
    ];
    for (const [title, want] of cases) expect(coverTitle(title), title).toBe(want);
  });
});

describe('cover headlines', () => {
  // Every character is 0.3 of the size wide.
  const measure = (text: string, size: number) => text.length * size * 0.3;
  const thumb = coverInfo('thumbnail');

  it('sets four short words on one line at the starting size, and warns below 0.085 of the height', () => {
    const fitted = fitHeadline('ab cd ef gh', 0.6 * 1280, 0.88 * 720, 0.24 * 720, measure, thumb.lines);
    expect(fitted.lines).toEqual(['ab cd ef gh']);
    expect(fitted.size).toBeCloseTo(172.8);
    expect(isSmall(thumb, 61.1)).toBe(true);
    expect(isSmall(thumb, 61.2)).toBe(false);
    expect(isSmall(coverInfo('banner'), 0.085 * 423 - 0.1)).toBe(true);
  });
});

describe('moments and Gemini frames', () => {
  it('marks the three best, the earlier of equal scores first', () => {
    const moments = [
      { at_ms: 1000, score: 5 }, { at_ms: 2000, score: 9 }, { at_ms: 3000, score: 7 }, { at_ms: 4000, score: 9 }, { at_ms: 5000, score: 7 },
    ];
    expect(topMoments(moments)).toEqual([2000, 4000, 3000]);
  });

  it('uses the chosen moment, else the player\'s', () => {
    expect(momentUsed(5000, 12.3456)).toBe(5000);
    expect(momentUsed(null, 12.3456)).toBe(12346);
    expect(momentUsed(null, null)).toBe(0);
  });

  it('puts a chosen moment first and keeps three', () => {
    const frames = [3_723_000, 600_000];
    expect(designFrames(frames, 1_200_000)).toEqual([1_200_000, 3_723_000, 600_000]);
    expect(designFrames([1, 2, 3], 9)).toEqual([9, 1, 2]);
    expect(designFrames(frames, 600_000)).toEqual(frames);
    expect(designFrames(frames, null)).toEqual(frames);
    expect(clock(3_723_000)).toBe('01:02:03');
  });

  it('lets a plan replace only an untouched headline', () => {
    const title = 'The Sea King (2024)';
    expect(headlineAfterPlan('The Sea King', title, ['ស្ដេច', 'សមុទ្រ'])).toBe('ស្ដេច\nសមុទ្រ');
    expect(headlineAfterPlan('My words', title, ['ស្ដេច'])).toBe('My words');
    expect(headlineAfterPlan('The Sea King', title, [])).toBe('The Sea King');
  });
});

describe('the JPEG ladder', () => {
  it('steps down only while too large, keeping the last try', async () => {
    const run = async (sizes: Record<number, number>, largest: number) => {
      const asked: number[] = [];
      const blob = await encodeWithin(largest, async (q) => {
        asked.push(q);
        return new Blob([new Uint8Array(sizes[q])]);
      });
      return { asked, size: blob.size };
    };
    expect(await run({ 0.92: 10, 0.85: 5, 0.75: 4, 0.6: 3 }, 10)).toEqual({ asked: [0.92], size: 10 });
    expect(await run({ 0.92: 30, 0.85: 20, 0.75: 9, 0.6: 3 }, 10)).toEqual({ asked: [0.92, 0.85, 0.75], size: 9 });
    expect(await run({ 0.92: 30, 0.85: 20, 0.75: 15, 0.6: 12 }, 10)).toEqual({ asked: [0.92, 0.85, 0.75, 0.6], size: 12 });
  });
});
