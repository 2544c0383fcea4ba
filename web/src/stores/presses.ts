// The holds that keep a paid press from paying twice. A paid action that is
// not a job is off from its press until its answer: its price check, its
// cost sheet and the paid call follow one another, and a second press in
// between would pay twice. Each press is held under a key that names its
// film (and the cue or picture asked about) while its work runs. The holds
// live here, outside the screens, so a screen left and opened again while a
// press is at work shows it held, and a press there pays nothing.
import { create } from 'zustand';

// Read at the press itself: two presses in one frame see each other before any redraw.
const atWork = new Set<string>();

/** Changes whenever a hold is taken or let go, so the screens that show holds draw again. */
export const usePressHolds = create<{ changes: number }>(() => ({ changes: 0 }));
const changed = () => usePressHolds.setState((s) => ({ changes: s.changes + 1 }));

/** Whether a press of `key` is still at work. */
export function isHeld(key: string): boolean {
  return atWork.has(key);
}

/** Runs `work` for a press of `key`, unless a press of it is still at work: then nothing runs. */
export async function press(key: string, work: () => Promise<unknown>): Promise<void> {
  if (atWork.has(key)) return;
  atWork.add(key);
  changed();
  try {
    await work();
  } finally {
    atWork.delete(key);
    changed();
  }
}
