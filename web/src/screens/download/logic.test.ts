import { describe, expect, it } from 'vitest';
import { jobKey } from '../../jobKey';
import type { Job, LinkInfo } from '../../types';
import {
  downloadOptions, holdBack, hostLabel, newlyDone, parseTime, partProblem, pauseOrder, queueOf, rowView, writeTime,
} from './logic';

function job(over: Partial<Job>): Job {
  return {
    id: 'download-1', tool: 'download', dir: '/lib/A', inputs: [], output: null, settings: {}, state: 'running',
    parts_done: 0, parts_total: 1, note: '', part_fraction: 0, problems: 0, error: null, log: [],
    created_at: 100, updated_at: 100, ...over,
  };
}

const video = { duration_s: 125, entries: [] } as unknown as LinkInfo;
const playlist = { duration_s: 4000, entries: [{ url: 'https://x.test/1', title: 'One', duration_s: 10 }] } as unknown as LinkInfo;

describe('download times', () => {
  it('reads typed times and writes them back', () => {
    const cases: [string, number | null][] = [
      ['1:02:03', 3723], ['62:03', 3723], ['3723', 3723], [' 0:30.5 ', 30.5], ['0', 0],
      ['1:02:60', null], ['1:60', null], ['1:2:3:4', null], ['', null], ['1:-2', null], ['1,5', null], ['a:10', null], ['1:', null],
    ];
    for (const [text, want] of cases) expect(parseTime(text), JSON.stringify(text)).toBe(want);
    expect([writeTime(3723), writeTime(59.6), writeTime(0)]).toEqual(['1:02:03', '0:01:00', '0:00:00']);
  });

  it('checks the part only for one video with the part ticked', () => {
    const cases: [LinkInfo | null, boolean, string, string, string | null][] = [
      [video, false, 'x', 'y', null],
      [playlist, true, '1:00', '0:30', null],
      [video, true, '0:00:00', '', 'Write the times as 1:02:03, 62:03 or 3723.'],
      [video, true, '1:00', '0:30', 'The end must come after the start.'],
      [video, true, '1:00', '1:00', 'The end must come after the start.'],
      [video, true, '0', '2:06', null],
      [video, true, '0', '2:06.5', 'The video is 0:02:05 long.'],
    ];
    for (const [info, on, from, to, want] of cases) expect(partProblem(info, on, from, to), `${from}–${to}`).toBe(want);
  });

  it('sends a section only when the part applies, and the sound copy only with a video', () => {
    const choices = { quality: 'audio' as const, audioToo: true, captions: false, onlyPart: true, from: '0:10', to: '1:00', rights: true };
    expect(downloadOptions(video, choices)).toEqual({ quality: 'audio', audio_too: false, captions: false, section: { from_s: 10, to_s: 60 }, rights: true });
    expect(downloadOptions(playlist, { ...choices, quality: '720' })).toMatchObject({ audio_too: true, section: null });
    expect(downloadOptions(video, { ...choices, to: 'soon' }).section).toBeNull();
  });

  it('holds the start back for the first reason that applies', () => {
    const missing = { name: 'yt-dlp', path: null, version: null };
    const found = { name: 'yt-dlp', path: '/usr/bin/yt-dlp', version: '2023.03.04' };
    expect(holdBack(missing, video, true, null)).toBe('yt-dlp is needed first');
    expect(holdBack(null, null, false, null)).toBe('Paste a link first');
    expect(holdBack(found, video, false, 'x')).toBe('Tick “I own this video or have permission to reuse it” first');
    expect(holdBack(found, video, true, 'The end must come after the start.')).toBe('The end must come after the start.');
    expect(holdBack(found, video, true, null)).toBeNull();
  });

  it('names the link by its host', () => {
    expect(hostLabel('https://www.youtube.com/watch?v=1')).toBe('youtube.com');
    expect(hostLabel(' https://m.facebook.com/x ')).toBe('m.facebook.com');
    expect(hostLabel('not a link')).toBe('Web');
  });
});

describe('the download queue', () => {
  it('shows each job state as its row', () => {
    const cases: [Partial<Job>, [string, string, string, string]][] = [
      [{ state: 'done', output: '/lib/A/a.mp4' }, ['Done', 'done', 'transcribe', 'Saved as a.mp4']],
      [{ state: 'done' }, ['Done', 'done', 'transcribe', 'Saved']],
      [{ state: 'failed', error: 'This video is private.' }, ['Failed', 'failed', 'retry', 'This video is private.']],
      [{ state: 'failed' }, ['Failed', 'failed', 'retry', 'Stopped. Retry to continue.']],
      [{ state: 'paused', part_fraction: 0.426 }, ['Paused', 'paused', 'resume', 'Paused at 43%. Resume continues the partial file.']],
      [{ state: 'paused' }, ['Paused', 'paused', 'resume', 'Paused.']],
      [{ state: 'queued' }, ['Waiting', 'waiting', 'pause', 'Starts when the download before it finishes.']],
      [{ state: 'running', note: 'Waiting for the download before it' }, ['Waiting', 'waiting', 'pause', 'Starts when the download before it finishes.']],
      [{ state: 'running', part_fraction: 0.5, note: '153 of 420 MB · about 2 minutes left' }, ['50%', 'running', 'pause', '153 of 420 MB · about 2 minutes left']],
      [{ state: 'running', part_fraction: 1.4 }, ['100%', 'running', 'pause', 'Starting']],
    ];
    for (const [over, [text, tone, action, note]] of cases) {
      expect(rowView(job(over)), JSON.stringify(over)).toMatchObject({ stateText: text, tone, action, note });
    }
  });

  it('orders the queue oldest first and pauses the one downloading last', () => {
    const jobs = {
      b: job({ id: 'download-b', created_at: 5, note: 'Waiting for the download before it' }),
      a: job({ id: 'download-a', created_at: 5, note: '1 of 5 MB' }),
      c: job({ id: 'download-c', created_at: 9, state: 'queued' }),
      old: job({ id: 'download-0', created_at: 1, state: 'done' }),
      t: job({ id: 'transcribe-1', tool: 'transcribe', created_at: 0 }),
    };
    const queue = queueOf(jobs);
    expect(queue.map((j) => j.id)).toEqual(['download-0', 'download-a', 'download-b', 'download-c']);
    expect(pauseOrder(queue).map((j) => j.id)).toEqual(['download-b', 'download-c', 'download-a']);
  });

  it('notices a download that finished since it was last seen, another film\'s of the same id apart', () => {
    const elsewhere = { dir: '/lib/B', id: 'download-c' };
    const seen = new Map<string, string>([
      [jobKey(job({ id: 'download-a' })), 'running'], [jobKey(job({ id: 'download-b' })), 'done'], [jobKey(elsewhere), 'running'],
    ]);
    const done = newlyDone(seen, [
      job({ id: 'download-a', state: 'done' }), job({ id: 'download-b', state: 'done' }), job({ id: 'download-c', state: 'done' }),
    ]);
    expect(done.map((j) => j.id)).toEqual(['download-a']);
    expect(newlyDone(seen, [job({ id: 'download-a', state: 'done' })])).toEqual([]);
  });
});
