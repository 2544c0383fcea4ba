// An editor's pending save goes now when the page is hidden (it may never
// come back) and when the window closes (the close waits for it).
import { useEffect } from 'react';
import { holdSave } from '../stores/unsaved';

export function useSaveOnHide(saves: { flush: () => unknown }): void {
  useEffect(() => {
    const hidden = () => { if (document.visibilityState === 'hidden') void saves.flush(); };
    document.addEventListener('visibilitychange', hidden);
    const release = holdSave(async () => saves.flush());
    return () => {
      release();
      document.removeEventListener('visibilitychange', hidden);
    };
  }, [saves]);
}
