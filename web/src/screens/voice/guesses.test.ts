import { describe, expect, it, vi } from 'vitest';
import type { Draft, VoiceView } from '../../types';

// Alpha's saved draft, as the core keeps it: one speaker on a female voice.
const PISETH = 'km-KH-PisethNeural';
const SREYMOM = 'km-KH-SreymomNeural';
let draft = { cast: { S1: { voice: SREYMOM, pitch_st: 0, pace: 1 }, S2: { voice: SREYMOM, pitch_st: 0, pace: 1 } } } as unknown as Draft;
let full = false;
const view = () => ({
  draft, cues: [], voices: [
    { id: PISETH, label: 'Piseth', gender: 'male', styles: [] },
    { id: SREYMOM, label: 'Sreymom', gender: 'female', styles: [] },
  ],
}) as unknown as VoiceView;
let reply: Record<string, { gender: string; hz: number }> = {};
vi.mock('./api', () => ({
  voiceApi: {
    open: async () => view(),
    save: async (_dir: string, d: Draft) => {
      if (full) throw new Error('No space left on device (os error 28)');
      draft = d;
      return view();
    },
    guessSex: async () => reply,
  },
}));
const { guessSexes, useGuesses } = await import('./guesses');
const { settled } = await import('../../stores/saveQueue');
const { useApp } = await import('../../stores/app');

describe("Gemini's guess for a film no Voice screen shows", () => {
  it('is saved to its draft; one whose save is refused goes with the film\'s next guess', async () => {
    full = true;
    reply = { S1: { gender: 'male', hz: 0 } };
    await guessSexes('/lib/Alpha', 'gemini', 0.02);
    await settled();
    expect(useApp.getState().error).toMatch(/^Could not save\. No space left on device/);
    expect(draft.cast.S1.voice).toBe(SREYMOM);

    full = false;
    reply = { S2: { gender: 'male', hz: 0 } };
    await guessSexes('/lib/Alpha', 'gemini', 0.02);
    await settled();
    // Both guesses are in the file.
    expect(draft.cast.S1.voice).toBe(PISETH);
    expect(draft.cast.S2.voice).toBe(PISETH);
    expect(useGuesses.getState().heard['/lib/Alpha']).toEqual({ S2: 0 });
  });
});
