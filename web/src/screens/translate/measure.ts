// How long a Khmer line takes to say, against the time its cue gives it.
// The core marks long lines with the same rules (the shared table in
// tests/data/say_units.json holds both to it), and the demo back end uses
// this module to mark its own lines.
import type { DocLine, Pace } from '../../types';

const COENG = 0x17d2;

/** Speech units: a syllable per consonant or independent vowel, digits 1.5, Latin letters 0.5. */
export function khmerUnits(text: string): number {
  let units = 0;
  let previous = -1;
  for (const ch of text) {
    const c = ch.codePointAt(0) ?? 0;
    if (c >= 0x1780 && c <= 0x17b3) {
      // A consonant after the coeng is a subscript: it is not said as a syllable of its own.
      if (previous !== COENG) units += 1;
    } else if ((c >= 0x30 && c <= 0x39) || (c >= 0x17e0 && c <= 0x17e9)) {
      units += 1.5;
    } else if ((c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a)) {
      units += 0.5;
    }
    previous = c;
  }
  return units;
}

const valid = (rate: number | null | undefined): rate is number =>
  typeof rate === 'number' && Number.isFinite(rate) && rate > 0;

/** Units per second for a speaker: the speaker's measured rate, the measured default, the base rate. */
export function speechRate(pace: Pace, speaker: number | null): number {
  if (speaker !== null) {
    const own = pace.rates.speakers[`S${speaker}`];
    if (valid(own)) return own;
  }
  return valid(pace.rates.default) ? pace.rates.default : pace.base_rate;
}

export interface Measure { say: number; slot: number; tooLong: boolean }

export function measureLine(pace: Pace, line: Pick<DocLine, 'speaker' | 'start_ms' | 'end_ms'>, text: string): Measure {
  const say = khmerUnits(text) / speechRate(pace, line.speaker);
  const slot = Math.max(0, line.end_ms - line.start_ms) / 1000;
  return { say, slot, tooLong: say > pace.too_long * slot };
}

/** A line is long when it has Khmer and that Khmer takes too long for its cue. */
export function isLong(pace: Pace, line: DocLine): boolean {
  return line.text !== '' && measureLine(pace, line, line.text).tooLong;
}

/** One decimal, halves rounded up (2.25 → "2.3"). */
export function oneDecimal(value: number): string {
  return (Math.round(value * 10 + 1e-9) / 10).toFixed(1);
}

export function plainText(m: Measure): string {
  return `${oneDecimal(m.say)} of ${oneDecimal(m.slot)} s`;
}

/** "≈ 2.3 s · 0.3 s over" past the cue (even within the allowance), else "≈ 2.0 of 2.0 s". */
export function approxText(m: Measure): string {
  return m.say > m.slot ? `≈ ${oneDecimal(m.say)} s · ${oneDecimal(m.say - m.slot)} s over` : `≈ ${plainText(m)}`;
}

/** The gauge's fill in per cent; its tick, where a line exactly fills its cue, is at 100 / 1.3. */
export function gaugePercent(m: Measure): number {
  const ratio = m.slot > 0 ? m.say / m.slot : m.say > 0 ? 1.3 : 0;
  return Math.min(100, (ratio / 1.3) * 100);
}

export const GAUGE_TICK = 100 / 1.3;
