// A screen's view of the press holds (stores/presses): it draws again when a
// hold is taken or let go. The cost sheet that a press's work opens is the
// screen's to count as held.
import { isHeld, press, usePressHolds } from '../stores/presses';

export interface Presses {
  /** Whether a press of `key` is still at work. */
  held: (key: string) => boolean;
  /** Runs `work` for a press of `key`, unless a press of it is still at work: then nothing runs. */
  run: (key: string, work: () => Promise<unknown>) => Promise<void>;
}

const presses: Presses = { held: isHeld, run: press };

export function usePresses(): Presses {
  usePressHolds((s) => s.changes);
  return presses;
}
