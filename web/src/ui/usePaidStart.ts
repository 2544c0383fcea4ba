// How every paid run starts: a fresh quote; a cost sheet when its estimate is
// not under the no-ask limit; confirming sends the estimate's dollars, and a
// ticked "Don't ask again" saves the limit of $1 before the run starts.
import { useRef, useState } from 'react';
import { errorText } from '../api';
import { useApp } from '../stores/app';
import { turnOnDontAsk } from '../stores/settingsSave';
import type { Estimate } from '../types';

/** Whether a quote must be confirmed in the cost sheet first. */
export function needsConfirm(estimate: Estimate | null | undefined): boolean {
  return estimate != null && !estimate.under_dont_ask;
}

export interface PaidStart {
  /** The cost sheet is open, waiting for the user. */
  open: boolean;
  dontAsk: boolean;
  setDontAsk: (on: boolean) => void;
  /** The start button: quotes afresh, then asks or starts. */
  begin: () => Promise<void>;
  confirm: () => Promise<void>;
  cancel: () => void;
}

/**
 * `quote` asks the screen's quote command (the screen keeps the reply as its
 * current quote); `start` sends the start command with the confirmed amount,
 * null when nothing was asked. Failures go to the error banner.
 */
export function usePaidStart<Q extends { estimate: Estimate | null }>(
  quote: () => Promise<Q | null>,
  start: (confirmedUsd: number | null) => Promise<void>,
): PaidStart {
  const [open, setOpen] = useState(false);
  const [dontAsk, setDontAsk] = useState(false);
  const asked = useRef<Q | null>(null);
  const latest = useRef({ quote, start });
  latest.current = { quote, start };

  const run = async (confirmedUsd: number | null, saveLimit: boolean) => {
    try {
      if (saveLimit) await turnOnDontAsk();
      await latest.current.start(confirmedUsd);
    } catch (e) {
      useApp.getState().setError(errorText(e));
    }
  };

  return {
    open,
    dontAsk,
    setDontAsk,
    begin: async () => {
      let q: Q | null;
      try {
        q = await latest.current.quote();
      } catch (e) {
        useApp.getState().setError(errorText(e));
        return;
      }
      if (!q) return;
      asked.current = q;
      if (needsConfirm(q.estimate)) {
        setDontAsk(false);
        setOpen(true);
        return;
      }
      await run(null, false);
    },
    confirm: async () => {
      setOpen(false);
      await run(asked.current?.estimate?.usd ?? null, dontAsk);
    },
    cancel: () => setOpen(false),
  };
}
