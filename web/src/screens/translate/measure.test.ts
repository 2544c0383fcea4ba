import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { Pace } from '../../types';
import { approxText, gaugePercent, khmerUnits, measureLine, speechRate } from './measure';

const table = JSON.parse(readFileSync(new URL('../../../../tests/data/say_units.json', import.meta.url), 'utf8')) as
  { name: string; text: string; units: number }[];

const pace = (rates: Partial<Pace['rates']> = {}): Pace => ({
  rates: { default: null, speakers: {}, ...rates }, base_rate: 8, too_long: 1.1,
});
const cue = (ms: number, speaker: number | null = 1) => ({ start_ms: 10_000, end_ms: 10_000 + ms, speaker });
/** A text of `units` units: consonants, and one digit for a half. */
const ofUnits = (units: number) => 'ក'.repeat(Math.floor(units)) + (units % 1 ? 'A' : '');

describe('Khmer length model', () => {
  it('counts every case of the table the core is tested with', () => {
    expect(table.length).toBeGreaterThanOrEqual(10);
    for (const c of table) expect(khmerUnits(c.text), c.name).toBe(c.units);
    expect(khmerUnits('12')).toBe(3);
    expect(khmerUnits('OK')).toBe(1);
  });

  it('measures against the cue with the 110 % allowance', () => {
    const cases: [string, number, string, boolean][] = [
      ['16 units fill 2 s exactly', 16, '≈ 2.0 of 2.0 s', false],
      ['18 units run over and are long', 18, '≈ 2.3 s · 0.3 s over', true],
      ['16.5 units run over but stay within the allowance', 16.5, '≈ 2.1 s · 0.1 s over', false],
    ];
    for (const [name, units, text, long] of cases) {
      const m = measureLine(pace(), cue(2000), ofUnits(units));
      expect(approxText(m), name).toBe(text);
      expect(m.tooLong, name).toBe(long);
    }
  });

  it('a cue without time fills its gauge with any Khmer', () => {
    const m = measureLine(pace(), cue(0), 'ក');
    expect(m.slot).toBe(0);
    expect(m.tooLong).toBe(true);
    expect(gaugePercent(m)).toBe(100);
    expect(gaugePercent(measureLine(pace(), cue(0), ''))).toBe(0);
  });

  it('falls back from a speaker rate to the default to the base rate', () => {
    const cases: [string, Partial<Pace['rates']>, number | null, number][] = [
      ['own rate', { default: 9, speakers: { S1: 6 } }, 1, 6],
      ['zero rate takes the default', { default: 9, speakers: { S1: 0 } }, 1, 9],
      ['a non-number takes the default', { default: 9, speakers: { S1: Number.NaN } }, 1, 9],
      ['no speaker takes the default', { default: 9, speakers: { S1: 6 } }, null, 9],
      ['an invalid default takes the base rate', { default: -1 }, 1, 8],
      ['nothing measured', {}, 2, 8],
    ];
    for (const [name, rates, speaker, rate] of cases) expect(speechRate(pace(rates), speaker), name).toBe(rate);
  });
});
