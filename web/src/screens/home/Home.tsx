import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { core, errorText } from '../../api';
import { inShell, plugin, PluginCommand } from '../../bridge';
import { ChainBox } from '../../chain/ChainBox';
import { currentStep, runChain } from '../../chain/chain';
import { extLabel, formatDuration, hitTime } from '../../format';
import { jobKey } from '../../jobKey';
import { setPendingLink, useApp } from '../../stores/app';
import { isActive, jobFraction, useJobs } from '../../stores/jobs';
import { toolMarks, type MarkKind } from '../../stores/marks';
import { TOOLS, toolById, toolLabel, visibleTools } from '../../tools';
import type { Film, Job, SearchHit, ToolId } from '../../types';
import { Button } from '../../ui/Button';
import { FileName } from '../../ui/FileName';
import { Icon } from '../../ui/Icon';
import { Mark } from '../../ui/Mark';
import { chooseFilmFile } from './importFilm';
import { asLink, fileDetail, filmSummary, homeFilm, toolForFile } from './logic';

export const SEARCH_DELAY_MS = 200;
export const HIT_LIMIT = 200;

function openTool(dir: string | null, tool: ToolId): void {
  const app = useApp.getState();
  if (dir !== null) app.selectFilm(dir);
  app.go(tool);
}

async function startFullDubOnNewFilm(): Promise<void> {
  const before = new Set(useApp.getState().films.map((f) => f.dir));
  const film = await chooseFilmFile();
  if (film && !before.has(film.dir)) await runChain(film.dir);
}

export function Home({ dragging }: { dragging: boolean }) {
  return (
    <main className="home">
      <div className="home-top">
        <DubCard dragging={dragging} />
        <ContinueCard />
      </div>
      <h2 className="section-title">Or use one tool on its own</h2>
      <ToolGrid />
      <div className="home-bottom">
        <FilesCard />
        <JobsCard />
      </div>
    </main>
  );
}

function DubCard({ dragging }: { dragging: boolean }) {
  const go = useApp((s) => s.go);
  const handToDownload = (text: string) => {
    const url = asLink(text);
    if (!url) return false;
    setPendingLink(url);
    go('download');
    return true;
  };
  return (
    <section className="card dub-card">
      <h1>Dub a whole film into Khmer</h1>
      <p className="lead">Runs the five tools in order on one film. Each tool still saves its own file, so you can stop and fix things between any two.</p>
      <div className="dub-row">
        <button type="button" className="dropzone" data-over={dragging ? '' : undefined} onClick={() => void chooseFilmFile()}>
          <Icon name="upload" size={18} />
          Drop a film here
        </button>
        <label className="field dub-link">
          or paste a YouTube or Facebook link
          <input
            className="input mono" type="url" placeholder="https://" spellCheck={false}
            onPaste={(e) => { if (handToDownload(e.clipboardData.getData('text'))) e.preventDefault(); }}
            onKeyDown={(e) => { if (e.key === 'Enter') handToDownload(e.currentTarget.value); }}
          />
        </label>
      </div>
      <Button variant="primary" className="dub-start" onClick={() => void startFullDubOnNewFilm()}>
        Start a full dub <Icon name="arrow" size={16} stroke={2.6} />
      </Button>
      <p className="note">It asks before any step that uses API credit, and pauses after Transcribe so you can check the speakers.</p>
    </section>
  );
}

