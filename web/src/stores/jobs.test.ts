import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Film, Job } from '../types';

const listJobs = vi.fn<() => Promise<Job[]>>();
const listFilms = vi.fn<() => Promise<Film[]>>();
const resumeJob = vi.fn(async (_dir: string, _id: string) => null);
const pauseJob = vi.fn(async (_dir: string, _id: string) => null);
vi.mock('../api', () => ({
  core: {
    listJobs: () => listJobs(), listFilms: () => listFilms(),
    resumeJob: (dir: string, id: string) => resumeJob(dir, id), pauseJob: (dir: string, id: string) => pauseJob(dir, id),
  },
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
  loadDemo: () => new Promise(() => {}),
}));

const { useJobs, jobOf, newestJob, jobFraction, endText, startJobsPoller, POLL_MS } = await import('./jobs');
const { closingWaits } = await import('./closing');
const { useApp } = await import('./app');
const { Autosave } = await import('./saveQueue');
const { holdSave } = await import('./unsaved');

function job(over: Partial<Job>): Job {
  return {
    id: 'transcribe-1', tool: 'transcribe', dir: '/lib/Harbour', inputs: [], output: null, settings: {},
    state: 'running', parts_done: 1, parts_total: 3, note: '', part_fraction: 0.5, problems: 0, error: null,
    log: [], created_at: 100, updated_at: 100, ...over,
  };
}

const harbour = { dir: '/lib/Harbour', title: 'Harbour' } as Film;
/** The stored record of the job `id` of Harbour. */
const stored = (id = 'transcribe-1') => jobOf(useJobs.getState().jobs, { dir: '/lib/Harbour', id });

beforeEach(() => {
  useJobs.setState({ jobs: {} });
  useApp.setState({ films: [harbour], announcement: '', error: null });
  listFilms.mockResolvedValue([harbour]);
});

