import { describe, expect, it } from 'vitest';
import type { Job, PublishRequest } from '../types';
import { coverLog } from './coverMock';
import { jobSteps, mockInvoke, moduleFor } from './index';
import { posterLog } from './posterMock';

describe('demo back end', () => {
  it('hands each command to its module, first rule first', () => {
    const cases: [string, Record<string, unknown>, string][] = [
      ['download_info', {}, 'download'],
      ['pause_job', { id: 'download-1a2b' }, 'download'],
      ['start_voice', {}, 'voice'],
      ['voxcpm_local_status', {}, 'voice'],
      ['resume_job', { id: 'voice-77' }, 'voice'],
      ['translate_open', {}, 'translate'],
      ['start_split', {}, 'split'],
      ['poster_draw', {}, 'poster'],
      ['sorella_sign_in', {}, 'publish'],
      ['publish_genres', {}, 'publish'],
      ['resume_job', { id: 'publish-5f' }, 'publish'],
      ['chain_run', {}, 'chain'],
      ['combine_levels', {}, 'combine'],
      ['pause_job', { id: 'combine-9f' }, 'combine'],
      ['resume_job', { id: 'split-3c' }, 'split'],
      ['combine_frame', {}, 'covers'],
      ['combine_art_plan', {}, 'covers'],
      ['pause_job', { id: 'transcribe-1' }, 'base'],
      ['list_films', {}, 'base'],
    ];
    for (const [name, args, want] of cases) expect(moduleFor(name, args), name).toBe(want);
  });

  it('rejects commands it has no answer for', async () => {
    await expect(mockInvoke('debug_log', {})).rejects.toThrow('No mock for debug_log');
    await expect(mockInvoke('publish_series', { site: 'sorella' })).rejects.toThrow('No Sorella password is saved. Sign in in Settings first.');
    await expect(mockInvoke('chain_run', { dir: '/nowhere', answer: null })).rejects.toThrow('No such film.');
  });

  it('imports films under unique names, newest first', async () => {
    await mockInvoke('create_film', { path: '/demo/Sample Film A.mkv' });
    await mockInvoke('create_film', { path: '/demo/Sample Film A.mkv' });
    await mockInvoke('create_film', { path: '/demo/notes.srt' });
    const films = (await mockInvoke('list_films')) as { title: string; source: string | null; facts: unknown }[];
    expect(films.map((f) => f.title)).toEqual(['notes', 'Sample Film A 2', 'Sample Film A']);
    expect(films[0].source).toBeNull();
    expect(films[0].facts).toBeNull();
    await expect(mockInvoke('create_film', { path: '/demo/' })).rejects.toThrow('/demo/ is not a file.');
  });

  it('saves pictures sent as a Uint8Array, as the page sends them, or as a list of numbers', async () => {
    const jpeg = new Uint8Array([9, 0xff, 0xd8, 1]).subarray(1);
    await mockInvoke('combine_save_cover', { dir: '/d', name: 'a.jpg', jpeg });
    await mockInvoke('combine_save_cover', { dir: '/d', name: 'b.jpg', jpeg: [0xff, 0xd8, 2] });
    expect([...coverLog.saved.get('/d/a.jpg')!]).toEqual([0xff, 0xd8, 1]);
    expect([...coverLog.saved.get('/d/b.jpg')!]).toEqual([0xff, 0xd8, 2]);
    await expect(mockInvoke('combine_save_cover', { dir: '/d', name: 'c.jpg', jpeg: new Uint8Array([1, 2]) }))
      .rejects.toThrow('That picture can not be saved here.');
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0]);
    await mockInvoke('poster_save', { path: '/d/p.png', png });
    expect([...posterLog.saved.get('/d/p.png')!]).toEqual([...png]);
  });

  it('gives two films published into one series jobs of one id, each named by its folder', async () => {
    jobSteps.held = true;  // the jobs stay where they are while the commands look at them
    await mockInvoke('sorella_sign_in', { site: 'sorella', url: 'https://admin.sorella.tv', email: 'me@site.test', password: 'long enough' });
    const series = {
      title: '', slug: '', title_km: '', synopsis: '', synopsis_km: '', genres: [], free_episodes: 0, episode_price: 0,
      full_price: 0, full_price_was: 0, views_base: 0, credit: '', color: '', published: false, featured: false,
    };
    const press = (dir: string) => {
      const req: PublishRequest = {
        site: 'sorella', url: 'https://admin.sorella.tv', email: 'me@site.test', dir, series, poster: null, banner: null,
        episodes: [{ path: `${dir}/ep-01.mp4`, title: 'Episode 1' }], series_id: 41, season: null,
      };
      return mockInvoke('start_publish', { settings: req }) as Promise<Job>;
    };
    const a = await press('/lib/A');
    const b = await press('/lib/B');
    expect(b.id).toBe(a.id);
    const listed = async () => ((await mockInvoke('list_jobs')) as Job[]).filter((j) => j.id === a.id).map((j) => `${j.dir} ${j.state}`).sort();
    expect(await listed()).toEqual(['/lib/A running', '/lib/B running']);

    await expect(mockInvoke('pause_job', { id: a.id })).rejects.toThrow("Jobs of this id run for more than one film. Name the film's folder to pause one.");
    await mockInvoke('pause_job', { dir: '/lib/A', id: a.id });
    expect(await listed()).toEqual(['/lib/A paused', '/lib/B running']);
    await expect(mockInvoke('discard_job', { dir: '/lib/B', id: a.id })).rejects.toThrow('Pause the job before starting over.');
    await mockInvoke('discard_job', { dir: '/lib/A', id: a.id });
    expect(await listed()).toEqual(['/lib/B running']);
    await mockInvoke('pause_job', { id: a.id });
    expect(await listed()).toEqual(['/lib/B paused']);
    jobSteps.held = false;
  });
});
