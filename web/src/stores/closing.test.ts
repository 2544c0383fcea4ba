import { beforeEach, describe, expect, it } from 'vitest';
import type { Film, Job } from '../types';
import { useApp } from './app';
import { closeKept, closeStudio, closingWaits, heldText, STAYS_OPEN, useClosing } from './closing';
import { useJobs } from './jobs';
import { Autosave } from './saveQueue';
import { holdSave } from './unsaved';

beforeEach(() => {
  useClosing.setState({ phase: 'open', waits: [], again: false });
  useApp.setState({ error: null, films: [] });
  useJobs.setState({ jobs: {} });
});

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

const job = (over: Partial<Job>): Job => ({
  id: 'transcribe-1', tool: 'transcribe', dir: '/lib/Harbour Talk', inputs: [], output: null, settings: null, state: 'running',
  parts_done: 1, parts_total: 3, note: 'Transcribing with AssemblyAI', part_fraction: 0, problems: 0, error: null, log: [],
  created_at: 1, updated_at: 1, ...over,
});
const harbour = { dir: '/lib/Harbour Talk', title: 'Harbour Talk' } as Film;

describe('the page while the studio closes', () => {
  it('closes from the ask on, says what the agreed close waits for, and shows a close that comes again', async () => {
    let write = () => {};
    let writing = () => {};
    const begun = new Promise<void>((resolve) => { writing = resolve; });
    const saves = new Autosave<string, void>({
      write: () => new Promise<void>((resolve) => { write = resolve; writing(); }),
      onError: () => {},
      delay: 60_000,
    });
    const release = holdSave(saves);
    useApp.setState({ films: [harbour] });
    useJobs.setState({ jobs: {
      a: job({}),
      b: job({ id: 'publish-1', tool: 'publish', note: 'Adding episode 1', created_at: 2 }),
      c: job({ id: 'voice-1', tool: 'voice', state: 'paused' }),
    } });
    saves.schedule('A.km.srt', 'typed');

    const closed = closeStudio();
    expect(useClosing.getState().phase).toBe('saving');
    expect(closeStudio({ again: true })).toBe(closed);
    await begun;
    expect(useClosing.getState().phase).toBe('saving');
    write();
    expect(await closed).toBe(true);
    expect(useClosing.getState()).toEqual({
      phase: 'closing', again: true,
      waits: ['Transcribe for Harbour Talk: Transcribing with AssemblyAI', 'Publish for Harbour Talk: Adding episode 1'],
    });
    expect(await closeStudio({ again: true })).toBe(true);
    expect(useClosing.getState().phase).toBe('closing');

    // The studio is kept after all (a restart that could not start): edits are taken again.
    closeKept();
    expect(useClosing.getState()).toEqual({ phase: 'open', waits: [], again: false });
    release();
  });

  it('gives the screens back when the close is refused, also when the core asks again after its waits', async () => {
    const HELD = 'Dock Talk: the voice clip of cue 3';
    expect(await closeStudio()).toBe(true);
    expect(useClosing.getState().phase).toBe('closing');
    // An answer landed during the waits on a full disk: the core asks again.
    expect(await closeStudio({ held: [HELD], ids: ['clip#1'] })).toBe(false);
    expect(useClosing.getState().phase).toBe('open');
    expect(useApp.getState().error).toBe(heldText([HELD], true));
  });

  it('names the jobs under way with their film and note, or without what it lacks', () => {
    expect(closingWaits({ a: job({ dir: '/elsewhere', note: '' }), b: job({ id: 'x', state: 'queued' }) }, [harbour]))
      .toEqual(['Transcribe', 'Transcribe for Harbour Talk: Transcribing with AssemblyAI']);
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
    closeKept();  // that close ended with the studio kept
    useApp.setState({ error: null });
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#1'] })).toBe(false);
    expect(useApp.getState().error).toBe(heldText([WORDS], true));
    expect(await closeStudio({ held: [WORDS], ids: ['gemini-stt.json#1'] })).toBe(true);
  });
});

/** The page's saves, each write waiting until `land` is called. */
function slowSaves() {
  let landed = () => {};
  const saves = new Autosave<string, void>({
    write: () => new Promise<void>((resolve) => { landed = resolve; }),
    onError: () => {},
    delay: 60_000,
  });
  return { saves, land: () => landed(), release: holdSave(saves) };
}

