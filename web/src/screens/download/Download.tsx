import { useEffect, useMemo, useRef, useState } from 'react';
import { callCommand, core, errorText } from '../../api';
import { inShell, mediaUrl } from '../../bridge';
import { extLabel, formatBytes, formatDuration } from '../../format';
import { jobKey } from '../../jobKey';
import { currentFilm, sendToTranscribe, takePendingLink, useApp } from '../../stores/app';
import { useJobs } from '../../stores/jobs';
import type { Job, LinkInfo, Quality, StartDownload, ToolStatus } from '../../types';
import { Button } from '../../ui/Button';
import { FileName } from '../../ui/FileName';
import { Mark } from '../../ui/Mark';
import { reveal } from '../../ui/openPage';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import {
  downloadFiles, downloading, downloadOptions, fileDescription, hasListField, holdBack, hostLabel, isActiveDownload,
  isPlaylist, keptQuality, newlyDone, outputName, parseTime, partProblem, pauseOrder, QUALITY_WORD, queueOf, RIGHTS_LABEL,
  rowView, settingsOf, TONE_MARK, writeTime, type Choices,
} from './logic';

const commands = {
  tool: () => callCommand<ToolStatus>('download_tool'),
  info: (url: string, playlist: boolean) => callCommand<LinkInfo>('download_info', { url, playlist }),
  start: (req: StartDownload) => callCommand<Job[]>('download_start', { req }),
  clear: (jobs: [string, string][]) => callCommand<null>('download_clear', { jobs }),
};

const showError = (e: unknown) => useApp.getState().setError(errorText(e));
const MISSING_YTDLP: ToolStatus = { name: 'yt-dlp', path: null, version: null };

const INITIAL_CHOICES: Choices = {
  quality: '1080', audioToo: true, captions: true, onlyPart: false, from: '0:00:00', to: '', rights: false,
};

/** The link field and its facts; only the newest read's answer is used. */
function useLinkReader() {
  const [link, setLink] = useState('');
  const [playlist, setPlaylist] = useState(false);
  const [reading, setReading] = useState(false);
  const [info, setInfo] = useState<LinkInfo | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const reads = useRef(0);

  const read = async (text: string, wholePlaylist: boolean, onFacts: (info: LinkInfo) => void, clearRights: () => void) => {
    const ask = ++reads.current;
    setReading(true);
    setInfo(null);
    setReadError(null);
    clearRights();
    try {
      const facts = await commands.info(text.trim(), wholePlaylist);
      if (ask !== reads.current) return;
      setInfo(facts);
      onFacts(facts);
    } catch (e) {
      if (ask === reads.current) setReadError(errorText(e));
    } finally {
      if (ask === reads.current) setReading(false);
    }
  };
  const linkNow = useRef(link);
  linkNow.current = link;
  /** What the field holds now, for `forget`. */
  const holding = () => ({ read: reads.current, link: linkNow.current });
  /**
   * Drops the started link's facts, and clears the field when it still holds
   * what `holding` saw: a link read since, with its facts, stays, and so does
   * text typed since. Whether the started link's facts were dropped.
   */
  const forget = (held: { read: number; link: string }) => {
    if (reads.current !== held.read) return false;
    setInfo(null);
    setPlaylist(false);
    if (linkNow.current === held.link) setLink('');
    return true;
  };
  return { link, setLink, playlist, setPlaylist, reading, info, readError, read, holding, forget };
}

