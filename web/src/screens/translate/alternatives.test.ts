import { describe, expect, it, vi } from 'vitest';
import type { DocLine, TranslatePlan } from '../../types';

// Each cue's answer, held until the test lets it come.
const answers = new Map<string, { come: () => void; fail: (e: Error) => void }>();
vi.mock('./api', () => ({
  translateApi: {
    alternatives: (plan: TranslatePlan, n: number) => new Promise((resolve, reject) => {
      answers.set(`${plan.dir}|${n}`, { come: () => resolve({ shorter: `short ${n}`, closer: `close ${n}` }), fail: reject });
    }),
  },
}));
const { alternativesFor, askAlternatives, useAlternatives } = await import('./alternatives');

const plan = (dir: string, n: number): TranslatePlan =>
  ({ dir, kind: 'alternatives', only: [n], from: 'en', register: 'spoken', fit_length: true, whole_scene: true, confirmed_usd: null });
const line = (n: number, source: string): DocLine =>
  ({ n, start_ms: 0, end_ms: 1000, speaker: 1, text: 'ខ្លី', source, failed: null, edited: false, stale: false });

describe("a cue's suggestions", () => {
  it('keep every cue\'s answer or error, whichever comes first, and show only over the film, cue and source line asked about', async () => {
    const asks = [
      askAlternatives(plan('/lib/Alpha', 2), 2, 'Line 2'),
      askAlternatives(plan('/lib/Alpha', 3), 3, 'Line 3'),
      askAlternatives(plan('/lib/Beta', 2), 2, 'Line 2'),
    ];
    answers.get('/lib/Alpha|3')!.come();
    answers.get('/lib/Beta|2')!.fail(new Error('Gemini is busy. Try again in a minute.'));
    answers.get('/lib/Alpha|2')!.come();
    await Promise.all(asks);

    const { asked } = useAlternatives.getState();
    const cases: [string, string | null, DocLine, string | null][] = [
      ['its cue', '/lib/Alpha', line(2, 'Line 2'), 'short 2'],
      ['another cue asked at the same time', '/lib/Alpha', line(3, 'Line 3'), 'short 3'],
      ['a cue never asked about', '/lib/Alpha', line(4, 'Line 4'), null],
      ['the cue once its source reads another line', '/lib/Alpha', line(2, 'Another line'), null],
      ['no film', null, line(2, 'Line 2'), null],
    ];
    for (const [name, dir, l, shorter] of cases) {
      expect(alternativesFor(asked, dir, l)?.alts?.shorter ?? null, name).toBe(shorter);
    }
    expect(alternativesFor(asked, '/lib/Beta', line(2, 'Line 2'))).toMatchObject({ busy: false, alts: null, error: 'Gemini is busy. Try again in a minute.' });
  });
});
