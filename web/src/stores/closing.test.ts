import { describe, expect, it } from 'vitest';
import { useApp } from './app';
import { closeStudio, STAYS_OPEN } from './closing';
import { Autosave } from './saveQueue';
import { holdSave } from './unsaved';

/** A file that refuses writes while `full`, and the page's save of it. */
function disk() {
  const file = { full: false, text: '' };
  const saves = new Autosave<string, void>({
    write: async (_target, text) => {
      if (file.full) throw new Error('No space left on device');
      file.text = text;
    },
    onError: (e) => useApp.getState().setError(`Could not save the translation. ${(e as Error).message}`),
    delay: 60_000,
  });
  return { file, saves, release: holdSave(saves) };
}

describe('the studio\'s end', () => {
  it('ends once everything is written; a failed save keeps it open once, told, and the next close ends it', async () => {
    const { file, saves, release } = disk();
    saves.schedule('A.km.srt', 'typed');
    expect(await closeStudio()).toBe(true);
    expect(file.text).toBe('typed');

    file.full = true;
    saves.schedule('A.km.srt', 'typed again');
    expect(await closeStudio()).toBe(false);
    expect(useApp.getState().error).toBe(`Could not save the translation. No space left on device ${STAYS_OPEN}`);
    expect(await closeStudio()).toBe(true);
    expect(file.text).toBe('typed');
    release();
  });

  it('keeps the studio open again for a failure the user was not told of at a close', async () => {
    const { file, saves, release } = disk();
    file.full = true;
    saves.schedule('A.km.srt', 'one');
    expect(await closeStudio()).toBe(false);
    // Written later; then a newer edit fails.
    file.full = false;
    await saves.flush();
    file.full = true;
    saves.schedule('A.km.srt', 'two');
    expect(await closeStudio()).toBe(false);
    file.full = false;
    expect(await closeStudio()).toBe(true);
    expect(file.text).toBe('two');
    release();
  });
});
