import { useEffect, useRef } from 'react';
import type { ClosingState } from '../stores/closing';

/**
 * What the window shows from the moment a close asks until the studio ends:
 * that it is closing, what the close waits for, and that nothing new is
 * taken. A modal sheet over everything, a cost sheet left open included;
 * Escape does not take it away.
 */
export function ClosingPanel({ phase, waits, again }: ClosingState) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = dialog.current;
    if (d && !d.open) d.showModal();
  }, []);

  let what = 'It ends now.';
  if (phase === 'saving') what = 'What you typed is being saved first.';
  else if (waits.length > 0) what = 'It waits for the work under way to stop where nothing is lost:';
  return (
    <dialog ref={dialog} className="sheet closing" aria-labelledby="closing-title" aria-describedby="closing-what"
      onCancel={(e) => e.preventDefault()}>
      <h2 className="sheet-title" id="closing-title">Varnelle is closing</h2>
      <p id="closing-what">{what}</p>
      {phase === 'closing' && waits.length > 0 && (
        <ul className="closing-waits">
          {waits.map((w, i) => <li key={i}>{w}</li>)}
        </ul>
      )}
      <p className="note">No new edits are taken while it closes.</p>
      {again && <p className="note closing-again" role="status">Varnelle is already closing.</p>}
    </dialog>
  );
}
