import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { afterSave, Autosave, settled, type Prior, type SaveState } from './saveQueue';

/** A fake command that takes `ms` to write and keeps what it wrote, as a file would. */
function slowFile(ms: number) {
  const file = new Map<string, string>();
  let inFlight = 0;
  let most = 0;
  const writes: string[] = [];
  const write = vi.fn(async (target: string, text: string) => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    await new Promise((r) => setTimeout(r, ms));
    inFlight -= 1;
    if (text === 'FAIL') throw new Error('No space left on device');
    file.set(target, text);
    writes.push(`${target}:${text}`);
  });
  return { file, write, writes, most: () => most };
}

function editor(write: (t: string, v: string, prior: Prior<string>) => Promise<void>, delay = 400) {
  const states: SaveState[] = [];
  const errors: unknown[] = [];
  const autosave = new Autosave<string, void>({
    write, delay, onState: (s) => states.push(s), onError: (e) => errors.push(e),
  });
  return { autosave, states, errors };
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe('the shared save line', () => {
  it('an edit followed at once by an action: the action sees the new text', async () => {
    const disk = slowFile(250);
    const { autosave } = editor(disk.write);
    autosave.schedule('/f/a.km.srt', 'old');
    await vi.advanceTimersByTimeAsync(400); // the first save goes out and is still writing
    autosave.schedule('/f/a.km.srt', 'new');
    const seen: (string | undefined)[] = [];
    const ran = afterSave(autosave, '/f/a.km.srt', async () => { seen.push(disk.file.get('/f/a.km.srt')); });
    await vi.advanceTimersByTimeAsync(1000);
    expect(await ran).toBe(true);
    expect(seen).toEqual(['new']);
    expect(disk.writes).toEqual(['/f/a.km.srt:old', '/f/a.km.srt:new']);
    expect(disk.most()).toBe(1);
  });

  it('never has two saves in flight, across editors, and the newest lands last', async () => {
    const disk = slowFile(100);
    const a = editor(disk.write, 500);
    const b = editor(disk.write, 400);
    a.autosave.schedule('/f/a.km.srt', 'a1');
    void a.autosave.flush();
    b.autosave.schedule('/f/b.json', 'b1');
    void b.autosave.flush();
    a.autosave.schedule('/f/a.km.srt', 'a2');
    void a.autosave.flush();
    const done = settled();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(disk.writes).toEqual(['/f/a.km.srt:a1', '/f/b.json:b1', '/f/a.km.srt:a2']);
    expect(disk.most()).toBe(1);
    expect(disk.file.get('/f/a.km.srt')).toBe('a2');
  });

  it('writes a pending save to the file it was made for, even after the editor moved on', async () => {
    const disk = slowFile(10);
    const { autosave } = editor(disk.write);
    autosave.schedule('/films/one/one.km.srt', 'edited');
    const flushed = autosave.flush(); // the film changes before the quiet time ends
    await vi.advanceTimersByTimeAsync(10);
    expect(await flushed).toBe(true);
    expect(disk.file.get('/films/one/one.km.srt')).toBe('edited');
  });

  it('a failed write starts nothing, and the next flush tries the same save again', async () => {
    const write = vi.fn().mockRejectedValueOnce(new Error('No space left on device')).mockResolvedValue(undefined);
    const { autosave, states, errors } = editor(write);
    autosave.schedule('/f/a.km.srt', 'edited');
    const action = vi.fn(async () => {});
    expect(await afterSave(autosave, '/f/a.km.srt', action)).toBe(false);
    expect(action).not.toHaveBeenCalled();
    expect(states.at(-1)).toBe('failed');
    expect(errors).toHaveLength(1);
    expect(await afterSave(autosave, '/f/a.km.srt', action)).toBe(true);
    expect(write.mock.calls).toEqual([
      ['/f/a.km.srt', 'edited', { base: undefined, again: false }],
      ['/f/a.km.srt', 'edited', { base: undefined, again: true }],
    ]);
    expect(action).toHaveBeenCalledTimes(1);
    expect(states.at(-1)).toBe('saved');
  });

  it('keeps each target\'s failed save: a change of another target never replaces it, and a later flush writes it', async () => {
    let full = true;
    const file = new Map<string, string>();
    const { autosave, errors } = editor(async (target, text) => {
      if (full && target === '/a/a.km.srt') throw new Error('No space left on device');
      file.set(target, text);
    });
    autosave.schedule('/a/a.km.srt', 'a edited');
    expect(await autosave.flush('/a/a.km.srt')).toBe(false);
    autosave.schedule('/b/b.km.srt', 'b edited');
    expect(await autosave.flush('/b/b.km.srt')).toBe(true);
    expect([autosave.state('/a/a.km.srt'), autosave.state('/b/b.km.srt')]).toEqual(['failed', 'saved']);
    expect(autosave.failedValues()).toEqual(['a edited']);
    expect(errors).toHaveLength(1);

    full = false;
    expect(await autosave.flush()).toBe(true);
    expect(Object.fromEntries(file)).toEqual({ '/a/a.km.srt': 'a edited', '/b/b.km.srt': 'b edited' });
    expect(autosave.failedValues()).toEqual([]);
  });

  it('hands each reply on in the order the saves were made', async () => {
    let n = 0;
    const replies: string[] = [];
    // The first write is the slowest: without the line its reply would land last.
    const write = (_t: string, v: string) => new Promise<string>((r) => setTimeout(() => r(`view ${v}`), 300 - 100 * n++));
    const autosave = new Autosave<string, string>({
      write, delay: 400, onState: () => {}, onError: () => {}, onSaved: (_t, _v, reply) => replies.push(reply),
    });
    autosave.schedule('/f', '1'); void autosave.flush();
    autosave.schedule('/f', '2'); void autosave.flush();
    autosave.schedule('/f', '3'); const last = autosave.flush();
    await vi.advanceTimersByTimeAsync(1000);
    await last;
    expect(replies).toEqual(['view 1', 'view 2', 'view 3']);
  });

  it('hands each write what the file held before the user\'s changes, and whether they were refused before', async () => {
    let full = true;
    const priors: unknown[] = [];
    const { autosave } = editor(async (_t, text, prior) => {
      priors.push([text, prior]);
      if (full && text !== 'b2') throw new Error('No space left on device');
    });
    autosave.openedAs('/f', 'read', (_b, mine) => mine);
    autosave.schedule('/f', 'b1');
    const first = autosave.flush('/f');
    // A newer change goes out while the first is still on its way, and is written.
    autosave.schedule('/f', 'b2');
    const second = autosave.flush('/f');
    expect([await first, await second]).toEqual([false, true]);
    full = false;
    autosave.schedule('/f', 'b3');
    await autosave.flush('/f');
    expect(priors).toEqual([
      ['b1', { base: 'read', again: false }],
      // The first was refused: the second carries its changes too, from the same base.
      ['b2', { base: 'read', again: true }],
      ['b3', { base: 'b2', again: false }],
    ]);
  });

  it('keeps a refused change over the file read again, until nothing of it is left', async () => {
    const { autosave } = editor(async () => { throw new Error('No space left on device'); });
    // The user's change: the first letter upper-cased; a file that has that letter upper-cased already leaves nothing to write.
    const merge = (_base: string | undefined, mine: string, theirs: string) => (theirs[0] === mine[0] ? theirs : mine[0] + theirs.slice(1));
    autosave.openedAs('/f', 'abc', merge);
    autosave.schedule('/f', 'Abc');
    await autosave.flush('/f');
    expect(autosave.openedAs('/f', 'abd', merge)).toBe('Abd');
    expect([autosave.failedValue('/f'), autosave.state('/f')]).toEqual(['Abd', 'failed']);
    expect(autosave.openedAs('/f', 'xyz', merge)).toBe('Ayz');
    expect(autosave.openedAs('/f', 'Ayz', merge)).toBe('Ayz');
    expect([autosave.unwritten('/f'), autosave.state('/f'), autosave.failedValues()]).toEqual([false, 'saved', []]);
  });

  it('writes a film\'s saves, its folder\'s and its files\', and no other film\'s', async () => {
    const disk = slowFile(1);
    const { autosave } = editor(disk.write);
    for (const target of ['/lib/A', '/lib/A/A.km.srt', '/lib/AB/AB.km.srt', '/lib/B/B.km.srt']) autosave.schedule(target, 'x');
    const written = autosave.flushFilm('/lib/A');
    await vi.advanceTimersByTimeAsync(10);
    expect(await written).toBe(true);
    expect(disk.writes).toEqual(['/lib/A:x', '/lib/A/A.km.srt:x']);
  });

  it('knows the file to hold only what a write said it wrote: a change it left out is neither taken as written nor dropped', async () => {
    // Each value is "line 1|line 2"; the write leaves line 1 out when the file's line 1 was changed elsewhere.
    const file = { text: 'a|b' };
    const priors: Prior<string>[] = [];
    const autosave = new Autosave<string, { wrote: string }>({
      write: async (_t, value, prior) => {
        priors.push(prior);
        const [mine1, mine2] = value.split('|');
        const kept1 = file.text.split('|')[0] === 'a' ? mine1 : file.text.split('|')[0];
        file.text = `${kept1}|${mine2}`;
        return { wrote: file.text };
      },
      holds: ({ wrote }) => wrote,
      delay: 400, onError: () => {},
    });
    autosave.openedAs('/f', 'a|b', (_b, m) => m);
    file.text = 'other|b';
    autosave.schedule('/f', 'A|B');
    expect(await autosave.flush('/f')).toBe(true);
    expect(file.text).toBe('other|B');
    // What the user has differs from what the file holds: a save of it still has something to write.
    expect(autosave.needsSave('/f', 'A|B')).toBe(true);
    autosave.schedule('/f', 'A|B');
    await autosave.flush('/f');
    expect(priors.map((p) => p.base)).toEqual(['a|b', 'other|B']);
  });

  it('gives the newest of the user\'s values not yet known written: to be sent, on its way, or refused', async () => {
    let answer: (ok: boolean) => void = () => {};
    const autosave = new Autosave<string, void>({
      write: () => new Promise((resolve, reject) => { answer = (ok) => (ok ? resolve() : reject(new Error('No space left on device'))); }),
      delay: 400, onError: () => {},
    });
    const seen: [string, string | undefined][] = [];
    autosave.schedule('/f', 'nudge');
    seen.push(['scheduled', autosave.newest('/f')]);
    const refused = autosave.flush('/f');
    await vi.advanceTimersByTimeAsync(0);
    seen.push(['on its way', autosave.newest('/f')]);
    answer(false);
    await refused;
    seen.push(['refused', autosave.newest('/f')]);
    const written = autosave.flush('/f');
    await vi.advanceTimersByTimeAsync(0);
    answer(true);
    await written;
    seen.push(['written', autosave.newest('/f')]);
    expect(seen).toEqual([['scheduled', 'nudge'], ['on its way', 'nudge'], ['refused', 'nudge'], ['written', undefined]]);
  });
});
