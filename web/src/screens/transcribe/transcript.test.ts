import { describe, expect, it } from 'vitest';
import type { Transcript, TranscriptLine } from '../../types';
import {
  afterConfirm, filterCounts, HISTORY_LIMIT, merge, mergeTranscript, newHistory, push, redo, rename, setSpeaker, setText, shownLines,
  speakerLanes, speakerNumbers, split, splitPoint, srtBlock, undo,
} from './transcript';

function line(n: number, over: Partial<TranscriptLine> = {}): TranscriptLine {
  return { n, start_ms: n * 1000, end_ms: n * 1000 + 800, speaker: 1, text: `Line ${n}`, flags: [], confidence: null, checked: false, ...over };
}

function transcript(lines: TranscriptLine[], speakers: Transcript['speakers'] = { S1: { name: 'Dara', gender: 'male' } }): Transcript {
  return { lines, speakers, rules: ['low_confidence'], audio: null };
}

describe('transcript edits and history', () => {
  it('keeps the newest 200 steps: after 250 edits, 200 undos reach the 50th state and no further', () => {
    let h = newHistory(transcript([line(1)]));
    const states = [h.present];
    for (let i = 1; i <= 250; i++) {
      h = push(h, setText(h.present, 1, `edit ${i}`));
      states.push(h.present);
    }
    expect(h.past.length).toBe(HISTORY_LIMIT);
    for (let i = 0; i < 200; i++) h = undo(h);
    expect(h.present).toBe(states[50]);
    expect(undo(h)).toBe(h);
    h = redo(h);
    expect(h.present).toBe(states[51]);
  });

  it('adds nothing for a refused split or a merge of a speaker into itself', () => {
    const t = transcript([line(1, { text: 'Hello' }), line(2, { text: ' x ' })]);
    const h = newHistory(t);
    expect(split(t, 1)).toBe(t);
    expect(split(t, 2)).toBe(t);
    expect(split(t, 9)).toBe(t);
    expect(merge(t, 1, 1)).toBe(t);
    expect(push(h, split(t, 1))).toBe(h);
    expect(push(h, merge(t, 1, 1))).toBe(h);
  });

  it('finds split points: the nearest space, the middle of Chinese, none in one word', () => {
    const cases: [string, number | undefined, number | null][] = [
      ['Hello there my friend', undefined, 11],
      ['Hello there my friend', 7, 5],
      ['ab cd', 2.5, 2],
      ['Unbreakable', undefined, null],
      ['我们明天早上出发', undefined, 4],
      ['我们', 0, 1],
      ['我', undefined, null],
    ];
    for (const [text, p, want] of cases) expect(splitPoint(text, p), `${text} @ ${p}`).toBe(want);
  });

  it('splits a cue in time with its text and numbers the later cues on', () => {
    const t = transcript([
      line(1, { start_ms: 0, end_ms: 4000, text: 'Hello there my friend', speaker: 2, flags: ['overlap'], confidence: 0.8 }),
      line(2, { start_ms: 5000, end_ms: 6000 }),
    ]);
    const after = split(t, 1);
    expect(after.lines.map((l) => [l.n, l.start_ms, l.end_ms, l.text])).toEqual([
      [1, 0, 2095, 'Hello there'],
      [2, 2095, 4000, 'my friend'],
      [3, 5000, 6000, 'Line 2'],
    ]);
    expect(after.lines[1]).toMatchObject({ speaker: 2, flags: ['overlap'], confidence: 0.8, checked: false });
    const chinese = split(transcript([line(1, { start_ms: 0, end_ms: 1000, text: '我们明天出发' })]), 1);
    expect(chinese.lines.map((l) => l.text)).toEqual(['我们明', '天出发']);
  });

  it('adds a speaker named for its number, and merges one speaker into another', () => {
    const t = transcript([line(1), line(2, { speaker: 2 })], { S1: { name: 'Dara' }, S2: { name: 'Sophea', gender: 'female' } });
    const three = setSpeaker(t, 1, 3);
    expect(three.speakers.S3).toEqual({ name: 'Speaker 3' });
    expect(three.lines[0].speaker).toBe(3);
    expect(setSpeaker(three, 1, 3)).toBe(three);

    const h = push(newHistory(t), merge(t, 2, 1));
    expect(Object.keys(h.present.speakers)).toEqual(['S1']);
    expect(h.present.lines.map((l) => l.speaker)).toEqual([1, 1]);
    expect(undo(h).present).toBe(t);
  });
});

