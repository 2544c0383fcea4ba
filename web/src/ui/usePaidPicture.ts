// How a paid picture starts (posters, covers): a quote; the cost sheet when
// the estimate is not under the no-ask limit; otherwise the drawing starts at
// once with the estimate's dollars, or 0 without an estimate. Confirming saves
// "Don't ask again" without waiting and draws with the estimate's dollars.
// A quote that comes once its maker has gone (another film, the screen left)
// draws nothing.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../api';
import { turnOnDontAsk } from '../stores/settingsSave';
import type { Estimate } from '../types';

export interface PaidPicture<T> {
  /** The open sheet: what is to be drawn and its estimate. */
  sheet: { what: T; estimate: Estimate } | null;
  dontAsk: boolean;
  setDontAsk: (on: boolean) => void;
  begin: (what: T) => Promise<void>;
  confirm: () => void;
  cancel: () => void;
}

export function usePaidPicture<T>(
  quote: (what: T) => Promise<Estimate | null>,
  draw: (what: T, usd: number) => void,
  showError: (text: string) => void,
): PaidPicture<T> {
  const [sheet, setSheet] = useState<{ what: T; estimate: Estimate } | null>(null);
  const [dontAsk, setDontAsk] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => { live.current = false; };
  }, []);
  return {
    sheet,
    dontAsk,
    setDontAsk,
    begin: async (what) => {
      try {
        const estimate = await quote(what);
        if (!live.current) return;
        if (estimate && !estimate.under_dont_ask) {
          setDontAsk(false);
          setSheet({ what, estimate });
          return;
        }
        draw(what, estimate?.usd ?? 0);
      } catch (e) {
        showError(errorText(e));
      }
    },
    confirm: () => {
      if (!sheet) return;
      setSheet(null);
      if (dontAsk) turnOnDontAsk().catch((e) => showError(errorText(e)));
      draw(sheet.what, sheet.estimate.usd);
    },
    cancel: () => setSheet(null),
  };
}
