import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Chain, Film, Settings } from '../types';

const calls: string[] = [];
const callCommand = vi.fn(async (name: string, args: Record<string, unknown>) => {
  calls.push(`${name} ${JSON.stringify(args)}`);
  return null;
});
const getSettings = vi.fn(async () => ({ dont_ask_under_usd: 0, voice_engine: 'azure' }) as Settings);
const listFilms = vi.fn<() => Promise<Film[]>>();
const setSettings = vi.fn(async (s: Settings) => { calls.push(`set_settings ${s.dont_ask_under_usd} ${s.voice_engine}`); return null; });
vi.mock('../api', () => ({
  callCommand: (name: string, args: Record<string, unknown>) => callCommand(name, args),
  core: { getSettings: () => getSettings(), setSettings: (s: Settings) => setSettings(s), listFilms: () => listFilms() },
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
  loadDemo: () => new Promise(() => {}),
}));

const { applyChainEvent, chainAnnouncement, confirmCost, stateAfter } = await import('./chain');
const { useApp } = await import('../stores/app');

const harbour = { dir: '/lib/Harbour', title: 'Harbour', chain: null } as Film;
const other = { dir: '/lib/Other', title: 'Other', chain: null } as Film;
const chain = (state: Chain['state']): Chain => ({ state });

beforeEach(() => {
  calls.length = 0;
  useApp.setState({ films: [harbour, other], announcement: '', error: null });
});

describe('full-dub control', () => {
  it('announces the stops that wait for the user', () => {
    const cost = { usd: 0.72, sends: 's', basis: 'b' };
    const cases: [Chain | null, string | null][] = [
      [chain({ state: 'check_speakers' }), 'Full dub of Harbour: check the speakers, then go on.'],
      [chain({ state: 'confirm_cost', step: 'voice', cost }), 'Full dub of Harbour: 4 Voice waits for you to agree to its cost.'],
      [chain({ state: 'done' }), 'Full dub of Harbour finished.'],
      [chain({ state: 'running', step: 'voice' }), null],
      [null, null],
    ];
    for (const [c, want] of cases) expect(chainAnnouncement({ dir: harbour.dir, chain: c }, [harbour])).toBe(want);
    expect(chainAnnouncement({ dir: '/gone', chain: chain({ state: 'done' }) }, [harbour])).toBe('Full dub of the film finished.');
  });

  it("replaces only the reported film's chain", () => {
    const done = chain({ state: 'done' });
    applyChainEvent({ dir: harbour.dir, chain: done });
    expect(useApp.getState().films.map((f) => f.chain)).toEqual([done, null]);
    applyChainEvent({ dir: '/gone', chain: chain({ state: 'check_speakers' }) });
    expect(useApp.getState().films.map((f) => f.chain)).toEqual([done, null]);
    expect(useApp.getState().announcement).toBe('Full dub of the film: check the speakers, then go on.');
  });

  it('keeps a report that reached the page while a listing of the films was on its way', async () => {
    let answer!: (films: Film[]) => void;
    listFilms.mockImplementationOnce(() => new Promise((r) => { answer = r; }));
    const listing = useApp.getState().refreshFilms();
    const done = chain({ state: 'done' });
    applyChainEvent({ dir: harbour.dir, chain: done });
    answer([{ ...harbour, chain: chain({ state: 'running', step: 'combine' }) }, other]);
    await listing;
    expect(useApp.getState().films.map((f) => f.chain)).toEqual([done, null]);

    // With no listing on its way, the next one is taken as it reads.
    listFilms.mockResolvedValueOnce([harbour, other]);
    await useApp.getState().refreshFilms();
    expect(useApp.getState().films.map((f) => f.chain)).toEqual([null, null]);
  });

  it('shows the step running as soon as an answer sets it going', () => {
    const cost = { usd: 0.72, sends: 's', basis: 'b' };
    const confirm = { answer: 'confirm', step: 'voice', usd: 0.72 } as const;
    const cases: [string, Chain['state'], Parameters<typeof stateAfter>[1], Chain['state'] | null][] = [
      ['go on from a pause', { state: 'paused', step: 'translate' }, null, { state: 'running', step: 'translate' }],
      ['try again after a failure', { state: 'failed', step: 'voice', error: 'e' }, null, { state: 'running', step: 'voice' }],
      ['agree to a cost', { state: 'confirm_cost', step: 'voice', cost }, confirm, { state: 'running', step: 'voice' }],
      // What follows these, the core alone knows: the next step may stop for its cost.
      ['speakers checked', { state: 'check_speakers' }, { answer: 'speakers_checked' }, null],
      ['stop', { state: 'paused', step: 'voice' }, { answer: 'stop' }, null],
      ['an answer the state does not wait for', { state: 'running', step: 'voice' }, null, null],
    ];
    for (const [name, state, answer, want] of cases) expect(stateAfter(state, answer), name).toEqual(want);
  });

  it('saves the no-ask limit before agreeing to a cost, and stops when it cannot', async () => {
    expect(await confirmCost(harbour.dir, 'voice', 0.004, true)).toBe(true);
    expect(calls).toEqual([
      'set_settings 1 azure',
      'chain_run {"dir":"/lib/Harbour","answer":{"answer":"confirm","step":"voice","usd":0.004}}',
    ]);

    calls.length = 0;
    setSettings.mockRejectedValueOnce(new Error('Disk full'));
    expect(await confirmCost(harbour.dir, 'voice', 0.72, true)).toBe(false);
    expect(calls).toEqual([]);
    expect(useApp.getState().error).toBe('Disk full');

    callCommand.mockRejectedValueOnce(new Error('This film has no full dub.'));
    expect(await confirmCost(harbour.dir, 'voice', 0.72, false)).toBe(false);
    expect(useApp.getState().error).toBe('This film has no full dub.');
  });
});
