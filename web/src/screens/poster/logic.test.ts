import { describe, expect, it } from 'vitest';
import { toBytes } from '../../bytes';
import type { Estimate } from '../../types';
import {
  artworkStem, backRow, cleanPlacement, costNote, folderOf, kindWords, NewestSave, posterPaths, posterProblem, primaryLabel,
} from './logic';

describe('poster files', () => {
  it('names the four files in the chosen folder', () => {
    const art = '/Users/you/Pictures/The Sea King key art.jpg';
    const folder = folderOf(art);
    expect(folder).toBe('/Users/you/Pictures');
    const stem = artworkStem(art);
    expect(posterPaths(folder, stem, 'poster')).toEqual({
      titled: '/Users/you/Pictures/The Sea King key art poster.png',
      art: '/Users/you/Pictures/The Sea King key art poster art.png',
    });
    expect(posterPaths('C:\\Art', 'x', 'banner').art).toBe('C:\\Art\\x banner art.png');
    expect(artworkStem(null)).toBe('artwork');
    expect(artworkStem('/a/b.c.png')).toBe('b.c');
    expect(artworkStem('/a/.hidden')).toBe('.hidden');
  });
});

describe('poster rules', () => {
  it('finds the first problem and names the button', () => {
    expect(posterProblem(null, [], false)).toBe('Choose the film\'s artwork first.');
    expect(posterProblem('/a.jpg', [], false)).toBe('Tick the poster, the banner, or both.');
    expect(posterProblem('/a.jpg', ['banner'], false)).toBe('Add your OpenAI key in Settings first.');
    expect(posterProblem('/a.jpg', ['banner'], true)).toBeNull();
    expect(primaryLabel(['poster', 'banner'])).toBe('Make poster and banner');
    expect(primaryLabel(['banner'])).toBe('Make banner');
    expect(primaryLabel(['poster'])).toBe('Make poster');
    expect(primaryLabel([])).toBe('Make poster');
    expect(kindWords(['banner', 'poster'])).toBe('poster and banner');
  });

  it('cuts the banner evenly and leaves the poster whole', () => {
    expect(cleanPlacement('banner')).toEqual({ width: 1920, height: 640, y: -20 });
    expect(cleanPlacement('poster')).toEqual({ width: 1024, height: 1536, y: -0 });
  });

  it('words the cost sheet for a listed price and an own rate', () => {
    const listed = { usd: 0.14, quantity: 2, rate: { engine: 'openai_image_medium', unit: 'picture', usd: 0.07, listed_on: '2026-11-21' }, under_dont_ask: false } as Estimate;
    expect(costNote(2, listed)).toBe('2 pictures at about $0.07 each (estimated 2026-11-21; OpenAI bills per token). The real cost shows when they are back. Each new try costs the same.');
    expect(costNote(1, { ...listed, rate: { ...listed.rate, usd: 0.5, listed_on: null } })).toBe('1 at your rate of $0.5 each.');
    expect(backRow(['banner'])).toBe('Banner 1920 × 600, without words. The app sets your title on them.');
  });
});

describe('bytes from the core', () => {
  it('wraps an ArrayBuffer, a typed array or a list of numbers', () => {
    const want = [0xff, 0xd8, 1];
    expect([...toBytes(new Uint8Array(want).buffer)]).toEqual(want);
    expect([...toBytes(new Uint8Array([9, ...want]).subarray(1))]).toEqual(want);
    expect([...toBytes(want)]).toEqual(want);
  });
});

describe('the saves of a titled picture', () => {
  /** A save the test ends when it likes, recording what reached the file. */
  function saves() {
    const file: string[] = [];
    const ends: (() => void)[] = [];
    const save = (words: string) => () => new Promise<string>((resolve) => ends.push(() => { file.push(words); resolve(words); }));
    return { file, ends, save };
  }
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it('writes in the order asked, the newest last, though the older save is still on its way', async () => {
    const line = new NewestSave();
    const { file, ends, save } = saves();
    const first = line.run(line.ask(), save('Sea'));
    await tick();
    const second = line.run(line.ask(), save('Sea King'));
    await tick();
    expect(ends.length).toBe(1);
    ends[0]();
    await tick();
    ends[1]();
    expect([await first, await second]).toEqual([{ value: 'Sea' }, { value: 'Sea King' }]);
    expect(file).toEqual(['Sea', 'Sea King']);
  });

  it('drops a save whose words were overtaken before its turn, and goes on after a failure', async () => {
    const line = new NewestSave();
    const { file, ends, save } = saves();
    const a = line.ask();
    const b = line.ask();
    const failed = line.run(line.ask(), () => Promise.reject(new Error('disk full')));
    const older = [line.run(a, save('S')), line.run(b, save('Se'))];
    await expect(failed).rejects.toThrow('disk full');
    expect(await Promise.all(older)).toEqual([null, null]);
    const newest = line.run(line.ask(), save('Sea'));
    await tick();
    ends[0]();
    expect(await newest).toEqual({ value: 'Sea' });
    expect(file).toEqual(['Sea']);
  });
});
