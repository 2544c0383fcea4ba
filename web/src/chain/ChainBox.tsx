import { useState, type ReactNode } from 'react';
import { moneyText } from '../format';
import { useApp } from '../stores/app';
import { isActive, newestJob, useJobs } from '../stores/jobs';
import type { Chain, ChainAnswer, ChainState, Film, ToolId } from '../types';
import { Button } from '../ui/Button';
import { CostSheet } from '../ui/CostSheet';
import { chainStep, confirmCost, runChain, stateAfter, stepLabel } from './chain';

/**
 * A film's full dub in words, with the buttons that answer it. An answer that
 * sets the chain going shows it running at once, until the core reports the
 * chain again (or refuses the answer), so nothing offers to stop a stop that
 * is already left.
 */
export function ChainBox({ film, chain }: { film: Film; chain: Chain }) {
  const [sent, setSent] = useState<{ from: string; state: ChainState } | null>(null);
  const record = JSON.stringify(chain);
  const s = sent && sent.from === record ? sent.state : chain.state;
  const step = chainStep(s);
  const label = stepLabel(step);
  const job = useJobs((st) => newestJob(st.jobs, film.dir, step));
  const pause = useJobs((st) => st.pause);
  const go = useApp((st) => st.go);
  const selectFilm = useApp((st) => st.selectFilm);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [dontAsk, setDontAsk] = useState(false);

  const open = (route: ToolId) => {
    selectFilm(film.dir);
    go(route);
  };
  const stop = <Button variant="quiet" onClick={() => void runChain(film.dir, { answer: 'stop' })}>Stop the full dub</Button>;
  const answer = (given: ChainAnswer, send: () => Promise<boolean>) => {
    const next = stateAfter(s, given);
    const mine = next ? { from: record, state: next } : null;
    if (mine) setSent(mine);
    void send().then((taken) => {
      if (!taken && mine) setSent((now) => (now === mine ? null : now));
    });
  };
  const goOn = () => answer(null, () => runChain(film.dir));

  let text: string;
  let actions: ReactNode = null;
  switch (s.state) {
    case 'running':
      text = `Running ${label}. You can leave this screen; the dub goes on by itself.`;
      if (job && isActive(job.state)) actions = <Button onClick={() => void pause(job)}>Pause</Button>;
      break;
    case 'paused':
      text = `Paused at ${label}. Going on resumes it from its last finished part.`;
      actions = <><Button variant="primary" onClick={goOn}>Go on</Button>{stop}</>;
      break;
    case 'check_speakers':
      text = 'Transcribe is done. Check who speaks each line before anything is translated or voiced.';
      actions = (
        <>
          <Button onClick={() => open('transcribe')}>Check the speakers</Button>
          <Button variant="primary" onClick={() => void runChain(film.dir, { answer: 'speakers_checked' })}>Speakers are right, go on</Button>
        </>
      );
      break;
    case 'confirm_cost':
      text = `${label} sends ${s.cost.sends}, about ${moneyText(s.cost.usd)}. Nothing is sent until you agree.`;
      actions = (
        <>
          <Button variant="primary" onClick={() => { setDontAsk(false); setSheetOpen(true); }}>Review the cost</Button>
          {stop}
        </>
      );
      break;
    case 'failed':
      text = `${label} failed: ${s.error}`;
      actions = (
        <>
          <Button variant="primary" onClick={goOn}>Try again</Button>
          <Button variant="quiet" onClick={() => open(step)}>Open {label}</Button>
        </>
      );
      break;
    case 'done':
      text = `Finished. ${film.stem}.km.mp4 has the Khmer dub.`;
      actions = <Button onClick={() => open('combine')}>Open 5 Combine</Button>;
      break;
  }

  const confirm = () => {
    // Only while the stop still asks for this cost: a report may have moved it on.
    if (s.state !== 'confirm_cost') return;
    setSheetOpen(false);
    const { step: paid, cost } = s;
    answer({ answer: 'confirm', step: paid, usd: cost.usd }, () => confirmCost(film.dir, paid, cost.usd, dontAsk));
  };

  return (
    <div className="chain-box" data-state={s.state}>
      <p className="chain-text">{text}</p>
      {actions && <div className="chain-actions">{actions}</div>}
      {s.state === 'confirm_cost' && (
        <CostSheet
          open={sheetOpen}
          title={`Go on with ${label}?`}
          rows={[['Film', film.title], ['Step', label], ['Sends', s.cost.sends]]}
          cost={`≈ ${moneyText(s.cost.usd)}`}
          costNote={s.cost.basis}
          notice="Nothing else is sent. The full dub stops again before the next paid step."
          dontAsk={dontAsk}
          onDontAsk={setDontAsk}
          confirmLabel={`Start ${label}`}
          onConfirm={confirm}
          onCancel={() => setSheetOpen(false)}
        />
      )}
    </div>
  );
}
