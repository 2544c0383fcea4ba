import { useEffect, useMemo } from 'react';
import { currentFilm, useApp } from '../stores/app';
import { useJobs } from '../stores/jobs';
import { toolMarks } from '../stores/marks';
import { checkForUpdate, useUpdate } from '../stores/update';
import { isToolRoute, visibleTools } from '../tools';
import type { Job } from '../types';
import { Icon } from '../ui/Icon';
import { Mark } from '../ui/Mark';
import { FilmPicker } from './FilmPicker';

/** "2 jobs running", "1 paused" or "No jobs running", over every job of every film. */
export function jobsChip(jobs: Record<string, Job>): { text: string; idle: boolean } {
  let active = 0;
  let paused = 0;
  for (const j of Object.values(jobs)) {
    if (j.state === 'running' || j.state === 'queued') active += 1;
    else if (j.state === 'paused') paused += 1;
  }
  if (active > 0) return { text: `${active} job${active === 1 ? '' : 's'} running`, idle: false };
  return { text: paused > 0 ? `${paused} paused` : 'No jobs running', idle: true };
}

export function Header() {
  const route = useApp((s) => s.route);
  const go = useApp((s) => s.go);
  const publishOn = useApp((s) => s.publishOn);
  const film = useApp(currentFilm);
  const toCheck = useApp((s) => (film ? s.toCheck[film.dir] ?? 0 : 0));
  const history = useApp((s) => s.history);
  const jobs = useJobs((s) => s.jobs);
  const update = useUpdate((s) => s.state);
  const marks = useMemo(() => toolMarks(film, jobs, toCheck), [film, jobs, toCheck]);
  const chip = jobsChip(jobs);

  useEffect(() => { void checkForUpdate(true); }, []);

  return (
    <header className="header">
      <button type="button" className="logo" aria-label="Home" onClick={() => go('home')}>
        <Icon name="logo" size={17} stroke={2.6} />
      </button>
      <FilmPicker />
      <nav className="tabs" aria-label="Tools">
        {visibleTools(publishOn).map((t) => {
          const m = marks[t.id];
          return (
            <button
              key={t.id} type="button" className="tab" aria-current={route === t.id ? 'page' : undefined}
              onClick={() => go(t.id)}
            >
              <span className="tab-n">{t.n}</span>
              {t.name}
              {m && <Mark mark={m.mark} label={m.label} />}
            </button>
          );
        })}
      </nav>
      {isToolRoute(route) && (
        <div className="header-history">
          <button type="button" className="icon-btn" aria-label="Undo" title="Undo (⌘Z)"
            disabled={!history?.canUndo} onClick={() => history?.undo()}>
            <Icon name="undo" size={15} />
          </button>
          <button type="button" className="icon-btn" aria-label="Redo" title="Redo (⇧⌘Z)"
            disabled={!history?.canRedo} onClick={() => history?.redo()}>
            <Icon name="redo" size={15} />
          </button>
        </div>
      )}
      <button type="button" className="jobs-chip" onClick={() => go('home')}>
        <span className="jobs-dot" data-idle={chip.idle ? '' : undefined} />
        {chip.text}
      </button>
      {update.kind === 'ready' && (
        <button type="button" className="jobs-chip update-chip" onClick={() => go('settings')}>
          Update to {update.update.version}
        </button>
      )}
      <button
        type="button" className="icon-btn" aria-label="Settings and API keys"
        aria-current={route === 'settings' ? 'page' : undefined} onClick={() => go('settings')}
      >
        <Icon name="settings" size={15} />
      </button>
    </header>
  );
}
