// How every paid run starts: a fresh quote; a cost sheet when its estimate is
// not under the no-ask limit; confirming sends the estimate's dollars, and a
// ticked "Don't ask again" saves the limit of $1 before the run starts.
// The run is the one pressed for: its start is taken at the press, and once
// the screen is on another film the quote's answer and the open sheet are dropped.
import { useRef, useState } from 'react';
import { errorText } from '../api';
import { useApp } from '../stores/app';
import { turnOnDontAsk } from '../stores/settingsSave';
import type { Estimate } from '../types';
import { useAskId } from './useAskId';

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
 * null when nothing was asked; `film` names what the run is for. Failures go
 * to the error banner.
 */
export function usePaidStart<Q extends { estimate: Estimate | null }>(
  quote: () => Promise<Q | null>,
  start: (confirmedUsd: number | null) => Promise<void>,
  film: string | null,
): PaidStart {
  const ask = useAskId([film]);
  const [sheetFor, setSheetFor] = useState<number | null>(null);
  const [dontAsk, setDontAsk] = useState(false);
  const asked = useRef<{ quote: Q; start: typeof start } | null>(null);
  const latest = useRef({ quote, start });
  latest.current = { quote, start };
  const open = sheetFor !== null && ask.current(sheetFor);

  const run = async (go: typeof start, confirmedUsd: number | null, saveLimit: boolean) => {
    try {
      if (saveLimit) await turnOnDontAsk();
      await go(confirmedUsd);
    } catch (e) {
      useApp.getState().setError(errorText(e));
    }
  };

  return {
    open,
    dontAsk,
    setDontAsk,
    begin: async () => {
      const id = ask.id;
      const pressed = latest.current;
      let q: Q | null;
      try {
        q = await pressed.quote();
      } catch (e) {
        if (ask.current(id)) useApp.getState().setError(errorText(e));
        return;
      }
      if (!q || !ask.current(id)) return;
      asked.current = { quote: q, start: pressed.start };
      if (needsConfirm(q.estimate)) {
        setDontAsk(false);
        setSheetFor(id);
        return;
      }
      await run(pressed.start, null, false);
    },
    confirm: async () => {
      const pressed = asked.current;
      setSheetFor(null);
      if (!open || !pressed) return;
      await run(pressed.start, pressed.quote.estimate?.usd ?? null, dontAsk);
    },
    cancel: () => setSheetFor(null),
  };
}