function ContinueCard() {
  const films = useApp((s) => s.films);
  const jobs = useJobs((s) => s.jobs);
  const film = homeFilm(films);
  const marks = useMemo(() => toolMarks(film, jobs, 0), [film, jobs]);

  if (!film) {
    return (
      <section className="card card-panel continue-card">
        <h2>No film yet</h2>
        <p className="muted">Drop a video anywhere on this window. It gets its own folder, and every tool saves its file there.</p>
      </section>
    );
  }
  const step = currentStep(film.chain?.state);
  return (
    <section className="card card-panel continue-card">
      <div className="card-head">
        <h2>{film.chain ? 'Full dub' : 'Continue'} · {film.title}</h2>
        {film.facts && <span className="mono muted">{formatDuration(film.facts.duration_s)}</span>}
      </div>
      <div className="steps">
        {TOOLS.slice(0, 5).map((t) => {
          const m = marks[t.id];
          return (
            <button key={t.id} type="button" className="step" data-current={step === t.id ? '' : undefined}
              onClick={() => openTool(film.dir, t.id)}>
              <span className="num">{t.n}</span>
              <span className="step-name">{t.name}</span>
              <span className="step-note">{t.note}</span>
              <span className="step-state" data-mark={m?.mark}>{m?.label ?? 'Not started'}</span>
            </button>
          );
        })}
      </div>
      {film.chain ? (
        <ChainBox film={film} chain={film.chain} />
      ) : film.source ? (
        <Button variant="primary" className="chain-start" onClick={() => void runChain(film.dir)}>Dub the rest of this film</Button>
      ) : null}
    </section>
  );
}

function ToolGrid() {
  const publishOn = useApp((s) => s.publishOn);
  const go = useApp((s) => s.go);
  return (
    <div className="tool-grid">
      {visibleTools(publishOn).map((t) => (
        <button key={t.id} type="button" className="card tool-card" onClick={() => go(t.id)}>
          <span className="num num-lg">{t.n}</span>
          <span className="tool-name">{t.name}</span>
          <span className="io">
            <span className="io-chip">{t.input}</span>
            <Icon name="arrow" size={12} />
            <span className="io-chip io-out">{t.output}</span>
          </span>
          <span className="note">{t.note}</span>
        </button>
      ))}
    </div>
  );
}

