// Paid actions that are not jobs, pressed twice in the stand-in shell while
// their price check is held back: the second press pays nothing.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { LIMIT, session } from './session.mjs';
import { film, holdBack, openStandIn, openTool, wait } from './standin.mjs';

const env = session();

const cheap = { usd: 0.01, quantity: 0.004, rate: { usd: 2.5, listed_on: '2026-11-21' }, under_dont_ask: true };
// A 1 × 1 PNG: what the image model answers.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const voicePlan = {
  srt: '/lib/Alpha/Alpha.km.srt', out: '/lib/Alpha/Alpha.km.wav', out_exists: false,
  draft: { cast: { S1: { voice: 'km-KH-PisethNeural', pitch_st: 0, pace: 1 } }, max_speed: 1.15, overrun: 'flag', fixes: {}, per_speaker: false, clips: false },
  speakers: { S1: { name: 'Dara', gender: 'male' } }, tags: ['S1'], changed: [], total_ms: 6000, engine: 'azure', pitch_st: [-4, 4], pace: [0.8, 1.2],
  cues: [{
    n: 1, start_ms: 500, end_ms: 2500, speaker: 1, text: 'សួស្តី', state: 'waiting', voice_ms: null, speed: 1, over_ms: 0,
    gap_ms: 0, max_speed: 1.3, rule: 'flag', peaks: [], clip: null, reason: null, chars: 6,
  }],
  voices: [
    { id: 'km-KH-PisethNeural', label: 'Piseth · male', gender: 'male', styles: [] },
    { id: 'km-KH-SreymomNeural', label: 'Sreymom · female', gender: 'female', styles: [] },
  ],
};

const translateView = {
  source: '/lib/Alpha/Alpha.en.srt', from: 'en', source_cues: 1, has_tags: true, out: '/lib/Alpha/Alpha.km.srt', glossary: {}, engine: 'Gemini 3 Flash',
  doc: {
    lines: [{ n: 1, start_ms: 2000, end_ms: 3000, speaker: 1, text: 'សួស្តីបងប្អូនទាំងអស់គ្នានៅទីនេះ', source: 'Line 1', failed: null, edited: false, stale: false }],
    source: '/lib/Alpha/Alpha.en.srt', stale: [], removed: [], proposals: {}, rates: { default: null, speakers: {} }, base_rate: 8, too_long: 1.1,
  },
};

// Each screen's paid action: where it is, the command that checks its price
// (held back), and the one that pays.
const actions = [
  {
    name: '"Ask Gemini" on Voice', quote: 'voice_sex_quote', paid: 'voice_guess_sex',
    answers: (quote) => ({
      list_films: () => [film('/lib/Alpha', 'Alpha.mp4', { 'Alpha.km.srt': 'translate' })],
      key_statuses: () => ({ azure_speech: true, gemini: true }),
      voice_open: () => voicePlan,
      voice_quote: () => ({ cues: 1, chars: 6, engine: 'Azure Speech', estimate: null }),
      voice_sex_quote: async () => { await quote; return cheap; },
      voice_guess_sex: () => ({ S1: { gender: 'female', hz: 210 } }),
    }),
    open: async (page) => {
      await openTool(page, 'Alpha', 'Voice');
      await page.locator('.cost-line').waitFor();
    },
    button: (page) => page.locator('.sex-detect button', { hasText: 'Ask Gemini' }),
  },
  {
    name: '"Ask for a shorter and a closer line" on Translate', quote: 'translate_quote', paid: 'translate_alternatives',
    answers: (quote) => ({
      list_films: () => [film('/lib/Alpha', 'Alpha.mp4', { 'Alpha.en.srt': 'transcribe', 'Alpha.km.srt': 'translate' })],
      key_statuses: () => ({ gemini: true }),
      translate_open: () => translateView,
      translate_quote: async ({ plan }) => {
        if (plan.kind === 'alternatives') await quote;
        return { cues: 1, chars: 40, engine: 'Gemini 3 Flash', estimate: cheap };
      },
      translate_alternatives: () => ({ shorter: 'ខ្លី', closer: 'សួស្តី' }),
    }),
    open: async (page) => {
      await openTool(page, 'Alpha', 'Translate');
      await page.locator('#tr-1').click();
    },
    button: (page) => page.locator('.cue-panel button', { hasText: /^Ask/ }),
  },
  {
    name: '"Make poster" on Poster', quote: 'poster_quote', paid: 'poster_draw',
    answers: (quote) => ({
      key_statuses: () => ({ openai: true }),
      poster_quote: async () => { await quote; return cheap; },
      poster_draw: () => ({ png_b64: PNG, usd: 0.07 }),
      'plugin:dialog|open': () => '/art/Sea King.jpg',
    }),
    open: async (page) => {
      await page.locator('nav.tabs').getByRole('button', { name: /Poster$/ }).click();
      await page.getByRole('button', { name: 'Choose', exact: true }).click();
      await page.getByRole('checkbox', { name: /Banner/ }).uncheck();
    },
    button: (page) => page.locator('.strip .btn-primary'),
  },
];

describe('a paid action that is not a job, pressed twice', () => {
  test('is off from the press until its answer, and pays once', LIMIT, async () => {
    const failed = [];
    for (const a of actions) {
      const gate = holdBack();
      const page = await openStandIn(env, a.answers(gate.until));
      try {
        await a.open(page);
        const button = a.button(page);
        await button.waitFor();
        const before = page.calls(a.quote).length;
        // Two presses 120 ms apart, where the pointer is, while the price is being checked.
        const box = await button.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await page.waitForCalls(a.quote, before + 1);
        assert.equal(await button.isDisabled(), true, 'off while its price is checked');
        await wait(120);
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        gate.release();
        await page.waitForCalls(a.paid, 1);
        await page.settle(a.paid);
        assert.equal(page.calls(a.quote).length, before + 1, 'price checks');
        assert.equal(page.calls(a.paid).length, 1, 'paid calls');
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${a.name}: ${e.message}`);
      }
      gate.release();
      await page.close();
    }
    assert.deepEqual(failed, []);
  });
});
