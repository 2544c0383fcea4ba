// Every write of the settings record goes through one queue: each save is
// sent once the one before it has been answered, so an older record can never
// land after a newer one. Callers do not wait for the queue unless they want
// to know the outcome.
//
// A change whose write is refused (a full disk) is held, in the order made:
// the next write of the settings carries it, laid on the record as the core
// holds it then, and so does the studio's end, which keeps the studio open
// once while it still cannot be written. A screen that reads the settings
// shows the held changes over them.
import { core, errorText } from '../api';
import type { Settings } from '../types';
import { useApp } from './app';
import { holdSave } from './unsaved';

export type SettingsChange = (settings: Settings) => Settings;

let tail: Promise<unknown> = Promise.resolve();

/** Changes whose write was refused and that no later write has carried yet. */
let refused: SettingsChange[] = [];

/** The record with the changes still held laid on it: the settings as the user made them. */
export function withHeld(settings: Settings): Settings {
  return refused.reduce((s, change) => change(s), settings);
}

/** Runs `work` after every write queued before it has ended, well or badly. */
export function queueSettingsWrite<T>(work: () => Promise<T>): Promise<T> {
  const run = tail.then(work, work);
  tail = run.catch(() => {});
  return run;
}

/**
 * Writes `change` laid on `settings` (the record as the core holds it), with
 * the changes held before it under it; on a refusal `change` is held too.
 * Resolves with the record written.
 */
async function writeChange(settings: Settings, change: SettingsChange | null): Promise<Settings> {
  const carried = refused;
  const next = change ? change(withHeld(settings)) : withHeld(settings);
  try {
    await core.setSettings(next);
  } catch (e) {
    if (change) refused = [...refused, change];
    throw e;
  }
  refused = refused.filter((c) => !carried.includes(c));
  return next;
}

/** Reads the record afresh and writes `change` on it, in turn with every other write. */
export function changeSettings(change: SettingsChange): Promise<void> {
  return queueSettingsWrite(async () => { await writeChange(await core.getSettings(), change); });
}

/**
 * "Don't ask again for runs under $1": the record read afresh and written back
 * whole with the limit at 1, in turn with every other settings write.
 */
export function turnOnDontAsk(): Promise<void> {
  return changeSettings((s) => ({ ...s, dont_ask_under_usd: 1 }));
}

// The studio's end waits for the writes on their way (their failures show
// where they were made) and writes the held changes.
holdSave({
  flush: () => queueSettingsWrite(async () => {
    if (refused.length === 0) return true;
    try {
      await writeChange(await core.getSettings(), null);
      return true;
    } catch (e) {
      useApp.getState().setError(errorText(e));
      return false;
    }
  }),
  failedValues: () => refused,
});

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
  // `shown` also carries the changes still waiting in the queue, and those held.
  let saved: Settings | null = null;
  let shown: Settings | null = null;
  let waiting = 0;
  const display = (settings: Settings) => {
    shown = settings;
    show(settings);
  };
  const settle = (settings: Settings) => {
    saved = settings;
    if (waiting === 0) display(withHeld(settings));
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
      display(withHeld(settings));
    },
    change: (fn) => {
      if (shown) display(fn(shown));
      return inTurn(async () => {
        if (!saved) return;
        // Marked saved only once it is written.
        settle(await writeChange(saved, fn));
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
