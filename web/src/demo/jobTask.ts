// A demo job's task: one step per tick until it stops, with the job's
// changes reported to the page the way the core reports them.
import type { Job } from '../types';
import { emitJob, everyTick, now, stopTimer } from './mock';

/** Notes a change of the job (and a log line when given) and reports it. */
export function touch(job: Job, text?: string): void {
  job.updated_at = now();
  if (text) job.log = [...job.log, { at: job.updated_at, text }].slice(-200);
  emitJob(job);
}

/** Runs `step` every `ms` until the task stops. */
export function runTask(job: Job, ms: number, step: (job: Job) => void, text = 'Started'): void {
  job.state = 'running';
  job.error = null;
  touch(job, text);
  everyTick(job, ms, () => step(job));
}

export function stopTask(job: Job): void {
  stopTimer(job);
}

export function pauseTask(job: Job, text: string): void {
  stopTask(job);
  job.state = 'paused';
  touch(job, text);
}

/** Stops the task and reports the job failed with `error`. */
export function failTask(job: Job, error: string): void {
  stopTask(job);
  job.state = 'failed';
  job.error = error;
  job.note = '';
  touch(job, `Failed: ${error}`);
}
