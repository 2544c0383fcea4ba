import { describe, expect, it } from 'vitest';
import { Autosave } from './saveQueue';
import { commitEdits, holdEdit, holdSave, writeAll } from './unsaved';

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
});
