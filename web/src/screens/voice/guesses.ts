// Each film's guess of who is male or female, outside the Voice screen. The
// guess takes seconds and Gemini's is paid for: it belongs to the film that
// asked, whatever is on screen when it comes. Its press stays held (under
// `guessKey`, stores/presses) until it has come, so a Voice screen opened
// again on the film shows it still coming and asks for no second one. Its
// answer changes the film's plan through `editFilmPlan`: on screen, as one
// step of its history; off screen, Gemini's is saved to the film's draft and
// the free one is dropped. What it heard (each speaker's pitch), or its
// error, stays with the film.
import { create } from 'zustand';
import { errorText } from '../../api';
import { voiceApi } from './api';
import { applyGuess } from './logic';
import { editFilmPlan } from './usePlan';

/** Each speaker's pitch in hertz as the last guess heard it, or the text of its failure. */
export type Heard = string | Record<string, number>;

export const useGuesses = create<{ heard: Record<string, Heard> }>(() => ({ heard: {} }));

/** The key of a film's guess among the press holds. */
export const guessKey = (dir: string) => `guess|${dir}`;

export function setHeard(dir: string, heard: Heard | null): void {
  useGuesses.setState((s) => {
    const next = { ...s.heard };
    if (heard === null) delete next[dir];
    else next[dir] = heard;
    return { heard: next };
  });
}

/** Guesses film `dir`'s speakers' sexes `way`, with the confirmed dollars of a paid guess. */
export async function guessSexes(dir: string, way: 'pitch' | 'gemini', usd: number | null): Promise<void> {
  setHeard(dir, null);
  try {
    const reply = await voiceApi.guessSex(dir, way, usd);
    setHeard(dir, Object.fromEntries(Object.entries(reply).map(([tag, g]) => [tag, g.hz])));
    editFilmPlan(dir, (s, v) => {
      const cast = applyGuess(s.draft.cast, v.voices, reply);
      return cast === s.draft.cast ? s : { ...s, draft: { ...s.draft, cast } };
    }, way === 'gemini');
  } catch (e) {
    setHeard(dir, errorText(e));
  }
}
