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

describe('a screen\'s settings record', () => {
  it('starts a save queued behind a sign-in from the record read after it', async () => {
    const { keepSettings } = await import('./settingsSave');
    stored = { ...stored, dont_ask_under_usd: 0, sorella_email: '' } as Settings;
    const shown: Settings[] = [];
    const keeper = keepSettings((s) => shown.push(s));
    keeper.take(stored);
    let finishSignIn = () => {};
    const signIn = keeper.around(() => new Promise<void>((resolve) => {
      finishSignIn = () => {
        // The core writes the e-mail into the settings as it signs in.
        stored = { ...stored, sorella_email: 'admin@sorella.example' } as Settings;
        resolve();
      };
    }));
    const tick = keeper.change((s) => ({ ...s, dont_ask_under_usd: 1 }));
    await settle();
    expect(shown.at(-1)?.dont_ask_under_usd).toBe(1);
    finishSignIn();
    await signIn;
    await settle();
    answers.shift()!();
    await tick;
    expect(stored.sorella_email).toBe('admin@sorella.example');
    expect(stored.dont_ask_under_usd).toBe(1);
    expect(shown.at(-1)).toEqual(stored);
  });
});
