import { describe, expect, it, vi } from 'vitest';
import type { Settings } from '../types';

const sent: number[] = [];
/** A full disk: every write is refused. */
let full = false;
const answers: (() => void)[] = [];
let stored = { dont_ask_under_usd: 0, rates: {} } as unknown as Settings;
vi.mock('../api', () => ({
  errorText: (e: Error) => e.message,
  core: {
    getSettings: async () => stored,
    setSettings: (s: Settings) => new Promise<null>((resolve, reject) => {
      sent.push(s.dont_ask_under_usd);
      answers.push(() => {
        if (full || s.dont_ask_under_usd < 0) reject(new Error('refused'));
        else { stored = s; resolve(null); }
      });
    }),
  },
}));
const { changeSettings, turnOnDontAsk } = await import('./settingsSave');

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('settings saves', () => {
  it('go out in the order made, each once the one before is answered, a failure included', async () => {
    const first = changeSettings((s) => ({ ...s, dont_ask_under_usd: -1 }));
    const second = changeSettings((s) => ({ ...s, dont_ask_under_usd: 0.5 }));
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

describe('a settings change the disk refused', () => {
  it('is held and shown, counted by the studio\'s end, carried by the next write onto the record as it is then, and written at the end', async () => {
    const { changeSettings, keepSettings } = await import('./settingsSave');
    const { failedValues, writeAll } = await import('./unsaved');
    const answer = async () => { await settle(); answers.shift()!(); await settle(); };
    stored = { ...stored, dont_ask_under_usd: 0, rates: {}, translate_engine: 'gemini' } as Settings;
    const keeper = keepSettings(() => {});
    keeper.take(stored);

    full = true;
    const price = keeper.change((s) => ({ ...s, rates: { scribe_v2: 0.35 } }));
    await answer();
    await expect(price).rejects.toThrow('refused');
    expect(keeper.current()?.rates).toEqual({ scribe_v2: 0.35 });
    expect(failedValues()).toHaveLength(1);

    // Another screen's write, once there is room, starts from the record as the core holds it, and carries the price.
    full = false;
    const engine = changeSettings((s) => ({ ...s, translate_engine: 'claude' }));
    await answer();
    await engine;
    expect([stored.rates, stored.translate_engine]).toEqual([{ scribe_v2: 0.35 }, 'claude']);
    expect(failedValues()).toEqual([]);

    full = true;
    const limit = keeper.change((s) => ({ ...s, dont_ask_under_usd: 1 }));
    await answer();
    await expect(limit).rejects.toThrow('refused');
    full = false;
    const ended = writeAll();
    await answer();
    expect(await ended).toBe(true);
    expect([stored.dont_ask_under_usd, stored.translate_engine, failedValues()]).toEqual([1, 'claude', []]);
  });
});
