import { describe, expect, it } from 'vitest';
import { voiceLater } from '../screens/voice/clashes';
import type { Doc } from '../types';
import { getAt, merge3, mergeOnto, onto, setAt, type Later } from './merge';

const base = { draft: { cast: { S1: { voice: 'a', pace: 1 }, S2: { voice: 'b', pace: 1 } }, overrun: 'flag' }, texts: { 1: 'x', 2: 'y' } };
const withCast = (S1: object, S2 = base.draft.cast.S2) => ({ ...base, draft: { ...base.draft, cast: { S1: { ...base.draft.cast.S1, ...S1 }, S2 } } });
const withTexts = (texts: Record<number, string>) => ({ ...base, texts });
const mineWins: Later = () => 'mine';
const fileWinsHere: Later = () => 'theirs';
const ask: Later = () => 'ask';

describe('the user\'s changes put onto the file as it is now', () => {
  it('takes what only the user changed, keeps what only the file changed, and asks the rule where both changed', () => {
    const cases: { name: string; mine: unknown; theirs: unknown; later: Later; want: unknown; clashes?: unknown[] }[] = [
      {
        name: 'the user set a pace, a guess set another speaker\'s voice',
        mine: withCast({ pace: 1.1 }), theirs: withCast({}, { voice: 'c', pace: 1 }), later: ask,
        want: withCast({ pace: 1.1 }, { voice: 'c', pace: 1 }),
      },
      {
        name: 'both changed one speaker, in different fields',
        mine: withCast({ pace: 1.1 }), theirs: withCast({ voice: 'z' }), later: ask,
        want: withCast({ voice: 'z', pace: 1.1 }),
      },
      {
        name: 'a key the user removed goes, one the file added stays',
        mine: withTexts({ 2: 'y' }), theirs: withTexts({ 1: 'x', 2: 'y', 3: 'z' }), later: ask,
        want: withTexts({ 2: 'y', 3: 'z' }),
      },
      {
        name: 'both changed the same line, the user\'s came later',
        mine: withTexts({ 1: 'mine', 2: 'y' }), theirs: withTexts({ 1: 'run', 2: 'run 2' }), later: mineWins,
        want: withTexts({ 1: 'mine', 2: 'run 2' }),
      },
      {
        name: 'both changed the same line, the file\'s came later',
        mine: withTexts({ 1: 'mine', 2: 'y' }), theirs: withTexts({ 1: 'later', 2: 'y' }), later: fileWinsHere,
        want: withTexts({ 1: 'later', 2: 'y' }),
      },
      {
        name: 'both changed the same line, in an order nobody knows: the file keeps its line, the user\'s is handed back',
        mine: withTexts({ 1: 'mine', 2: 'y2' }), theirs: withTexts({ 1: 'other', 2: 'y' }), later: ask,
        want: withTexts({ 1: 'other', 2: 'y2' }),
        clashes: [{ path: ['texts', '1'], mine: 'mine', theirs: 'other' }],
      },
    ];
    for (const c of cases) {
      const got = mergeOnto(base, c.mine, c.theirs, c.later);
      expect(got.value, c.name).toEqual(c.want);
      expect(got.clashes, c.name).toEqual(c.clashes ?? []);
    }
  });

  it('gives the file itself when nothing of the user\'s is left, and the user\'s value when the file was never read', () => {
    const theirs = { a: 2, b: { c: 1 } };
    expect(merge3({ a: 1, b: { c: 1 } }, { a: 1, b: { c: 1 } }, theirs)).toBe(theirs);
    const newer = { a: 2, b: { c: 1 } };
    expect(merge3({ a: 1, b: { c: 0 } }, { a: 3, b: { c: 1 } }, newer)).toBe(newer);
    // A clash alone leaves nothing of the user's in the value: nothing to write.
    const file = { t: 'other' };
    expect(mergeOnto({ t: 'x' }, { t: 'mine' }, file, ask).value).toBe(file);
    const mine = { a: 5 };
    expect(onto(undefined, mine, { a: 2 })).toBe(mine);
    expect(mergeOnto(undefined, mine, { a: 2 }).value).toBe(mine);
  });

  it('reads and sets a value by its path', () => {
    const v = { texts: { 1: 'a' }, draft: { overrun: 'flag' } };
    expect(getAt(v, ['texts', '1'])).toBe('a');
    expect(getAt(v, ['texts', '9', 'x'])).toBeUndefined();
    expect(setAt(v, ['texts', '2'], 'b')).toEqual({ texts: { 1: 'a', 2: 'b' }, draft: { overrun: 'flag' } });
    expect(v.texts).toEqual({ 1: 'a' });
  });
});

describe('which came later on Voice, where the user and the Khmer file both changed a field', () => {
  const line = (n: number, edited: boolean) => ({
    n, start_ms: 0, end_ms: 1, speaker: null, text: 't', source: null, failed: null, edited, stale: false,
  });
  const doc = { lines: [line(1, false), line(2, true)] } as unknown as Doc;
  const cases: [string, Doc | null, string[], 'mine' | 'theirs' | 'ask'][] = [
    ['a line a run wrote: the user typed it during or after the run', doc, ['texts', '1'], 'mine'],
    ['a line changed by hand elsewhere: no one knows which came first', doc, ['texts', '2'], 'ask'],
    ['a line the file no longer has', doc, ['texts', '3'], 'ask'],
    ['the Khmer state could not be read', null, ['texts', '1'], 'ask'],
    ['a field of the plan', doc, ['draft', 'overrun'], 'ask'],
  ];
  for (const [name, d, path, want] of cases) {
    it(name, () => expect(voiceLater(d)(path, 'mine', 'theirs')).toBe(want));
  }
});
