// A paid action that is not a job is off from its press until its answer.
// Its price check, its cost sheet and the paid call follow one another, and
// a second press in between would pay twice. Each press is held under a key
// (the film, or the film and the cue asked about) while its work runs; the
// cost sheet that the work opens is the screen's to count as held.
import { useCallback, useMemo, useRef, useState } from 'react';

export interface Presses {
  /** Whether a press of `key` is still at work. */
  held: (key: string) => boolean;
  /** Runs `work` for a press of `key`, unless a press of it is still at work: then nothing runs. */
  run: (key: string, work: () => Promise<unknown>) => Promise<void>;
}

export function usePresses(): Presses {
  // Read at the press itself: two presses in one frame see each other before any redraw.
  const atWork = useRef(new Set<string>());
  const [, redraw] = useState(0);
  const held = useCallback((key: string) => atWork.current.has(key), []);
  const run = useCallback(async (key: string, work: () => Promise<unknown>) => {
    if (atWork.current.has(key)) return;
    atWork.current.add(key);
    redraw((n) => n + 1);
    try {
      await work();
    } finally {
      atWork.current.delete(key);
      redraw((n) => n + 1);
    }
  }, []);
  return useMemo(() => ({ held, run }), [held, run]);
}
