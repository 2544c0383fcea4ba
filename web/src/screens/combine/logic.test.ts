import { describe, expect, it } from 'vitest';
import type { CombineRecord, Film, FileRow, Mix } from '../../types';
import {
  applyEdit, DEFAULT_MIX, filmPaths, formatClock, formatDb, formatGain, jobSettings, lengthCheck,
  lengthSentence, levelAt, litSegments, mixFromSettings, musicMode, newHistory, openingMix, redo, relativeTime,
  sampleStart, segmentKind, setChannel, staleMessage, typedOffset, undo, withMusicMode, type History, type MixSettings,
} from './logic';

const DIR = '/Users/ana/Movies/Varnelle/Harbour';
const row = (name: string, tool = 'imported', settings: unknown = null): FileRow => ({
  name, size_bytes: 1, record: { tool, made_at: 1, settings, inputs: [] }, stale_inputs: [],
});
const film = (...names: string[]): Film => ({
  dir: DIR, title: 'Harbour', stem: 'Harbour', source: 'Harbour.mkv', facts: null, created_at: 1, chain: null,
  files: [row('Harbour.mkv'), ...names.map((n) => row(n))],
});
const paths = filmPaths(film('Harbour.km.wav', 'Harbour.km.srt'));

describe('the mix history', () => {
  const music = (h: History) => h.present.mix.music.db;
  const drag = (h: History, key: string, values: number[]) =>
    values.reduce((acc, db) => applyEdit(acc, (o) => setChannel(o, 'music', { db }), key), h);

  it('makes one step per drag, per key press and per run of typing', () => {
    let h = newHistory(DEFAULT_MIX);
    h = drag(h, 'music#100', [-5.5, -4, -3, -2]);
    expect([h.past.length, music(h)]).toEqual([1, -2]);

    h = ['music#200', 'music#300', 'music#400'].reduce((acc, key) => drag(acc, key, [music(acc) + 0.5]), h);
    expect(h.past.length).toBe(4);

    for (const typed of [1, 12, 120]) h = applyEdit(h, (o) => ({ ...o, offsetMs: typed }), 'offset-typed');
    expect([h.past.length, h.present.offsetMs]).toEqual([5, 120]);
    h = applyEdit(h, (o) => ({ ...o, offsetMs: o.offsetMs + 40 }));
    expect([h.past.length, h.present.offsetMs]).toEqual([6, 160]);

    // An edit that changes nothing is no step, and keeps the key's run going.
    expect(applyEdit(h, (o) => ({ ...o }))).toBe(h);
  });

  it('undoes and redoes without a limit; a new edit after an undo empties the future', () => {
    let h = newHistory(DEFAULT_MIX);
    for (let i = 1; i <= 300; i++) h = applyEdit(h, (o) => ({ ...o, offsetMs: i }));
    expect(h.past.length).toBe(300);
    h = undo(undo(h));
    expect([h.present.offsetMs, h.future.map((o) => o.offsetMs)]).toEqual([298, [299, 300]]);
    expect(redo(h).present.offsetMs).toBe(299);
    // A repeated key right after an undo still starts a new step.
    const typed = applyEdit(applyEdit(h, (o) => ({ ...o, offsetMs: 5 }), 'offset-typed'), (o) => ({ ...o, offsetMs: 7 }), 'offset-typed');
    expect([typed.future, typed.past.length, typed.present.offsetMs]).toEqual([[], 299, 7]);
    expect(undo(newHistory(DEFAULT_MIX)).present).toBe(DEFAULT_MIX);
  });
});

describe('opening a film', () => {
  const exported: CombineRecord = {
    settings: { ...jobSettings({ ...DEFAULT_MIX, offsetMs: 80, lufs: -23, subsMode: 'burn' }, paths, 'h264', null) },
    report: {} as CombineRecord['report'],
  };
  it.each([
    ['a stored record over the defaults', JSON.stringify({ lufs: -14, mix: { voice: { db: 2, mute: false } } }), exported, paths.defaultVoice,
      { ...DEFAULT_MIX, lufs: -14, mix: { voice: { db: 2, mute: false } } as unknown as Mix }],
    ['an unreadable record: the export', '{not json', exported, paths.defaultVoice,
      { ...DEFAULT_MIX, offsetMs: 80, lufs: -23, subsMode: 'burn', picture: 'reencode' }],
    ['an export without the film\'s own voice track: the defaults', null, exported, null, DEFAULT_MIX],
    ['nothing: the defaults', null, null, paths.defaultVoice, DEFAULT_MIX],
  ] as const)('%s', (_, stored, record, voice, want) => {
    expect(openingMix(stored, record, voice)).toEqual(want);
  });

  it('reads back a chosen voice track and each subtitle form', () => {
    const base = jobSettings(DEFAULT_MIX, paths, 'h264', null);
    expect(mixFromSettings({ ...base, voice: '/elsewhere/v.wav' }, paths.defaultVoice).voice).toBe('/elsewhere/v.wav');
    expect(mixFromSettings({ ...base, subs: 'none' }, paths.defaultVoice).subsMode).toBe('none');
    expect(mixFromSettings({ ...base, subs: { track: 'x' } }, paths.defaultVoice).subsMode).toBe('track');
  });
});

