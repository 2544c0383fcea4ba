import { beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in shell object, in place before the page's modules load.
const listeners = new Map<string, (p: unknown) => void>();
const invoke = vi.fn<(cmd: string, args?: unknown) => Promise<unknown>>();
vi.stubGlobal('window', {
  __VARNELLE__: {
    version: '0.2.0',
    invoke: (cmd: string, args?: unknown) => invoke(cmd, args),
    listen: async (event: string, handler: (p: unknown) => void) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    mediaUrl: (p: string) => p,
  },
});

const { checkForUpdate, installUpdate, useUpdate } = await import('./update');

beforeEach(() => {
  invoke.mockReset();
  useUpdate.setState({ version: null, state: { kind: 'idle' } });
});

describe('updates', () => {
  it('checks once at a time; a failed check is silent only when automatic', async () => {
    let answer!: (v: unknown) => void;
    invoke.mockImplementationOnce(() => new Promise((r) => { answer = r; }));
    const first = checkForUpdate(false);
    await checkForUpdate(false);
    expect(invoke).toHaveBeenCalledTimes(1);
    answer({ version: '0.3.0', body: 'Notes.' });
    await first;
    expect(useUpdate.getState()).toEqual({ version: '0.2.0', state: { kind: 'ready', update: { version: '0.3.0', body: 'Notes.' } } });

    invoke.mockResolvedValueOnce(null);
    await checkForUpdate(false);
    expect(useUpdate.getState().state).toEqual({ kind: 'latest' });

    invoke.mockRejectedValueOnce(new Error('Could not reach the update server.'));
    await checkForUpdate(true);
    expect(useUpdate.getState().state).toEqual({ kind: 'idle' });
    invoke.mockRejectedValueOnce(new Error('Could not reach the update server.'));
    await checkForUpdate(false);
    expect(useUpdate.getState().state).toEqual({ kind: 'error', message: 'Could not reach the update server.' });
  });

  it('installs with progress, then restarts; a failure keeps the text', async () => {
    const seen: (number | null)[] = [];
    invoke.mockImplementation(async (cmd) => {
      if (cmd === 'plugin:updater|download_and_install') {
        const report = listeners.get('updater://progress')!;
        report({ event: 'Progress', chunkLength: 10 });
        seen.push(percent());
        report({ event: 'Started', contentLength: 400 });
        report({ event: 'Progress', chunkLength: 90 });
        seen.push(percent());
        report({ event: 'Progress', chunkLength: 300 });
        seen.push(percent());
      }
      return null;
    });
    await installUpdate();
    expect(seen).toEqual([null, 25, 100]);
    expect(invoke.mock.calls.map(([cmd]) => cmd)).toEqual(['plugin:updater|download_and_install', 'plugin:process|restart']);
    expect(listeners.has('updater://progress')).toBe(false);

    // The restart ends the page; a new page starts from a found update again.
    useUpdate.setState({ state: { kind: 'ready', update: { version: '0.3.0' } } });
    invoke.mockReset();
    invoke.mockRejectedValueOnce(new Error('The update is not signed by the maker.'));
    await installUpdate();
    expect(useUpdate.getState().state).toEqual({ kind: 'error', message: 'The update is not signed by the maker.' });
  });
});

function percent(): number | null {
  const s = useUpdate.getState().state;
  return s.kind === 'installing' ? s.percent : -1;
}
