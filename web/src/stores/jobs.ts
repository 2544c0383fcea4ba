// The page's one copy of every job of every film, fed by the polls of
// `list_jobs` and by each job's progress reports, each under its film folder
// and its id (jobKey.ts).
import { create } from 'zustand';
import { core, errorText, loadDemo } from '../api';
import { inShell, listenShell, plugin, PluginCommand, ShellEvent, stopper } from '../bridge';
import { jobKey, type JobRef } from '../jobKey';
import { toolName } from '../tools';
import type { Film, Job, JobState } from '../types';
import { filmByDir, useApp } from './app';
import { writeFilm } from './unsaved';

export const POLL_MS = 2000;

/** The stored job that `ref` names, or null. */
export function jobOf(jobs: Record<string, Job>, ref: JobRef | null): Job | null {
  return ref ? jobs[jobKey(ref)] ?? null : null;
}

export function isEnded(state: JobState): boolean {
  return state === 'done' || state === 'failed';
}

export function isActive(state: JobState): boolean {
  return state === 'running' || state === 'queued';
}

/**
 * Whether a polled record replaces the stored one. A poll may carry an older
 * record than the last event, so it is taken only when newer, or when it is
 * of the same second and its state differs.
 */
export function pollTakes(stored: Job | undefined, polled: Job): boolean {
  if (!stored) return true;
  if (polled.updated_at > stored.updated_at) return true;
  return polled.updated_at === stored.updated_at && polled.state !== stored.state;
}

/** The live-line text for a job that just ended. */
export function endText(job: Job, films: Film[]): string {
  const title = filmByDir(films, job.dir)?.title;
  const forFilm = title ? ` for ${title}` : '';
  const name = toolName(job.tool);
  if (job.state === 'done') return `${name} finished${forFilm}.`;
  return `${name} failed${forFilm}. ${job.error ?? ''}`;
}

export interface JobsState {
  /** By jobKey(). */
  jobs: Record<string, Job>;
  load: () => Promise<void>;
  /** A job as the core reported it: a progress report, or the answer that started it. */
  put: (job: Job) => void;
  pause: (job: Job) => Promise<void>;
  resume: (job: Job) => Promise<void>;
  drop: (job: JobRef) => void;
}

export const useJobs = create<JobsState>()((set, get) => ({
  jobs: {},

  load: async () => {
    const asked = reports;
    const reply = await core.listJobs();
    for (const job of reply) {
      // A report of the job that came while the list was read says at least
      // as much: the list may have been read before the job's last save.
      if ((reportedAt.get(jobKey(job)) ?? 0) > asked) continue;
      if (pollTakes(jobOf(get().jobs, job) ?? undefined, job)) store(job);
    }
  },

  put: (job) => {
    reportedAt.set(jobKey(job), ++reports);
    store(job);
  },

  pause: async (job) => {
    try {
      await core.pauseJob(job.dir, job.id);
    } catch (e) {
      useApp.getState().setError(errorText(e));
    }
  },

  resume: async (job) => {
    // The run goes on from the film's files as the user left them: edits still held are written first.
    if (!(await writeFilm(job.dir))) return;
    try {
      await core.resumeJob(job.dir, job.id);
    } catch (e) {
      useApp.getState().setError(errorText(e));
    }
  },

  drop: (job) => set((s) => {
    const { [jobKey(job)]: _gone, ...rest } = s.jobs;
    return { jobs: rest };
  }),
}));

// How many reports have come, and for each job (by jobKey()) the count its last one made.
let reports = 0;
const reportedAt = new Map<string, number>();

function store(job: Job): void {
  const before = jobOf(useJobs.getState().jobs, job);
  useJobs.setState((s) => ({ jobs: { ...s.jobs, [jobKey(job)]: job } }));
  if (before && !isEnded(before.state) && isEnded(job.state)) void announceEnd(job);
}

/** The film's job of that tool with the largest `updated_at`; the first met wins a tie. */
export function newestJob(jobs: Record<string, Job>, dir: string, tool: string): Job | null {
  let best: Job | null = null;
  for (const job of Object.values(jobs)) {
    if (job.dir !== dir || job.tool !== tool) continue;
    if (!best || job.updated_at > best.updated_at) best = job;
  }
  return best;
}

/** Progress from 0 to 1: whole parts plus the running part's share. */
export function jobFraction(job: Job): number {
  if (job.parts_total <= 0) return 0;
  const part = job.state === 'done' ? 0 : finite(job.part_fraction);
  return Math.min(1, (job.parts_done + part) / job.parts_total);
}

function finite(v: number): number {
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

async function announceEnd(job: Job): Promise<void> {
  const app = useApp.getState();
  const text = endText(job, app.films);
  app.announce(text);
  await app.refreshFilms();
  if (!inShell || document.hasFocus()) return;
  try {
    if (!(await notificationAllowed())) return;
    const name = toolName(job.tool);
    const title = job.state === 'done' ? `${name} finished` : `${name} failed`;
    await plugin(PluginCommand.notificationShow, { options: { title, body: text } });
  } catch {
    // A notification that cannot be shown only skips the notification.
  }
}

async function notificationAllowed(): Promise<boolean> {
  const own = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  if (own === 'granted') return true;
  if (own === 'default' && (await plugin<boolean>(PluginCommand.notificationGranted))) return true;
  return (await plugin<string>(PluginCommand.notificationRequest)) === 'granted';
}

/**
 * Starts following the jobs: one load at once (its failure shows in the
 * banner), a silent poll every two seconds while the page is visible, and
 * every progress report. Returns the stop operation.
 */
export function startJobsPoller(): () => void {
  useJobs.getState().load().catch((e) => useApp.getState().setError(errorText(e)));
  const timer = setInterval(() => {
    if (document.visibilityState === 'hidden') return;
    useJobs.getState().load().catch(() => {});
  }, POLL_MS);

  const put = (job: Job) => useJobs.getState().put(job);
  const unlisten = stopper(inShell
    ? listenShell<Job>(ShellEvent.jobProgress, put)
    : loadDemo().then((m) => m.onMockJob(put)));

  return () => {
    clearInterval(timer);
    unlisten();
  };
}
