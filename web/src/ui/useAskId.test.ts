import { describe, expect, it } from 'vitest';
import { nextAsk, type AskState } from './useAskId';

describe('nextAsk', () => {
  it('gives a new number whenever a key changes, also back to an earlier value', () => {
    const cases: { name: string; renders: unknown[][]; asks: number[] }[] = [
      { name: 'the same film rendered again', renders: [['/A', 0], ['/A', 0], ['/A', 0]], asks: [1, 1, 1] },
      { name: 'A, then B, then A again', renders: [['/A', 0], ['/B', 0], ['/A', 0]], asks: [1, 2, 3] },
      { name: 'a reload of the same film', renders: [['/A', 0], ['/A', 1]], asks: [1, 2] },
      { name: 'no film, then a film', renders: [[null], ['/A']], asks: [1, 2] },
    ];
    for (const c of cases) {
      let state: AskState | null = null;
      const asks = c.renders.map((keys) => (state = nextAsk(state, keys)).n);
      expect(asks, c.name).toEqual(c.asks);
    }
  });
});
