import { describe, expect, it } from 'vitest';
import { all, EMPTY_SELECTION, move, one, pick, type CueSelection } from './selection';

const shown = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];
const view = (s: CueSelection) => ({ focus: s.focus, anchor: s.anchor, picked: [...s.picked].sort((a, b) => a - b) });

describe('cue selection', () => {
  it('click 5, Shift 9, Shift 3', () => {
    let s = pick(EMPTY_SELECTION, shown, 5, {});
    s = pick(s, shown, 9, { range: true });
    expect(view(s)).toEqual({ focus: 9, anchor: 5, picked: [5, 6, 7, 8, 9] });
    s = pick(s, shown, 3, { range: true });
    expect(view(s)).toEqual({ focus: 3, anchor: 5, picked: [3, 4, 5] });
  });

  it('a range without an anchor picks the clicked cue and sets none; from a filtered-out anchor it picks the cue alone', () => {
    expect(view(pick(EMPTY_SELECTION, shown, 4, { range: true }))).toEqual({ focus: 4, anchor: null, picked: [4] });
    const filtered = [2, 4, 6];
    expect(view(pick(one(5), filtered, 6, { range: true }))).toEqual({ focus: 6, anchor: 6, picked: [6] });
  });

  it('toggles one cue in and out', () => {
    let s = pick(one(2), shown, 7, { toggle: true });
    expect(view(s).picked).toEqual([2, 7]);
    s = pick(s, shown, 2, { toggle: true });
    expect(view(s)).toEqual({ focus: 2, anchor: 2, picked: [7] });
  });

  it('moves within the ends, from nothing to the first, and extends with Shift', () => {
    expect(view(move(EMPTY_SELECTION, shown, 1, false))).toEqual({ focus: 1, anchor: 1, picked: [1] });
    expect(view(move(one(1), shown, -1, false)).focus).toBe(1);
    expect(view(move(one(10), shown, 1, false)).focus).toBe(10);
    expect(view(move(move(one(3), shown, 1, true), shown, 1, true))).toEqual({ focus: 5, anchor: 3, picked: [3, 4, 5] });
    expect(move(one(3), [], 1, false)).toEqual(one(3));
  });

  it('⌘A picks only what the filter shows', () => {
    expect(view(all(EMPTY_SELECTION, [3, 8]))).toEqual({ focus: 3, anchor: 3, picked: [3, 8] });
    expect(view(all(one(8), [3, 8]))).toEqual({ focus: 8, anchor: 8, picked: [3, 8] });
  });
});