export function Download() {
  const film = useApp(currentFilm);
  const jobs = useJobs((s) => s.jobs);
  const queue = useMemo(() => queueOf(jobs), [jobs]);
  const [tool, setTool] = useState<ToolStatus | null>(null);
  const [libraryDir, setLibraryDir] = useState('');
  const [choices, setChoices] = useState<Choices>(INITIAL_CHOICES);
  const [sendWhenDone, setSendWhenDone] = useState(false);
  const [starting, setStarting] = useState(false);
  const reader = useLinkReader();
  const { info } = reader;
  const set = (change: Partial<Choices>) => setChoices((c) => ({ ...c, ...change }));

  const checkTool = () => { commands.tool().then(setTool, () => setTool(MISSING_YTDLP)); };
  const read = (text: string, wholePlaylist: boolean) => reader.read(
    text, wholePlaylist,
    (facts) => setChoices((c) => ({
      ...c,
      quality: keptQuality(facts, c.quality),
      from: '0:00:00',
      to: facts.duration_s != null && facts.entries.length === 0 ? writeTime(facts.duration_s) : '',
    })),
    () => set({ rights: false }),
  );

  useEffect(() => {
    checkTool();
    core.getSettings().then((s) => setLibraryDir(s.library_dir), () => {});
    const pending = takePendingLink();
    if (pending) {
      reader.setLink(pending);
      void read(pending, false);
    }
  }, []);

  // A download that finishes while "Send the audio to 2 Transcribe" is ticked goes there by itself.
  const seen = useRef<Map<string, string> | null>(null);
  const sendRef = useRef(sendWhenDone);
  sendRef.current = sendWhenDone;
  useEffect(() => {
    if (seen.current === null) {
      seen.current = new Map(queue.map((j) => [jobKey(j), j.state]));
      return;
    }
    const done = newlyDone(seen.current, queue);
    if (sendRef.current && done.length > 0) sendToTranscribe(done[0].dir);
  }, [queue]);

  const playlist = isPlaylist(info);
  const problem = partProblem(info, choices.onlyPart, choices.from, choices.to);
  const blocked = holdBack(tool, info, choices.rights, problem);
  const active = queue.filter(isActiveDownload);
  const now = downloading(queue);
  const failed = queue.filter((j) => j.state === 'failed').length;
  const paused = queue.filter((j) => j.state === 'paused');
  const filmJob = film ? [...queue].reverse().find((j) => j.dir === film.dir) ?? null : null;
  const files = downloadFiles(film);
  const outName = outputName(film, filmJob);

  const start = async () => {
    if (!info || blocked) return;
    const held = reader.holding();
    setStarting(true);
    try {
      const started = await commands.start({ info, ...downloadOptions(info, choices) });
      const app = useApp.getState();
      await app.refreshFilms();
      if (started[0]) app.selectFilm(started[0].dir);
      app.announce(started.length === 1 ? 'Added to the queue.' : `${started.length} videos added to the queue.`);
      if (reader.forget(held)) set({ rights: false, onlyPart: false });
    } catch (e) {
      showError(e);
    } finally {
      setStarting(false);
    }
  };

  const pauseQueue = async () => {
    for (const job of pauseOrder(queue)) await useJobs.getState().pause(job);
  };

  const clearFinished = async () => {
    const done = queue.filter((j) => j.state === 'done');
    try {
      await commands.clear(done.map((j) => [j.dir, j.id]));
      for (const j of done) useJobs.getState().drop(j);
    } catch (e) {
      showError(e);
    }
  };

  let status = null;
  if (reader.reading) status = 'Reading the link…';
  else if (now) {
    status = (
      <span className="dl-strip-status">
        Downloading 1 of {active.length}
        <span className="bar dl-strip-bar" aria-hidden="true"><span style={{ width: `${rowView(now).percent}%` }} /></span>
      </span>
    );
  } else if (active.length > 0) status = `${active.length} waiting`;

  const strip = (
    <ToolStrip
      title="Download the video"
      input={<Port side="in"
        file={reader.link.trim() !== '' || info ? `${hostLabel(info?.url ?? reader.link)} link` : null}
        facts={queue.length > 0 ? `${active.length} in the queue` : undefined} />}
      output={<Port side="out" file={outName}
        facts={filmJob && isActiveDownload(filmJob) ? 'saves as it downloads'
          : filmJob?.state === 'done' || files.length > 0 ? '✓ Saved' : undefined}
        action={inShell && film && outName ? (
          <button type="button" className="port-btn"
            onClick={() => reveal(files.length > 0 ? `${film.dir}/${outName}` : `${film.dir}/film.json`)}>
            Show in folder
          </button>
        ) : undefined} />}
      status={<>{status}{failed > 0 && !reader.reading && <span className="strip-failed"> {failed} failed</span>}</>}
      secondary={active.length > 0
        ? <Button size="strip" onClick={() => void pauseQueue()}>Pause</Button>
        : paused.length > 0
          ? <Button size="strip" onClick={() => { for (const j of paused) void useJobs.getState().resume(j); }}>Resume all</Button>
          : undefined}
      primary={(
        <Button size="strip" variant="primary" disabled={blocked !== null || starting} title={blocked ?? undefined}
          onClick={() => void start()}>
          {playlist ? `Download ${info?.entries.length} videos` : 'Download'}
        </Button>
      )}
    />
  );

  const left = (
    <div className="dl-settings">
      <div className="field">
        <label htmlFor="dl-link">Video or playlist link</label>
        <div className="dl-link-row">
          <input id="dl-link" className="input mono" type="url" placeholder="Paste a YouTube or Facebook link" spellCheck={false}
            value={reader.link} onChange={(e) => reader.setLink(e.target.value)}
            onKeyDown={(e) => { if (e.key === 'Enter' && reader.link.trim() !== '') void read(reader.link, reader.playlist); }}
            onPaste={(e) => {
              const text = e.clipboardData.getData('text').trim();
              if (text === '') return;
              e.preventDefault();
              reader.setLink(text);
              void read(text, reader.playlist);
            }} />
          <Button disabled={reader.link.trim() === '' || reader.reading} onClick={() => void read(reader.link, reader.playlist)}>
            {reader.reading ? 'Reading…' : 'Read'}
          </Button>
        </div>
        {hasListField(reader.link) && (
          <label className="check">
            <input type="checkbox" checked={reader.playlist || playlist} disabled={reader.reading}
              onChange={(e) => {
                reader.setPlaylist(e.target.checked);
                void read(reader.link, e.target.checked);
              }} />
            Whole playlist
          </label>
        )}
      </div>
      <label className="check-row" data-off={choices.quality === 'audio' ? '' : undefined}>
        <div>
          <span className="setting-label">Also save the audio by itself</span>
          <p className="note">{choices.quality === 'audio' ? 'Audio only is already chosen.' : 'A much smaller .m4a with just the sound.'}</p>
        </div>
        <input type="checkbox" checked={choices.audioToo && choices.quality !== 'audio'} disabled={choices.quality === 'audio'}
          onChange={(e) => set({ audioToo: e.target.checked })} />
      </label>
      <label className="check-row">
        <div>
          <span className="setting-label">Save the uploader&apos;s captions</span>
          <p className="note">As an .srt, when the video has English or Chinese ones.</p>
        </div>
        <input type="checkbox" checked={choices.captions} onChange={(e) => set({ captions: e.target.checked })} />
      </label>
      <PartFields choices={choices} set={set} playlist={playlist} problem={problem} />
      <label className="dl-rights" data-on={choices.rights ? '' : undefined} data-off={info ? undefined : ''}>
        <input type="checkbox" checked={choices.rights} disabled={!info} onChange={(e) => set({ rights: e.target.checked })} />
        <span>
          {RIGHTS_LABEL}
          <span className="note">Asked once per link or playlist. Download stays off until it is ticked.</span>
        </span>
      </label>
    </div>
  );

  const center = (
    <div className="dl-center">
      <LinkCard tool={tool} reading={reader.reading} readError={reader.readError} info={info}
        quality={choices.quality} setQuality={(quality) => set({ quality })} checkAgain={checkTool} />
      <section className="dl-queue">
        <div className="card-head">
          <h2>Queue</h2>
          {queue.some((j) => j.state === 'done') && <Button variant="quiet" onClick={() => void clearFinished()}>Clear finished</Button>}
        </div>
        {queue.length === 0
          ? <p className="muted">Nothing in the queue yet. Each video downloads into its own film folder.</p>
          : <ul className="dl-rows">{queue.map((job) => <QueueRow key={jobKey(job)} job={job} selected={job.dir === film?.dir} />)}</ul>}
      </section>
    </div>
  );

  const right = (
    <>
      <section className="side-section">
        <h2>Output files</h2>
        {files.length === 0 ? (
          <p className="muted">{filmJob ? 'The files appear here when this download finishes.' : 'Pick a download in the queue to see its files.'}</p>
        ) : (
          <ul className="dl-files">
            {files.map((f) => {
              const picture = f.name.endsWith('.jpg') && film ? mediaUrl(`${film.dir}/${f.name}`) : null;
              return (
                <li key={f.name}>
                  {picture ? <img className="dl-file-pic" src={picture} alt="" /> : <span className="type-chip">{extLabel(f.name)}</span>}
                  <FileName name={f.name} max={20} />
                  <span className="note">{fileDescription(f.name, f.size_bytes)}</span>
                </li>
              );
            })}
          </ul>
        )}
        <p className="note">Saves to <span className="mono">{libraryDir ? `${libraryDir}/` : 'your films folder'}</span>, one folder per video.</p>
      </section>
      <section className="side-section">
        <h2>When a download finishes</h2>
        <label className="check">
          <input type="checkbox" checked={sendWhenDone} onChange={(e) => setSendWhenDone(e.target.checked)} />
          Send the audio to 2 Transcribe
        </label>
        <p className="note">Off by default: transcribing uses API credit, so it always asks first.</p>
        <p className="note dl-caption-note">The uploader&apos;s captions have no speaker labels. Run 2 Transcribe when each speaker needs their own voice.</p>
      </section>
      <Button className="dl-send" disabled={!film?.source || files.length === 0}
        title={film && !film.source ? 'Waiting for a finished download' : undefined}
        onClick={() => film && sendToTranscribe(film.dir)}>
        Send to 2 Transcribe
      </Button>
    </>
  );

  return <ToolFrame strip={strip} left={left} center={center} right={right} />;
}

