// How the page and the demo back end know a job: by its film folder and its
// id together. An id is made from a request alone, so two films published
// into one series each hold a job of the same id; neither is the other's.
import type { Job } from './types';

/** Which job a screen follows or an action names. */
export type JobRef = Pick<Job, 'dir' | 'id'>;

/** A job's key in a map of jobs. An id holds no space, so no two jobs share one. */
export function jobKey(job: JobRef): string {
  return `${job.id} ${job.dir}`;
}

/** Whether `a` and `b` name the same job. */
export function sameJob(a: JobRef, b: JobRef): boolean {
  return a.id === b.id && a.dir === b.dir;
}
