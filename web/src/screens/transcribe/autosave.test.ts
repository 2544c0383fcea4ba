import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Transcript } from '../../types';
import { Autosave, SAVE_DELAY_MS, type SaveState } from './autosave';

const t = (text: string): Transcript => ({
  lines: [{ n: 1, start_ms: 0, end_ms: 1000, speaker: 1, text, flags: [], confidence: null, checked: false }],
  speakers: {}, rules: [], audio: null,
});

function setUp(save: (path: string, transcript: Transcript) => Promise<unknown>) {
  const states: SaveState[] = [];
  const errors: string[] = [];
  const autosave = new Autosave(save, (s) => states.push(s), (e) => errors.push(e));
  return { autosave, states, errors };
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe('saving the transcript', () => {
  it('saves once, 500 ms after the last of several changes', async () => {
    const save = vi.fn(async () => null);
    const { autosave, states } = setUp(save);
    autosave.schedule('/f/a.en.srt', t('one'));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1);
    autosave.schedule('/f/a.en.srt', t('two'));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0]).toEqual(['/f/a.en.srt', t('two'), { base: undefined, again: false }]);
    expect(states.at(-1)).toBe('saved');
  });

  it('never drops a scheduled save: a flush sends it at once, for the path it was made for', async () => {
    const save = vi.fn(async () => null);
    const { autosave } = setUp(save);
    autosave.schedule('/f/old.en.srt', t('edited'));
    await autosave.flush();
    expect(save.mock.calls).toEqual([['/f/old.en.srt', t('edited'), { base: undefined, again: false }]]);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
    expect(save).toHaveBeenCalledTimes(1);
    await autosave.flush();
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('sends saves one after another, and reports saved only for the last change', async () => {
    const order: string[] = [];
    let release: () => void = () => {};
    const save = vi.fn((_p: string, tr: Transcript) => {
      order.push(`start ${tr.lines[0].text}`);
      return new Promise<void>((resolve) => {
        release = () => { order.push(`end ${tr.lines[0].text}`); resolve(); };
      });
    });
    const { autosave, states } = setUp(save);
    autosave.schedule('/f/a.en.srt', t('first'));
    void autosave.flush();
    autosave.schedule('/f/a.en.srt', t('second'));
    const second = autosave.flush();
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(['start first']);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(states.at(-1)).toBe('saving');
    release();
    await second;
    expect(order).toEqual(['start first', 'end first', 'start second', 'end second']);
    expect(states.at(-1)).toBe('saved');
  });

  it('reports a failed save, and the next change goes out as written again, onto the file as it is then', async () => {
    const save = vi.fn().mockRejectedValueOnce(new Error('No space left on device')).mockResolvedValue(null);
    const { autosave, states, errors } = setUp(save);
    autosave.schedule('/f/a.en.srt', t('one'));
    await autosave.flush();
    expect(states.at(-1)).toBe('failed');
    expect(errors).toEqual(['Could not save the transcript. No space left on device']);
    autosave.schedule('/f/a.en.srt', t('two'));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(save.mock.calls[1]).toEqual(['/f/a.en.srt', t('two'), { base: undefined, again: true }]);
    expect(states.at(-1)).toBe('saved');
  });
});
