// Saves the transcript a quiet moment after the last change. A scheduled
// save is never dropped: `flush` sends it at once, for the path and the
// transcript it was made for, and the editor calls it whenever it would
// otherwise lose it (it goes away, reopens, changes path, or the page hides).
// Saves go out one after another, so an older transcript never lands last.
import { errorText } from '../../api';
import type { Transcript } from '../../types';

export const SAVE_DELAY_MS = 500;

export type SaveState = 'saved' | 'saving' | 'failed';

interface Pending { path: string; transcript: Transcript }

export class Autosave {
  private pending: Pending | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<void> = Promise.resolve();
  /** Changes scheduled so far; a save reports "saved" only if none came after it. */
  private made = 0;

  constructor(
    private readonly save: (path: string, transcript: Transcript) => Promise<unknown>,
    private readonly onState: (state: SaveState) => void,
    private readonly onError: (text: string) => void,
    private readonly delay = SAVE_DELAY_MS,
  ) {}

  /** A change: the save is (re)scheduled for the quiet time after it. */
  schedule(path: string, transcript: Transcript): void {
    this.made += 1;
    this.pending = { path, transcript };
    this.onState('saving');
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.delay);
  }

  /** Sends a scheduled save now; resolves once every save sent so far has ended. */
  flush(): Promise<void> {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const job = this.pending;
    this.pending = null;
    if (job) {
      const seen = this.made;
      this.chain = this.chain.then(async () => {
        try {
          await this.save(job.path, job.transcript);
          if (seen === this.made) this.onState('saved');
        } catch (e) {
          this.onState('failed');
          this.onError(`Could not save the transcript. ${errorText(e)}`);
        }
      });
    }
    return this.chain;
  }
}
