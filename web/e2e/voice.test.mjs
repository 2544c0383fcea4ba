// Voice, its timeline and its cue view on the demo back end, in Chromium.
// The screen holds thousands of cue items and clips: CSS locators keep the
// look-ups quick where a role query would walk them all.
import assert from 'node:assert/strict';
import { copyFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { servedMedia } from './media.mjs';
import { idle, LIMIT, openDemo, session, shownText, shownTexts } from './session.mjs';
import { film, holdBack, openStandIn, openTool, Refusal, translateView } from './standin.mjs';

const env = session();

async function openVoice(query) {
  const page = await openDemo(env, `films&${query}`);
  await page.locator('.film-select-btn').click();
  await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Sample Film A' }).click();
  await page.locator('.tab', { hasText: 'Voice' }).click();
  await page.locator('.strip').waitFor();
  return page;
}

/** A cue of the Voice screen's view, spoken by S1 and not voiced yet. */
const cue = (n, start, end) => ({
  n, start_ms: start, end_ms: end, speaker: 1, text: 'សួស្តី', state: 'waiting', voice_ms: null, speed: 1, over_ms: 0,
  gap_ms: 0, max_speed: 1.3, rule: 'flag', peaks: [], clip: null, reason: null, chars: 6,
});
const VOICES = [
  { id: 'km-KH-PisethNeural', label: 'Piseth · male', gender: 'male', styles: [] },
  { id: 'km-KH-SreymomNeural', label: 'Sreymom · female', gender: 'female', styles: [] },
];

const status = (page) => page.locator('.strip-status').innerText();
const primary = (page) => page.locator('.strip .btn-primary');

describe('Voice on the demo back end', () => {
  test('a film without Khmer subtitles shows the drop card', LIMIT, async () => {
    const page = await openVoice('voice=none');
    await page.getByRole('heading', { name: 'Drop a Khmer .srt' }).waitFor();
    assert.equal(await primary(page).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('"Voice all" asks first above the limit, follows the run, and finishes', LIMIT, async () => {
    const page = await openVoice('voice=ready&keys&vtick=20');
    await primary(page).filter({ hasText: 'Voice all 2,000 cues' }).waitFor();
    await page.locator('.cost-line', { hasText: /This run costs about\s*\$0\.\d\d · 2,000 lines/ }).waitFor();
    await primary(page).click();
    const sheet = page.getByRole('dialog');
    await sheet.waitFor();
    assert.equal(await sheet.getByRole('heading').innerText(), 'Voice these lines?');
    assert.match(await sheet.innerText(), /2,000 of 2,000/);
    await sheet.getByRole('button', { name: 'Start voicing' }).click();
    await page.locator('.strip [aria-label="Voicing"]').waitFor();
    await page.locator('.strip-status', { hasText: /^Finished · [\d,]+ cues voiced/ }).waitFor();
    await page.locator('.clip[data-state="ready"]').first().waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('under the no-ask limit "Voice all" starts without the sheet', LIMIT, async () => {
    const page = await openVoice('voice=ready&keys&vtick=20');
    await page.locator('[aria-label="Settings and API keys"]').click();
    await page.getByLabel('Don\'t ask before runs under $1').check();
    await page.locator('.tab', { hasText: 'Voice' }).click();
    await page.locator('.cost-line', { hasText: /\$0\.\d\d · 2,000 lines/ }).waitFor();
    await primary(page).click();
    await page.locator('.strip [aria-label="Voicing"], .strip:has-text("Finished")').first().waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a job that failed on its key shows the key card beside the error', LIMIT, async () => {
    const page = await openVoice('voice=failed');
    await page.locator('.strip-failed', { hasText: 'Failed: Azure Speech did not accept the key' }).waitFor();
    await page.locator('.vfail .key-card').waitFor();
    await page.locator('.strip button', { hasText: 'See what happened' }).click();
    await page.locator('[aria-label="What happened"]').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a changed speed after a finished run is "Settings changed"; Female and Watch pick as they should', LIMIT, async () => {
    const page = await openVoice('voice=done&keys');
    await primary(page).filter({ hasText: 'Send to 5 Combine' }).waitFor();
    const speed = page.locator('.slider', { hasText: 'Speed up to' }).locator('input');
    await speed.focus();
    await speed.press('ArrowRight');
    await page.locator('.strip-status', { hasText: 'Settings changed' }).waitFor();
    assert.equal(await primary(page).innerText(), 'Update the track');

    const s1 = page.locator('.cast-row').first();
    await s1.getByRole('group', { name: 'S1\'s voice is' }).getByRole('button', { name: 'Female' }).click();
    assert.equal(await s1.getByLabel('Voice for S1').inputValue(), 'km-KH-SreymomNeural');

    await s1.getByRole('button', { name: 'Watch' }).click();
    const caption = page.locator('.source-preview [aria-live]');
    await caption.filter({ hasText: /^S1 · cue \d+ · original sound · line 1 of \d+$/ }).waitFor();
    await s1.getByRole('button', { name: 'Watch' }).click();
    await caption.filter({ hasText: /line 2 of \d+$/ }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('Undo is off while a voicing run is under way', LIMIT, async () => {
    const page = await openVoice('voice=ready&keys&vtick=400');
    await primary(page).filter({ hasText: 'Voice all 2,000 cues' }).waitFor();
    const undo = page.locator('.header').getByRole('button', { name: 'Undo' });
    await page.locator('#vcue-2').click();
    const text = page.locator('textarea.vtext');
    await text.fill('សួស្តី');
    await text.press('Enter');
    await page.locator('.header [aria-label="Undo"]:enabled').waitFor();

    await primary(page).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Start voicing' }).click();
    await page.locator('.strip [aria-label="Voicing"]').waitFor();
    assert.equal(await undo.isDisabled(), true);
    await page.locator('.logo').focus();
    await page.keyboard.press('Control+z');
    assert.equal(await shownText(page.locator('#vcue-2 .vcue-km')), 'សួស្តី');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('two speakers on one voice of a pitch-less engine get the pace warning and no pitch', LIMIT, async () => {
    const page = await openVoice('voice=done&kirikey');
    await page.getByRole('group', { name: 'Speech engine' }).getByRole('button', { name: 'Kiri · 12 voices' }).click();
    await page.locator('.cast-row').first().getByLabel('Voice for S1').waitFor();
    await page.getByLabel('Voice for S3').selectOption({ label: 'Dara · male' });
    await page.getByLabel('Voice for S1').selectOption({ label: 'Dara · male' });
    const warn = page.locator('.shared-warn');
    await warn.waitFor();
    assert.match(await warn.innerText(), /^S1 and S3 use the same voice \(Dara\)\. This engine has no pitch control, so only pace sets them apart\./);
    assert.equal(await page.locator('.slider', { hasText: 'Pitch' }).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('untagged lines: the per-speaker box is off limits; a cue\'s "Use a shorter translation" opens it in Translate', LIMIT, async () => {
    const page = await openVoice('voice=untagged&keys');
    await page.getByLabel('Also save one track per speaker').waitFor();
    assert.equal(await page.getByLabel('Also save one track per speaker').isDisabled(), true);
    await page.close();

    const done = await openVoice('voice=done&keys&translated&gkey');
    const long = done.locator('.vcue[data-state="too_long"]').first();
    await long.click();
    const n = (await shownText(long.locator('.vcue-n'))).trim();
    await done.locator('.fix[data-best]', { hasText: '1 · Use a shorter translation' }).click();
    await done.locator('.cue-panel h2', { hasText: `Cue ${n}` }).waitFor();
    assert.deepEqual(done.errors, []);
    await done.close();
  });
});

describe('Voice in the shell, with the real source video', () => {
  const served = servedMedia(6);

  // One speaker with two lines: the longer from 0.5 s to 2.5 s, the shorter after it.
  const view = {
    srt: '/lib/Clip/Clip.km.srt', out: '/lib/Clip/Clip.km.wav', out_exists: false,
    draft: { cast: { S1: { voice: 'km-KH-PisethNeural', pitch_st: 0, pace: 1 } }, max_speed: 1.15, overrun: 'flag', fixes: {}, per_speaker: false, clips: false },
    speakers: { S1: { name: 'Dara', gender: 'male' } }, tags: ['S1'], cues: [cue(1, 500, 2500), cue(2, 3000, 4000)], changed: [], total_ms: 6000,
    voices: VOICES, engine: 'azure', pitch_st: [-4, 4], pace: [0.8, 1.2],
  };
  const answers = (over = {}) => ({
    list_films: () => [film('/lib/Clip', 'Clip.mp4', { 'Clip.km.srt': 'translate' })],
    key_statuses: () => ({ azure_speech: true }),
    voice_open: () => view,
    voice_quote: () => ({ cues: 2, chars: 12, engine: 'Azure Speech', estimate: null }),
    ...over,
  });
  const source = (page) => page.locator('video.source-video');
  const time = (page) => source(page).evaluate((v) => [v.currentTime, v.paused]);

  test('Watch pressed again while a line plays plays the next line whole, and leaves later playback alone', LIMIT, async () => {
    const page = await openStandIn(env, answers(), { media: served.server.url });
    await openTool(page, 'Clip', 'Voice');
    await source(page).evaluate((v) => new Promise((resolve) => { if (v.readyState >= 1) resolve(); else v.onloadedmetadata = resolve; }));
    const watch = page.locator('.cast-row').getByRole('button', { name: 'Watch' });

    await watch.click();
    await source(page).evaluate((v) => new Promise((resolve) => { const t = () => (v.currentTime > 0.8 ? resolve() : setTimeout(t, 20)); t(); }));
    await watch.click();
    await page.locator('.source-preview [aria-live]', { hasText: 'line 2 of 2' }).waitFor();
    await page.waitForFunction(() => document.querySelector('video.source-video').paused);
    const [at] = await time(page);
    assert.ok(at >= 3.9, `the second line stopped at ${at} s`);

    // Watched again and paused by hand, the line no longer ends the user's own playback.
    await watch.click();
    await source(page).evaluate((v) => new Promise((resolve) => { const t = () => (v.currentTime > 0.8 ? resolve() : setTimeout(t, 20)); t(); }));
    await source(page).evaluate((v) => { v.pause(); v.currentTime = 2; return v.play(); });
    await source(page).evaluate((v) => new Promise((resolve) => { const t = () => (v.currentTime > 2.9 || v.paused ? resolve() : setTimeout(t, 20)); t(); }));
    const [later, paused] = await time(page);
    assert.ok(later > 2.9 && !paused, `the user's playback stopped at ${later} s`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a seek out of the line Watch plays ends the line: the video plays on past its end', LIMIT, async () => {
    const page = await openStandIn(env, answers(), { media: served.server.url });
    await openTool(page, 'Clip', 'Voice');
    await source(page).evaluate((v) => new Promise((resolve) => { if (v.readyState >= 1) resolve(); else v.onloadedmetadata = resolve; }));
    const watch = page.locator('.cast-row').getByRole('button', { name: 'Watch' });
    // Line 1 runs from 0.5 s to 2.5 s, line 2 from 3 s to 4 s.
    const cases = [['past line 1\'s end', 'line 1 of 2', 0.5, 3, 3.6], ['before line 2\'s start', 'line 2 of 2', 3, 1, 4.4]];
    for (const [where, line, start, to, past] of cases) {
      await watch.click();
      await page.locator('.source-preview [aria-live]', { hasText: line }).waitFor();
      await source(page).evaluate((v, from) => new Promise((resolve) => {
        const t = () => (v.currentTime > from + 0.2 && !v.seeking ? resolve() : setTimeout(t, 20));
        t();
      }), start);
      // As the scrubber does: the time moves, then play.
      await source(page).evaluate((v, s) => { v.currentTime = s; return v.play(); }, to);
      await source(page).evaluate((v, s) => new Promise((resolve) => { const t = () => (v.currentTime > s || v.paused ? resolve() : setTimeout(t, 20)); t(); }), past);
      const [later, paused] = await time(page);
      assert.ok(later > past && !paused, `after a seek ${where}, the video stopped at ${later} s`);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('another film chosen while Watch plays a line takes the line\'s end off the player', LIMIT, async () => {
    await copyFile(join(served.media.dir, 'Clip.mp4'), join(served.media.dir, 'Harbour.mp4'));
    const page = await openStandIn(env, answers({
      list_films: () => [
        film('/lib/Clip', 'Clip.mp4', { 'Clip.km.srt': 'translate' }),
        film('/lib/Harbour', 'Harbour.mp4', { 'Harbour.km.srt': 'translate' }),
      ],
    }), { media: served.server.url });
    await openTool(page, 'Clip', 'Voice');
    await source(page).evaluate((v) => new Promise((resolve) => { if (v.readyState >= 1) resolve(); else v.onloadedmetadata = resolve; }));
    await page.locator('.cast-row').getByRole('button', { name: 'Watch' }).click();
    await source(page).evaluate((v) => new Promise((resolve) => { const t = () => (v.currentTime > 0.8 ? resolve() : setTimeout(t, 20)); t(); }));
    const watched = await source(page).evaluateHandle((v) => v);

    // The player is handed Harbour's film at once; while Harbour's plan is read the screen shows
    // no video, then draws a new one. The video shown plays Harbour on past Clip's line, and so
    // does the one the line played in, the only one that could still hold the line's end.
    await page.locator('.film-select-btn').click();
    await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Harbour' }).click();
    const shown = await page.waitForFunction(() => {
      const v = document.querySelector('video.source-video');
      return v?.currentSrc.endsWith('/Harbour.mp4') && v.readyState >= 1 ? v : null;
    });
    for (const [which, player] of [['the video shown', shown], ['the video the span played in', watched]]) {
      await player.evaluate((v) => new Promise((resolve) => {
        const t = () => (v.currentSrc.endsWith('/Harbour.mp4') && v.readyState >= 1 ? resolve() : setTimeout(t, 20));
        t();
      }));
      // 2 s lies inside Clip's line (0.5 s to 2.5 s): only the film change can have ended the line there.
      await player.evaluate((v) => { v.currentTime = 2; return v.play(); });
      await player.evaluate((v) => new Promise((resolve) => { const t = () => (v.currentTime > 2.9 || v.paused ? resolve() : setTimeout(t, 20)); t(); }));
      const [later, paused] = await player.evaluate((v) => [v.currentTime, v.paused]);
      assert.ok(later > 2.9 && !paused, `Harbour's playback in ${which} stopped at ${later} s`);
      await player.evaluate((v) => v.pause());
    }
    assert.ok(await shown.evaluate((v) => v.isConnected), 'the video shown is in the page');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a failed "don\'t ask again" write of the Gemini sheet reaches the error banner', LIMIT, async () => {
    const estimate = { usd: 0.02, quantity: 0.004, rate: { usd: 5, listed_on: '2026-11-21' }, under_dont_ask: false };
    const page = await openStandIn(env, answers({
      voice_sex_quote: () => estimate,
      voice_guess_sex: () => ({ S1: { gender: 'female', hz: 0 } }),
      set_settings: () => { throw new Refusal('The settings folder is not writable.'); },
    }), { media: served.server.url });
    await openTool(page, 'Clip', 'Voice');
    await page.getByRole('button', { name: 'Ask Gemini' }).click();
    const sheet = page.getByRole('dialog', { name: 'Ask Gemini who is male or female?' });
    await sheet.getByLabel('Don\'t ask again for runs under $1').check();
    await sheet.getByRole('button', { name: 'Ask Gemini' }).click();
    await page.getByRole('alert').filter({ hasText: 'The settings folder is not writable.' }).waitFor();
    // The guess itself went on without waiting for the write.
    assert.equal((await page.waitForCalls('voice_guess_sex', 1))[0].with, 'gemini');
    await page.close();
  });
});

describe('Voice in the shell, between two films', () => {
  const PISETH = 'km-KH-PisethNeural';
  const SREYMOM = 'km-KH-SreymomNeural';
  /** Film `name`'s plan: one speaker on `voice`, and cues of its own numbers. */
  const planOf = (name, voice, numbers, over = {}) => ({
    srt: `/lib/${name}/${name}.km.srt`, out: `/lib/${name}/${name}.km.wav`, out_exists: false,
    draft: { cast: { S1: { voice, pitch_st: 0, pace: 1 } }, max_speed: 1.15, overrun: 'flag', fixes: {}, per_speaker: false, clips: false },
    speakers: { S1: { name: 'Dara', gender: 'male' } }, tags: ['S1'], cues: numbers.map((n) => cue(n, n * 1000, n * 1000 + 800)), changed: [],
    total_ms: 20000, voices: VOICES, engine: 'azure', pitch_st: [-4, 4], pace: [0.8, 1.2], ...over,
  });
  // Alpha's S1 speaks with a female voice, Beta's with a male one; their cues are numbered apart.
  const alpha = planOf('Alpha', SREYMOM, [1, 2]);
  const beta = planOf('Beta', PISETH, [5, 6]);
  const free = { cues: 2, chars: 12, engine: 'Azure Speech', estimate: null };
  const priced = { cues: 2, chars: 12, engine: 'Azure Speech', estimate: { usd: 2.5, rate: { usd: 16, listed_on: '2026-11-21' }, under_dont_ask: false } };
  const s1 = (page) => page.locator('.cast-row').first();
  const betaUnchanged = async (page, name) => {
    assert.equal(await s1(page).getByLabel('Voice for S1').inputValue(), PISETH, name);
    assert.doesNotMatch(await s1(page).locator('.cast-name').innerText(), /Hz/, name);
  };

  // Each move is made on Alpha; its reply is held until Beta is on screen, unless it is `answered` at once.
  const moves = [
    {
      name: 'Detect male / female', held: 'voice_guess_sex',
      press: (page) => page.getByRole('button', { name: 'Detect male / female' }).click(),
      check: betaUnchanged,
    },
    {
      name: 'Detect male / female, answered before the move', held: 'voice_guess_sex', answered: true,
      press: async (page) => {
        await page.getByRole('button', { name: 'Detect male / female' }).click();
        await s1(page).locator('.cast-name', { hasText: 'about 210 Hz' }).waitFor();
      },
      check: betaUnchanged,
    },
    {
      name: 'Ask Gemini', held: 'voice_guess_sex',
      press: (page) => page.getByRole('button', { name: 'Ask Gemini' }).click(),
      check: betaUnchanged,
    },
    {
      // Nothing is paid for a guess that could only be dropped.
      name: 'Ask Gemini, while its price is asked', held: 'voice_sex_quote',
      press: (page) => page.getByRole('button', { name: 'Ask Gemini' }).click(),
      check: async (page, name) => {
        assert.deepEqual(page.calls('voice_guess_sex'), [], name);
        await betaUnchanged(page, name);
      },
    },
    {
      // The run the user pressed goes ahead, on Alpha, with Alpha's draft.
      name: 'Voice all under the no-ask limit', held: 'voice_quote',
      press: (page) => page.locator('.strip .btn-primary', { hasText: 'Voice all 2 cues' }).click(),
      check: async (page, name) => {
        const [started] = await page.waitForCalls('start_voice', 1);
        assert.deepEqual(started, { req: { dir: '/lib/Alpha', draft: alpha.draft, confirmed_usd: null } }, name);
      },
    },
    {
      // The sheet would ask about Alpha over Beta's screen: it does not open, and nothing starts.
      name: 'Voice all above it', held: 'voice_quote', quote: priced,
      press: (page) => page.locator('.strip .btn-primary', { hasText: 'Voice all 2 cues' }).click(),
      check: async (page, name) => {
        assert.equal(await page.getByRole('dialog').count(), 0, name);
        assert.deepEqual(page.calls('start_voice'), [], name);
      },
    },
    {
      name: 'Keep as it is', held: 'voice_open', alpha: { ...alpha, out_exists: true, changed: [2] },
      press: (page) => page.locator('.stale-banner').getByRole('button', { name: 'Keep as it is' }).click(),
      check: async (page, name) => {
        assert.match(await page.locator('.port').first().innerText(), /Beta\.km\.srt/, name);
        assert.deepEqual(await shownTexts(page.locator('.vcue-n')), ['5', '6'], name);
      },
    },
  ];

  test('a reply asked for on one film is never applied to the film chosen after it', LIMIT, async () => {
    for (const m of moves) {
      let holding = false;
      let letReplyCome;
      const replyHeld = new Promise((resolve) => { letReplyCome = resolve; });
      const answer = (cmd, reply) => async (args) => {
        if (holding && cmd === m.held && args.dir === '/lib/Alpha') await replyHeld;
        return reply(args);
      };
      const page = await openStandIn(env, {
        list_films: () => [film('/lib/Alpha', 'Alpha.mp4', { 'Alpha.km.srt': 'translate' }), film('/lib/Beta', 'Beta.mp4', { 'Beta.km.srt': 'translate' })],
        key_statuses: () => ({ azure_speech: true, gemini: true }),
        voice_open: answer('voice_open', ({ dir }) => (dir === '/lib/Alpha' ? m.alpha ?? alpha : beta)),
        voice_quote: answer('voice_quote', () => m.quote ?? free),
        voice_sex_quote: answer('voice_sex_quote', () => null),
        voice_guess_sex: answer('voice_guess_sex', () => ({ S1: { gender: 'female', hz: 210 } })),
      });
      await openTool(page, 'Alpha', 'Voice');
      // Alpha's own quote has come, so the only one held is the move's.
      await page.locator('.cost-line').waitFor();
      holding = !m.answered;
      const before = page.calls(m.held).length;
      await m.press(page);
      await page.waitForCalls(m.held, before + 1);

      await page.locator('.film-select-btn').click();
      await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Beta' }).click();
      await page.locator('.port', { hasText: 'Beta.km.srt' }).waitFor();
      await page.locator('#vcue-5').waitFor();
      await page.locator('.cost-line').waitFor();
      letReplyCome();
      await page.settle(m.held);
      await m.check(page, m.name);
      assert.deepEqual(page.errors, [], m.name);
      await page.close();
    }
  });

  /** Alpha and Beta in the stand-in shell, with Gemini's guess held until `guess` is released. */
  const guessAnswers = (guess, over = {}) => ({
    list_films: () => [film('/lib/Alpha', 'Alpha.mp4', { 'Alpha.km.srt': 'translate' }), film('/lib/Beta', 'Beta.mp4', { 'Beta.km.srt': 'translate' })],
    key_statuses: () => ({ azure_speech: true, gemini: true }),
    voice_open: () => alpha,
    voice_quote: () => free,
    voice_sex_quote: () => null,
    voice_guess_sex: async () => { await guess.until; return { S1: { gender: 'male', hz: 120 } }; },
    translate_open: () => translateView('Alpha', { 1: 'សួស្តី' }),
    ...over,
  });
  /** Leaves the Voice screen for Translate, and comes back to it. */
  const leave = async (page) => {
    await page.locator('.tab', { hasText: 'Translate' }).click();
    await page.locator('.cast-row').first().waitFor({ state: 'detached' });
  };
  const back = async (page) => {
    await page.locator('.tab', { hasText: 'Voice' }).click();
    await page.locator('#vcue-1').waitFor();
  };

  test('Gemini\'s paid guess goes to the film that asked, on screen or not', LIMIT, async () => {
    const pick = async (page, name, first) => {
      await page.locator('.film-select-btn').click();
      await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: name }).click();
      await page.locator('.port', { hasText: `${name}.km.srt` }).waitFor();
      await page.locator(`#vcue-${first}`).waitFor();
    };
    // Where the user is when the guess comes (`shows`: the film on the Voice
    // screen then); `readAt`: the call of voice_open held until the guess has
    // come, so Alpha's plan is still being read then; `full`: Alpha's first
    // save is refused, and the user comes back to Alpha's Voice `after` it.
    const cases = [
      { name: 'on Beta', shows: 'Beta', move: (page) => pick(page, 'Beta', 5) },
      { name: 'back on Alpha', shows: 'Alpha', move: async (page) => { await pick(page, 'Beta', 5); await pick(page, 'Alpha', 1); } },
      { name: 'back on Alpha, its plan still being read', shows: 'Alpha', readAt: 3, move: async (page) => {
        await pick(page, 'Beta', 5);
        await page.locator('.film-select-btn').click();
        await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Alpha' }).click();
        await page.waitForCalls('voice_open', 3);
      } },
      { name: 'on Translate', shows: null, move: leave },
      { name: 'back on Voice', shows: 'Alpha', move: async (page) => { await leave(page); await back(page); } },
      { name: 'back on Voice, its plan still being read', shows: 'Alpha', readAt: 2, move: async (page) => {
        await leave(page);
        await page.locator('.tab', { hasText: 'Voice' }).click();
        await page.waitForCalls('voice_open', 2);
      } },
      { name: 'on Translate, kept while its save is refused until Voice is back', shows: 'Alpha', full: true, move: leave,
        after: async (page) => {
          await page.locator('.app-error').getByText('Could not save. No space left on device (os error 28)').waitFor();
          await back(page);
        } },
    ];
    const failed = [];
    for (const c of cases) {
      const guess = holdBack();
      const read = holdBack();
      let full = c.full === true;
      const page = await openStandIn(env, guessAnswers(guess, {
        voice_open: async ({ dir }) => {
          if (dir === '/lib/Beta') return beta;
          if (page.calls('voice_open').length === c.readAt) await read.until;
          return alpha;
        },
        voice_save: () => {
          if (full) { full = false; throw new Refusal('No space left on device (os error 28)'); }
          return null;
        },
      }));
      try {
        await openTool(page, 'Alpha', 'Voice');
        await page.locator('.cost-line').waitFor();
        await page.getByRole('button', { name: 'Ask Gemini' }).click();
        await page.waitForCalls('voice_guess_sex', 1);
        await c.move(page);
        guess.release();
        await page.settle('voice_guess_sex');
        read.release();
        await c.after?.(page);
        // Alpha's S1 spoke with a female voice: the guess gives it the male one, saved to Alpha alone.
        const saves = await page.waitForCalls('voice_save', c.full ? 2 : 1);
        assert.deepEqual(saves.map((a) => [a.dir, a.draft.cast.S1.voice]), saves.map(() => ['/lib/Alpha', PISETH]));
        if (c.shows === 'Beta') await betaUnchanged(page, c.name);
        if (c.shows === 'Alpha') {
          await s1(page).getByLabel('Voice for S1').waitFor();
          assert.equal(await s1(page).getByLabel('Voice for S1').inputValue(), PISETH);
        }
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${c.name}: ${e.message}`);
      }
      guess.release();
      read.release();
      await page.close();
    }
    assert.deepEqual(failed, []);
  });

  test('nothing is paid for a Gemini guess whose price came once its screen was left', LIMIT, async () => {
    const price = holdBack();
    const page = await openStandIn(env, guessAnswers(holdBack(), {
      voice_sex_quote: async () => { await price.until; return null; },
    }));
    try {
      await openTool(page, 'Alpha', 'Voice');
      await page.locator('.cost-line').waitFor();
      await page.getByRole('button', { name: 'Ask Gemini' }).click();
      await page.waitForCalls('voice_sex_quote', 1);
      await leave(page);
      price.release();
      await page.settle('voice_sex_quote');
      await back(page);
      assert.equal(await page.getByRole('button', { name: 'Ask Gemini' }).isDisabled(), false);
      assert.deepEqual(page.calls('voice_guess_sex'), []);
      assert.deepEqual(page.errors, []);
    } finally {
      price.release();
      await page.close();
    }
  });

  test('a Gemini guess still coming when Voice is open again shows as such, is not asked twice, and lands as one step after a pitch nudge', LIMIT, async () => {
    const guess = holdBack();
    const page = await openStandIn(env, guessAnswers(guess));
    try {
      await openTool(page, 'Alpha', 'Voice');
      await page.locator('.cost-line').waitFor();
      const ask = page.getByRole('button', { name: 'Ask Gemini' });
      await ask.click();
      await page.waitForCalls('voice_guess_sex', 1);
      await leave(page);
      await back(page);

      // Still coming: both guesses are off, and a press asks nothing.
      await page.getByRole('button', { name: 'Listening…' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Listening…' }).isDisabled(), true);
      assert.equal(await ask.isDisabled(), true);
      await ask.click({ force: true });

      // A pitch nudge meanwhile is saved, with the voice the film has.
      await s1(page).locator('.slider', { hasText: 'Pitch' }).locator('input').focus();
      await page.keyboard.press('ArrowRight');
      const [nudged] = await page.waitForCalls('voice_save', 1);
      assert.deepEqual(nudged.draft.cast.S1, { voice: SREYMOM, pitch_st: 1, pace: 1 });

      // The guess lands in the plan on screen, over the nudge, and is saved with it.
      guess.release();
      await page.waitForFunction((v) => document.querySelector('.cast-row select')?.value === v, PISETH);
      const saved = await page.waitForCalls('voice_save', 2);
      assert.deepEqual(saved[1].draft.cast.S1, { voice: PISETH, pitch_st: 1, pace: 1 });
      assert.equal(await ask.isDisabled(), false);
      assert.equal(page.calls('voice_sex_quote').length, 1);
      assert.equal(page.calls('voice_guess_sex').length, 1);

      // One step: an undo takes the guess back and leaves the nudge.
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.press('Control+z');
      await page.waitForFunction((v) => document.querySelector('.cast-row select')?.value === v, SREYMOM);
      const undone = await page.waitForCalls('voice_save', 3);
      assert.deepEqual(undone[2].draft.cast.S1, { voice: SREYMOM, pitch_st: 1, pace: 1 });
      assert.deepEqual(page.errors, []);
    } finally {
      guess.release();
      await page.close();
    }
  });

  test('a Gemini guess for a film off screen whose plan could not be saved goes on top of the edit held for it', LIMIT, async () => {
    const guess = holdBack();
    // Alpha's plan read for the guess is held until the window's close has begun.
    const read = holdBack();
    let holdRead = false;
    let full = true;
    // Alpha's plan as its file holds it: a read gives what the last save wrote.
    let alphaDraft = alpha.draft;
    const page = await openStandIn(env, guessAnswers(guess, {
      voice_open: async ({ dir }) => {
        if (dir === '/lib/Alpha' && holdRead) await read.until;
        return dir === '/lib/Beta' ? beta : { ...alpha, draft: alphaDraft };
      },
      voice_save: ({ dir, draft }) => {
        if (full) throw new Refusal('No space left on device (os error 28)');
        if (dir === '/lib/Alpha') alphaDraft = draft;
        return null;
      },
    }));
    try {
      await openTool(page, 'Alpha', 'Voice');
      await page.locator('.cost-line').waitFor();
      await page.getByRole('button', { name: 'Ask Gemini' }).click();
      await page.waitForCalls('voice_guess_sex', 1);
      // A pitch nudge that the disk refuses: held for Alpha.
      await s1(page).locator('.slider', { hasText: 'Pitch' }).locator('input').focus();
      await page.keyboard.press('ArrowRight');
      await page.locator('.app-error').getByText('Could not save. No space left on device (os error 28)').waitFor();

      await page.locator('.film-select-btn').click();
      await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Beta' }).click();
      await page.locator('#vcue-5').waitFor();
      holdRead = true;
      const reads = page.calls('voice_open').length;
      guess.release();
      await page.waitForCalls('voice_open', reads + 1);

      // Space again, and the close while the guess is still being put on Alpha's plan: what is written holds the nudge and the guess.
      full = false;
      const closed = page.fireAndWait('window://close', {});
      await idle(page);
      read.release();
      assert.equal(await closed, true);
      const alphaSaves = page.calls('voice_save').filter((a) => a.dir === '/lib/Alpha');
      assert.deepEqual(alphaSaves.at(-1).draft.cast.S1, { voice: PISETH, pitch_st: 1, pace: 1 });
    } finally {
      guess.release();
      read.release();
      await page.close();
    }
  });
});
