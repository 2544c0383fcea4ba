import { describe, expect, it } from 'vitest';
import { merge3, onto } from './merge';

describe('the user\'s changes put onto the file as it is now', () => {
  it('takes what the user changed, keeps what the file changed since, and lets the file win where both changed', () => {
    const base = { draft: { cast: { S1: { voice: 'a', pace: 1 }, S2: { voice: 'b', pace: 1 } }, overrun: 'flag' }, texts: { 1: 'x', 2: 'y' } };
    const cases: { name: string; mine: unknown; theirs: unknown; want: unknown }[] = [
      {
        name: 'the user set a pace, a guess set another speaker\'s voice',
        mine: { ...base, draft: { ...base.draft, cast: { ...base.draft.cast, S1: { voice: 'a', pace: 1.1 } } } },
        theirs: { ...base, draft: { ...base.draft, cast: { ...base.draft.cast, S2: { voice: 'c', pace: 1 } } } },
        want: { ...base, draft: { ...base.draft, cast: { S1: { voice: 'a', pace: 1.1 }, S2: { voice: 'c', pace: 1 } } } },
      },
      {
        name: 'both changed one speaker, in different fields',
        mine: { ...base, draft: { ...base.draft, cast: { ...base.draft.cast, S1: { voice: 'a', pace: 1.1 } } } },
        theirs: { ...base, draft: { ...base.draft, cast: { ...base.draft.cast, S1: { voice: 'z', pace: 1 } } } },
        want: { ...base, draft: { ...base.draft, cast: { ...base.draft.cast, S1: { voice: 'z', pace: 1.1 } } } },
      },
      {
        name: 'both changed the same line: the file\'s is newer',
        mine: { ...base, texts: { 1: 'mine', 2: 'y' } },
        theirs: { ...base, texts: { 1: 'theirs', 2: 'y' } },
        want: { ...base, texts: { 1: 'theirs', 2: 'y' } },
      },
      {
        name: 'a key the user removed goes, one the file added stays',
        mine: { ...base, texts: { 2: 'y' } },
        theirs: { ...base, texts: { 1: 'x', 2: 'y', 3: 'z' } },
        want: { ...base, texts: { 2: 'y', 3: 'z' } },
      },
    ];
    for (const c of cases) expect(merge3(base, c.mine, c.theirs), c.name).toEqual(c.want);
  });

  it('gives the file itself when nothing of the user\'s is left, and the user\'s value when the file was never read', () => {
    const theirs = { a: 2, b: { c: 1 } };
    expect(merge3({ a: 1, b: { c: 1 } }, { a: 1, b: { c: 1 } }, theirs)).toBe(theirs);
    const newer = { a: 2, b: { c: 1 } };
    expect(merge3({ a: 1, b: { c: 0 } }, { a: 3, b: { c: 1 } }, newer)).toBe(newer);
    const mine = { a: 5 };
    expect(onto(undefined, mine, { a: 2 })).toBe(mine);
  });
});
