// Transcribe and its transcript editor on the demo back end, in Chromium.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { servedMedia } from './media.mjs';
import { glance, LIMIT, openDemo, session, shownText } from './session.mjs';
import { film, holdBack, openStandIn, openTool } from './standin.mjs';

const env = session();

/** The demo with `query`, Sample Film A chosen and the Transcribe screen open. */
async function openTranscribe(query) {
  const page = await openDemo(env, query);
  await page.locator('.film-select-btn').click();
  await page.getByRole('option', { name: /Sample Film A/ }).click();
  await page.locator('.tab', { hasText: 'Transcribe' }).click();
  await page.locator('.strip').waitFor();
  return page;
}

const status = (page) => page.locator('.strip-status').innerText();
const primary = (page) => page.locator('.strip .btn-primary');

async function turnOnNoAsk(page) {
  await page.getByRole('button', { name: 'Settings and API keys' }).click();
  await page.getByLabel('Don\'t ask before runs under $1').check();
  await page.locator('.tab', { hasText: 'Transcribe' }).click();
}

describe('Transcribe on the demo back end', () => {
  test('asks for the key of a paid engine, and offers WhisperX', LIMIT, async () => {
    const page = await openTranscribe('films');
    await page.locator('.key-card[data-emphasis]').waitFor();
    assert.equal(await status(page), 'Needs the ElevenLabs key');
    assert.equal(await primary(page).isDisabled(), true);
    assert.equal(await primary(page).getAttribute('title'), 'Add the key first');
    assert.match(await page.locator('.offline-card').innerText(), /No key\? Use WhisperX[\s\S]*Install the offline add-on/);
    assert.equal(await page.getByRole('radio', { name: /WhisperX/ }).isDisabled(), true);

    const card = page.locator('.key-card[data-emphasis]');
    await card.getByLabel('ElevenLabs API key').fill('sk-1');
    await card.getByRole('button', { name: 'Save key and check it' }).click();
    await page.getByRole('heading', { name: 'Ready to transcribe' }).waitFor();
    assert.equal(await status(page), '2:14:08 of sound · about $0.45');
    assert.match(await page.locator('.cost-line').innerText(), /This run costs about\s+\$0\.45 · asks first/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('under the no-ask limit starts at once, follows the run and opens the transcript', LIMIT, async () => {
    const page = await openTranscribe('films&keys');
    await turnOnNoAsk(page);
    await page.locator('.cost-line', { hasText: 'under your limit' }).waitFor();
    await page.getByRole('button', { name: 'More speakers' }).click();
    await page.getByRole('group', { name: 'Spoken language' }).getByRole('button', { name: 'Auto' }).click();
    const fewer = await page.getByRole('button', { name: 'Fewer speakers' }).elementHandle();
    await primary(page).click();

    // One look while the run is on, which may end before many more.
    const seen = await glance(page, (fewerButton) => {
      const card = document.querySelector('.run-card');
      if (!card) return null;
      return {
        dialogs: document.querySelectorAll('[role="dialog"], dialog[open]').length,
        heading: card.querySelector('h1, h2, h3').innerText,
        parts: [...card.querySelectorAll('.parts .part-name')].map((e) => e.innerText),
        bars: card.querySelectorAll('[role="progressbar"][aria-label="Transcription"]').length,
        status: document.querySelector('.strip-status').innerText,
        primaryTitle: document.querySelector('.strip .btn-primary').getAttribute('title'),
        // The form follows the job it started, and is locked while it runs.
        fewerOff: fewerButton.disabled,
        speakers: document.querySelector('.stepper [aria-live]').innerText,
      };
    }, fewer);
    assert.equal(seen.dialogs, 0);
    assert.equal(seen.heading, 'Transcribing');
    assert.deepEqual(seen.parts, ['Extract the sound', 'Transcribe with Scribe v2', 'Build cues']);
    assert.equal(seen.bars, 1);
    assert.match(seen.status, /^(Extracting the sound|Sending .*|Building cues) · \d+%$/);
    assert.equal(seen.primaryTitle, 'Waiting for the transcript');
    assert.equal(seen.fewerOff, true);
    assert.equal(seen.speakers, '1');

    await page.locator('.cue-list').waitFor();
    assert.match(await status(page), /^Finished · 1,842 cues · 4 speakers · \d+ to check$/);
    assert.match(await page.locator('.strip .port').nth(1).innerText(), /Sample Film A\.en\.srt\s+✓ Saved/);
    assert.match(await page.locator('.cost-line').innerText(), /Running again costs about/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('asks for the cost first without a limit, and cancelling sends nothing', LIMIT, async () => {
    const page = await openTranscribe('films&keys');
    await page.getByRole('heading', { name: 'Ready to transcribe' }).waitFor();
    await primary(page).click();
    const sheet = page.getByRole('dialog', { name: 'Start transcription?' });
    await sheet.waitFor();
    assert.match(await sheet.innerText(), /File\s+Sample Film A\.mkv[\s\S]*Length\s+2:14:08[\s\S]*Engine\s+Scribe v2 · cloud[\s\S]*Upload\s+audio only · 258 MB[\s\S]*Speakers\s+auto/);
    assert.match(await sheet.locator('.sheet-cost').innerText(), /≈ \$0\.45/);
    assert.match(await sheet.innerText(), /2\.24 hours at the listed \$0\.20 per hour \(2026-11-20\)\. Your own plan may differ\./);
    assert.match(await sheet.innerText(), /The audio is uploaded to ElevenLabs's servers\./);
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await sheet.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.run-card').count(), 0);

    await primary(page).click();
    await sheet.getByLabel('Don\'t ask again for runs under $1').check();
    await sheet.getByRole('button', { name: 'Start transcription' }).click();
    await page.locator('.run-card').waitFor();
    await page.locator('.strip .btn', { hasText: 'Pause' }).click();
    await page.locator('.run-card[data-state="paused"]').waitFor();
    assert.match(await status(page), /^Paused at \d+% · finished parts are kept$/);
    // The box ticked in the sheet turned the limit on.
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    assert.equal(await page.getByLabel('Don\'t ask before runs under $1').isChecked(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('shows a failed run with its key card, and starts over', LIMIT, async () => {
    const page = await openTranscribe('films&job=failed');
    const card = page.locator('.run-card[data-state="failed"]');
    await card.waitFor();
    assert.equal(await card.getByRole('heading').innerText(), 'Transcription stopped');
    assert.match(await page.locator('.strip-failed').innerText(), /^Failed: ElevenLabs did not accept the key/);
    assert.equal(await page.locator('.center-cards .key-card').count(), 1);
    assert.equal(await card.locator('.log').count(), 0);
    await page.getByRole('button', { name: 'See what happened' }).click();
    assert.equal(await page.getByRole('button', { name: 'See what happened' }).getAttribute('aria-expanded'), 'true');
    await card.getByRole('list', { name: 'What happened' }).waitFor({ state: 'attached' });

    await card.getByRole('button', { name: 'Start over' }).click();
    assert.match(await card.getByRole('group', { name: 'Start over' }).innerText(),
      /Finished parts are deleted, but what was already paid for is kept and not paid for again\. You choose the settings again before it starts\./);
    await card.getByRole('button', { name: 'Delete and start over' }).click();
    await page.locator('.key-card[data-emphasis]').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('the transcript editor on the demo back end', () => {
  test('sets speakers by key, confirms, edits, splits, merges, undoes and saves', LIMIT, async () => {
    const page = await openTranscribe('transcribed');
    const list = page.getByRole('listbox', { name: 'Cues' });
    await list.waitFor();
    const cue = (n) => page.locator(`#cue-${n}`);
    const allCount = async () => (await page.locator('.filter-chip').first().innerText()).replace(/\s+/g, ' ');
    assert.equal(await allCount(), 'All 1,842');
    assert.match(await page.locator('.hint').innerText(), /^Click a cue to play it · 1 2 3 4 sets its speaker · Enter confirms$/);

    await cue(3).click();
    assert.equal(await cue(3).getAttribute('aria-selected'), 'true');
    assert.equal(await list.getAttribute('aria-activedescendant'), 'cue-3');
    await list.press('4');
    assert.match(await shownText(cue(3).locator('.cue-spk')), /S4\s+Chenda/);
    await page.locator('.strip .port', { hasText: '✓ Saved' }).waitFor();

    // A key for a speaker that is not there yet adds it.
    await list.press('6');
    assert.match(await shownText(cue(3).locator('.cue-spk')), /S6\s+Speaker 6/);
    assert.equal(await page.getByLabel('Name for S6').inputValue(), 'Speaker 6');
    await page.locator('.header').getByRole('button', { name: 'Undo' }).click();
    assert.match(await shownText(cue(3).locator('.cue-spk')), /S4\s+Chenda/);
    assert.equal(await page.getByLabel('Name for S6').count(), 0);

    // Enter confirms a flagged line and moves on to the next one to check.
    await page.getByRole('button', { name: /^Check speaker/ }).click();
    const first = page.locator('.cue').first();
    const firstId = await first.getAttribute('id');
    await first.click();
    await list.press('Enter');
    assert.equal(await page.locator(`#${firstId}`).getAttribute('data-flagged'), null);
    assert.notEqual(await list.getAttribute('aria-activedescendant'), firstId);
    await page.getByRole('button', { name: /^All/ }).click();

    // Edit the text in place.
    await cue(1).click();
    await list.press('e');
    const area = page.getByLabel('Text of cue 1');
    await area.fill('A new first line of the film');
    await area.press('Enter');
    assert.match(await shownText(cue(1).locator('.cue-text')), /^A new first line of the film/);

    // Split it at its middle space, and take the split back with the keyboard.
    await cue(1).getByRole('button', { name: 'Split cue' }).click();
    assert.equal(await allCount(), 'All 1,843');
    assert.match(await shownText(cue(1).locator('.cue-text')), /^A new first line/);
    assert.match(await shownText(cue(2).locator('.cue-text')), /^of the film/);
    await page.locator('.logo').focus();
    await page.keyboard.press('Control+z');
    assert.equal(await allCount(), 'All 1,842');
    await page.keyboard.press('Control+Shift+z');
    assert.equal(await allCount(), 'All 1,843');

    // Merge Sophea into Dara.
    await page.getByRole('button', { name: 'Merge two' }).click();
    await page.getByRole('button', { name: 'Merge S2 into S1' }).click();
    assert.equal(await page.getByLabel('Name for S2').count(), 0);
    assert.match(await page.locator('.strip-status').innerText(), /3 speakers/);
    await page.locator('.header').getByRole('button', { name: 'Undo' }).click();
    assert.equal(await page.getByLabel('Name for S2').inputValue(), 'Sophea');

    // Rename a speaker; the saved form follows.
    await page.getByLabel('Name for S1').fill('Dara Keo');
    await page.getByLabel('Name for S1').press('Enter');
    await cue(2).click();
    assert.match(await page.getByLabel('The selected cue as it is saved').innerText(), /^2\n00:00:\d\d,\d{3} --> 00:00:\d\d,\d{3}\n\[S\d\] of the film/);
    await page.locator('.strip .port', { hasText: '✓ Saved' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('Transcribe in the shell, with real sound', () => {
  const served = servedMedia(6);

  test('of two cues clicked within one load of the sound, the second plays', LIMIT, async () => {
    const line = (n, start, end) => ({ n, start_ms: start, end_ms: end, speaker: 1, text: `Line ${n}`, flags: [], confidence: 0.9, checked: false });
    const transcript = {
      lines: [line(1, 500, 2000), line(2, 3000, 5500)], speakers: { S1: { name: 'Dara' } }, rules: [],
      audio: '/lib/Clip/.work/Clip.km.wav',
    };
    const page = await openStandIn(env, {
      list_films: () => [film('/lib/Clip', 'Clip.mp4', { 'Clip.en.srt': 'transcribe' })],
      open_transcript: () => transcript,
    }, { media: served.server.url });
    await openTool(page, 'Clip', 'Transcribe');
    await page.locator('#cue-2').waitFor();
    await page.evaluate(() => {
      window.__played = new Set();
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function spied() { window.__played.add(this); return play.call(this); };
    });

    // The sound takes its time to come: the first cue's play is still loading when the second is clicked.
    served.server.slow(700);
    await page.locator('#cue-1').click();
    await page.locator('#cue-2').click();
    await page.waitForFunction(() => [...window.__played].some((a) => !a.paused && a.currentTime > 3.2));
    assert.equal(await page.locator('#cue-2').getAttribute('data-playing'), '');
    assert.equal(await page.locator('#cue-1').getAttribute('data-playing'), null);
    served.server.slow(0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a cue pressed before the sound has come plays nothing once the editor is left', LIMIT, async () => {
    const line = (n, start, end) => ({ n, start_ms: start, end_ms: end, speaker: 1, text: `Line ${n}`, flags: [], confidence: 0.9, checked: false });
    const transcript = { lines: [line(1, 500, 2000)], speakers: { S1: { name: 'Dara' } }, rules: [], audio: '/lib/Clip/.work/Clip.km.wav' };
    const leaves = [
      ['another tab', (page) => page.locator('.tab', { hasText: 'Poster' }).click()],
      ['another film', async (page) => {
        await page.locator('.film-select-btn').click();
        await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Harbour' }).click();
      }],
    ];
    for (const [name, leave] of leaves) {
      const page = await openStandIn(env, {
        list_films: () => [film('/lib/Clip', 'Clip.mp4', { 'Clip.en.srt': 'transcribe' }), film('/lib/Harbour', 'Harbour.mkv')],
        open_transcript: () => transcript,
      }, { media: served.server.url });
      // Every sound the page makes from here on is kept in sight.
      await page.evaluate(() => {
        const Made = window.Audio;
        window.__sounds = [];
        window.Audio = function Audio(...args) { const a = new Made(...args); window.__sounds.push(a); return a; };
      });
      const release = served.server.hold();
      try {
        await openTool(page, 'Clip', 'Transcribe');
        await page.locator('#cue-1').click();
        await page.locator('#cue-1[data-playing]').waitFor();
        await leave(page);
        await page.locator('#cue-1').waitFor({ state: 'detached' });
      } finally {
        release();
      }
      // The sound may come now: the first sound that plays, or all of them let go.
      const sounds = await glance(page, () => {
        const all = window.__sounds;
        if (all.some((a) => !a.paused)) return all.map((a) => (a.paused ? 'paused' : 'playing'));
        return all.length > 0 && all.every((a) => a.networkState === HTMLMediaElement.NETWORK_EMPTY) ? all.map(() => 'let go') : null;
      });
      assert.deepEqual(sounds, ['let go'], name);
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  });

  test('sends cue limits the core can read: whole characters, both held to their range', LIMIT, async () => {
    const quote = {
      file: 'Clip.mp4', duration_s: 6, upload_bytes: 192_044, engine: 'Scribe v2 · cloud',
      estimate: { usd: 0.01, quantity: 0.0017, rate: { usd: 0.2, listed_on: '2026-11-20' }, under_dont_ask: true },
    };
    const page = await openStandIn(env, {
      list_films: () => [film('/lib/Clip', 'Clip.mp4')],
      key_statuses: () => ({ elevenlabs: true }),
      transcribe_quote: () => quote,
    });
    await openTool(page, 'Clip', 'Transcribe');
    await page.getByRole('heading', { name: 'Ready to transcribe' }).waitFor();
    const chars = page.getByLabel('Max characters per cue');
    const secs = page.getByLabel('Max cue length (s)');
    const cases = [
      // typed characters and seconds; then what is sent, and what the fields show once left
      ['84.6', '2.75', 85, 2.75],
      ['-5', '-2', 10, 1],
      ['5e9', '1e9', 500, 30],
      ['0.2', '0.5', 10, 1],
    ];
    for (const [i, [typedChars, typedSecs, wantChars, wantSecs]] of cases.entries()) {
      await chars.fill(typedChars);
      await secs.fill(typedSecs);
      await page.locator('.strip .btn-primary', { hasText: 'Transcribe' }).click();
      const { req } = (await page.waitForCalls('start_transcribe', i + 1))[i];
      assert.deepEqual([req.max_chars, req.max_secs], [wantChars, wantSecs], `typed ${typedChars} and ${typedSecs}`);
      assert.deepEqual([await chars.inputValue(), await secs.inputValue()], [String(wantChars), String(wantSecs)]);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('the transcript editor in the shell, going away mid-edit', () => {
  const line = (n, text) => ({ n, start_ms: n * 1000, end_ms: n * 1000 + 800, speaker: 1, text, flags: [], confidence: 0.9, checked: false });
  const transcript = { lines: [line(1, 'Where is the boat?'), line(2, 'At the harbour.')], speakers: { S1: { name: 'Dara' } }, rules: [], audio: null };
  const RUN = {
    id: 'transcribe-2', tool: 'transcribe', inputs: [], output: null, settings: null, state: 'running', parts_done: 0,
    parts_total: 3, note: 'Extracting the sound', part_fraction: 0.1, problems: 0, error: null, log: [], created_at: 9, updated_at: 9,
  };

  test('a cue being typed is saved to its own film whatever takes the editor away', LIMIT, async () => {
    const moves = [
      ['a film dropped on the window, added once the text is typed', 'create_film',
        (page) => page.fire('drag://drop', { paths: ['/in/Bravo.mp4'] })],
      ['a new run of the film, started from elsewhere', null,
        (page) => page.fire('job://progress', { ...RUN, dir: '/lib/Alpha' })],
    ];
    const failed = [];
    for (const [name, held, leave] of moves) {
      const gate = holdBack();
      const page = await openStandIn(env, {
        list_films: () => [film('/lib/Alpha', 'Alpha.mp4', { 'Alpha.en.srt': 'transcribe' })],
        open_transcript: () => transcript,
        create_film: async () => { await gate.until; return film('/lib/Bravo', 'Bravo.mp4'); },
      });
      await openTool(page, 'Alpha', 'Transcribe');
      await page.locator('#cue-2').click();
      await page.getByRole('listbox', { name: 'Cues' }).press('e');
      await page.getByLabel('Text of cue 2').fill('At the old harbour.');
      await leave(page);
      if (held) await page.waitForCalls(held, 1);
      gate.release();
      try {
        await page.locator('#cue-2').waitFor({ state: 'detached' });
        const [saved] = await page.waitForCalls('save_transcript', 1);
        assert.equal(saved.path, '/lib/Alpha/Alpha.en.srt');
        assert.deepEqual(saved.transcript.lines.map((l) => l.text), ['Where is the boat?', 'At the old harbour.']);
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${name}: ${e.message}`);
      }
      await page.close();
    }
    assert.deepEqual(failed, []);
  });
});

describe('Transcribe in the shell, a film picked while a run is being asked for', () => {
  const quote = (dir, ask) => ({
    file: `${dir.split('/').pop()}.mp4`, duration_s: 6, upload_bytes: 192_044, engine: 'Scribe v2 · cloud',
    estimate: { usd: 0.01, quantity: 0.0017, rate: { usd: 0.2, listed_on: '2026-11-20' }, under_dont_ask: !ask },
  });

  test('what was asked for Alpha never starts, or asks, on Bravo', LIMIT, async () => {
    const moves = [
      ['the quote of a run under the no-ask limit, answered once Bravo is picked', false],
      ['the cost sheet open, then Bravo dropped on the window', true],
    ];
    const failed = [];
    for (const [name, sheet] of moves) {
      const gate = holdBack();
      let holdNext = false;
      const page = await openStandIn(env, {
        list_films: () => [film('/lib/Alpha', 'Alpha.mp4'), film('/lib/Bravo', 'Bravo.mp4')],
        key_statuses: () => ({ elevenlabs: true }),
        transcribe_quote: async ({ dir }) => {
          if (holdNext) {
            holdNext = false;
            await gate.until;
          }
          return quote(dir, sheet);
        },
        create_film: () => film('/lib/Bravo', 'Bravo.mp4'),
      });
      await openTool(page, 'Alpha', 'Transcribe');
      await page.getByRole('heading', { name: 'Ready to transcribe' }).waitFor();
      await page.locator('.cost-line', { hasText: '$0.01' }).waitFor();
      try {
        if (sheet) {
          await page.locator('.strip .btn-primary').click();
          await page.getByRole('dialog', { name: 'Start transcription?' }).waitFor();
          await page.fire('drag://drop', { paths: ['/in/Bravo.mp4'] });
          await page.locator('.strip .port-film', { hasText: 'Bravo' }).waitFor();
        } else {
          holdNext = true;
          const before = page.calls('transcribe_quote').length;
          await page.locator('.strip .btn-primary').click();
          await page.waitForCalls('transcribe_quote', before + 1);
          await page.locator('.film-select-btn').click();
          await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Bravo' }).click();
          await page.locator('.strip .port-film', { hasText: 'Bravo' }).waitFor();
          gate.release();
        }
        await page.settle('transcribe_quote');
        assert.equal(await page.getByRole('dialog', { name: 'Start transcription?' }).count(), 0);
        assert.deepEqual(page.calls('start_transcribe'), []);
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${name}: ${e.message}`);
      }
      gate.release();
      await page.close();
    }
    assert.deepEqual(failed, []);
  });
});

describe('Transcribe in the shell, after the engine heard Khmer', () => {
  const HEARD = 'The engine heard Khmer (km), but Clip.km.srt holds the film\'s Khmer subtitles, so the transcript cannot take its '
    + 'name. Choose the spoken language on 2 Transcribe and start again: the engine\'s reply is kept, so nothing is sent or paid for again.';
  const failedRun = {
    id: 'transcribe-1', tool: 'transcribe', dir: '/lib/Clip', inputs: ['/lib/Clip/Clip.mp4'], output: null,
    settings: { engine: 'scribe', language: null, speakers: null, strip_music: false, rules: { max_chars: 42, max_ms: 7000 }, out: { stem: '/lib/Clip/Clip' } },
    state: 'failed', parts_done: 2, parts_total: 3, note: '', part_fraction: 0, problems: 0, error: HEARD, log: [], created_at: 1, updated_at: 2,
  };

  test('"Try again" starts the run in the language chosen, so the kept reply is used; nothing offers to delete it', LIMIT, async () => {
    const page = await openStandIn(env, {
      list_films: () => [film('/lib/Clip', 'Clip.mp4', { 'Clip.km.srt': 'translate' })],
      list_jobs: () => [failedRun],
      key_statuses: () => ({ elevenlabs: true }),
      transcribe_quote: () => ({
        file: 'Clip.mp4', duration_s: 6, upload_bytes: 192_044, engine: 'Scribe v2 · cloud',
        estimate: { usd: 0.01, quantity: 0.0017, rate: { usd: 0.2, listed_on: '2026-11-20' }, under_dont_ask: true },
      }),
      start_transcribe: ({ req }) => ({ ...failedRun, state: 'queued', error: null, parts_done: 0, settings: { ...failedRun.settings, language: req.language } }),
    });
    await openTool(page, 'Clip', 'Transcribe');
    const card = page.locator('.run-card[data-state="failed"]');
    await card.waitFor();
    const again = page.locator('.strip .btn-primary', { hasText: 'Try again' });
    assert.equal(await again.isDisabled(), true, 'with the language still on Auto');
    assert.equal(await again.getAttribute('title'), 'Choose the spoken language first');
    assert.equal(await card.getByRole('button', { name: 'Start over' }).count(), 0);

    await page.getByRole('group', { name: 'Spoken language' }).getByRole('button', { name: 'English' }).click();
    await again.click();
    const [{ req }] = await page.waitForCalls('start_transcribe', 1);
    assert.deepEqual([req.dir, req.language, req.engine, req.speakers, req.strip_music], ['/lib/Clip', 'en', 'scribe', null, false]);
    assert.deepEqual(page.calls('resume_job'), []);
    assert.deepEqual(page.calls('discard_job'), []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
