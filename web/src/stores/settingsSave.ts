// Every write of the settings record goes through one queue: each save is
// sent once the one before it has been answered, so an older record can never
// land after a newer one. Callers do not wait for the queue unless they want
// to know the outcome.
import { core } from '../api';
import type { Settings } from '../types';
import { holdSave } from './unsaved';

let tail: Promise<unknown> = Promise.resolve();
// The studio's end waits for the writes on their way (their failures show where they were made).
holdSave({ flush: () => tail });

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

export type SettingsChange = (settings: Settings) => Settings;

export interface SettingsKeeper {
  /** The record as this screen holds it now, or null before the first read. */
  current: () => Settings | null;
  /** Sets the record read from the core (the first read, or a read after other work). */
  take: (settings: Settings) => void;
  /**
   * Shows the change at once and saves it in turn with every other write. The
   * change is applied again to the record as it stands when the write goes out,
   * so work queued before it (a sign-in that rewrote the record) is not undone.
   */
  change: (fn: SettingsChange) => Promise<void>;
  /**
   * Runs `work` (a sign-in or sign-out, which writes the record itself) in turn
   * with the writes, then reads the record afresh; a write queued behind it
   * starts from that record.
   */
  around: (work: () => Promise<void>) => Promise<void>;
}

/** The record one screen edits, with every write of it kept in the one queue. */
export function keepSettings(show: (settings: Settings) => void): SettingsKeeper {
  // `saved` is the record as the core holds it once the queue has run so far;
  // `shown` also carries the changes still waiting in the queue.
  let saved: Settings | null = null;
  let shown: Settings | null = null;
  let waiting = 0;
  const display = (settings: Settings) => {
    shown = settings;
    show(settings);
  };
  const settle = (settings: Settings) => {
    saved = settings;
    if (waiting === 0) display(settings);
  };
  const inTurn = <T>(work: () => Promise<T>): Promise<T> => {
    waiting += 1;
    return queueSettingsWrite(async () => {
      waiting -= 1;
      return work();
    });
  };
  return {
    current: () => shown,
    take: (settings) => {
      saved = settings;
      display(settings);
    },
    change: (fn) => {
      if (shown) display(fn(shown));
      return inTurn(async () => {
        if (!saved) return;
        const next = fn(saved);
        settle(next);
        await core.setSettings(next);
      });
    },
    around: (work) => inTurn(async () => {
      let failure: unknown = null;
      try {
        await work();
      } catch (e) {
        failure = e;
      }
      settle(await core.getSettings());
      if (failure !== null) throw failure;
    }),
  };
}
