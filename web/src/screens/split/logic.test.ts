import { describe, expect, it } from 'vitest';
import { chunkSentence, expectedChunks, planRows, readMinutes } from './logic';

describe('the split plan', () => {
  it.each([
    ['0.01', null], ['0.02', 0.02], ['', null], ['  ', null], ['ten', null], ['2.5', 2.5], ['-3', null], ['Infinity', null],
  ])('reads %j minutes as %s', (text, want) => {
    expect(readMinutes(text)).toBe(want);
  });

  it.each([
    [1500, 10, 3],
    [1200, 10, 2],
    [1500, 30, 1],
    [1500, null, 0],
    [0, 10, 0],
  ])('a %i s video at %s minutes expects %i chunks', (length, minutes, want) => {
    expect(expectedChunks(length, minutes)).toBe(want);
  });

  it('plans each chunk, the last holding the rest', () => {
    expect(planRows(1500, 10)).toEqual([
      { n: '01', from: 'from 0:00', length: '≈ 10:00' },
      { n: '02', from: 'from 10:00', length: '≈ 10:00' },
      { n: '03', from: 'from 20:00', length: '≈ 5:00' },
    ]);
    expect(chunkSentence(1500, 10)).toBe('3 chunks of about 10:00; the last holds the remaining 5:00.');
    expect(chunkSentence(1500, 30)).toBe('The video is 25:00 long, shorter than one chunk of that length, so you get one chunk: a copy of the whole video.');
    expect(chunkSentence(1500, null)).toBe('Enter a number above 0, such as 10 or 2.5.');
  });

  it('lists at most 200 rows of a longer plan', () => {
    expect(expectedChunks(36_000, 1)).toBe(600);
    const rows = planRows(36_000, 1);
    expect([rows.length, rows[199].n]).toEqual([200, '200']);
  });
});
