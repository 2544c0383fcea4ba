import { describe, expect, it } from 'vitest';
import { mockInvoke, moduleFor } from './index';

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
});
