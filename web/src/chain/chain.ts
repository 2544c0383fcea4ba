// The page's side of the full dub: the listener that keeps every film's
// chain current and announces its stops, and the answers the page sends.
import { callCommand, errorText, loadDemo } from '../api';
import { inShell, listenShell, ShellEvent, stopper } from '../bridge';
import { toolLabel } from '../tools';
import type { ChainAnswer, ChainEvent, ChainState, ChainStep, Film } from '../types';
import { useApp } from '../stores/app';
import { turnOnDontAsk } from '../stores/settingsSave';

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

/** Sends an answer; the new state arrives by event. */
export async function runChain(dir: string, answer: ChainAnswer = null): Promise<void> {
  try {
    await callCommand('chain_run', { dir, answer });
  } catch (e) {
    useApp.getState().setError(errorText(e));
  }
}

/**
 * Agrees to a step's cost. With "don't ask" ticked the settings are written
 * first; a failed read or write stops before anything is agreed.
 */
export async function confirmCost(dir: string, step: ChainStep, usd: number, dontAsk: boolean): Promise<void> {
  if (dontAsk) {
    try {
      await turnOnDontAsk();
    } catch (e) {
      useApp.getState().setError(errorText(e));
      return;
    }
  }
  await runChain(dir, { answer: 'confirm', step, usd });
}

export function applyChainEvent(ev: ChainEvent): void {
  const app = useApp.getState();
  if (app.films.some((f) => f.dir === ev.dir)) {
    useApp.setState({ films: app.films.map((f) => (f.dir === ev.dir ? { ...f, chain: ev.chain } : f)) });
  }
  const text = chainAnnouncement(ev, app.films);
  if (text) app.announce(text);
}

export function startChainListener(): () => void {
  return stopper(inShell
    ? listenShell<ChainEvent>(ShellEvent.chainState, applyChainEvent)
    : loadDemo().then((m) => m.onMockChain(applyChainEvent)));
}
