// Every write of the settings record goes through one queue: each save is
// sent once the one before it has been answered, so an older record can never
// land after a newer one. Callers do not wait for the queue unless they want
// to know the outcome.
import { core } from '../api';
import type { Settings } from '../types';

let tail: Promise<unknown> = Promise.resolve();

/** Runs `work` after every write queued before it has ended, well or badly. */
export function queueSettingsWrite<T>(work: () => Promise<T>): Promise<T> {
  const run = tail.then(work, work);
  tail = run.catch(() => {});
  return run;
}

export function saveSettings(settings: Settings): Promise<void> {
  return queueSettingsWrite(async () => { await core.setSettings(settings); });
}

/**
 * "Don't ask again for runs under $1": the record read afresh and written back
 * whole with the limit at 1, in turn with every other settings write.
 */
export function turnOnDontAsk(): Promise<void> {
  return queueSettingsWrite(async () => {
    const settings = await core.getSettings();
    await core.setSettings({ ...settings, dont_ask_under_usd: 1 });
  });
}
