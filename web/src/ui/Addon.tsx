import { ADDON_SIZE_TEXT, runAddon, useAddon, useAddonStatus } from '../stores/addon';
import { Button } from './Button';

/** The install button offered wherever the add-on is needed, with its last failure. */
export function AddonInstallButton() {
  const busy = useAddon((s) => s.busy);
  const error = useAddon((s) => s.error);
  return (
    <div className="addon-install">
      <Button variant="primary" disabled={busy !== null} onClick={() => void runAddon('install')}>
        {busy === 'install' ? 'Installing… keep the app open' : 'Install the offline add-on'}
      </Button>
      {error && <p className="field-error" role="alert">{error}</p>}
    </div>
  );
}

/** Nothing once the add-on is installed; else a note that it is needed. */
export function AddonNeeded({ withSize = false }: { withSize?: boolean }) {
  const status = useAddonStatus();
  if (status?.installed) return null;
  return (
    <p className="note addon-needed">
      Needs the offline add-on, which is not installed.{withSize ? ` ${ADDON_SIZE_TEXT}` : ''} Install it in Settings.
    </p>
  );
}
