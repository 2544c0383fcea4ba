import { describe, expect, it } from 'vitest';
import type { Chain, Film } from '../../types';
import { asLink, fileDetail, filmSummary, homeFilm, toolForFile } from './logic';

const film = (over: Partial<Film>): Film => ({
  dir: '/f', title: 'F', stem: 'f', source: 'f.mkv', created_at: 1, files: [], chain: null,
  facts: { duration_s: 8048, size_bytes: 4_812_000_000, height: 1080, video_codec: 'h264', audio_channels: 6 },
  ...over,
});

describe('home rules', () => {
  it('opens each file with its tool', () => {
    const cases: [string, string][] = [
      ['f.km.srt', 'voice'], ['f.en.srt', 'translate'], ['f.km.wav', 'combine'], ['f.km.mp4', 'combine'],
      ['f.mkv', 'transcribe'], ['f.speakers.json', 'transcribe'],
    ];
    for (const [name, tool] of cases) expect(toolForFile(name), name).toBe(tool);
  });

  it('sums up films and files', () => {
    expect(filmSummary(film({}))).toBe('2:14:08 · 1080p · h264 · 5.1 sound · 4.8 GB');
    expect(filmSummary(film({ facts: { duration_s: 61, size_bytes: 1500, audio_channels: 2 } }))).toBe('1:01 · audio only · stereo · 1.5 KB');
    expect(filmSummary(film({ facts: null }))).toBe('subtitles only');
    const f = film({});
    expect(fileDetail(f, { name: 'f.mkv', size_bytes: 9, record: null, stale_inputs: [] })).toBe('1080p · 5.1 sound');
    expect(fileDetail(f, { name: 'f.en.srt', size_bytes: 182_000, record: null, stale_inputs: [] })).toBe('182 KB');
  });

  it('picks the film with an unfinished full dub, else the newest', () => {
    const waiting: Chain = { state: { state: 'check_speakers' } };
    const done: Chain = { state: { state: 'done' } };
    const a = film({ dir: '/a', chain: done });
    const b = film({ dir: '/b', chain: waiting });
    expect(homeFilm([a, b])?.dir).toBe('/b');
    expect(homeFilm([a, film({ dir: '/c' })])?.dir).toBe('/a');
    expect(homeFilm([])).toBeNull();
  });

  it('takes only one web address as a link', () => {
    const cases: [string, string | null][] = [
      ['  https://www.youtube.com/watch?v=abc ', 'https://www.youtube.com/watch?v=abc'],
      ['http://fb.watch/x', 'http://fb.watch/x'],
      ['https://a.b/x https://c.d/y', null],
      ['ftp://a.b/x', null],
      ['look at https://a.b', null],
      ['https://', null],
    ];
    for (const [text, want] of cases) expect(asLink(text), text).toBe(want);
  });
});
