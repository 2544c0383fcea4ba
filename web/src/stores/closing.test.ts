import { beforeEach, describe, expect, it } from 'vitest';
import { useApp } from './app';
import { closeStudio, heldText, STAYS_OPEN } from './closing';
import { Autosave } from './saveQueue';
import { holdSave } from './unsaved';

beforeEach(() => useApp.setState({ error: null }));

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

  it('keeps the studio open once for what the core holds only in memory, and once for it and a refused save together', async () => {
    const CLIP = 'Dock Talk: the voice clip of cue 3';
    const BATCH = 'Dock Talk: the reply for cues 1–20';
    useApp.getState().setError(null);
    expect(await closeStudio({ held: [CLIP] })).toBe(false);
    expect(useApp.getState().error).toBe(heldText([CLIP], true));
    expect(heldText([CLIP], true)).toBe('Held only in memory, and lost if Varnelle closes now: Dock Talk: the voice clip of cue 3. '
      + 'Free some space, then resume or close again to save it; closing again now quits without it.');
    expect(await closeStudio({ held: [CLIP] })).toBe(true);

    // A refused save and a newly held answer at the same close: refused once, naming both, and the banner says it once.
    const { file, saves, release } = disk();
    file.full = true;
    saves.schedule('A.km.srt', 'typed');
    expect(await closeStudio({ held: [CLIP, BATCH] })).toBe(false);
    expect(useApp.getState().error)
      .toBe(`Could not save the translation. No space left on device ${STAYS_OPEN} ${heldText([CLIP, BATCH], false)}`);
    expect(await closeStudio({ held: [CLIP, BATCH] })).toBe(true);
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

describe('what a close told', () => {
  const WORDS = "Harbour-Talk: Gemini's transcript of part 1 of 1";

  it('tells each held answer by its own identity: another in the same words is told again', async () => {
    // A transcript lands on a full disk: the close keeps the window once, naming it.
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#1'] })).toBe(false);
    expect(useApp.getState().error).toBe(heldText([WORDS], true));
    // Space is freed, and the job resumes and finishes: nothing is held. Later a
    // second transcription of the film meets a full disk, its answer in the same words.
    useApp.setState({ error: null });
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#2'] })).toBe(false);
    expect(useApp.getState().error).toBe(heldText([WORDS], true));
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#2'] })).toBe(true);
  });

  it('belongs to one close: a later close tells again of what is still held', async () => {
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#1'] })).toBe(false);
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#1'] })).toBe(true);
    // That close ended with the studio kept (a restart that could not start).
    useApp.setState({ error: null });
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#1'] })).toBe(false);
    expect(useApp.getState().error).toBe(heldText([WORDS], true));
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#1'] })).toBe(true);
  });
});
