import { useEffect, useState, type ReactElement } from 'react';
import { inShell, listenShell, ShellEvent, stopper, type CloseAsk } from './bridge';
import { loadDemo } from './api';
import { startChainListener } from './chain/chain';
import { Header } from './header/Header';
import { Home } from './screens/home/Home';
import { Download } from './screens/download/Download';
import { CombineScreen } from './screens/combine/Combine';
import { Split } from './screens/split/Split';
import { Settings } from './screens/settings/Settings';
import { Publish } from './screens/publish/Publish';
import { Poster } from './screens/poster/Poster';
import { Transcribe } from './screens/transcribe/Transcribe';
import { Translate } from './screens/translate/Translate';
import { Voice } from './screens/voice/Voice';
import { useApp } from './stores/app';
import { startJobsPoller } from './stores/jobs';
import { closeKept, closeStudio, refuseInputWhileClosing, useClosing } from './stores/closing';
import { saveOnHide } from './stores/unsaved';
import type { Route } from './types';
import { ClosingPanel } from './ui/ClosingPanel';
import { Icon } from './ui/Icon';

/** Follows the shell's file drags; every dropped file becomes a film. */
function useWindowDrop(setDragging: (on: boolean) => void): void {
  useEffect(() => {
    if (!inShell) return;
    const on = () => setDragging(true);
    const off = () => setDragging(false);
    const drop = (payload: { paths?: string[] }) => {
      setDragging(false);
      if (useClosing.getState().phase !== 'open') return;  // the studio is ending: nothing new is taken
      const { addFilm } = useApp.getState();
      for (const path of payload?.paths ?? []) void addFilm(path);
    };
    const stops = [
      stopper(listenShell(ShellEvent.dragEnter, on)),
      stopper(listenShell(ShellEvent.dragOver, on)),
      stopper(listenShell(ShellEvent.dragDrop, drop)),
      stopper(listenShell(ShellEvent.dragLeave, off)),
    ];
    return () => stops.forEach((stop) => stop());
  }, [setDragging]);
}

// Every route has its screen: a new route that is not drawn here fails the type check.
function Screen({ route, dragging }: { route: Route; dragging: boolean }): ReactElement {
  switch (route) {
    case 'home': return <Home dragging={dragging} />;
    case 'settings': return <Settings />;
    case 'transcribe': return <Transcribe dragging={dragging} />;
    case 'download': return <Download />;
    case 'combine': return <CombineScreen dragging={dragging} />;
    case 'split': return <Split />;
    case 'translate': return <Translate dragging={dragging} />;
    case 'voice': return <Voice dragging={dragging} />;
    case 'publish': return <Publish />;
    case 'poster': return <Poster />;
  }
}

export function App() {
  const route = useApp((s) => s.route);
  const error = useApp((s) => s.error);
  const announcement = useApp((s) => s.announcement);
  const [dragging, setDragging] = useState(false);
  const closing = useClosing();

  useEffect(() => {
    const app = useApp.getState();
    void app.refreshFilms();
    void app.refreshPublish();
    const stopChain = startChainListener();
    const stopJobs = startJobsPoller();
    // The studio ends (the window's close, a restart) only once what the page holds is written,
    // and once the user knows what the core holds only in memory.
    const stopClose = stopper(inShell
      ? listenShell<CloseAsk>(ShellEvent.windowClose, (p) => closeStudio(p ?? {}))
      : loadDemo().then((m) => m.onMockClose(() => closeStudio())));
    const stopKept = inShell ? stopper(listenShell(ShellEvent.windowKept, closeKept)) : () => {};
    const stopInput = refuseInputWhileClosing();
    const stopHide = saveOnHide();
    return () => {
      stopHide();
      stopInput();
      stopKept();
      stopClose();
      stopJobs();
      stopChain();
    };
  }, []);
  useWindowDrop(setDragging);

  return (
    <>
      <div className="app" data-dragging={dragging ? '' : undefined} inert={closing.phase !== 'open'}>
        <Header />
        {error !== null && (
          <div className="app-error" role="alert">
            <span>{error}</span>
            <button type="button" className="icon-btn" aria-label="Dismiss" onClick={() => useApp.getState().setError(null)}>
              <Icon name="close" size={14} />
            </button>
          </div>
        )}
        <div className="screen">
          <Screen route={route} dragging={dragging} />
        </div>
        <div className="sr-only" role="status" aria-live="polite">{announcement}</div>
      </div>
      {closing.phase !== 'open' && <ClosingPanel {...closing} />}
    </>
  );
}