describe('a close asked while the page still decides one', () => {
  const WORDS = "Pier Song: Gemini's transcript of part 1 of 1";
  const HELD = { held: [WORDS], ids: ['gemini-stt.json#1'] };

  /** An edit whose write waits until `land` is called: the page is slow to decide. */
  function slowSave() {
    const slow = slowSaves();
    slow.saves.schedule('A.km.srt', 'typed');
    return slow;
  }

  it('is decided on its own, after the pending one, when it names an answer held since', async () => {
    // The shell stopped waiting for the first ask; during the quit's waits a
    // transcript landed on a full disk, and it asks again naming it.
    const slow = slowSave();
    const first = closeStudio();
    const second = closeStudio(HELD);
    expect(second).not.toBe(first);
    await Promise.resolve();
    slow.land();
    expect(await first).toBe(true);
    expect(await second).toBe(false);
    expect(useApp.getState().error).toBe(heldText([WORDS], true));
    expect(useClosing.getState().phase).toBe('open');
    expect(await closeStudio(HELD)).toBe(true);
    slow.release();
  });

  it('counts as told only what the user had been told when the close came', async () => {
    // The page, too slow to answer, is asked again by a later close before it showed anything.
    const slow = slowSave();
    const first = closeStudio(HELD);
    const second = closeStudio(HELD);
    await Promise.resolve();
    slow.land();
    expect(await first).toBe(false);
    expect(await second).toBe(false);
    expect(useApp.getState().error).toBe(heldText([WORDS], true));
    // Told now: the next close ends the studio without it.
    expect(await closeStudio(HELD)).toBe(true);
    slow.release();
  });
});

describe('every order of asks', () => {
  type Step = 'edit' | 'land' | 'none' | 'one' | 'two' | 'again';
  const STEPS: Step[] = ['edit', 'land', 'none', 'one', 'two', 'again'];
  const NAMED: Record<string, string[]> = { none: [], one: ['clip#1'], two: ['clip#1', 'batch#1'] };
  const turn = () => new Promise<void>((resolve) => setImmediate(resolve));

  it('decides each ask on its own, in order, on what it names and what the user had been told when it came', async () => {
    const { saves, land, release } = slowSaves();
    const orders: Step[][] = [[]];
    for (let n = 0; n < 5; n++) orders.splice(0, orders.length, ...orders.flatMap((o) => STEPS.map((s) => [...o, s])));

    for (const order of orders) {
      // The rule, kept apart from the code: a decision refuses when it names
      // what the user had not been told of when its ask came, and tells it.
      let told = new Set<string>();
      const decide = (ids: string[], seen: Set<string>) => {
        const agrees = ids.every((id) => seen.has(id));
        told = agrees ? new Set() : new Set(ids);
        return agrees;
      };
      let edited = false;    // an edit waits to be written
      let writing = false;   // its write is under way, and the decisions wait for it
      const waiting: { ids: string[]; seen: Set<string>; agrees?: boolean }[] = [];
      const asked: { step: Step; answer: Promise<boolean>; expected: () => boolean | undefined }[] = [];
      for (const step of order) {
        if (step === 'edit') {
          if (!edited && !writing) { saves.schedule('A.km.srt', 'typed'); edited = true; }
        } else if (step === 'land') {
          if (writing) {
            land();
            writing = false;
            for (const d of waiting.splice(0)) d.agrees = decide(d.ids, d.seen);
          }
        } else if (step === 'again') {
          const last = waiting.at(-1);
          asked.push({ step, answer: closeStudio({ again: true }), expected: () => (last ? last.agrees : true) });
        } else {
          const ids = NAMED[step];
          const answer = closeStudio({ held: ids.map((id) => `the answer kept as ${id}`), ids });
          if (writing || edited) {
            const d: (typeof waiting)[number] = { ids, seen: new Set(told) };
            waiting.push(d);
            writing = true;
            edited = false;
            asked.push({ step, answer, expected: () => d.agrees });
          } else {
            const agrees = decide(ids, told);
            asked.push({ step, answer, expected: () => agrees });
          }
        }
        await turn();
      }
      if (writing) {
        land();
        for (const d of waiting.splice(0)) d.agrees = decide(d.ids, d.seen);
      }
      const answers = await Promise.all(asked.map((a) => a.answer));
      expect(answers, order.join(', ')).toEqual(asked.map((a) => a.expected()));
      // What the next order starts from: nothing told, nothing waiting, the screens open.
      const reset = closeStudio();
      await turn();
      land();  // an edit left waiting is written by it
      expect(await reset).toBe(true);
      useClosing.setState({ phase: 'open', waits: [], again: false });
    }
    release();
  }, 60_000);
});
