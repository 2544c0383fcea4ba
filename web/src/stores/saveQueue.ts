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

interface Job<V> { target: string; value: V }

export interface AutosaveHooks<V, R> {
  write: (target: string, value: V) => Promise<R>;
  onState: (state: SaveState) => void;
  onError: (error: unknown) => void;
  /** A save went through; runs in the order the saves were made. */
  onSaved?: (target: string, value: V, reply: R) => void;
  delay: number;
}

export class Autosave<V, R = unknown> {
  private pending: Job<V> | null = null;
  /** A save that failed and that no newer change replaced: the next flush tries it again. */
  private unsaved: Job<V> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private last: Promise<boolean> = Promise.resolve(true);
  /** Changes scheduled so far; a save reports "saved" only if none came after it. */
  private made = 0;

  constructor(private readonly hooks: AutosaveHooks<V, R>) {}

  /** A change: the save is (re)scheduled for the quiet time after it. */
  schedule(target: string, value: V): void {
    this.made += 1;
    this.pending = { target, value };
    this.unsaved = null;
    this.hooks.onState('saving');
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.hooks.delay);
  }

  /** Whether a change waits for its quiet time to end. */
  get waiting(): boolean {
    return this.pending !== null;
  }

  /**
   * Sends the scheduled save now (or the one that failed last) and resolves,
   * once this editor's saves so far have ended, with whether the last went through.
   */
  flush(): Promise<boolean> {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const job = this.pending ?? this.unsaved;
    this.pending = null;
    this.unsaved = null;
    if (!job) return this.last;
    const seen = this.made;
    this.last = inLine(async () => {
      try {
        const reply = await this.hooks.write(job.target, job.value);
        if (seen === this.made) this.hooks.onState('saved');
        this.hooks.onSaved?.(job.target, job.value, reply);
        return true;
      } catch (e) {
        if (seen === this.made) this.unsaved = job;
        this.hooks.onState('failed');
        this.hooks.onError(e);
        return false;
      }
    });
    return this.last;
  }
}

/**
 * Runs `action` once the pending save of `autosave` is written; a save that
 * fails stops it (the save has already shown why). Resolves with whether it ran.
 */
export async function afterSave<V, R>(autosave: Autosave<V, R> | null, action: () => Promise<unknown>): Promise<boolean> {
  if (autosave && !(await autosave.flush())) return false;
  await action();
  return true;
}
