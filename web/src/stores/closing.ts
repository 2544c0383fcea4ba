// The page's part in every way the studio ends: the window's close and a
// restart after an update both ask it through the shell's close event, and
// end the studio only on its answer (or when it does not answer in time).
import { useApp } from './app';
import { failedValues, writeAll } from './unsaved';

export const STAYS_OPEN = 'Varnelle stays open so that nothing is lost. Make room or fix the folder, then close again; closing again now quits without it.';

/** The failed saves the user was told of at a close that kept the studio open. */
let told = new Set<unknown>();

/**
 * Writes everything the page holds, and answers whether the studio may end:
 * false when a save failed that the user has not yet been told of at a
 * close. The error and the text stay on screen; the next close, with the
 * user told, ends the studio whether its saves go through or not.
 */
export async function closeStudio(): Promise<boolean> {
  if (await writeAll()) return true;
  const failed = failedValues();
  if (failed.every((value) => told.has(value))) return true;
  told = new Set(failed);
  const { error, setError } = useApp.getState();
  setError(error ? `${error} ${STAYS_OPEN}` : STAYS_OPEN);
  return false;
}
