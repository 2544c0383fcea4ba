import { describe, expect, it, vi } from 'vitest';
import type { Settings } from '../types';

const sent: number[] = [];
const answers: (() => void)[] = [];
let stored = { dont_ask_under_usd: 0, rates: {} } as unknown as Settings;
vi.mock('../api', () => ({
  core: {
    getSettings: async () => stored,
    setSettings: (s: Settings) => new Promise<null>((resolve, reject) => {
      sent.push(s.dont_ask_under_usd);
      answers.push(() => {
        if (s.dont_ask_under_usd < 0) reject(new Error('refused'));
        else { stored = s; resolve(null); }
      });
    }),
  },
}));
const { saveSettings, turnOnDontAsk } = await import('./settingsSave');

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('settings saves', () => {
  it('go out in the order made, each once the one before is answered, a failure included', async () => {
    const first = saveSettings({ ...stored, dont_ask_under_usd: -1 });
    const second = saveSettings({ ...stored, dont_ask_under_usd: 0.5 });
    const third = turnOnDontAsk();
    await settle();
    expect(sent).toEqual([-1]);
    answers.shift()!();
    await expect(first).rejects.toThrow('refused');
    await settle();
    expect(sent).toEqual([-1, 0.5]);
    answers.shift()!();
    await second;
    await settle();
    // The limit is read after the save before it, so nothing it wrote is undone.
    expect(sent).toEqual([-1, 0.5, 1]);
    answers.shift()!();
    await third;
    expect(stored.dont_ask_under_usd).toBe(1);
  });
});
