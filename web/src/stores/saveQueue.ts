// The page's one line of editor saves. Every editor saves a quiet moment
// after its last change, but a scheduled save is never dropped: whatever
// reads the file or replaces the document first calls `flush`, which writes
// the pending save at once, to the file it was made for, and waits for it.
//
// Saves of every editor go out one at a time, in the order they were made,
// so an older save (or the reply it brings) never lands after a newer one,
// and a screen that opens waits (`settled`) for saves still on their way
// from the screen the user just left. An action that needs the file as the
// user sees it starts only when its save went through (`afterSave`).
//
// An editor's saves are kept per target (a film's file, or the film): each
// target has its own pending change, and a save that failed stays held for
// its target until a newer change of that same target replaces it or a
// later flush writes it. An edit of another film never takes its place.
//
// A save carries what the user changed, not the document as the screen last
// showed it: the write is handed the value to save and the value the target
// held before the user's changes (as read, or as last written), so the
// editor sends only what differs. A save written again after a refusal may
// meet a file that changed since (a run's new lines, another screen's edit):
// the editor then applies the changes to the file as it is (`again`), and
// the file's newer content stays wherever the user changed nothing. What the
// target is then known to hold is what the write says it wrote (`holds`): a
// change of the user's that the write left out (a clash left to choose) is
// never taken as written, so it is never shown as saved nor dropped as sent.

export type SaveState = 'saved' | 'saving' | 'failed';

let line: Promise<unknown> = Promise.resolve();

/** Runs `write` once every save handed to the line before it has ended; a write of a screen's own goes here too. */
export function inLine<T>(write: () => Promise<T>): Promise<T> {
  const next = line.then(write);
  line = next.catch(() => undefined);
  return next;
}

/** Resolves once every save handed to the line so far has ended, well or not. */
export function settled(): Promise<void> {
  return line.then(() => undefined);
}

/** What a write starts from: the target's value before the user's changes, and whether a write of them was refused. */
export interface Prior<V> {
  /** The value the target held as read or last written; undefined when it was never read. */
  base: V | undefined;
  /** A write of these changes was refused before: the target may have changed since `base`. */
  again: boolean;
}

export interface AutosaveHooks<V, R> {
  write: (target: string, value: V, prior: Prior<V>) => Promise<R>;
  onError: (error: unknown, target: string) => void;
  onState?: (state: SaveState, target: string) => void;
  /**
   * What the target holds once `value` went through with `reply`, as the
   * user's changes are measured from it; `value` when the hook is left out.
   * A write that left some of the user's changes out says so here.
   */
  holds?: (reply: R, value: V) => V;
  /** A save went through; runs in the order the saves were made. */
  onSaved?: (target: string, value: V, reply: R) => void;
  delay: number;
}

/** Merges the user's changes (`mine`, made on `base`) into `theirs`, the target as read now; `theirs` itself when none is left. */
export type Merge<V> = (base: V | undefined, mine: V, theirs: V) => V;

/** One target's saves. */
interface Slot<V> {
  /** The newest change not yet sent, or the save that failed and that no newer change replaced. */
  held: V | null;
  /** The last write of the target was refused: its changes are written again onto the file as it is then. */
  refused: boolean;
  timer: ReturnType<typeof setTimeout> | null;
  /** Saves sent and not yet answered. */
  flying: number;
  /** The value of the newest save handed to the line and not yet answered. */
  sending: V | null;
  last: Promise<boolean>;
  /** Changes scheduled so far; a save reports "saved" only if none came after it. */
  made: number;
  state: SaveState;
}

export class Autosave<V, R = unknown> {
  private readonly slots = new Map<string, Slot<V>>();
  /** What each target's file is known to hold: the value read when it was opened, or the last one written. */
  private readonly onFile = new Map<string, V>();
  private readonly watchers = new Set<() => void>();
  private readonly savedWatchers = new Set<(target: string, value: V, reply: R) => void>();

  constructor(private readonly hooks: AutosaveHooks<V, R>) {}

  private slot(target: string): Slot<V> {
    let s = this.slots.get(target);
    if (!s) {
      s = { held: null, refused: false, timer: null, flying: 0, sending: null, last: Promise.resolve(true), made: 0, state: 'saved' };
      this.slots.set(target, s);
    }
    return s;
  }

  private setState(target: string, s: Slot<V>, state: SaveState): void {
    this.hooks.onState?.(state, target);
    if (s.state === state) return;
    s.state = state;
    for (const w of [...this.watchers]) w();
  }

  /** A change: the target's save is (re)scheduled for the quiet time after it. */
  schedule(target: string, value: V): void {
    const s = this.slot(target);
    s.made += 1;
    s.held = value;
    this.setState(target, s, 'saving');
    if (s.timer !== null) clearTimeout(s.timer);
    s.timer = setTimeout(() => void this.flush(target), this.hooks.delay);
  }

