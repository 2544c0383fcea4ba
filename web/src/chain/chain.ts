// The page's side of the full dub: the listener that keeps every film's
// chain current and announces its stops, and the answers the page sends.
import { callCommand, errorText, loadDemo } from '../api';
import { inShell, listenShell, ShellEvent, stopper } from '../bridge';
import { toolLabel } from '../tools';
import type { ChainAnswer, ChainEvent, ChainState, ChainStep, Film } from '../types';
import { useApp } from '../stores/app';
import { turnOnDontAsk } from '../stores/settingsSave';
import { writeFilm } from '../stores/unsaved';

/** "2 Transcribe". */
export function stepLabel(step: string): string {
  return toolLabel(step);
}

/** The step a chain state is about: its own, Transcribe at the speaker check, Combine when done. */
export function chainStep(state: ChainState): ChainStep {
  if ('step' in state) return state.step;
  return state.state === 'check_speakers' ? 'transcribe' : 'combine';
}

/** Home's current step: only states that carry a step, and the speaker check. */
export function currentStep(state: ChainState | undefined): ChainStep | null {
  if (!state) return null;
  if ('step' in state) return state.step;
  return state.state === 'check_speakers' ? 'transcribe' : null;
}

/** What the live line says about a chain report, or null for nothing. */
export function chainAnnouncement(ev: ChainEvent, films: Film[]): string | null {
  if (!ev.chain) return null;
  const title = films.find((f) => f.dir === ev.dir)?.title ?? 'the film';
  const s = ev.chain.state;
  switch (s.state) {
    case 'check_speakers': return `Full dub of ${title}: check the speakers, then go on.`;
    case 'confirm_cost': return `Full dub of ${title}: ${stepLabel(s.step)} waits for you to agree to its cost.`;
    case 'done': return `Full dub of ${title} finished.`;
    default: return null;
  }
}

/**
 * The state an answer puts a stop in as soon as it is sent: going on from a
 * pause or a failure, or agreeing to a cost, runs that step. Null for the
 * answers whose next state only the core knows.
 */
export function stateAfter(state: ChainState, answer: ChainAnswer): ChainState | null {
  const goesOn = answer === null ? state.state === 'paused' || state.state === 'failed'
    : answer.answer === 'confirm' && state.state === 'confirm_cost';
  return goesOn && 'step' in state ? { state: 'running', step: state.step } : null;
}

/**
 * Sends an answer; the new state arrives by event. Resolves with whether the
 * core took it. An answer that lets the full dub go on works on the film's
 * files: the edits still held for them are written first, and when that
 * fails nothing is sent.
 */
export async function runChain(dir: string, answer: ChainAnswer = null): Promise<boolean> {
  if (answer?.answer !== 'stop' && !(await writeFilm(dir))) return false;
  try {
    await callCommand('chain_run', { dir, answer });
    return true;
  } catch (e) {
    useApp.getState().setError(errorText(e));
    return false;
  }
}

/**
 * Agrees to a step's cost. With "don't ask" ticked the settings are written
 * first; a failed read or write stops before anything is agreed.
 */
export async function confirmCost(dir: string, step: ChainStep, usd: number, dontAsk: boolean): Promise<boolean> {
  if (dontAsk) {
    try {
      await turnOnDontAsk();
    } catch (e) {
      useApp.getState().setError(errorText(e));
      return false;
    }
  }
  return runChain(dir, { answer: 'confirm', step, usd });
}

export function applyChainEvent(ev: ChainEvent): void {
  const app = useApp.getState();
  app.putChain(ev.dir, ev.chain);
  const text = chainAnnouncement(ev, app.films);
  if (text) app.announce(text);
}

export function startChainListener(): () => void {
  return stopper(inShell
    ? listenShell<ChainEvent>(ShellEvent.chainState, applyChainEvent)
    : loadDemo().then((m) => m.onMockChain(applyChainEvent)));
}