describe('a transcript save written again', () => {
  const file = transcript([line(1), line(2, { text: 'Hello there my friend' })], { S1: { name: 'Dara' }, S2: { name: 'Sophea' } });
  const mine = split(rename(setText(file, 1, 'Where is it?'), 'S1', 'Dara Keo'), 2);

  it('lands on the file as it was, a split included', () => {
    const merged = mergeTranscript(file, mine, file);
    expect(merged.lines).toBe(mine.lines);
    expect(merged.lines.map((l) => l.text)).toEqual(['Where is it?', 'Hello there', 'my friend']);
    expect(merged.speakers).toEqual({ S1: { name: 'Dara Keo' }, S2: { name: 'Sophea' } });
  });

  it('keeps a new transcription\'s cues, with the names the user gave where the file did not change them', () => {
    const made = transcript([line(1, { text: 'Another line', end_ms: 1900 }), line(2, { text: 'And more' })], { S1: { name: 'Dara' }, S2: { name: 'Speaker 2' } });
    const merged = mergeTranscript(file, mine, made);
    expect(merged.lines).toBe(made.lines);
    expect(merged.speakers).toEqual({ S1: { name: 'Dara Keo' }, S2: { name: 'Speaker 2' } });
  });

  it('merges line by line over the same cues, the file\'s change winning where both changed a field', () => {
    const mine1 = setSpeaker(setText(file, 1, 'Mine'), 2, 2);
    const theirs = transcript([line(1, { text: 'Theirs' }), line(2, { text: 'Hello there my friend', checked: true })], file.speakers);
    const merged = mergeTranscript(file, mine1, theirs);
    expect(merged.lines.map((l) => [l.text, l.speaker, l.checked])).toEqual([['Theirs', 1, false], ['Hello there my friend', 2, true]]);
    expect(mergeTranscript(file, file, theirs)).toBe(theirs);
  });
});

describe('what the editor shows', () => {
  it('lists speaker numbers from the map and the lines, and counts lines to check per filter', () => {
    const lines = [
      line(1, { speaker: 5, flags: ['overlap', 'low_confidence'] }),
      line(2, { speaker: null, flags: ['very_short'], checked: true }),
      line(3, { flags: ['uncertain_speaker'] }),
      line(4, { text: 'The TIDE turns' }),
    ];
    expect(speakerNumbers(transcript(lines, { S2: { name: 'x' } }))).toEqual([1, 2, 5]);
    expect(filterCounts(lines)).toEqual({ all: 4, speaker: 2, low_confidence: 1, very_short: 0 });
    expect(shownLines(lines, 'very_short', '').map((l) => l.n)).toEqual([2]);
    expect(shownLines(lines, 'all', '  tide ').map((l) => l.n)).toEqual([4]);
  });

  it('moves the selection on after a confirmation to the next line still to check', () => {
    const shown = [line(1, { flags: ['overlap'] }), line(2), line(3, { flags: ['overlap'] }), line(4)];
    expect(afterConfirm(shown, 1)).toBe(3);
    expect(afterConfirm(shown, 3)).toBe(4);
    expect(afterConfirm(shown, 4)).toBe(4);
  });

  it('draws a lane per speaker, joining lines less than 2 s apart', () => {
    const lines = [
      line(1, { start_ms: 0, end_ms: 1000 }),
      line(2, { start_ms: 2999, end_ms: 4000 }),
      line(3, { start_ms: 6000, end_ms: 7000 }),
      line(4, { start_ms: 500, end_ms: 900, speaker: null }),
      line(5, { start_ms: 8000, end_ms: 9000, speaker: 2 }),
    ];
    expect(speakerLanes(lines, [1, 2])).toEqual([
      { n: 1, spans: [{ start: 0, end: 4000 }, { start: 6000, end: 7000 }] },
      { n: 2, spans: [{ start: 8000, end: 9000 }] },
    ]);
    const unlabelled = lines.map((l) => ({ ...l, speaker: null }));
    expect(speakerLanes(unlabelled, [])[0].spans).toHaveLength(2);
  });

  it('writes a cue as the file holds it', () => {
    expect(srtBlock(line(612, { start_ms: 2_470_800, end_ms: 2_474_700, text: 'We should leave.' })))
      .toBe('612\n00:41:10,800 --> 00:41:14,700\n[S1] We should leave.');
    expect(srtBlock(line(1, { speaker: null, start_ms: 3_600_000, end_ms: 3_600_001, text: 'Hi' })))
      .toBe('1\n01:00:00,000 --> 01:00:00,001\nHi');
  });
});
