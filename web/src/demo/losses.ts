// For the browser tests: the demo's paid commands count what they bill, and
// the next answer of one can be lost after the work, as a network loses one
// (`globalThis.varnelleDemo.losses.next[command] = 1`): the work is done and
// billed, and the command fails with the core's words for a lost answer.
import { lostWords } from '../ui/lostAnswer';

export const losses = { next: {} as Record<string, number>, billed: {} as Record<string, number> };

/** After the billed work of `command`, whose answer is named `what`: throws the loss when one is due. */
export function billed(command: string, what: string): void {
  losses.billed[command] = (losses.billed[command] ?? 0) + 1;
  const due = losses.next[command] ?? 0;
  if (due === 0) return;
  losses.next[command] = due - 1;
  throw new Error(lostWords(what, 'its answer never came: 502 Bad Gateway came in its place'));
}