describe('the job settings', () => {
  const o = (over: Partial<MixSettings>) => ({ ...DEFAULT_MIX, ...over });
  it.each([
    ['defaults', o({}), 'h264', { picture: 'copy', subs: { track: `${DIR}/Harbour.km.srt` }, split_music: false }],
    ['burn re-encodes', o({ subsMode: 'burn' }), 'h264', { picture: 'reencode', subs: { burn: `${DIR}/Harbour.km.srt` } }],
    ['an uncopyable codec re-encodes', o({ picture: 'copy' }), 'prores', { picture: 'reencode' }],
    ['an unknown codec copies', o({}), null, { picture: 'copy' }],
    ['split music without a file', o({ splitMusic: true }), 'h264', { split_music: true, music: null }],
    ['a music file wins over the split', o({ splitMusic: true, music: '/m.wav' }), 'h264', { split_music: false, music: '/m.wav' }],
    ['subtitles left out', o({ subsMode: 'none' }), 'h264', { subs: 'none' }],
  ] as const)('%s', (_, mix, codec, want) => {
    expect(jobSettings(mix, paths, codec, null)).toMatchObject({ ...want, out: `${DIR}/Harbour.km.mp4`, sample_from: null });
  });

  it('has no subtitles without a .km.srt, and a sample goes to its own file', () => {
    const bare = filmPaths(film('Harbour.km.wav'));
    const s = jobSettings({ ...DEFAULT_MIX, voice: '/v.wav' }, bare, 'h264', 480);
    expect([s.subs, s.voice, s.sample_from, s.out]).toEqual(['none', '/v.wav', 480, `${DIR}/Harbour.km.sample.mp4`]);
    expect(jobSettings(DEFAULT_MIX, filmPaths(film()), 'h264', null).voice).toBe('');
  });

  it('unmuting the original with no music keeps it quietly under the voices', () => {
    const none = withMusicMode(DEFAULT_MIX, 'none');
    expect(musicMode(none)).toBe('none');
    expect(musicMode(setChannel(none, 'original', { mute: false }))).toBe('original');
    const file = withMusicMode(none, 'file', '/m.wav');
    expect([musicMode(file), file.mix.original.mute]).toEqual(['file', true]);
  });
});

describe('checks, meters and levels', () => {
  it.each([
    [90, 550_000, 0],
    [600, 550_000, 480],
    [600, 30_000, 30],
  ])('a sample of a %i s film with the playhead at %i ms starts at %i s', (length, at, want) => {
    expect(sampleStart(at, length)).toBe(want);
  });

  it('matches lengths within half a second, offset included', () => {
    const facts = (voice: number) => ({ video: { duration_s: 100, size_bytes: 1 }, voice: { duration_s: voice, size_bytes: 1 }, music: null, subs: null, can_burn: false });
    expect(lengthCheck(facts(100.5), 0)?.matches).toBe(true);
    expect(lengthCheck(facts(100), 500)?.matches).toBe(true);
    expect(lengthCheck(facts(100), 501)).toMatchObject({ matches: false });
    expect(lengthCheck(facts(97), 0)?.diff).toBe(-3);
    expect(lengthCheck({ ...facts(1), voice: null }, 0)).toBeNull();
  });

  it.each([
    [-12, { db: -6, mute: false }, false, 14],
    [0, { db: 6, mute: false }, false, 22],
    [0, { db: 0, mute: true }, false, 0],
    [0, { db: 0, mute: false }, true, 0],
    [null, { db: 0, mute: false }, false, 0],
    [-60, { db: -24, mute: false }, false, 0],
  ])('a level of %s with %o (disabled %s) lights %i', (level, ch, disabled, want) => {
    expect(litSegments(level, ch, disabled)).toBe(want);
  });

  it('colours the top segments', () => {
    const kinds = Array.from({ length: 22 }, (_, i) => segmentKind(i));
    expect([kinds.filter((k) => k === 'on').length, kinds.filter((k) => k === 'hot').length, kinds.filter((k) => k === 'over').length])
      .toEqual([16, 4, 2]);
  });

  it('reads a strip at a time', () => {
    const strip = { step_ms: 100, db: [-10, -20, -30] };
    expect([levelAt(strip, 150), levelAt(strip, 300), levelAt(strip, -1), levelAt({ step_ms: 100, db: [] }, 0), levelAt(null, 0)])
      .toEqual([-20, -60, -60, null, null]);
  });

  it('reads a typed offset as a whole number', () => {
    expect(['120', '12.6', '-40', '', 'abc'].map(typedOffset)).toEqual([120, 13, -40, 0, 0]);
  });
});

describe('formatters', () => {
  it('formats clocks, decibels and gains', () => {
    expect([formatClock(3_725_000), formatClock(0), formatClock(360_000_999)]).toEqual(['01:02:05', '00:00:00', '00:00:00']);
    expect([formatDb(-16), formatDb(0), formatDb(1.25)]).toEqual(['\u221216.0', '0.0', '1.3']);
    expect([formatGain(1.5, false), formatGain(-6, false), formatGain(0, false), formatGain(3, true)])
      .toEqual(['+1.5 dB', '\u22126.0 dB', '0.0 dB', 'Muted']);
  });

  it('says how long ago', () => {
    const at = 1_000_000;
    expect([89, 90, 3599, 3600, 86_399, 86_400, 172_800, 500_000].map((age) => relativeTime(at - age, at)))
      .toEqual(['just now', '2 min ago', '60 min ago', '1 h ago', '24 h ago', 'yesterday', '2 days ago', '6 days ago']);
  });

  it('words lengths and stale exports', () => {
    expect(lengthSentence(-2.34)).toBe('The voice track ends 2.3 s before the video');
    expect(lengthSentence(1.06)).toBe('The voice track runs 1.1 s past the end of the video');
    expect(staleMessage('H.km.mp4', ['H.km.srt', 'H.km.wav'], 'H')).toBe('H.km.mp4 was exported before the Khmer voice track changed in 4 Voice. Export again to include the change.');
    expect(staleMessage('H.km.mp4', ['H.km.srt'], 'H')).toContain('before the translation changed in 3 Translate.');
    expect(staleMessage('H.km.mp4', ['H.mkv', 'm.wav'], 'H')).toContain('before H.mkv and m.wav changed.');
  });
});
