// The page's part in every way the studio ends: the window's close and a
// restart after an update both ask it through the shell's close event, and
// end the studio only on its answer (or when it does not answer in time, but
// never while the core holds an answer only in memory).
// The event also names what the core still holds only in memory (a paid
// answer, a drawing, a marker it could not write); the page counts those with
// its own refused saves, so one close is refused once for both.
// From the moment a close asks, the page takes no new edit: its screens lie
// inert under the closing panel, and no key, paste, click or drop reaches
// them (refuseInputWhileClosing), so nothing is typed that the end would
// lose. What the page holds is written; once it agrees, the panel says the
// studio is closing and what the close waits for, until the studio ends. A
// close the page refuses, or one that ends with the studio kept, gives the
// screens back.
import { create } from 'zustand';
import type { CloseAsk } from '../bridge';
import { toolName } from '../tools';
import type { Film, Job } from '../types';
import { filmByDir, useApp } from './app';
import { isActive, useJobs } from './jobs';
import { failedValues, writeAll } from './unsaved';

export const STAYS_OPEN = 'Varnelle stays open so that nothing is lost. Make room or fix the folder, then close again; closing again now quits without it.';

/**
 * The words that tell of what the core holds only in memory; `alone` when no
 * refused save of the page's is told beside them, whose words say what to do.
 */
export function heldText(held: readonly string[], alone: boolean): string {
  const list = `Held only in memory, and lost if Varnelle closes now: ${held.join('; ')}.`;
  if (!alone) return list;
  const it = held.length === 1 ? 'it' : 'them';
  return `${list} Free some space, then resume or close again to save ${it}; closing again now quits without ${it}.`;
}

/**
 * Where the studio's end stands: `open` takes edits; `saving`, a close has
 * asked and the page writes what it holds; `closing`, the page agreed and
 * the close waits for the work under way.
 */
export type ClosingPhase = 'open' | 'saving' | 'closing';

export interface ClosingState {
  phase: ClosingPhase;
  /** What the agreed close waits for, in the user's words: the jobs under way when the page agreed. */
  waits: string[];
  /** A close came again while this one was under way. */
  again: boolean;
}

export const useClosing = create<ClosingState>()(() => ({ phase: 'open', waits: [], again: false }));

/** The jobs under way, as the closing panel names them: "Transcribe for Harbour Talk: Transcribing". */
export function closingWaits(jobs: Record<string, Job>, films: Film[]): string[] {
  return Object.values(jobs)
    .filter((job) => isActive(job.state))
    .sort((a, b) => a.created_at - b.created_at)
    .map((job) => {
      const title = filmByDir(films, job.dir)?.title;
      const what = `${toolName(job.tool)}${title ? ` for ${title}` : ''}`;
      return job.note ? `${what}: ${job.note}` : what;
    });
}

/**
 * The refused saves, and the held answers by their identities, that the user
 * was told of at the close under way, which kept the studio open. They
 * belong to that close: the close that agrees forgets them, so a later one
 * tells again of anything that is then held or refused.
 */
let told = new Set<unknown>();
/** The words that close added to the banner, replaced by the next refused close's. */
let said: string | null = null;
/** The answer of the last close being decided; a close that comes meanwhile is decided after it. */
let deciding: Promise<boolean> | null = null;

function tell(words: string): void {
  const { error, setError } = useApp.getState();
  const before = error !== null && said !== null && error.endsWith(said) ? error.slice(0, -said.length).trimEnd() : error;
  said = words;
  setError(before ? `${before} ${words}` : words);
}

/** Leaves the field being typed in, whose edit is then handed to its editor. */
function leaveField(): void {
  if (typeof document === 'undefined') return;
  const field = document.activeElement;
  if (field instanceof HTMLElement) field.blur();
}

/** Decides one close on what the user had been told when it came (`seen`). */
async function decide({ held = [], ids = [] }: CloseAsk, seen: ReadonlySet<unknown>): Promise<boolean> {
  const { phase } = useClosing.getState();
  if (phase === 'open') useClosing.setState({ phase: 'saving', waits: [], again: false });
  leaveField();
  const failed = (await writeAll()) ? [] : failedValues();
  // A held answer is known by its identity; its words stand for it where none came.
  const unsaved = [...failed, ...held.map((words, i) => ids[i] ?? words)];
  if (unsaved.every((value) => seen.has(value))) {
    told = new Set();
    if (phase !== 'closing') {
      useClosing.setState({ phase: 'closing', waits: closingWaits(useJobs.getState().jobs, useApp.getState().films) });
    }
    return true;
  }
  told = new Set(unsaved);
  if (failed.length === 0) tell(heldText(held, true));
  else tell(held.length === 0 ? STAYS_OPEN : `${STAYS_OPEN} ${heldText(held, false)}`);
  useClosing.setState({ phase: 'open', waits: [], again: false });
  return false;
}

/**
 * Writes everything the page holds, and answers whether the studio may end:
 * false when a save failed, or the core still holds something only in memory
 * (`held`, each named, and known by its identity in `ids`), that the user has
 * not been told of at this close. The error and the text stay on screen; the
 * next close, with the user told, ends the studio whether its saves go
 * through or not. A close that comes while one is under way (`again`) only
 * shows that the studio is already closing.
 * Every other ask is decided on its own, after any still being decided: the
 * shell asks again only once it has stopped waiting for the page, so the ask
 * may name answers held since, which the earlier decision never weighed. It
 * is decided on what the user had been told when it came: a close pressed
 * while the page was too slow to tell anything is not one made knowingly.
 */
export function closeStudio(ask: CloseAsk = {}): Promise<boolean> {
  if (ask.again) {
    if (useClosing.getState().phase !== 'open') useClosing.setState({ again: true });
    return deciding ?? Promise.resolve(true);
  }
  const seen = told;
  const answer = deciding
    ? deciding.then(() => decide(ask, seen), () => decide(ask, seen))
    : decide(ask, seen);
  const settled = answer.finally(() => { if (deciding === settled) deciding = null; });
  deciding = settled;
  return settled;
}

/** The close the page agreed to ended with the studio kept: the screens take edits again. */
export function closeKept(): void {
  if (deciding) return;  // a close asking now decides for itself
  useClosing.setState({ phase: 'open', waits: [], again: false });
}

/** What a closing page refuses before any screen sees it. */
const REFUSED = ['keydown', 'keypress', 'beforeinput', 'paste', 'cut', 'dragenter', 'dragover', 'drop',
  'pointerdown', 'mousedown', 'click', 'dblclick', 'contextmenu'] as const;

/**
 * Refuses every key, paste, click and drop while a close is under way, at
 * the window before any screen's own handlers (their shortcuts included);
 * returns the stop.
 */
export function refuseInputWhileClosing(): () => void {
  const refuse = (e: Event) => {
    if (useClosing.getState().phase === 'open') return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  for (const type of REFUSED) window.addEventListener(type, refuse, { capture: true });
  return () => {
    for (const type of REFUSED) window.removeEventListener(type, refuse, { capture: true });
  };
}
