// The transcript's save: the page's shared editor save (stores/saveQueue),
// 500 ms after the last change, with the transcript's own failure wording.
import { errorText } from '../../api';
import { Autosave as Queued, type Prior, type SaveState } from '../../stores/saveQueue';
import type { Transcript } from '../../types';

export const SAVE_DELAY_MS = 500;

export type { SaveState };

export class Autosave extends Queued<Transcript> {
  constructor(
    save: (path: string, transcript: Transcript, prior: Prior<Transcript>) => Promise<unknown>,
    onState: (state: SaveState) => void,
    onError: (text: string) => void,
    delay = SAVE_DELAY_MS,
  ) {
    super({
      write: save,
      onState,
      onError: (e) => onError(`Could not save the transcript. ${errorText(e)}`),
      delay,
    });
  }
}
