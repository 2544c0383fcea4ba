// The application's updates: the automatic check at start, a check by the
// user, and download, install and restart with progress.
import { create } from 'zustand';
import { errorText } from '../api';
import { listenShell, plugin, PluginCommand, shell, ShellEvent, type UpdateInfo, type UpdaterEvent } from '../bridge';

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'ready'; update: UpdateInfo }
  | { kind: 'latest' }
  | { kind: 'installing'; percent: number | null }
  | { kind: 'error'; message: string };

interface UpdateStore {
  version: string | null;
  state: UpdateState;
}

export const useUpdate = create<UpdateStore>()(() => ({ version: null, state: { kind: 'idle' } }));

export function readVersion(): void {
  if (shell && useUpdate.getState().version === null) useUpdate.setState({ version: shell.version });
}

export async function checkForUpdate(automatic: boolean): Promise<void> {
  if (!shell) return;
  const kind = useUpdate.getState().state.kind;
  if (kind === 'checking' || kind === 'installing') return;
  useUpdate.setState({ state: { kind: 'checking' } });
  try {
    readVersion();
    const update = await plugin<UpdateInfo | null>(PluginCommand.updaterCheck);
    useUpdate.setState({ state: update ? { kind: 'ready', update } : { kind: 'latest' } });
  } catch (e) {
    // A failed check at start stays silent.
    useUpdate.setState({ state: automatic ? { kind: 'idle' } : { kind: 'error', message: errorText(e) } });
  }
}

export async function installUpdate(): Promise<void> {
  if (!shell || useUpdate.getState().state.kind === 'installing') return;
  useUpdate.setState({ state: { kind: 'installing', percent: null } });
  let received = 0;
  let total = 0;
  const unlisten = await listenShell<UpdaterEvent>(ShellEvent.updaterProgress, (ev) => {
    if (ev.event === 'Started') total = ev.contentLength ?? 0;
    else if (ev.event === 'Progress') {
      received += ev.chunkLength;
      const percent = total > 0 ? Math.round((100 * received) / total) : null;
      useUpdate.setState({ state: { kind: 'installing', percent } });
    }
  });
  try {
    await plugin(PluginCommand.updaterInstall);
    await plugin(PluginCommand.processRestart);
  } catch (e) {
    useUpdate.setState({ state: { kind: 'error', message: errorText(e) } });
  } finally {
    unlisten();
  }
}
