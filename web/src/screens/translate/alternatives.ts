// Each film's suggestions for its cues, outside the Translate screen. They
// are paid for: an answer (or its error) that comes once the user has left
// Translate, or picked another film, stays with the film and cue it was asked
// for, and shows when the screen shows that cue again, as if it had just
// come. Its press stays held (under `alternativesKey`, stores/presses) until
// the answer has come, so a screen opened again shows it still coming and
// asks for no second one. A cue's suggestions last until its next ask.
import { create } from 'zustand';
import { errorText } from '../../api';
import type { DocLine, TranslatePlan } from '../../types';
import { translateApi } from './api';
import type { AltState } from './Editor';

/** The suggestions of a cue, with the source line they were asked about. */
export interface Asked extends AltState { source: string | null }

export const useAlternatives = create<{ asked: Record<string, Asked> }>(() => ({ asked: {} }));

/** The key of a cue's suggestions, here and among the press holds. */
export const alternativesKey = (dir: string, n: number) => `alternatives|${dir}|${n}`;

/**
 * The suggestions to show over `line` of film `dir`: those asked for its
 * film and cue, while the cue still reads the source line they answer (a
 * source made again may give its number to another line).
 */
export function alternativesFor(asked: Record<string, Asked>, dir: string | null, line: DocLine | undefined): Asked | null {
  if (dir === null || !line) return null;
  const mine = asked[alternativesKey(dir, line.n)];
  return mine && mine.source === line.source ? mine : null;
}

function put(key: string, state: Asked, over: Asked | null): void {
  useAlternatives.setState((s) => (over !== null && s.asked[key] !== over ? s : { asked: { ...s.asked, [key]: state } }));
}

/** Asks for cue `n`'s suggestions, paid with the plan's confirmed dollars; `source` is the cue's source line as shown. */
export async function askAlternatives(plan: TranslatePlan, n: number, source: string | null): Promise<void> {
  const key = alternativesKey(plan.dir, n);
  const mine: Asked = { n, source, busy: true, alts: null, error: null };
  put(key, mine, null);
  try {
    const alts = await translateApi.alternatives(plan, n);
    put(key, { ...mine, busy: false, alts }, mine);
  } catch (e) {
    put(key, { ...mine, busy: false, error: errorText(e) }, mine);
  }
}
