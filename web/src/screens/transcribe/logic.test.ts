import { describe, expect, it } from 'vitest';
import type { Estimate, Film, Job, KeyStatuses, TranscribeQuote } from '../../types';
import {
  CHARS_LIMIT, costNote, costValue, DEFAULT_FORM, fewerSpeakers, formFromJob, limitValue, moreSpeakers, SECS_LIMIT, sheetCost, situation,
  startRequest,
} from './logic';

const srt = (name: string, at: number) => ({ name, size_bytes: 1, record: { tool: 'transcribe', made_at: at, settings: {}, inputs: [] }, stale_inputs: [] });
const film = (over: Partial<Film> = {}): Film => ({
  dir: '/lib/A', title: 'A', stem: 'a', source: 'a.mp4', facts: null, created_at: 1, chain: null,
  files: [srt('a.en.srt', 5), srt('a.zh.srt', 9), { ...srt('a.km.srt', 20), record: { tool: 'translate', made_at: 20, settings: {}, inputs: [] } }],
  ...over,
});
const job = (over: Partial<Job>): Job => ({
  id: 'transcribe-1', tool: 'transcribe', dir: '/lib/A', inputs: [], output: null, settings: {}, state: 'running', parts_done: 0,
  parts_total: 3, note: '', part_fraction: 0, problems: 0, error: null, log: [], created_at: 1, updated_at: 1, ...over,
});
const priced: TranscribeQuote = { file: 'a.mp4', duration_s: 3600, upload_bytes: 1, engine: 'Scribe v2 · cloud', estimate: { usd: 0.2 } as Estimate };
const free: TranscribeQuote = { ...priced, estimate: null };
const noKeys = { elevenlabs: false } as KeyStatuses;

describe('the Transcribe screen', () => {
  it('works out its state', () => {
    const cases: [string, ReturnType<typeof situation>, { state: string; output: string | null }][] = [
      ['no film', situation(null, null, 'scribe', null, null), { state: 'no-file', output: null }],
      ['no source, old transcripts', situation(film({ source: null }), null, 'scribe', null, null), { state: 'no-file', output: null }],
      ['a paused job hides the transcript', situation(film(), job({ state: 'paused' }), 'scribe', null, null), { state: 'job', output: null }],
      ['a done job names its output', situation(film(), job({ state: 'done', output: '/lib/A/a.en.srt' }), 'scribe', null, null), { state: 'done', output: '/lib/A/a.en.srt' }],
      ['else the newest transcript', situation(film(), null, 'scribe', null, null), { state: 'done', output: '/lib/A/a.zh.srt' }],
      ['no key, priced quote', situation(film({ files: [] }), null, 'scribe', noKeys, priced), { state: 'key-needed', output: null }],
      ['no key, no quote yet', situation(film({ files: [] }), null, 'scribe', noKeys, null), { state: 'key-needed', output: null }],
      ['no key, a test set-up', situation(film({ files: [] }), null, 'scribe', noKeys, free), { state: 'ready', output: null }],
      ['WhisperX needs no key', situation(film({ files: [] }), null, 'whisperx', noKeys, free), { state: 'ready', output: null }],
      ['keys not loaded', situation(film({ files: [] }), null, 'scribe', null, priced), { state: 'ready', output: null }],
    ];
    for (const [name, got, want] of cases) expect(got, name).toEqual(want);
  });

  it('takes the form from the followed job, and sends what the form says', () => {
    const settings = { engine: { fixture: '/r.json' }, language: null, speakers: 3, strip_music: true, rules: { max_chars: 42, max_ms: 7500 } };
    const form = formFromJob(job({ settings }));
    expect(form).toEqual({ engine: 'scribe', language: 'auto', speakers: 3, maxChars: 42, maxSecs: 7.5, stripMusic: true });
    expect(formFromJob(job({ settings: { engine: 'gemini' } }))).toBe(DEFAULT_FORM);
    expect(startRequest('/lib/A', form, false, null)).toEqual({
      dir: '/lib/A', language: null, speakers: 3, max_chars: 42, max_secs: 7.5, engine: 'scribe', strip_music: false, confirmed_usd: null,
    });
  });

  it('steps the cast size', () => {
    expect([moreSpeakers(null), moreSpeakers(31), moreSpeakers(32)]).toEqual([1, 32, 32]);
    expect([fewerSpeakers(1), fewerSpeakers(5), fewerSpeakers(null)]).toEqual([null, 4, null]);
  });

  it('holds the cue limits to what the core reads: whole characters, and both in range', () => {
    const cases: [string, string, number, number][] = [
      // typed; then as characters and as seconds
      ['empty', '', 84, 6],
      ['zero', '0', 84, 6],
      ['not a number', 'abc', 84, 6],
      ['in range', '12', 12, 12],
      ['a fraction', '12.6', 13, 12.6],
      ['a small fraction', '0.4', 10, 1],
      ['negative', '-3', 10, 1],
      ['too large', '600', 500, 30],
      ['huge', '5e9', 500, 30],
      ['beyond a number', '1e999', 500, 30],
      ['hugely negative', '-1e999', 10, 1],
    ];
    for (const [name, text, chars, secs] of cases) {
      expect([limitValue(text, CHARS_LIMIT), limitValue(text, SECS_LIMIT)], name).toEqual([chars, secs]);
    }
  });

  it('explains the price in the cost sheet, or why it is not known', () => {
    const e = (listed_on: string | null): Estimate => ({ usd: 0.45, quantity: 2.2356, rate: { usd: 0.2, listed_on }, under_dont_ask: false });
    const q = (estimate: Estimate | null, duration_s = 8048): TranscribeQuote => ({ file: 'a.mkv', duration_s, upload_bytes: 44, engine: 'Scribe', estimate });
    const unknown = 'The length of a.mkv cannot be read, so the cost cannot be worked out beforehand. All of its sound is sent.';
    const cases: [string, TranscribeQuote, string, string, string][] = [
      ['listed price', q(e('2026-11-20')), '2.24 hours at the listed $0.20 per hour (2026-11-20). Your own plan may differ.', '≈ $0.45', '$0.45 · asks first'],
      ['own price', q(e(null)), '2.24 hours at your rate of $0.20 per hour. Your own plan may differ.', '≈ $0.45', '$0.45 · asks first'],
      ['free', q(null), '', '—', 'nothing (test run)'],
      ['a length that cannot be read', q({ ...e('2026-11-20'), usd: 0, quantity: 0 }, 0), unknown, 'not known', 'not known · asks first'],
    ];
    for (const [name, quote, note, cost, line] of cases) {
      expect([costNote(quote), sheetCost(quote), costValue(quote)], name).toEqual([note, cost, line]);
    }
  });
});
