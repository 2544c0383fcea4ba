// Tool 6: cuts any video on the computer into chunks of a chosen number of
// minutes, without re-encoding. It works on a video of its own, not on the
// selected film, and forgets it when the screen is left.
import { useEffect, useState } from 'react';
import { callCommand, errorText } from '../../api';
import { chooseFile, inShell, plugin, PluginCommand } from '../../bridge';
import { formatBytes, formatDuration } from '../../format';
import { useApp } from '../../stores/app';
import type { JobRef } from '../../jobKey';
import { isActive, jobFraction, jobOf, useJobs } from '../../stores/jobs';
import type { ChunkList, Job, MediaFacts, SplitSettings, SplitSource } from '../../types';
import { Button } from '../../ui/Button';
import { DropCard } from '../../ui/DropCard';
import { reveal } from '../../ui/openPage';
import { PauseButton } from '../../ui/RunCard';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import {
  baseName, chunkSentence, expectedChunks, planRows, QUICK_MINUTES, readMinutes, stemOf, VIDEO_FILTER, VIDEO_TYPES,
} from './logic';
import '../combine/combine.css';

/** The video the demo offers in a browser, where there is no file chooser. */
export const DEMO_SPLIT_VIDEO = '/demo/Long Interview.mp4';

export const splitApi = {
  source: (video: string) => callCommand<SplitSource>('split_source', { video }),
  start: (settings: SplitSettings) => callCommand<Job>('start_split', { settings }),
  result: (manifest: string) => callCommand<ChunkList>('split_result', { manifest }),
};

const showError = (e: unknown) => useApp.getState().setError(errorText(e));

const HOW_IT_CUTS = (
  <section className="side-section">
    <h2>How it cuts</h2>
    <p className="note">Nothing is re-encoded, so splitting is quick and keeps the full quality, with every sound and subtitle track. The price: each cut lands on the picture's next keyframe, so a chunk can run a few seconds past the minutes you set. The real lengths are listed when it finishes.</p>
  </section>
);

