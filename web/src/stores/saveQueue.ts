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

export interface AutosaveHooks<V, R> {
  write: (target: string, value: V) => Promise<R>;
  onError: (error: unknown, target: string) => void;
  onState?: (state: SaveState, target: string) => void;
  /** A save went through; runs in the order the saves were made. */
  onSaved?: (target: string, value: V, reply: R) => void;
  delay: number;
}

/** One target's saves. */
interface Slot<V> {
  /** The newest change not yet sent, or the save that failed and that no newer change replaced. */
  held: { value: V; failed: boolean } | null;
  timer: ReturnType<typeof setTimeout> | null;
  /** Saves sent and not yet answered. */
  flying: number;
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
      s = { held: null, timer: null, flying: 0, last: Promise.resolve(true), made: 0, state: 'saved' };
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
    s.held = { value, failed: false };
    this.setState(target, s, 'saving');
    if (s.timer !== null) clearTimeout(s.timer);
    s.timer = setTimeout(() => void this.flush(target), this.hooks.delay);
  }

  /** Notes what the target's file holds as just read, so a change back to it needs no save. */
  opened(target: string, value: V): void {
    this.onFile.set(target, value);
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

  /** The value of the target whose save failed and that nothing newer replaced. */
  failedValue(target: string): V | undefined {
    const held = this.slots.get(target)?.held;
    return held?.failed ? held.value : undefined;
  }

  /** Every target's value whose save failed and that nothing newer replaced. */
  failedValues(): V[] {
    return [...this.slots.values()].flatMap((s) => (s.held?.failed ? [s.held.value] : []));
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
    return Promise.all([...this.slots.keys()].map((t) => this.flushOne(t))).then((all) => all.every(Boolean));
  }

  private flushOne(target: string): Promise<boolean> {
    const s = this.slots.get(target);
    if (!s) return Promise.resolve(true);
    if (s.timer !== null) clearTimeout(s.timer);
    s.timer = null;
    const job = s.held;
    s.held = null;
    if (!job) return s.last;
    const seen = s.made;
    s.flying += 1;
    s.last = inLine(async () => {
      try {
        const reply = await this.hooks.write(target, job.value);
        s.flying -= 1;
        this.onFile.set(target, job.value);
        if (seen === s.made) this.setState(target, s, 'saved');
        this.hooks.onSaved?.(target, job.value, reply);
        for (const w of [...this.savedWatchers]) w(target, job.value, reply);
        return true;
      } catch (e) {
        s.flying -= 1;
        if (seen === s.made) s.held = { value: job.value, failed: true };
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
