import { useId, useState, type FormEvent } from 'react';
import { core, errorText } from '../api';
import type { CheckResult, KeyId } from '../types';
import { Button } from './Button';
import { keyRow, keyStatusView } from './keyTable';
import { openPage } from './openPage';

interface Props {
  id: KeyId;
  saved: boolean;
  /** Runs after a save or a removal; the caller reads the key statuses again. */
  onChange: () => void;
  emphasis?: boolean;
}

/** Saves, checks and removes one API key. What is typed stays in the card. */
export function KeyCard({ id, saved, onChange, emphasis = false }: Props) {
  const row = keyRow(id);
  const fieldId = useId();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [check, setCheck] = useState<CheckResult | null>(null);
  if (!row) return null;
  const view = keyStatusView(saved, check);

  // Enter in the field saves even a blank key, so the core's refusal shows here.
  const save = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    setCheck(null);
    try {
      await core.setKey(id, text);
      setText('');
      let result: CheckResult;
      try {
        result = await core.checkKey(id);
      } catch {
        result = 'unknown';
      }
      setCheck(result);
      onChange();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await core.deleteKey(id);
    } catch (err) {
      setError(errorText(err));
    }
    setCheck(null);
    setBusy(false);
    onChange();
  };

  return (
    <form className="key-card" data-emphasis={emphasis ? '' : undefined} onSubmit={(e) => void save(e)}>
      <div className="key-head">
        <span className="key-engine">{row.engine}</span>
        <span className="chip" data-tone={view.tone}>{view.chip}</span>
        <span className="note key-used">{row.usedBy}</span>
      </div>
      <label className="field" htmlFor={fieldId}>{row.label}</label>
      <input
        id={fieldId} className="input mono" type="password" autoComplete="off" spellCheck={false}
        placeholder={saved ? 'Paste a new key to replace it' : 'Paste your key'}
        value={text} onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          e.preventDefault();
          void save();
        }}
      />
      <div className="key-actions">
        <Button type="submit" variant={emphasis ? 'primary' : 'secondary'} size={emphasis ? 'lg' : 'md'}
          disabled={busy || text.trim() === ''}>
          {busy ? 'Checking…' : 'Save key and check it'}
        </Button>
        {saved && !emphasis && <Button variant="quiet" disabled={busy} onClick={() => void remove()}>Remove</Button>}
        <button type="button" className="link-btn" onClick={() => openPage(row.page)}>Where do I find my key?</button>
      </div>
      {view.note && (check === 'invalid'
        ? <p className="field-error" role="alert">{view.note}</p>
        : <p className="note">{view.note}</p>)}
      {emphasis && <p className="note">Kept in this computer&apos;s keychain. It is never written into a project file.</p>}
      {error && <p className="field-error" role="alert">{error}</p>}
    </form>
  );
}