function PartFields({ choices, set, playlist, problem }: {
  choices: Choices; set: (c: Partial<Choices>) => void; playlist: boolean; problem: string | null;
}) {
  const applies = choices.onlyPart && !playlist;
  // "From" is marked only when the start itself has no value.
  const fromBad = problem !== null && parseTime(choices.from) === null;
  return (
    <div className="dl-part">
      <label className="check">
        <input type="checkbox" checked={choices.onlyPart} disabled={playlist} onChange={(e) => set({ onlyPart: e.target.checked })} />
        Only part of the video
      </label>
      <div className="two-up">
        <label className="field">From
          <input className="input mono" value={choices.from} disabled={!applies}
            aria-invalid={applies && fromBad ? true : undefined} onChange={(e) => set({ from: e.target.value })} />
        </label>
        <label className="field">To
          <input className="input mono" placeholder="1:02:03" value={choices.to} disabled={!applies}
            aria-invalid={applies && problem !== null ? true : undefined} onChange={(e) => set({ to: e.target.value })} />
        </label>
      </div>
      {problem ? <p className="field-error">{problem}</p>
        : <p className="note">{playlist ? 'Not for a whole playlist.' : 'Cut at the nearest keyframes. A paused part starts again from its beginning.'}</p>}
    </div>
  );
}

