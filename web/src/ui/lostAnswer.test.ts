import { describe, expect, it } from 'vitest';
import { lostWords, tellsLoss } from './lostAnswer';

describe('tellsLoss', () => {
  it('knows the core\'s words for a lost paid answer, wherever they stand in the text shown', () => {
    const lost = 'The key-art thumbnail was paid for, but its answer never came: 502 Bad Gateway came in its place, so it is lost. Try again to ask for it again; it is billed again.';
    const cases: { name: string; text: string | null; lost: boolean }[] = [
      { name: 'as the core says it', text: lost, lost: true },
      { name: 'after a kind\'s label', text: `Poster: ${lost}`, lost: true },
      { name: 'a refusal, which bills nothing', text: 'OpenAI refused the picture (server busy). Try again.', lost: false },
      { name: 'an answer held on a full disk', text: 'The poster drawn from art.png could not be saved (No space left on device (os error 28)). It is held until it can be saved, so asking again pays nothing: free some space and ask again before quitting the studio.', lost: false },
      { name: 'no error', text: null, lost: false },
    ];
    for (const c of cases) expect(tellsLoss(c.text), c.name).toBe(c.lost);
  });

  it('reads the words the demo back end writes for a loss', () => {
    const text = lostWords('the key-art frame choice', 'its answer never came: 504 Gateway Timeout came in its place');
    expect(text).toBe('The key-art frame choice was paid for, but its answer never came: 504 Gateway Timeout came in its place, so it is lost. Try again to ask for it again; it is billed again.');
    expect(tellsLoss(text)).toBe(true);
  });
});
