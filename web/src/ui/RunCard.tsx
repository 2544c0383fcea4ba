// The run card of a screen that follows one job while it is not done: its
// parts, a bar, the failure box with the key card beside a key error, and
// the log. Also the strip's pause button of such a screen.
import { jobFraction, useJobs } from '../stores/jobs';
import type { Job, JobState, KeyId } from '../types';
import { Button } from './Button';
import { Icon } from './Icon';
import { KeyCard } from './KeyCard';
import { mentionsKey } from './keyTable';
import { Mark } from './Mark';
import { StartOver } from './StartOver';

interface Props {
  job: Job;
  /** The heading of a failed job ("Transcription stopped") and of one at work ("Transcribing"). */
  stoppedTitle: string;
  workingTitle: string;
  /** A muted line under the heading, where the screen has one. */
  lead?: string;
  /** The names of the job's parts, in order, when the screen lists them. */
  parts?: readonly string[];
  /** The bar's accessible name: the tool's. */
  barLabel: string;
  /** What "Try again" keeps, shown after a failure. */
  failedNote: string;
  /** What happens while it runs. */
  runningNote: string;
  /** Whether finished parts cost money: starting over keeps what was paid for. */
  paid?: boolean;
  /** Whether "Start over" is offered: not after a failure whose paid reply waits for the next start. */
  startOver?: boolean;
  /** The key the engine uses, and whether it is saved: its card shows beside a key error. */
  keyId?: KeyId | null;
  keySaved?: boolean;
  onKeyChange?: () => void;
  logLines: number;
  /** After a failure the log shows only once opened from the strip. */
  logOpen: boolean;
}

const working = (state: JobState) => state === 'running' || state === 'queued';

function partState(job: Job, i: number): string {
  if (i < job.parts_done) return 'done';
  return i === job.parts_done ? job.state : 'waiting';
}

export function RunCard(p: Props) {
  const { job } = p;
  const failed = job.state === 'failed';
  const percent = Math.round(jobFraction(job) * 100);
  const heading = failed ? p.stoppedTitle : job.state === 'paused' ? 'Paused' : p.workingTitle;
  return (
    <div className="center-cards">
      <div className="card run-card" data-state={job.state}>
        <h2>{heading}</h2>
        {p.lead && <p className="muted">{p.lead}</p>}
        {p.parts && (
          <ol className="parts">
            {p.parts.map((name, i) => {
              const state = partState(job, i);
              const current = i === job.parts_done;
              return (
                <li key={name} data-state={state}>
                  {state === 'done' ? <Mark mark="done" />
                    : current && working(job.state) ? <Mark mark="running" />
                      : current && failed ? <Mark mark="failed" />
                        : <span className="mark mark-waiting" aria-hidden="true" />}
                  <span className="part-name">{name}</span>
                  {current && working(job.state) && job.note && <span className="note part-note">{job.note}</span>}
                </li>
              );
            })}
          </ol>
        )}
        <div className="bar bar-lg" role="progressbar" aria-label={p.barLabel}
          aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
          <span style={{ width: `${jobFraction(job) * 100}%` }} />
        </div>
        {failed ? (
          <div className="fail-box">
            <p className="fail-error">{job.error}</p>
            <p className="note">{p.failedNote}</p>
            {p.startOver !== false && <StartOver job={job} paid={p.paid} />}
          </div>
        ) : (
          <p className="note">{p.runningNote}</p>
        )}
        {(!failed || p.logOpen) && <JobLog job={job} lines={p.logLines} />}
      </div>
      {failed && mentionsKey(job.error) && p.keyId && (
        <KeyCard id={p.keyId} saved={p.keySaved === true} onChange={p.onKeyChange ?? (() => {})} />
      )}
    </div>
  );
}

function JobLog({ job, lines }: { job: Job; lines: number }) {
  const shown = job.log.slice(-lines);
  return (
    <ul className="log mono" aria-label="What happened">
      {shown.map((line, i) => (
        <li key={`${line.at}-${i}`}>
          <span className="muted">{new Date(line.at * 1000).toLocaleTimeString()}</span> {line.text}
        </li>
      ))}
    </ul>
  );
}

/** The strip's pause button of a job that is queued or running. */
export function PauseButton({ job }: { job: Job }) {
  return (
    <Button size="strip" onClick={() => void useJobs.getState().pause(job)}>
      <Icon name="pause" size={14} /> Pause
    </Button>
  );
}

/** The strip of a screen whose job failed: the error, the log's toggle, and "Try again". */
export function failedStrip(job: Job, logOpen: boolean, setLogOpen: (open: boolean) => void) {
  return {
    status: <span className="strip-failed" role="alert">Failed: {job.error}</span>,
    secondary: <Button size="strip" aria-expanded={logOpen} onClick={() => setLogOpen(!logOpen)}>See what happened</Button>,
    primary: <Button size="strip" variant="primary" onClick={() => void useJobs.getState().resume(job)}>Try again</Button>,
  };
}
