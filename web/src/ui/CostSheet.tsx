import { useEffect, useRef, type ReactNode } from 'react';
import { Button } from './Button';

interface Props {
  open: boolean;
  title: string;
  rows: [string, ReactNode][];
  cost: string;
  costNote?: ReactNode;
  notice?: ReactNode;
  dontAsk: boolean;
  onDontAsk: (value: boolean) => void;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

let sheetCount = 0;

/** The modal sheet in which every paid run is confirmed. */
export function CostSheet(p: Props) {
  const dialog = useRef<HTMLDialogElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  const titleId = useRef(`sheet-title-${++sheetCount}`).current;

  useEffect(() => {
    const d = dialog.current;
    if (!d) return;
    if (p.open && !d.open) {
      d.showModal();
      confirm.current?.focus();
    } else if (!p.open && d.open) {
      d.close();
    }
  }, [p.open]);

  return (
    <dialog
      ref={dialog}
      className="sheet"
      aria-labelledby={titleId}
      onCancel={(e) => { e.preventDefault(); p.onCancel(); }}
    >
      <h2 className="sheet-title" id={titleId}>{p.title}</h2>
      <dl className="sheet-rows">
        {p.rows.map(([label, value]) => (
          <div key={label}><dt>{label}</dt><dd className="mono">{value}</dd></div>
        ))}
        <div className="sheet-cost"><dt>Estimated cost</dt><dd>{p.cost}</dd></div>
      </dl>
      {p.costNote && <p className="note">{p.costNote}</p>}
      {p.notice && <p className="sheet-notice">{p.notice}</p>}
      <label className="check">
        <input type="checkbox" checked={p.dontAsk} onChange={(e) => p.onDontAsk(e.target.checked)} />
        Don&apos;t ask again for runs under $1
      </label>
      <div className="sheet-actions">
        <Button size="lg" onClick={p.onCancel}>Cancel</Button>
        <Button ref={confirm} size="lg" variant="primary" onClick={p.onConfirm}>{p.confirmLabel}</Button>
      </div>
    </dialog>
  );
}
