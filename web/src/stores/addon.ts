// The offline add-on, shared by every screen that offers it: its status,
// the one install or update that may run, and its last failure. It outlives
// the screens, so an install started in Settings keeps showing elsewhere.
import { useEffect } from 'react';
import { create } from 'zustand';
import { core, errorText } from '../api';
import type { AddonStatus } from '../types';

export const ADDON_SIZE_TEXT =
  'Installing it is a one-time download of about 5 GB (Python with WhisperX and Demucs, and their models), kept apart from the app. It can take 10 to 40 minutes.';

interface AddonState {
  status: AddonStatus | null;
  busy: 'install' | 'update' | null;
  error: string | null;
  loaded: boolean;
}

export const useAddon = create<AddonState>()(() => ({ status: null, busy: null, error: null, loaded: false }));

/** Asks for the status once; a failure lets the next reader ask again. */
export function loadAddonStatus(): void {
  if (useAddon.getState().loaded) return;
  useAddon.setState({ loaded: true });
  core.addonStatus().then(
    (status) => useAddon.setState({ status }),
    () => useAddon.setState({ loaded: false }),
  );
}

/**
 * The add-on's status for a component, asked for when it first shows and the
 * status is not asked for yet. A failed ask is not repeated by the readers
 * already shown: each asks once, so a core that keeps failing is not asked
 * again and again, and the next reader to show asks anew.
 */
export function useAddonStatus(): AddonStatus | null {
  const status = useAddon((s) => s.status);
  useEffect(() => { loadAddonStatus(); }, []);
  return status;
}

/** Installs or updates the add-on; ignored while one already runs. */
export async function runAddon(kind: 'install' | 'update'): Promise<void> {
  if (useAddon.getState().busy !== null) return;
  useAddon.setState({ busy: kind, error: null });
  try {
    const status = await (kind === 'install' ? core.addonInstall() : core.addonUpdate());
    useAddon.setState({ status });
  } catch (e) {
    useAddon.setState({ error: errorText(e) });
  } finally {
    useAddon.setState({ busy: null });
  }
}

/**
 * The user's home folder as the add-on's folder tells it: the core keeps the
 * add-on at "<home>/.varnelle/offline-addon". Null for any other folder (a
 * core started without a home folder keeps it at a relative path).
 */
export function homeOfAddon(dir: string): string | null {
  const m = /^(.+?)[/\\]\.varnelle[/\\]offline-addon[/\\]?$/.exec(dir);
  return m ? m[1] : null;
}

/** The user's home folder, once the add-on's status is known; else null. */
export function useHomeFolder(): string | null {
  const status = useAddonStatus();
  return status ? homeOfAddon(status.dir) : null;
}
