// The page's part in every way the studio ends: the window's close and a
// restart after an update both ask it through the shell's close event, and
// end the studio only on its answer (or when it does not answer in time).
// The event also names what the core still holds only in memory (a paid
// answer, a drawing, a marker it could not write); the page counts those with
// its own refused saves, so one close is refused once for both.
import type { CloseAsk } from '../bridge';
import { useApp } from './app';
import { failedValues, writeAll } from './unsaved';

export const STAYS_OPEN = 'Varnelle stays open so that nothing is lost. Make room or fix the folder, then close again; closing again now quits without it.';

/**
 * The words that tell of what the core holds only in memory; `alone` when no
 * refused save of the page's is told beside them, whose words say what to do.
 */
export function heldText(held: readonly string[], alone: boolean): string {
  const list = `Held only in memory, and lost if Varnelle closes now: ${held.join('; ')}.`;
  if (!alone) return list;
  const it = held.length === 1 ? 'it' : 'them';
  return `${list} Free some space, then resume or close again to save ${it}; closing again now quits without ${it}.`;
}

/**
 * The refused saves, and the held answers by their identities, that the user
 * was told of at the close under way, which kept the studio open. They
 * belong to that close: the close that agrees forgets them, so a later one
 * tells again of anything that is then held or refused.
 */
let told = new Set<unknown>();
/** The words that close added to the banner, replaced by the next refused close's. */
let said: string | null = null;

function tell(words: string): void {
  const { error, setError } = useApp.getState();
  const before = error !== null && said !== null && error.endsWith(said) ? error.slice(0, -said.length).trimEnd() : error;
  said = words;
  setError(before ? `${before} ${words}` : words);
}

/**
 * Writes everything the page holds, and answers whether the studio may end:
 * false when a save failed, or the core still holds something only in memory
 * (`held`, each named, and known by its identity in `ids`), that the user has
 * not been told of at this close. The error and the text stay on screen; the
 * next close, with the user told, ends the studio whether its saves go
 * through or not.
 */
export async function closeStudio({ held = [], ids = [] }: CloseAsk = {}): Promise<boolean> {
  const failed = (await writeAll()) ? [] : failedValues();
  // A held answer is known by its identity; its words stand for it where none came.
  const unsaved = [...failed, ...held.map((words, i) => ids[i] ?? words)];
  if (unsaved.every((value) => told.has(value))) {
    told = new Set();
    return true;
  }
  told = new Set(unsaved);
  if (failed.length === 0) tell(heldText(held, true));
  else tell(held.length === 0 ? STAYS_OPEN : `${STAYS_OPEN} ${heldText(held, false)}`);
  return false;
}
