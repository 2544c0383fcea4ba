// The small state mark of each tool for one film: from its files, the
// transcript lines still to check, and its newest jobs.
import { plural } from '../format';
import type { Film, Job } from '../types';

export type MarkKind = 'done' | 'running' | 'attention' | 'failed';
export interface ToolMark { mark: MarkKind; label: string }
export type ToolMarks = Record<string, ToolMark>;

export function toolMarks(film: Film | null, jobs: Record<string, Job>, toCheck: number): ToolMarks {
  const marks: ToolMarks = {};
  if (!film) return marks;

  for (const file of film.files) {
    const tool = file.record?.tool;
    if (!tool || tool === 'imported') continue;
    if (file.stale_inputs.length > 0) marks[tool] = { mark: 'attention', label: 'Out of date' };
    else if (!marks[tool]) marks[tool] = { mark: 'done', label: 'Done' };
  }

  if (toCheck > 0 && marks.transcribe?.mark === 'done') {
    marks.transcribe = { mark: 'attention', label: `${plural(toCheck, 'cue')} to check` };
  }

  const newest = new Map<string, Job>();
  for (const job of Object.values(jobs)) {
    if (job.dir !== film.dir) continue;
    const best = newest.get(job.tool);
    if (!best || job.updated_at > best.updated_at) newest.set(job.tool, job);
  }
  for (const [tool, job] of newest) {
    switch (job.state) {
      case 'running':
      case 'queued': {
        const pct = job.parts_total > 0 ? Math.round((100 * job.parts_done) / job.parts_total) : 0;
        marks[tool] = { mark: 'running', label: `Running: ${pct}%` };
        break;
      }
      case 'paused': marks[tool] = { mark: 'attention', label: 'Paused' }; break;
      case 'failed': marks[tool] = { mark: 'failed', label: 'Failed' }; break;
      case 'done': break;
    }
  }
  return marks;
}