function useLibrarySearch(text: string): SearchHit[] | null {
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const latest = useRef(0);
  useEffect(() => {
    const ask = ++latest.current;
    if (text.trim() === '') {
      setHits(null);
      return;
    }
    const timer = setTimeout(() => {
      core.searchLibrary(text).then(
        (reply) => { if (ask === latest.current) setHits(reply); },
        (e) => { if (ask === latest.current) useApp.getState().setError(errorText(e)); },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text]);
  return hits;
}

function openHit(hit: SearchHit): void {
  useApp.getState().selectFilm(hit.dir);
  if (hit.file === null) return;
  if (hit.file.endsWith('.km.srt')) {
    sessionStorage.setItem('translate.focusCue', JSON.stringify({ srt: `${hit.dir}/${hit.file}`, n: hit.n }));
    useApp.getState().go('translate');
  } else {
    useApp.getState().go('transcribe');
  }
}

function FilesCard() {
  const films = useApp((s) => s.films);
  const loaded = useApp((s) => s.loaded);
  const [text, setText] = useState('');
  const hits = useLibrarySearch(text);

  let body;
  if (hits !== null) {
    body = (
      <div aria-live="polite" className="hits">
        {hits.length === 0 ? (
          <p className="muted">Nothing in your films or their subtitles matches &quot;{text.trim()}&quot;.</p>
        ) : (
          hits.map((h, i) => (
            <button key={`${h.dir}|${h.file}|${h.n}|${i}`} type="button" className="hit-row" onClick={() => openHit(h)}>
              <span className="hit-title">{h.title}</span>
              <span className="mono muted">{h.start_ms === null ? 'film' : hitTime(h.start_ms)}</span>
              <span className={h.file?.endsWith('.km.srt') ? 'hit-text khmer' : 'hit-text'}>{h.text}</span>
            </button>
          ))
        )}
        {hits.length >= HIT_LIMIT && <p className="note">Showing the first 200 matches. Add a word to narrow it down.</p>}
      </div>
    );
  } else if (films.length === 0) {
    body = <p className="muted">{loaded ? 'Nothing here yet. Your films and every file the tools make will be listed here.' : 'Reading your films…'}</p>;
  } else {
    body = films.map((f) => <FilmGroup key={f.dir} film={f} />);
  }

  return (
    <section className="card files-card">
      <div className="card-head">
        <h2>Files, by film</h2>
        <label className="library-search">
          <Icon name="search" size={14} />
          <input type="search" aria-label="Search films and subtitles" placeholder="Search films and subtitle text"
            value={text} onChange={(e) => setText(e.target.value)} />
        </label>
      </div>
      {body}
    </section>
  );
}

const FilmGroup = memo(function FilmGroup({ film }: { film: Film }) {
  const reveal = () => {
    if (!inShell) return;
    plugin(PluginCommand.reveal, { paths: [`${film.dir}/film.json`] })
      .catch((e) => useApp.getState().setError(errorText(e)));
  };
  return (
    <div className="film-group">
      <div className="film-head">
        <button type="button" className="film-title" onClick={() => useApp.getState().selectFilm(film.dir)}>{film.title}</button>
        <span className="note">{filmSummary(film)}</span>
        <button type="button" className="link-btn" onClick={reveal}>Show in folder</button>
      </div>
      {film.files.map((file) => {
        const tool = toolById(toolForFile(file.name))!;
        const stale = file.stale_inputs.length > 0;
        return (
          <div key={file.name} className="file-row">
            <span className="type-chip">{extLabel(file.name)}</span>
            <FileName name={file.name} />
            <span className="file-maker">{file.record ? toolLabel(file.record.tool) : 'Added by hand'}</span>
            <span className="file-detail mono">{fileDetail(film, file)}</span>
            <span className="file-state" data-stale={stale ? '' : undefined}>{stale ? 'Out of date' : 'Current'}</span>
            <Button variant="quiet" onClick={() => openTool(film.dir, tool.id)}>{tool.n} {tool.name}</Button>
          </div>
        );
      })}
    </div>
  );
});

function markOf(job: Job): MarkKind {
  if (isActive(job.state)) return 'running';
  if (job.state === 'failed') return 'failed';
  if (job.state === 'paused') return 'attention';
  return 'done';
}

function jobLine(job: Job): string {
  if (job.state === 'failed') return `Failed: ${job.error ?? ''}`;
  if (job.state === 'done') return job.problems > 0 ? `Finished · ${job.problems} to check` : 'Finished';
  return job.note || job.state;
}

function JobsCard() {
  const jobs = useJobs((s) => s.jobs);
  const films = useApp((s) => s.films);
  const newest = useMemo(
    () => Object.values(jobs).sort((a, b) => b.updated_at - a.updated_at).slice(0, 6),
    [jobs],
  );
  return (
    <section className="card card-panel jobs-card">
      <h2>Jobs</h2>
      {newest.length === 0 ? (
        <p className="muted">No jobs yet.</p>
      ) : (
        <ul className="job-list">
          {newest.map((job) => <JobCard key={jobKey(job)} job={job} film={films.find((f) => f.dir === job.dir)} />)}
        </ul>
      )}
      <p className="jobs-foot note">Tools run side by side. Closing the app pauses a job; it resumes from the last finished part.</p>
    </section>
  );
}

function JobCard({ job, film }: { job: Job; film: Film | undefined }) {
  const { pause, resume } = useJobs.getState();
  const tool = toolById(job.tool);
  const fraction = jobFraction(job);
  return (
    <li className="job-card" data-state={job.state}>
      <div className="job-head">
        <Mark mark={markOf(job)} label={job.state} />
        <span className="job-title">{tool ? `${tool.n} ${tool.name}` : job.tool} · {film?.title ?? 'Film'}</span>
        <span className="mono">{Math.round(100 * fraction)}%</span>
      </div>
      <div className="bar" aria-hidden="true"><span style={{ width: `${fraction * 100}%` }} /></div>
      <p className="note ellipsis">{jobLine(job)}</p>
      <div className="job-actions">
        {isActive(job.state) && <Button onClick={() => void pause(job)}>Pause</Button>}
        {job.state === 'failed' && <Button onClick={() => void resume(job)}>Try again</Button>}
        {job.state === 'paused' && <Button onClick={() => void resume(job)}>Resume</Button>}
        {film && tool && <Button variant="quiet" onClick={() => openTool(film.dir, tool.id)}>Open</Button>}
      </div>
    </li>
  );
}
