import { useEffect } from 'react';
import { inShell } from '../bridge';
import { useJobs, isActive } from '../stores/jobs';
import { checkForUpdate, installUpdate, readVersion, useUpdate, type UpdateState } from '../stores/update';
import { Button } from '../ui/Button';

function chipFor(state: UpdateState): { text: string; tone?: 'warn' | 'ok' } {
  switch (state.kind) {
    case 'ready': return { text: `${state.update.version} is ready`, tone: 'warn' };
    case 'latest': return { text: 'Up to date', tone: 'ok' };
    case 'checking': return { text: 'Checking…' };
    case 'installing': return { text: state.percent === null ? 'Installing…' : `Installing ${state.percent}%` };
    default: return { text: 'Not checked' };
  }
}

/** The application's version and updates, placed in the Settings screen. */
export function UpdatePanel() {
  const version = useUpdate((s) => s.version);
  const state = useUpdate((s) => s.state);
  const busy = useJobs((s) => Object.values(s.jobs).some((j) => isActive(j.state)));

  useEffect(() => { readVersion(); }, []);

  if (!inShell) return <p className="note">Updates are checked in the desktop app.</p>;

  const chip = chipFor(state);
  return (
    <div className="update-panel">
      <div className="path-row">
        <span>Version <span className="mono">{version ?? '…'}</span></span>
        <span className="chip" data-tone={chip.tone}>{chip.text}</span>
        {state.kind === 'ready' ? (
          <Button variant="primary" disabled={busy} title={busy ? 'Wait for the running jobs, or pause them' : undefined}
            onClick={() => void installUpdate()}>
            Install and restart
          </Button>
        ) : (
          <Button variant="quiet" disabled={state.kind === 'checking' || state.kind === 'installing'}
            onClick={() => void checkForUpdate(false)}>
            Check for updates
          </Button>
        )}
      </div>
      {state.kind === 'ready' && state.update.body && <p className="note">{state.update.body}</p>}
      {state.kind === 'ready' && busy && (
        <p className="note">A job is running. Pause it or let it finish first: restarting stops it, and it resumes from its last finished part.</p>
      )}
      {state.kind === 'installing' && <p className="note">Downloading the update. The app restarts when it is installed.</p>}
      {state.kind === 'error' && <p className="field-error" role="alert">{state.message}</p>}
    </div>
  );
}
