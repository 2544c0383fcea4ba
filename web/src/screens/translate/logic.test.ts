import { describe, expect, it } from 'vitest';
import { newHistory, push, undo } from '../../stores/history';
import type { Doc, DocLine, Job } from '../../types';
import {
  againAsk, chosenOf, edits, filterCounts, focusRequest, glossaryOf, keepUnchanged, reviewEntries, runCardLine, setLineText, sheetCost, srtBlock,
  mergeDoc, staleMessage, staleRedoLabel, ticksFor, unfinishedRun,
} from './logic';

const line = (n: number, over: Partial<DocLine> = {}): DocLine => ({
  n, start_ms: n * 3000, end_ms: n * 3000 + 2000, speaker: 1, text: 'ក', source: 'Hi', failed: null, edited: false, stale: false, ...over,
});
const doc = (lines: DocLine[]): Doc => ({
  lines, source: '/f/a.en.srt', stale: [], removed: [], proposals: {}, rates: { default: null, speakers: {} }, base_rate: 8, too_long: 1.1,
});

describe('editing the translation', () => {
  it('an edit is trimmed, marks the line edited and clears its failure; the same text is no step', () => {
    const d = doc([line(1, { failed: 'refused' })]);
    const e = setLineText(d, 1, '  សួស្តី ');
    expect(e.lines[0]).toMatchObject({ text: 'សួស្តី', edited: true, failed: null });
    expect(setLineText(e, 1, 'សួស្តី  ')).toBe(e);
  });

  it('after 201 edits undo goes back 200 steps', () => {
    let h = newHistory(doc([line(1)]));
    for (let i = 0; i < 201; i++) h = push(h, setLineText(h.present, 1, `ក${i}`));
    let undos = 0;
    for (let u = undo(h); u !== h; h = u, u = undo(h)) undos += 1;
    expect(undos).toBe(200);
    expect(h.present.lines[0].text).toBe('ក0');
  });

  it('counts each filter', () => {
    const long = 'ក'.repeat(30);
    const d = doc([line(1), line(2, { text: long, edited: true }), line(3, { failed: 'x', stale: true }), line(4, { text: '' })]);
    expect(filterCounts(d)).toEqual({ all: 4, long: 1, failed: 1, changed: 1, edited: 1 });
  });
});

describe('a save of the translation', () => {
  const texts = (d: Doc) => d.lines.map((l) => `${l.text}${l.edited ? '*' : ''}`);
  const file = doc([line(1, { text: 'ក' }), line(2, { text: 'ខ' }), line(3, { text: 'គ', failed: 'refused' })]);
  const mine = setLineText(setLineText(file, 1, 'ឃ'), 3, 'ង');

  it('sends the lines the user changed, each with its text and edited mark, and only those', () => {
    expect(edits(file, mine)).toEqual([{ n: 1, text: 'ឃ', edited: true }, { n: 3, text: 'ង', edited: true }]);
    expect(edits(undefined, file)).toHaveLength(3);
  });

  it('puts the user\'s lines onto the file as it is now, where the file did not change them since', () => {
    const cases: { name: string; theirs: Doc; want: string[] }[] = [
      { name: 'the file as it was', theirs: file, want: ['ឃ*', 'ខ', 'ង*'] },
      {
        name: 'a run wrote cue 2, another screen cue 1',
        theirs: doc([line(1, { text: 'ច', edited: true }), line(2, { text: 'ឆ' }), line(3, { text: 'គ', failed: 'refused' })]),
        want: ['ច*', 'ឆ', 'ង*'],
      },
      { name: 'the source lost cue 3', theirs: doc([line(1, { text: 'ក' }), line(2, { text: 'ខ' })]), want: ['ឃ*', 'ខ'] },
    ];
    for (const c of cases) expect(texts(mergeDoc(file, mine, c.theirs)), c.name).toEqual(c.want);
    expect(mergeDoc(file, mine, file).lines[2].failed).toBeNull();
    const newer = doc([line(1, { text: 'ច' }), line(2, { text: 'ខ' }), line(3, { text: 'ង', edited: true })]);
    expect(mergeDoc(file, mine, newer)).toBe(newer);
  });
});

describe('the shorter review', () => {
  it('ticks belong to the proposals they were set on; Use takes only ticked proposals that are shown', () => {
    const long = 'ក'.repeat(30);
    const d = doc([line(1, { text: long }), line(3)]);
    // Cue 1's proposal is quicker to say, cue 3's slower; cue 9 is not in the document.
    const proposals = { 1: 'ក', 3: long, 9: 'ក' };
    const entries = reviewEntries(d, d.lines, proposals);
    expect([...ticksFor(null, proposals, entries)]).toEqual([1]);
    // Ticks set on another film's proposals, or on the proposals before a run, do not carry over.
    expect([...ticksFor({ of: { 3: 'ក' }, on: new Set([3]) }, proposals, entries)]).toEqual([1]);
    const own = new Set([3, 9]);
    expect(ticksFor({ of: proposals, on: own }, proposals, entries)).toBe(own);
    expect(chosenOf(entries, own)).toEqual({ 3: long });
  });
});

