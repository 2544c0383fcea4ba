// The save state of one target of an editor's saves (a film's file), kept
// up to date as its saves go out and come back.
import { useCallback, useSyncExternalStore } from 'react';
import type { Autosave, SaveState } from '../stores/saveQueue';

export function useSaveState<V, R>(saves: Autosave<V, R>, target: string | null): SaveState {
  const read = useCallback(() => saves.state(target), [saves, target]);
  return useSyncExternalStore(saves.subscribe, read);
}
