// How a paid picture starts (posters, covers): a quote; the cost sheet when
// the estimate is not under the no-ask limit; otherwise the drawing starts at
// once with the estimate's dollars, or 0 without an estimate. Confirming saves
// "Don't ask again" without waiting and draws with the estimate's dollars.
// A quote that comes once its maker has gone (another film, the screen left)
// draws nothing. From the press to the drawing's start (its quote, its sheet)
// the maker is `pressed`, under a key that names what it draws for (the film,
// the artwork): a second press then, on this maker or the next, would pay twice.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../api';
import { turnOnDontAsk } from '../stores/settingsSave';
import type { Estimate } from '../types';
import { usePresses } from './usePresses';

export interface PaidPicture<T> {
  /** The open sheet: what is to be drawn and its estimate. */
  sheet: { what: T; estimate: Estimate } | null;
  /** A press is being quoted, or waits in its sheet: the buttons that draw are off. */
  pressed: boolean;
  dontAsk: boolean;
  setDontAsk: (on: boolean) => void;
  begin: (what: T) => Promise<void>;
  confirm: () => void;
  cancel: () => void;
}

export function usePaidPicture<T>(
  key: string,
  quote: (what: T) => Promise<Estimate | null>,
  draw: (what: T, usd: number) => void,
  showError: (text: string) => void,
): PaidPicture<T> {
  const [sheet, setSheet] = useState<{ what: T; estimate: Estimate } | null>(null);
  const [dontAsk, setDontAsk] = useState(false);
  const presses = usePresses();
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => { live.current = false; };
  }, []);
  return {
    sheet,
    pressed: presses.held(key) || sheet !== null,
    dontAsk,
    setDontAsk,
    begin: (what) => presses.run(key, async () => {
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
    }),
    confirm: () => {
      if (!sheet) return;
      setSheet(null);
      if (dontAsk) turnOnDontAsk().catch((e) => showError(errorText(e)));
      draw(sheet.what, sheet.estimate.usd);
    },
    cancel: () => setSheet(null),
  };
}
