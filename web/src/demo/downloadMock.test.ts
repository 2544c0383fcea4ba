import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Job, LinkInfo } from '../types';
import { mockInvoke } from './index';

afterEach(() => { vi.useRealTimers(); });

describe('demo downloads', () => {
  it('reads the request as the core does: the facts under info, the choices beside them', async () => {
    const info = (await mockInvoke('download_info', { url: 'https://www.youtube.com/watch?v=abc', playlist: false })) as LinkInfo;
    const choices = { quality: '720', audio_too: false, captions: true, section: null, rights: true };
    await expect(mockInvoke('download_start', { req: { ...info, ...choices } }))
      .rejects.toThrow('invalid args `req` for command `download_start`: missing field `info`');
    await expect(mockInvoke('download_start', { req: { info, ...choices, rights: false } }))
      .rejects.toThrow('Tick “I own this video or have permission to reuse it” first. Nothing was downloaded.');
    await expect(mockInvoke('download_info', { url: 'youtube.com/watch', playlist: false }))
      .rejects.toThrow('That is not a link. Paste the full address, starting with https://.');

    vi.useFakeTimers();
    const playlist = (await readPlaylist()) as LinkInfo;
    const jobs = (await mockInvoke('download_start', { req: { info: playlist, ...choices } })) as Job[];
    expect(jobs).toHaveLength(3);
    expect(new Set(jobs.map((j) => j.dir)).size).toBe(3);
    // One downloads, the others wait; none is listed as stopped.
    const listed = (await mockInvoke('list_jobs')) as Job[];
    const mine = listed.filter((j) => jobs.some((x) => x.id === j.id));
    expect(mine.map((j) => j.state)).toEqual(['running', 'running', 'running']);
    expect(mine.filter((j) => j.note === 'Waiting for the download before it')).toHaveLength(2);
  });
});

async function readPlaylist() {
  const pending = mockInvoke('download_info', { url: 'https://www.youtube.com/playlist?list=PL1', playlist: true });
  await vi.advanceTimersByTimeAsync(1000);
  return pending;
}