export function Split() {
  const [video, setVideo] = useState<string | null>(null);
  const [facts, setFacts] = useState<MediaFacts | null>(null);
  const [out, setOut] = useState('');
  const [minutesText, setMinutesText] = useState('10');
  const [followed, setFollowed] = useState<JobRef | null>(null);
  const [chunks, setChunks] = useState<ChunkList | null>(null);
  const job = useJobs((s) => jobOf(s.jobs, followed));

  const minutes = readMinutes(minutesText);
  const length = facts?.duration_s ?? 0;
  const expected = expectedChunks(length, minutes);
  const active = job !== null && isActive(job.state);

  // A finished job's chunk list, once it has one.
  const doneOutput = job?.state === 'done' ? job.output : null;
  useEffect(() => {
    if (!doneOutput) return;
    let live = true;
    splitApi.result(doneOutput).then((list) => { if (live) setChunks(list); }, showError);
    return () => { live = false; };
  }, [doneOutput]);

  const chooseVideo = async () => {
    let path: string | null = DEMO_SPLIT_VIDEO;
    if (inShell) {
      try {
        path = await chooseFile(VIDEO_FILTER, VIDEO_TYPES);
      } catch (e) {
        showError(e);
        return;
      }
    }
    if (!path) return;
    try {
      const source = await splitApi.source(path);
      setVideo(path);
      setFacts(source.facts);
      setOut(source.default_out);
      setFollowed(null);
      setChunks(null);
    } catch (e) {
      useApp.getState().setError(`${baseName(path)} could not be read as a video. ${errorText(e)}`);
    }
  };

  const chooseFolder = async () => {
    try {
      const chosen = await plugin<string | string[] | null>(PluginCommand.dialogOpen, {
        options: { directory: true, multiple: false, defaultPath: out },
      });
      const folder = Array.isArray(chosen) ? chosen[0] : chosen;
      if (folder) setOut(folder);
    } catch (e) {
      showError(e);
    }
  };

  const start = async () => {
    if (!video || minutes === null) return;
    setChunks(null);
    try {
      const reply = await splitApi.start({ video, minutes, out_dir: out });
      const jobs = useJobs.getState();
      if (!jobOf(jobs.jobs, reply)) jobs.put(reply);
      setFollowed({ dir: reply.dir, id: reply.id });
    } catch (e) {
      showError(e);
    }
  };

  if (!video || !facts) {
    return (
      <ToolFrame
        strip={(
          <ToolStrip title="Split"
            input={<Port side="in" action={<button type="button" className="port-btn" onClick={() => void chooseVideo()}>Choose</button>} />}
            output={<Port side="out" />}
            primary={<Button size="strip" variant="primary" disabled title="Choose a video first">Split</Button>} />
        )}
        left={HOW_IT_CUTS}
        center={<DropCard title="Choose a video to split" body="Any video file on this computer. It does not need to be a film in your library."
          dragging={false} onChoose={() => void chooseVideo()} />} />
    );
  }

  const name = baseName(video);
  const chunkWord = (n: number) => `${n} ${n === 1 ? 'chunk' : 'chunks'} written`;
  let status: React.ReactNode = null;
  let secondary: React.ReactNode;
  let primary: React.ReactNode;
  const primaryLabel = chunks ? 'Split again' : expected > 1 ? `Split into ${expected} chunks` : 'Split';
  if (job?.state === 'failed') {
    status = <span className="strip-failed" role="alert" title={job.error ?? undefined}>Failed: {job.error}</span>;
    primary = <Button size="strip" variant="primary" disabled={minutes === null} onClick={() => void start()}>Try again</Button>;
  } else if (job?.state === 'paused') {
    status = 'Paused · Resume cuts again from the start';
    primary = <Button size="strip" variant="primary" onClick={() => void useJobs.getState().resume(job)}>Resume</Button>;
  } else if (active && job) {
    status = `${job.note || 'Starting'} · ${Math.round(jobFraction(job) * 100)}%`;
    secondary = <PauseButton job={job} />;
    primary = <Button size="strip" variant="primary" disabled title="Splitting">{primaryLabel}</Button>;
  } else {
    if (chunks) status = chunkWord(chunks.chunks.length);
    else if (minutes === null) status = <span className="strip-warn">Enter the minutes per chunk</span>;
    primary = (
      <Button size="strip" variant="primary" disabled={minutes === null}
        title={minutes === null ? 'Minutes per chunk must be a number above 0' : undefined}
        onClick={() => void start()}>{primaryLabel}</Button>
    );
  }

  const strip = (
    <ToolStrip title="Split"
      input={<Port side="in" file={name} facts={formatDuration(length)}
        action={<button type="button" className="port-btn" disabled={active} onClick={() => void chooseVideo()}>Change</button>} />}
      output={<Port side="out" file={chunks ? `${baseName(out)}/` : null} facts={chunks ? `${chunks.chunks.length} files` : undefined}
        action={chunks && inShell && chunks.chunks[0]
          ? <button type="button" className="port-btn" onClick={() => reveal(chunks.chunks[0].path)}>Show in folder</button> : undefined} />}
      status={status} secondary={secondary} primary={primary} />
  );

  const left = (
    <>
      <section className="side-section">
        <h2>Chunks</h2>
        <label className="field">Minutes per chunk
          <input className="input mono" inputMode="decimal" value={minutesText} disabled={active}
            aria-invalid={minutes === null ? true : undefined} onChange={(e) => setMinutesText(e.target.value)} />
        </label>
        <div className="quick-minutes">
          {QUICK_MINUTES.map((m) => (
            <Button key={m} aria-pressed={minutes === m} disabled={active} onClick={() => setMinutesText(String(m))}>{m} min</Button>
          ))}
        </div>
        <p className={minutes === null ? 'field-error' : 'note'}>{chunkSentence(length, minutes)}</p>
      </section>
      <section className="side-section">
        <h2>Save to</h2>
        <span className="mono ellipsis" title={out}>{out}</span>
        <Button disabled={active || !inShell} onClick={() => void chooseFolder()}>Choose another folder</Button>
        <p className="note">Files are named “{stemOf(name)} part-01”, part-02 and so on. Splitting the same video into the same folder again replaces them.</p>
      </section>
    </>
  );

  const plan = planRows(length, minutes);
  const center = (
    <div className="split-work">
      {active && job && (
        <div className="bar bar-lg" role="progressbar" aria-label="Split" aria-valuenow={Math.round(jobFraction(job) * 100)}
          aria-valuemin={0} aria-valuemax={100}>
          <span style={{ width: `${jobFraction(job) * 100}%` }} />
        </div>
      )}
      {job?.state === 'failed' && (
        <div className="fail-box" role="alert">
          <b>The split stopped.</b>
          <p>{job.error}</p>
          <p className="note">Check that the file plays, then try again. A file whose streams its own container type cannot hold as they are will not split this way.</p>
        </div>
      )}
      {chunks ? (
        <div className="chunk-list">
          <h2>{chunkWord(chunks.chunks.length)}</h2>
          {chunks.chunks.map((c, i) => (
            <div key={c.path} className="chunk-row">
              <span className="mono">{String(i + 1).padStart(2, '0')}</span>
              <span className="mono ellipsis" title={c.path}>{baseName(c.path)}</span>
              <span className="mono">from {formatDuration(c.start_s)}</span>
              <span className="mono">{formatDuration(c.duration_s)}</span>
              {inShell && <Button onClick={() => reveal(c.path)}>Show</Button>}
            </div>
          ))}
        </div>
      ) : !active && minutes !== null && (
        <div className="chunk-plan">
          <h2>Will make {expected} {expected === 1 ? 'chunk' : 'chunks'} <span className="note">· lengths are approximate until it runs</span></h2>
          {plan.map((row) => (
            <div key={row.n} className="chunk-row">
              <span className="mono">{row.n}</span>
              <span className="mono">{row.from}</span>
              <span className="mono">{row.length}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );

  const right = (
    <>
      <section className="side-section">
        <h2>The video</h2>
        <dl className="facts">
          <div><dt>Length</dt><dd className="mono">{formatDuration(length)}</dd></div>
          <div><dt>Picture</dt><dd className="mono">{facts.video_codec ? [facts.height ? `${facts.height}p` : '', facts.video_codec].filter(Boolean).join(' · ') : 'none'}</dd></div>
          <div><dt>Sound</dt><dd className="mono">{facts.audio_codec ?? 'none'}</dd></div>
          <div><dt>Size</dt><dd className="mono">{formatBytes(facts.size_bytes)}</dd></div>
        </dl>
      </section>
      {HOW_IT_CUTS}
    </>
  );

  return <ToolFrame strip={strip} left={left} center={center} right={right} />;
}