interface LinkCardProps {
  tool: ToolStatus | null;
  reading: boolean;
  readError: string | null;
  info: LinkInfo | null;
  quality: Quality;
  setQuality: (q: Quality) => void;
  checkAgain: () => void;
}

function LinkCard({ tool, reading, readError, info, quality, setQuality, checkAgain }: LinkCardProps) {
  if (tool && !tool.path) {
    return (
      <div className="card dl-card dl-missing">
        <h2>yt-dlp is needed to download</h2>
        <p className="muted">It was not found next to the app or on this computer&apos;s PATH. Install it, then check again. With Homebrew on a Mac:</p>
        <code className="mono">brew install yt-dlp</code>
        <Button onClick={checkAgain}>Check again</Button>
      </div>
    );
  }
  if (reading) return <div className="card card-panel dl-card" aria-busy="true">Reading the title, length, captions and formats…</div>;
  if (readError) {
    return (
      <div className="card dl-card" role="alert">
        <h2>This link could not be read</h2>
        <p>{readError}</p>
      </div>
    );
  }
  if (info) return <FactsCard info={info} quality={quality} setQuality={setQuality} />;
  return (
    <div className="card card-panel dl-card">
      <h2>Paste a link to a video or a playlist</h2>
      <p className="muted">Its title, length, licence, captions and sizes are read first. Nothing downloads until you have chosen what to save and confirmed you may reuse it.</p>
    </div>
  );
}

