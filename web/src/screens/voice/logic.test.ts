import { describe, expect, it } from 'vitest';
import type { CastEntry, CueView, Voice } from '../../types';
import {
  applyGuess, clipGeometry, draftSignature, fixOptions, joinTags, pps, setSex, sharedVoices, tickLabel, ticks, tickStep,
  watchOrder,
} from './logic';

const cue = (over: Partial<CueView>): CueView => ({
  n: 1, start_ms: 0, end_ms: 1000, speaker: 1, text: 'ក', state: 'ready', voice_ms: null, speed: 1, over_ms: 0, gap_ms: 0,
  max_speed: 1.15, rule: 'flag', peaks: [], clip: null, reason: null, chars: 1, ...over,
});
const voices: Voice[] = [
  { id: 'm1', label: 'Dara · male', gender: 'male', styles: [] },
  { id: 'f1', label: 'Sreymom · female', gender: 'female', styles: [] },
  { id: 'm2', label: 'Piseth · male', gender: 'male', styles: [] },
  { id: 'f2', label: 'Bopha · female', gender: 'female', styles: [] },
];
const entry = (voice: string): CastEntry => ({ voice, pitch_st: 0, pace: 1 });

describe('fixes of a line that is too long', () => {
  it('offers speed within the limit, the gap when it fits, regeneration last', () => {
    const cases: [string, Partial<CueView>, string[], boolean[]][] = [
      ['needs 1.26×, gap of 1.2 s', { voice_ms: 1260, over_ms: 800, gap_ms: 1200 },
        ['Use a shorter translation', 'Speed this line up to 1.26×', 'Let it run 0.8 s into the next gap', 'Regenerate the same text'], [false, false, false, false]],
      ['needs 1.31×, gap of 0.5 s', { voice_ms: 1310, over_ms: 800, gap_ms: 500 },
        ['Use a shorter translation', 'Speed this line up (it would need 1.31×, over the 1.30× limit)', 'Let it run into the next gap (only 0.5 s free)', 'Regenerate the same text'], [false, true, true, false]],
      ['rule already gap', { voice_ms: 1200, over_ms: 200, gap_ms: 900, rule: 'gap' },
        ['Use a shorter translation', 'Speed this line up to 1.20×', 'Regenerate the same text'], [false, false, false]],
      ['no gap after it', { voice_ms: 1200, over_ms: 200, gap_ms: 0 },
        ['Use a shorter translation', 'Speed this line up to 1.20×', 'Regenerate the same text'], [false, false, false]],
      ['not voiced', { voice_ms: null }, ['Use a shorter translation', 'Speed this line up to 1.00×', 'Regenerate the same text'], [false, false, false]],
    ];
    for (const [name, over, labels, disabled] of cases) {
      const options = fixOptions(cue({ state: 'too_long', ...over }));
      expect(options.map((o) => o.label), name).toEqual(labels);
      expect(options.map((o) => o.disabled === true), name).toEqual(disabled);
    }
  });
});

describe('the timeline', () => {
  it('pixels and ticks at zoom 1, 6 and 10', () => {
    const cases: [number, number, number][] = [[1, 2, 60], [6, 32.8, 5], [10, 308, 1]];
    for (const [zoom, pixels, step] of cases) {
      expect(pps(zoom)).toBeCloseTo(pixels, 0);
      expect(tickStep(pps(zoom))).toBe(step);
    }
    expect(ticks(61_000, 80_000, 75_000, pps(6))).toEqual([60, 65, 70, 75]);
    expect([tickLabel(30), tickLabel(3900)]).toEqual(['00:30', '1:05:00']);
  });

  it('clips keep a minimum width and draw an overhang only past their cue', () => {
    const at6 = pps(6);
    expect(clipGeometry(cue({ end_ms: 50 }), at6).width).toBe(6);
    expect(clipGeometry(cue({ state: 'too_long', over_ms: 800 }), at6).over).toBeCloseTo(26.3, 1);
    expect(clipGeometry(cue({ state: 'cut', over_ms: 800 }), at6).over).toBe(0);
  });
});

describe('the cast', () => {
  it('Female picks the least-used female voice, even when the voice is female already', () => {
    const cast = { S1: entry('f1'), S2: entry('f1'), S3: entry('m1') };
    expect(setSex(cast, voices, 'S1', 'female').S1.voice).toBe('f2');
    // A tie goes to the earlier voice in the catalogue.
    expect(setSex({ S1: entry('m1') }, voices, 'S1', 'female').S1.voice).toBe('f1');
  });

  it('a guess leaves speakers whose voice already has the guessed gender, counting changes so far', () => {
    const cast = { S1: entry('m1'), S2: entry('m1'), S3: entry('f1') };
    const next = applyGuess(cast, voices, {
      S1: { gender: 'female', hz: 210 }, S2: { gender: 'female', hz: 0 }, S3: { gender: 'female', hz: 220 }, S9: { gender: 'male', hz: 100 },
    });
    expect(next).toEqual({ S1: entry('f2'), S2: entry('f1'), S3: entry('f1') });
  });

  it('groups speakers sharing a voice by number', () => {
    expect(sharedVoices({ S10: entry('m1'), S2: entry('m1'), S3: entry('f1'), S4: entry('m1') }))
      .toEqual([{ voice: 'm1', tags: ['S2', 'S4', 'S10'] }]);
    expect([joinTags(['S1', 'S2']), joinTags(['S1', 'S2', 'S3'])]).toEqual(['S1 and S2', 'S1, S2 and S3']);
  });

  it('watches a speaker\'s lines longest first', () => {
    const cues = [cue({ n: 1, end_ms: 1000 }), cue({ n: 2, end_ms: 3000 }), cue({ n: 3, speaker: 2, end_ms: 9000 })];
    expect(watchOrder(cues, 'S1').map((c) => c.n)).toEqual([2, 1]);
  });

  it('the draft signature ignores key order and treats missing fixes as none', () => {
    const a = { cast: { S1: entry('m1'), S2: entry('f1') }, max_speed: 1.15, overrun: 'flag' as const, per_speaker: true, clips: false };
    const b = { clips: false, per_speaker: true, overrun: 'flag' as const, max_speed: 1.15, cast: { S2: entry('f1'), S1: entry('m1') }, fixes: {} };
    expect(draftSignature(a)).toBe(draftSignature(b));
    expect(draftSignature({ ...b, max_speed: 1.2 })).not.toBe(draftSignature(a));
    expect(draftSignature({ ...b, extra: 1 } as never)).toBe(draftSignature(a));
    // A finished job's settings hold the core's 32-bit numbers widened.
    const widened = { ...a, max_speed: 1.149999976158142, cast: { S1: { ...entry('m1'), pace: 0.949999988079071 }, S2: entry('f1') } };
    expect(draftSignature(widened)).toBe(draftSignature({ ...a, cast: { S1: { ...entry('m1'), pace: 0.95 }, S2: entry('f1') } }));
  });
});
