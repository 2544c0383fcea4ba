// Which ask a reply answers. A screen asks anew whenever what it shows is to
// be read again: another film, a reload, a finished run. Each ask gets its own
// number, so film A, then B, then A again is a third ask, and a reply to the
// first is never taken for an answer to it although it names the same film.
import { useCallback, useMemo, useRef } from 'react';

export interface AskState { n: number; keys: readonly unknown[] }

/** The ask after a render with `keys`: the same while every key is the same, else the next number. */
export function nextAsk(was: AskState | null, keys: readonly unknown[]): AskState {
  if (was === null) return { n: 1, keys };
  const same = was.keys.length === keys.length && keys.every((k, i) => Object.is(k, was.keys[i]));
  return same ? was : { n: was.n + 1, keys };
}

export interface AskId {
  /** The ask of this render: keep it with a request, and check it when the reply comes. */
  id: number;
  /** Whether `id` is still the newest ask, so that its reply may be applied. */
  current: (id: number) => boolean;
}

/** The ask identity of what `keys` name (the film, and whatever else makes the screen read again). */
export function useAskId(keys: readonly unknown[]): AskId {
  const state = useRef<AskState | null>(null);
  state.current = nextAsk(state.current, keys);
  const { n } = state.current;
  const current = useCallback((id: number) => state.current?.n === id, []);
  return useMemo(() => ({ id: n, current }), [n, current]);
}