function languageName(code: string): string {
  try {
    return new Intl.DisplayNames(['en'], { type: 'language' }).of(code) ?? code;
  } catch {
    return code;
  }
}

function FactsCard({ info, quality, setQuality }: { info: LinkInfo; quality: Quality; setQuality: (q: Quality) => void }) {
  const [thumbFailed, setThumbFailed] = useState(false);
  const playlist = isPlaylist(info);
  const meta = [
    info.channel ?? 'Channel not stated',
    info.upload_date ? `published ${info.upload_date}` : null,
    playlist ? `playlist of ${info.entries.length} videos` : null,
  ].filter(Boolean).join(' · ');
  const captions = info.captions.length === 0 ? 'No uploader captions'
    : `Captions: ${info.captions.slice(0, 3).map((c) => c.name).join(', ')}${info.captions.length > 3 ? ` and ${info.captions.length - 3} more` : ''}`;
  return (
    <section className="card dl-card dl-facts" aria-label="The link">
      <div className="dl-thumb">
        {info.thumbnail && !thumbFailed && (
          <img src={info.thumbnail} alt="" referrerPolicy="no-referrer" onError={() => setThumbFailed(true)} />
        )}
        <span className="mono dl-length">{info.duration_s != null ? formatDuration(info.duration_s) : '—'}</span>
      </div>
      <div className="dl-facts-text">
        <h2>{info.title}</h2>
        <p className="muted">{meta}</p>
        <div className="dl-chips">
          {info.language && <span className="chip">{languageName(info.language)} speech</span>}
          <span className="chip">{captions}</span>
          <span className="chip" data-strong={info.license ? '' : undefined}>Licence: {info.license ?? 'not stated by the site'}</span>
        </div>
        <fieldset className="dl-choices">
          <legend>What to download</legend>
          {info.choices.map((c) => (
            <label key={c.quality} className="check">
              <input type="radio" name="quality" value={c.quality} checked={quality === c.quality} onChange={() => setQuality(c.quality)} />
              <span>{c.label}</span>
              <span className="mono note">{c.ext}</span>
              <span className="mono note">
                {c.size_bytes != null ? `≈ ${formatBytes(c.size_bytes)}` : playlist ? 'per video' : 'size not given'}
              </span>
            </label>
          ))}
        </fieldset>
      </div>
    </section>
  );
}

function QueueRow({ job, selected }: { job: Job; selected: boolean }) {
  const view = rowView(job);
  const s = settingsOf(job);
  const title = s.title ?? job.id;
  const mark = TONE_MARK[view.tone];
  const meta = [
    s.duration_s != null ? formatDuration(s.duration_s) : null,
    s.section ? `${writeTime(s.section.from_s)}–${writeTime(s.section.to_s)}` : null,
    s.quality ? QUALITY_WORD[s.quality] : null,
  ].filter(Boolean).join(' · ');
  const { pause, resume } = useJobs.getState();
  let action;
  switch (view.action) {
    case 'pause': action = <Button onClick={() => void pause(job)}>Pause</Button>; break;
    case 'resume': action = <Button onClick={() => void resume(job)}>Resume</Button>; break;
    case 'retry': action = <Button onClick={() => void resume(job)}>Retry</Button>; break;
    case 'transcribe': action = <Button onClick={() => sendToTranscribe(job.dir)}>Send to 2</Button>; break;
  }
  return (
    <li className="dl-row" data-tone={view.tone} data-selected={selected ? '' : undefined}>
      <button type="button" className="dl-title" aria-pressed={selected} title={title}
        onClick={() => useApp.getState().selectFilm(job.dir)}>
        {title}
      </button>
      <span className="note mono dl-meta">{meta}</span>
      <span className="dl-state">{mark && <Mark mark={mark} />}{view.stateText}</span>
      {action}
      {view.tone === 'running' && (
        <div className="bar" role="progressbar" aria-label={`Downloading ${title}`}
          aria-valuenow={view.percent} aria-valuemin={0} aria-valuemax={100}>
          <span style={{ width: `${view.percent}%` }} />
        </div>
      )}
      <p className={view.tone === 'failed' ? 'field-error dl-note' : 'note dl-note'}>{view.note}</p>
    </li>
  );
}