describe('what the sheets and the banner say', () => {
  it('translating cues again asks first whenever an edited cue is among them', () => {
    const d = doc([line(1, { edited: true }), line(2), line(3, { edited: true })]);
    const cases: [number[], string, string, boolean][] = [
      [[2], 'Translate cue 2 again?', ' Only this cue changes; every other line stays as it is.', false],
      [[1], 'Translate cue 1 again?', ' Only this cue changes; every other line stays as it is. You edited this line by hand; your version is replaced.', true],
      [[1, 2], 'Translate 2 cues again?', ' Only these cues change; every other line stays as it is. 1 of them you edited by hand; your version is replaced.', true],
      [[1, 2, 3], 'Translate 3 cues again?', ' Only these cues change; every other line stays as it is. 2 of them you edited by hand; your versions are replaced.', true],
    ];
    for (const [cues, title, notice, forced] of cases) {
      expect(againAsk(d, cues)).toEqual({ title, confirm: 'Translate again', notice, forced });
    }
  });

  it('prices and stale texts', () => {
    const rate = { usd: 0.3, listed_on: '2026-11-21' };
    expect(sheetCost({ usd: 0.004, quantity: 1, rate, under_dont_ask: false }, false)).toBe('≈ $0.01 or less');
    expect(sheetCost({ usd: 0.37, quantity: 1, rate, under_dont_ask: false }, false)).toBe('≈ $0.37');
    expect(sheetCost(null, true)).toBe('Your Claude subscription');
    expect(sheetCost(null, false)).toBe('Nothing (test run)');
    expect(staleMessage('a.en.srt', 3, 1)).toBe('a.en.srt changed after this translation was made: 3 cues changed or new, 1 gone.');
    expect(staleMessage('a.en.srt', 0, 2)).toBe('a.en.srt changed after this translation was made: no cue\'s text, time or speaker changed, 2 gone.');
    expect([staleRedoLabel(0), staleRedoLabel(1), staleRedoLabel(4)]).toEqual(['Update the file', 'Translate only those 1 cue', 'Translate only those 4 cues']);
  });
});

describe('glossary, hand-over and the saved cue', () => {
  it('saves filled rows only, the later of two equal terms winning', () => {
    expect(glossaryOf([
      { id: 1, term: ' Dara ', km: 'ដារ៉ា' }, { id: 2, term: 'Tide', km: '' }, { id: 3, term: 'Dara', km: ' ដារ៉ា២ ' },
    ])).toEqual({ Dara: 'ដារ៉ា២' });
  });

  it('opens a cue only for this output and a cue it has', () => {
    const d = doc([line(612)]);
    const cases: [string | null, number | null][] = [
      [JSON.stringify({ srt: '/f/a.km.srt', n: 612 }), 612],
      [JSON.stringify({ srt: '/g/b.km.srt', n: 612 }), null],
      [JSON.stringify({ srt: '/f/a.km.srt', n: 5 }), null],
      ['{not json', null],
      [null, null],
    ];
    for (const [raw, n] of cases) expect(focusRequest(raw, '/f/a.km.srt', d)).toBe(n);
  });

  it('shows the cue as the file holds it', () => {
    expect(srtBlock({ ...line(612), start_ms: 2_470_800, end_ms: 2_474_700, text: 'យើង' })).toBe('612\n00:41:10,800 --> 00:41:14,700\n[S1] យើង');
  });
});

describe('the run card', () => {
  it('shows the note of a job at work, else the batch it is at', () => {
    const job = { parts_done: 2, parts_total: 5, note: 'Translating batch 3 of 4' };
    const cases: [string, Parameters<typeof runCardLine>[0], string][] = [
      ['running with a note', { ...job, state: 'running' }, 'Translating batch 3 of 4'],
      ['queued without a note', { ...job, state: 'queued', note: '' }, 'Batch 3 of 4'],
      ['paused keeps no stale note', { ...job, state: 'paused', note: 'Paused' }, 'Batch 3 of 4'],
      ['failed', { ...job, state: 'failed' }, 'Batch 3 of 4'],
      ['at the writing part', { ...job, state: 'failed', parts_done: 4 }, 'Batch 4 of 4'],
    ];
    for (const [name, j, want] of cases) expect(runCardLine(j), name).toBe(want);
  });
});

describe('the run the strip shows', () => {
  it('keeps a paused run in view once a run of other cues beside it is done', () => {
    const job = (id: string, state: Job['state'], updated_at: number, only: number[] | null, dir = '/f'): Job => ({
      id, tool: 'translate', dir, inputs: [], output: null, settings: { task: 'translate', only }, state, parts_done: 1, parts_total: 3,
      note: '', part_fraction: 0, problems: 0, error: null, log: [], created_at: 1, updated_at,
    });
    const whole = job('whole', 'paused', 10, null);
    const cases: [string, Job[], string | null][] = [
      ['the cue run is done', [whole, job('cue', 'done', 20, [3])], 'whole'],
      ['the cue run is at work', [whole, job('cue', 'running', 20, [3])], 'cue'],
      ['a failed cue run is older than the done whole run', [job('cue', 'failed', 5, [3]), job('whole', 'done', 10, null)], null],
      ['another film', [job('other', 'paused', 5, null, '/g'), job('cue', 'done', 20, [3])], null],
      ['some cues paused, one cue done', [job('sixty', 'paused', 10, [1, 2, 3]), job('cue', 'done', 20, [3])], 'sixty'],
      ['some cues paused, the whole file done after', [job('sixty', 'paused', 10, [1, 2, 3]), job('whole', 'done', 20, null)], null],
    ];
    for (const [name, list, want] of cases) {
      expect(unfinishedRun(Object.fromEntries(list.map((j) => [j.id, j])), '/f')?.id ?? null, name).toBe(want);
    }
  });
});

describe('the live table', () => {
  it('keeps the rows a batch did not touch, so only the new ones redraw', () => {
    const before = [line(1, { text: '' }), line(2, { text: '' })];
    const after = keepUnchanged(before, [line(1, { text: '' }), line(2, { text: 'ក' })]);
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
  });
});
