import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Film, KeyStatuses, Settings } from '../types';

const createFilm = vi.fn<(path: string) => Promise<Film>>();
const keyStatuses = vi.fn<() => Promise<Partial<KeyStatuses>>>();
const getSettings = vi.fn<() => Promise<Partial<Settings>>>();
vi.mock('../api', () => ({
  core: {
    createFilm: (p: string) => createFilm(p),
    keyStatuses: () => keyStatuses(),
    getSettings: () => getSettings(),
  },
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
}));

const { useApp } = await import('./app');

const film = (title: string) => ({ dir: `/lib/${title}`, title }) as Film;

beforeEach(() => useApp.setState({ films: [], error: null, announcement: '', currentDir: null, route: 'home' }));

describe('app store', () => {
  it('adds films side by side and keeps a failure raised meanwhile', async () => {
    useApp.setState({ error: 'An old failure.' });
    let finishFirst!: (f: Film) => void;
    createFilm.mockImplementationOnce(() => new Promise((r) => { finishFirst = r; }));
    createFilm.mockRejectedValueOnce(new Error('Not a film.'));
    const first = useApp.getState().addFilm('/in/One.mkv');
    await useApp.getState().addFilm('/in/notes.txt');
    finishFirst(film('One'));
    await first;
    const s = useApp.getState();
    expect(s.error).toBe('Could not add that file. Not a film.');
    expect(s.films.map((f) => f.title)).toEqual(['One']);
    expect(s.currentDir).toBe('/lib/One');
    expect(s.announcement).toBe('One added.');

    createFilm.mockResolvedValueOnce(film('Two'));
    await useApp.getState().addFilm('/in/Two.mkv');
    expect(useApp.getState().error).toBeNull();
    expect(useApp.getState().films.map((f) => f.title)).toEqual(['Two', 'One']);
  });

  it('counts a site as signed in only with its key and its e-mail', async () => {
    const cases: [string, Partial<KeyStatuses> | Error, Partial<Settings>, string[]][] = [
      ['both sites', { sorella: true, tavik: true }, { sorella_email: 'a@b', tavik_email: 'c@d' }, ['sorella', 'tavik']],
      ['key without e-mail', { sorella: true, tavik: true }, { sorella_email: '', tavik_email: 'c@d' }, ['tavik']],
      ['e-mail without key', { sorella: false }, { sorella_email: 'a@b', tavik_email: '' }, []],
      ['failed key read', new Error('keychain: locked'), { sorella_email: 'a@b' }, []],
    ];
    for (const [name, keys, settings, want] of cases) {
      if (keys instanceof Error) keyStatuses.mockRejectedValueOnce(keys);
      else keyStatuses.mockResolvedValueOnce(keys);
      getSettings.mockResolvedValueOnce(settings);
      await useApp.getState().refreshPublish();
      expect(useApp.getState().publishSites, name).toEqual(want);
      expect(useApp.getState().publishOn, name).toBe(want.length > 0);
    }
    expect(useApp.getState().error).toBeNull();
  });

  it('leaves the Publish screen when the last site signs out', async () => {
    useApp.setState({ route: 'publish' });
    keyStatuses.mockResolvedValueOnce({ sorella: false, tavik: false });
    getSettings.mockResolvedValueOnce({});
    await useApp.getState().refreshPublish();
    expect(useApp.getState().route).toBe('home');
  });
});