describe('jobs store', () => {
  it('takes a polled record only when newer, or of the same second with another state', async () => {
    useJobs.getState().put(job({ updated_at: 200, part_fraction: 0.5 }));
    const cases: [string, Partial<Job>, number][] = [
      ['same time and state, other fraction', { updated_at: 200, part_fraction: 0.9 }, 0.5],
      ['older record', { updated_at: 150, part_fraction: 0.1, state: 'paused' }, 0.5],
      ['newer record', { updated_at: 201, part_fraction: 0.7 }, 0.7],
    ];
    for (const [name, over, want] of cases) {
      listJobs.mockResolvedValueOnce([job(over)]);
      await useJobs.getState().load();
      expect(stored()?.part_fraction, name).toBe(want);
    }
  });

  it('never takes from a poll what a report of the job that came while it was read says otherwise', async () => {
    const cases: [string, Partial<Job>, Partial<Job>][] = [
      ['the run ended in the second the list was read', { state: 'done', parts_done: 3 }, { state: 'running' }],
      ['a new run began in the second the last one ended', { state: 'running', parts_done: 0 }, { state: 'done', parts_done: 3 }],
    ];
    for (const [name, reported, polled] of cases) {
      useJobs.setState({ jobs: {} });
      useJobs.getState().put(job({ updated_at: 400, state: 'running' }));
      let answer: (jobs: Job[]) => void = () => {};
      listJobs.mockReturnValueOnce(new Promise((resolve) => { answer = resolve; }));
      const loading = useJobs.getState().load();
      useJobs.getState().put(job({ updated_at: 400, ...reported }));
      answer([job({ updated_at: 400, ...polled })]);
      await loading;
      expect(stored()?.state, name).toBe(reported.state);

      listJobs.mockResolvedValueOnce([job({ updated_at: 401, state: 'failed' })]);
      await useJobs.getState().load();
      expect(stored()?.state, `${name}: the next poll`).toBe('failed');
    }
  });

  it('keeps stored jobs the poll no longer lists', async () => {
    useJobs.getState().put(job({ id: 'voice-9', tool: 'voice' }));
    listJobs.mockResolvedValueOnce([job({})]);
    await useJobs.getState().load();
    expect(Object.values(useJobs.getState().jobs).map((j) => j.id).sort()).toEqual(['transcribe-1', 'voice-9']);
  });

  it('announces an end once, when a same-second poll turns a running job done', async () => {
    useJobs.getState().put(job({ updated_at: 300 }));
    listJobs.mockResolvedValue([job({ updated_at: 300, state: 'done', parts_done: 3 })]);
    await useJobs.getState().load();
    await vi.waitFor(() => expect(listFilms).toHaveBeenCalled());
    expect(useApp.getState().announcement).toBe('Transcribe finished for Harbour.');

    useApp.setState({ announcement: '' });
    await useJobs.getState().load();
    expect(useApp.getState().announcement).toBe('');
  });

  // Two films published into one series each have a job of the same id.
  it('knows a job by its film folder and its id: another film\'s job of the same id is another job', async () => {
    const mine = job({ id: 'publish-5ad0', tool: 'publish', dir: '/lib/Harbour', state: 'failed', error: '502', updated_at: 100 });
    const theirs = job({ id: 'publish-5ad0', tool: 'publish', dir: '/lib/Dock', note: 'Adding episode 1', updated_at: 200 });
    const films = [harbour, { dir: '/lib/Dock', title: 'Dock' } as Film];
    useApp.setState({ films });
    listFilms.mockResolvedValue(films);
    const of = (j: Job) => jobOf(useJobs.getState().jobs, j);
    useJobs.getState().put(mine);
    useJobs.getState().put(theirs);
    expect(of(mine)?.state).toBe('failed');

    // The other film's job ends; only its end is told, and this film's record stays.
    listJobs.mockResolvedValueOnce([{ ...theirs, state: 'done', updated_at: 300 }, mine]);
    await useJobs.getState().load();
    await vi.waitFor(() => expect(useApp.getState().announcement).toBe('Publish finished for Dock.'));
    expect(of(mine)).toEqual(mine);

    // A report of one film's job, while a list is read, holds back only that job's polled record.
    useJobs.getState().put({ ...mine, state: 'running', updated_at: 400 });
    let answer: (jobs: Job[]) => void = () => {};
    listJobs.mockReturnValueOnce(new Promise((resolve) => { answer = resolve; }));
    const loading = useJobs.getState().load();
    useJobs.getState().put({ ...theirs, state: 'running', updated_at: 400 });
    answer([{ ...mine, state: 'paused', updated_at: 401 }, { ...theirs, state: 'paused', updated_at: 401 }]);
    await loading;
    expect(of(mine)?.state).toBe('paused');
    expect(of(theirs)?.state).toBe('running');

    // The closing panel names both, and a pause names the folder.
    useJobs.getState().put({ ...mine, state: 'running', note: 'Uploading', updated_at: 500 });
    expect(closingWaits(useJobs.getState().jobs, films)).toEqual(['Publish for Harbour: Uploading', 'Publish for Dock: Adding episode 1']);
    await useJobs.getState().pause(mine);
    expect(pauseJob).toHaveBeenCalledWith('/lib/Harbour', 'publish-5ad0');
    useJobs.getState().drop(theirs);
    expect(of(mine)?.state).toBe('running');
    expect(of(theirs)).toBeNull();
  });

  it('stores a job first seen ended without announcing it', () => {
    useJobs.getState().put(job({ state: 'done' }));
    expect(useApp.getState().announcement).toBe('');
  });

  it('words the end of a job', () => {
    const cases: [Partial<Job>, string][] = [
      [{ state: 'done' }, 'Transcribe finished for Harbour.'],
      [{ state: 'done', dir: '/elsewhere' }, 'Transcribe finished.'],
      [{ state: 'failed', error: 'No key.' }, 'Transcribe failed for Harbour. No key.'],
      [{ state: 'failed', tool: 'mystery' }, 'mystery failed for Harbour. '],
    ];
    for (const [over, want] of cases) expect(endText(job(over), [harbour])).toBe(want);
  });

  it('finds the newest job of a film and tool', () => {
    const jobs = {
      a: job({ id: 'a', updated_at: 10 }),
      b: job({ id: 'b', updated_at: 30 }),
      c: job({ id: 'c', updated_at: 30 }),
      d: job({ id: 'd', updated_at: 99, tool: 'voice' }),
      e: job({ id: 'e', updated_at: 99, dir: '/other' }),
    };
    expect(newestJob(jobs, '/lib/Harbour', 'transcribe')?.id).toBe('b');
    expect(newestJob(jobs, '/lib/Harbour', 'combine')).toBeNull();
  });

  it('measures progress', () => {
    const cases: [Partial<Job>, number][] = [
      [{ state: 'done', parts_done: 3, part_fraction: 0.4 }, 1],
      [{ state: 'running', parts_done: 1, part_fraction: 0.5 }, 0.5],
      [{ parts_total: 0, parts_done: 0 }, 0],
      [{ parts_done: 3, part_fraction: 0.9 }, 1],
      [{ parts_done: 0, part_fraction: NaN }, 0],
    ];
    for (const [over, want] of cases) expect(jobFraction(job(over))).toBeCloseTo(want);
  });

  it('polls every two seconds only while the page is visible', async () => {
    vi.useFakeTimers();
    const page = { visibilityState: 'hidden' };
    vi.stubGlobal('document', page);
    listJobs.mockReset();
    listJobs.mockResolvedValue([]);
    const stop = startJobsPoller();
    expect(listJobs).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(listJobs).toHaveBeenCalledTimes(1);
    page.visibilityState = 'visible';
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(listJobs).toHaveBeenCalledTimes(2);
    stop();
    await vi.advanceTimersByTimeAsync(10 * POLL_MS);
    expect(listJobs).toHaveBeenCalledTimes(2);
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('resumes a job once the edits held for its film are written, and not while they are refused', async () => {
    let full = true;
    const written: string[] = [];
    const saves = new Autosave<string, void>({
      write: async (target, text) => {
        if (full) throw new Error('No space left on device');
        written.push(`${target}:${text}`);
      },
      onError: (e) => useApp.getState().setError((e as Error).message),
      delay: 60_000,
    });
    const release = holdSave(saves);
    saves.schedule('/lib/Harbour/Harbour.km.srt', 'typed');
    saves.schedule('/lib/Other/Other.km.srt', 'elsewhere');
    const failed = job({ state: 'failed' });
    await useJobs.getState().resume(failed);
    expect(resumeJob).not.toHaveBeenCalled();
    expect(useApp.getState().error).toBe('No space left on device');

    full = false;
    await useJobs.getState().resume(failed);
    expect(written).toEqual(['/lib/Harbour/Harbour.km.srt:typed']);
    expect(resumeJob).toHaveBeenCalledWith('/lib/Harbour', 'transcribe-1');
    release();
  });
});
