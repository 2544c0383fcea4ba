import { useState } from 'react';
import { core, errorText } from '../api';
import { useApp } from '../stores/app';
import { useJobs } from '../stores/jobs';
import type { Job } from '../types';
import { Button } from './Button';

/**
 * Discards a job so that it can be set up afresh. What a service billed the
 * job for is kept apart from its work folder, so a start of the same request
 * asks for none of it again: the note of a paid job says so.
 */
export function StartOver({ job, paid = false }: { job: Job; paid?: boolean }) {
  const [open, setOpen] = useState(false);
  if (!open) {
    return (
      <div className="start-over">
        <Button variant="quiet" onClick={() => setOpen(true)}>Start over</Button>
      </div>
    );
  }
  const discard = async () => {
    try {
      await core.discardJob(job.dir, job.id);
      useJobs.getState().drop(job);
      await useApp.getState().refreshFilms();
    } catch (e) {
      useApp.getState().setError(errorText(e));
    }
  };
  return (
    <div className="start-over" role="group" aria-label="Start over">
      <p className="note">
        Finished parts are deleted{paid ? ', but what was already paid for is kept and not paid for again' : ''}. You choose the settings again before it starts.
      </p>
      <Button onClick={() => void discard()}>Delete and start over</Button>
      <Button variant="quiet" onClick={() => setOpen(false)}>Keep</Button>
    </div>
  );
}
