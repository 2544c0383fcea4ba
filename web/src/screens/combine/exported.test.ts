import { describe, expect, it } from 'vitest';
import type { CombineRecord, Film } from '../../types';
import { episodeCount, episodesLine, filesWritten, formatTook, resolvePath, summary, validMinutes } from './exported';

const film: Film = {
  dir: '/lib/Harbour', title: 'Harbour', stem: 'Harbour', source: 'Harbour.mkv', facts: null, created_at: 1, chain: null,
  files: ['Harbour.mkv', 'Harbour.km.wav', 'Harbour.km.srt', 'Harbour.km.mp4'].map((name) => ({ name, size_bytes: 1, record: null, stale_inputs: [] })),
};

const record = (over: Partial<CombineRecord['report']> = {}, settings: Partial<CombineRecord['settings']> = {}): CombineRecord => ({
  settings: {
    video: '/lib/Harbour/Harbour.mkv', voice: '/old/place/Harbour.km.wav', music: '/music/bed.wav', split_music: false,
    mix: { voice: { db: 0, mute: false }, music: { db: -6, mute: false }, original: { db: -18, mute: true }, duck: true },
    lufs: -16, offset_ms: 0, picture: 'copy', tracks: 'khmer_only', subs: { burn: '/lib/Harbour/Harbour.km.srt' },
    sample_from: null, out: '/lib/Harbour/Harbour.km.mp4', ...settings,
  },
  report: {
    took_s: 125, loudness: { input_i: -21.44, output_i: -16, output_tp: -1.62 },
    length: { video_s: 5700, voice_s: 5700, diff_s: 0, matches: true },
    cues: 1842, speakers: 4, overruns: 0, look: [], ...over,
  },
});

describe('the exported view', () => {
  it('takes whole minutes for its run time', () => {
    expect([formatTook(59), formatTook(60), formatTook(125)]).toEqual(['59 s', '1 min 0 s', '2 min 5 s']);
  });

  it('lists the files written, a recorded path found in the film folder at its new place', () => {
    const file = { name: 'Harbour.km.mp4', size_bytes: 4_900_000_000, record: null, stale_inputs: [] };
    expect(filesWritten(film, file, record())).toEqual([
      { type: 'MP4', path: '/lib/Harbour/Harbour.km.mp4', note: '4.9 GB · Khmer mix only' },
      { type: 'SRT', path: '/lib/Harbour/Harbour.km.srt', note: 'Khmer subtitles, also drawn into the picture' },
      { type: 'WAV', path: '/lib/Harbour/Harbour.km.wav', note: 'Khmer voices only' },
      { type: 'WAV', path: '/music/bed.wav', note: 'Music and effects only' },
    ]);
    const plain = filesWritten(film, file, record({}, { subs: 'none', music: null, tracks: 'khmer_and_original' }));
    expect(plain.map((f) => f.type)).toEqual(['MP4', 'WAV']);
    expect(plain[0].note).toBe('4.9 GB · Khmer mix + original sound');
    expect(resolvePath(film, 'C:\\elsewhere\\x.wav')).toBe('C:\\elsewhere\\x.wav');
  });

  it('sums up the report, marking overruns and a length mismatch', () => {
    const rows = (r: CombineRecord) => summary(r).map((s) => [s.label, s.value, s.warn]);
    expect(rows(record())).toEqual([
      ['Export took', '2 min 5 s', false], ['Cues', '1,842', false], ['Speakers', '4', false],
      ['Lines that overrun', '0', false], ['Loudness', '\u221216.0 LUFS', false], ['True peak', '\u22121.6 dBTP', false],
      ['Video and audio length', 'match', false],
    ]);
    const odd = rows(record({ cues: null, speakers: null, overruns: 3, length: { video_s: 1, voice_s: 1, diff_s: -2.34, matches: false } }));
    expect(odd.map((r) => r[0])).not.toContain('Cues');
    expect(odd.map((r) => r[0])).not.toContain('Speakers');
    expect(odd).toContainEqual(['Lines that overrun', '3', true]);
    expect(odd).toContainEqual(['Video and audio length', 'voice ends 2.3 s before the video', true]);
    expect(rows(record({ length: { video_s: 1, voice_s: 1, diff_s: 1.06, matches: false } })))
      .toContainEqual(['Video and audio length', 'voice runs 1.1 s past the end of the video', true]);
  });
});

describe('the episode cutter', () => {
  it.each([
    [95 * 60, 10, 10],
    [95 * 60, 120, 1],
    [95 * 60, 0, 0],
    [95 * 60, 361, 0],
    [95 * 60, NaN, 0],
    [3600, 30, 2],
  ])('a film of %i s at %s minutes makes %i episodes', (duration, minutes, want) => {
    expect(episodeCount(duration, minutes)).toBe(want);
  });

  it('bounds the minutes from 1 to 360', () => {
    expect([1, 360, 0.5, 361, Infinity].map(validMinutes)).toEqual([true, true, false, false, false]);
  });

  it('names the first and last episode', () => {
    expect(episodesLine(['/e/H ep-01.mp4'])).toBe('1 episode · H ep-01.mp4 … ');
    expect(episodesLine(['/e/H ep-01.mp4', '/e/H ep-02.mp4', '/e/H ep-03.mp4'])).toBe('3 episodes · H ep-01.mp4 … H ep-03.mp4');
  });
});
