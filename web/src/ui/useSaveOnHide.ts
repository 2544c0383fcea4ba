// A hidden page may never come back (the app closes): the editor's pending save goes now.
import { useEffect } from 'react';

export function useSaveOnHide(saves: { flush: () => unknown }): void {
  useEffect(() => {
    const hidden = () => { if (document.visibilityState === 'hidden') void saves.flush(); };
    document.addEventListener('visibilitychange', hidden);
    return () => document.removeEventListener('visibilitychange', hidden);
  }, [saves]);
}
