import { describe, expect, it } from 'vitest';
import type { PriceRow } from '../../types';
import { editRate, PRICE_ERROR } from './logic';

const scribe: PriceRow = { engine: 'scribe_v2', label: 'Scribe v2', unit: 'audio_hour', usd: 0.2, listed_on: '2026-11-20', source: '' };

describe('own prices', () => {
  it('saves a new price, removes one at the listed price or empty, and refuses the rest', () => {
    const rates = { scribe_v2: 0.25, kiritts: 90 };
    const cases: [string, boolean, ReturnType<typeof editRate>][] = [
      ['0.3', false, { rates: { kiritts: 90, scribe_v2: 0.3 } }],
      ['0', false, { rates: { kiritts: 90, scribe_v2: 0 } }],
      ['0.20', false, { rates: { kiritts: 90 } }],
      ['  ', false, { rates: { kiritts: 90 } }],
      ['-1', false, { error: PRICE_ERROR }],
      ['', true, { error: PRICE_ERROR }],
      ['Infinity', false, { error: PRICE_ERROR }],
    ];
    for (const [text, unreadable, want] of cases) expect(editRate(rates, scribe, text, unreadable), text).toEqual(want);
  });
});
