import { describe, expect, it } from 'vitest';
import { channelsLabel, extLabel, formatBytes, formatDuration, hitTime, homeShort, moneyText, shortName } from './format';

describe('formatters', () => {
  it('formats durations', () => {
    const cases: [number, string][] = [
      [3725, '1:02:05'], [59.6, '1:00'], [0, '0:00'], [-5, '0:00'], [125, '2:05'], [3600, '1:00:00'], [NaN, '0:00'],
    ];
    for (const [s, want] of cases) expect(formatDuration(s), String(s)).toBe(want);
  });

  it('formats byte counts', () => {
    const cases: [number, string][] = [
      [999, '999 B'], [1500, '1.5 KB'], [182_000, '182 KB'], [4_800_000_000, '4.8 GB'],
      [0, '0 B'], [2e15, '2000 TB'], [1000, '1.0 KB'],
    ];
    for (const [b, want] of cases) expect(formatBytes(b), String(b)).toBe(want);
  });

  it('shortens names keeping the whole extension', () => {
    const long = 'a-long-film-name-of-the-harbour.en.srt'.padStart(40, 'x');
    expect(long.length).toBe(40);
    const short = shortName(long);
    expect(short.length).toBe(34);
    expect(short.endsWith('r.en.srt')).toBe(true);
    expect(short).toContain('…');
    expect(shortName('short.mp4')).toBe('short.mp4');
    expect(shortName('x'.repeat(40))).toBe('x'.repeat(32) + '…x');
    // A huge extension still keeps four characters of the name.
    expect(shortName('abcdefghij' + '.' + 'e'.repeat(40), 34).startsWith('abcd…j.')).toBe(true);
  });

  it('labels channels, extensions and money', () => {
    const channels: [number | null, string][] = [
      [null, 'no sound'], [1, 'mono'], [2, 'stereo'], [6, '5.1 sound'], [8, '7.1 sound'], [4, '4 channels'],
    ];
    for (const [c, want] of channels) expect(channelsLabel(c)).toBe(want);
    expect(extLabel('film.km.mp4')).toBe('MP4');
    expect(extLabel('README')).toBe('');
    expect(moneyText(0.004)).toBe('under $0.01');
    expect(moneyText(0.45)).toBe('$0.45');
    expect(hitTime(65_000)).toBe('0:01:05');
    expect(hitTime(3_725_900)).toBe('1:02:05');
  });

  it('shows the user\'s own home folder as "~", on any platform', () => {
    const cases: [string, string, string | null, string][] = [
      ['this platform', '/home/ana/Movies/Varnelle/Sea', '/home/ana', '~/Movies/Varnelle/Sea'],
      ['the other platform', '/Users/ana/Movies/a.mp4', '/Users/ana', '~/Movies/a.mp4'],
      ['the home folder itself', '/home/ana', '/home/ana/', '~'],
      ['a Windows home', 'C:\\Users\\ana\\Movies', 'C:\\Users\\ana', '~\\Movies'],
      ['another user\'s home', '/Users/bo/Movies', '/Users/ana', '/Users/bo/Movies'],
      ['a longer name that starts alike', '/home/anabel/Movies', '/home/ana', '/home/anabel/Movies'],
      ['home lower down', '/media/home/ana/a.mp4', '/home/ana', '/media/home/ana/a.mp4'],
      ['home not known', '/home/ana/Movies', null, '/home/ana/Movies'],
      ['home is the root', '/home/ana', '/', '/home/ana'],
    ];
    for (const [name, path, home, want] of cases) expect(homeShort(path, home), name).toBe(want);
  });
});
