import { describe, expect, it } from 'vitest';
import { Autosave } from './saveQueue';
import { commitEdits, holdEdit, holdSave, writeAll, writeFilm } from './unsaved';

describe('writeAll', () => {
  it('hands each open edit to its editor, writes the pending saves at once and waits for them', async () => {
    const file: string[] = [];
    let finish: () => void = () => {};
    const autosave = new Autosave<string, void>({
      write: (_target, text) => new Promise((resolve) => { finish = () => { file.push(text); resolve(); }; }),
      onState: () => {}, onError: () => {}, delay: 60_000,
    });
    let typed = 'a line being typed';
    const releaseEdit = holdEdit(() => {
      if (typed) autosave.schedule('Alpha.km.srt', typed);
      typed = '';
    });
    const releaseSave = holdSave(autosave);
    let closed = false;
    const closing = writeAll().then(() => { closed = true; });
    await new Promise((r) => setTimeout(r, 10));
    expect(closed).toBe(false);
    finish();
    await closing;
    expect(file).toEqual(['a line being typed']);

    releaseEdit();
    releaseSave();
    typed = 'typed after the field was gone';
    commitEdits();
    expect(autosave.unwritten('Alpha.km.srt')).toBe(false);
  });

  it('writes, before it ends, a change put on top of a save already on its way, whatever film it is for', async () => {
    const cases: [string, (dir: string) => Promise<boolean>][] = [['the close', () => writeAll()], ['a run\'s start on the film', (dir) => writeFilm(dir)]];
    for (const [name, end] of cases) {
      const file: string[] = [];
      let finish: () => void = () => {};
      const autosave = new Autosave<string, void>({
        write: (_target, text) => new Promise((resolve) => { finish = () => { file.push(text); resolve(); }; }),
        onState: () => {}, onError: () => {}, delay: 60_000,
      });
      const release = holdSave(autosave);
      autosave.schedule('/lib/Alpha', 'the nudge');
      const ended = end('/lib/Alpha');
      await new Promise((r) => setTimeout(r, 0));
      // A paid answer lands while the nudge is being written, and goes on top of it.
      autosave.schedule('/lib/Alpha', 'the nudge and the guess');
      finish();
      await new Promise((r) => setTimeout(r, 0));
      finish();
      expect(await ended, name).toBe(true);
      expect(file, name).toEqual(['the nudge', 'the nudge and the guess']);
      release();
    }
  });
});
