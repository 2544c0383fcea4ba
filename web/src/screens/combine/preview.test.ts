import { describe, expect, it } from 'vitest';
import { laneBars, volumes } from './preview';

describe('lane bars', () => {
  it('gives each bar one step of an 80-step strip, and the loudest of ten of 1,600', () => {
    const short = laneBars({ step_ms: 100, db: Array.from({ length: 80 }, (_, i) => -60 + (i % 61)) });
    expect(short).toHaveLength(160);
    for (let r = 0; r < 80; r++) expect(short[2 * r]).toBe(short[2 * r + 1]);
    expect(short[2 * 30]).toBe(50);

    const db = Array.from({ length: 1600 }, () => -60);
    db[15] = -30; // in bar 1 (steps 10 to 19)
    db[1599] = 0; // the last bar
    const long = laneBars({ step_ms: 100, db });
    expect([long[0], long[1], long[2], long[159]]).toEqual([6, 50, 6, 100]);
  });

  it('has no bars without a strip or with an empty one', () => {
    expect(laneBars(null)).toEqual([]);
    expect(laneBars({ step_ms: 100, db: [] })).toEqual([]);
    expect(laneBars({ step_ms: 100, db: [-6] })).toHaveLength(160);
  });
});

describe('preview volumes', () => {
  const mix = {
    voice: { db: 6, mute: false },
    music: { db: -20, mute: false },
    original: { db: -18, mute: true },
  };
  it('caps gains at full volume and mutes the video with its channel', () => {
    const v = volumes(mix, 'mix');
    expect(v.voice).toBe(1);
    expect(v.music).toBeCloseTo(0.1, 5);
    expect(v.video).toEqual({ volume: 0, muted: true });
    expect(volumes({ ...mix, original: { db: 0, mute: false } }, 'mix').video).toEqual({ volume: 1, muted: false });
  });

  it('plays only the film at full volume for the original sound', () => {
    expect(volumes(mix, 'original')).toEqual({ video: { volume: 1, muted: false }, voice: 0, music: 0 });
  });
});