  /**
   * The target as just read (`theirs`): a change back to it needs no save,
   * and the user's changes still held for it are kept on top of it (a
   * change the file has since made newer gives way). Returns what the
   * editor shows: `theirs` with the held changes.
   */
  openedAs(target: string, theirs: V, merge: Merge<V>): V {
    const base = this.onFile.get(target);
    this.onFile.set(target, theirs);
    const s = this.slots.get(target);
    if (!s || s.held === null) return theirs;
    const mine = merge(base, s.held, theirs);
    if (mine === theirs) {
      // Nothing of the user's is left to write.
      s.held = null;
      s.refused = false;
      this.setState(target, s, 'saved');
      return theirs;
    }
    s.held = mine;
    return mine;
  }

  /** Whether `value` differs from the target's file, or a save of the target is still unwritten. */
  needsSave(target: string, value: V): boolean {
    return value !== this.onFile.get(target) || this.unwritten(target);
  }

  /** Whether a save of `target` waits, is on its way, or failed. */
  unwritten(target: string): boolean {
    const s = this.slots.get(target);
    return s !== undefined && (s.held !== null || s.flying > 0);
  }

  /**
   * Whether a target that `which` picks holds a change no save has been
   * handed yet, made while its last save was on its way (a paid answer put
   * on top of a held edit, say), and no refusal stands for it.
   */
  waiting(which: (target: string) => boolean = () => true): boolean {
    return [...this.slots].some(([target, s]) => which(target) && s.held !== null && !s.refused);
  }

  /**
   * The newest of the user's values for the target not yet known written:
   * one still to be sent, one on its way, or one refused. A change made for
   * the target from elsewhere (a paid answer) goes on top of it.
   */
  newest(target: string): V | undefined {
    const s = this.slots.get(target);
    return s?.held ?? s?.sending ?? undefined;
  }

  /** The value of the target whose save failed and that nothing newer replaced. */
  failedValue(target: string): V | undefined {
    const s = this.slots.get(target);
    return s?.refused && s.held !== null ? s.held : undefined;
  }

  /** Every target's value whose save failed and that nothing newer replaced. */
  failedValues(): V[] {
    return [...this.slots.values()].flatMap((s) => (s.refused && s.held !== null ? [s.held] : []));
  }

  state(target: string | null): SaveState {
    return (target !== null && this.slots.get(target)?.state) || 'saved';
  }

  /** Calls `watcher` whenever a target's state changes; returns its release. */
  subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => { this.watchers.delete(watcher); };
  };

  /** Calls `watcher` after each save that went through, after the editor's own hook; returns its release. */
  whenSaved(watcher: (target: string, value: V, reply: R) => void): () => void {
    this.savedWatchers.add(watcher);
    return () => { this.savedWatchers.delete(watcher); };
  }

  /**
   * Sends the target's scheduled save now (or the one that failed last), or
   * every target's without one, and resolves, once those saves so far have
   * ended, with whether the last of each went through.
   */
  flush(target?: string): Promise<boolean> {
    if (target !== undefined) return this.flushOne(target);
    return this.flushAll([...this.slots.keys()]);
  }

  /** Flush of every target of film `dir`: the folder itself, or a file in it. */
  flushFilm(dir: string): Promise<boolean> {
    return this.flushAll([...this.slots.keys()].filter((t) => t === dir || t.startsWith(`${dir}/`)));
  }

  private flushAll(targets: string[]): Promise<boolean> {
    return Promise.all(targets.map((t) => this.flushOne(t))).then((all) => all.every(Boolean));
  }

  private flushOne(target: string): Promise<boolean> {
    const s = this.slots.get(target);
    if (!s) return Promise.resolve(true);
    if (s.timer !== null) clearTimeout(s.timer);
    s.timer = null;
    const value = s.held;
    s.held = null;
    if (value === null) return s.last;
    const seen = s.made;
    s.flying += 1;
    s.sending = value;
    s.last = inLine(async () => {
      // Taken when the write goes out: a save before it that failed left the file as it was.
      const prior = { base: this.onFile.get(target), again: s.refused };
      try {
        const reply = await this.hooks.write(target, value, prior);
        s.flying -= 1;
        if (s.sending === value) s.sending = null;
        s.refused = false;
        this.onFile.set(target, this.hooks.holds ? this.hooks.holds(reply, value) : value);
        if (seen === s.made) this.setState(target, s, 'saved');
        this.hooks.onSaved?.(target, value, reply);
        for (const w of [...this.savedWatchers]) w(target, value, reply);
        return true;
      } catch (e) {
        s.flying -= 1;
        if (s.sending === value) s.sending = null;
        s.refused = true;
        // A newer change holds this one's too: every value is the whole of what the user made.
        if (seen === s.made) s.held = value;
        this.setState(target, s, 'failed');
        this.hooks.onError(e, target);
        return false;
      }
    });
    return s.last;
  }
}

/**
 * Runs `action` once the pending save of `target` is written; a save that
 * fails stops it (the save has already shown why). Resolves with whether it ran.
 */
export async function afterSave<V, R>(autosave: Autosave<V, R> | null, target: string, action: () => Promise<unknown>): Promise<boolean> {
  if (autosave && !(await autosave.flush(target))) return false;
  await action();
  return true;
}
