// The built page in Chromium against the demo back end (no shell object).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { glance, LIMIT, openDemo, session, shownText, shownTexts } from './session.mjs';

const env = session();

const open = (query) => openDemo(env, query);

const liveLine = (page) => page.locator('.sr-only[role="status"]');

describe('Home on the demo back end', () => {
  test('starts empty and adds a film from the drop button', LIMIT, async () => {
    const page = await open();
    await page.getByText('Nothing here yet. Your films and every file the tools make will be listed here.').waitFor();
    await page.getByText('No film yet').waitFor();
    assert.equal(await page.locator('.jobs-chip').innerText(), 'No jobs running');

    await page.getByRole('button', { name: 'Drop a film here' }).click();
    await page.locator('.film-group').first().waitFor();
    assert.equal(await shownText(page.locator('.film-title')), 'Sample Film A');
    assert.match(await page.locator('.continue-card h2').innerText(), /Continue · Sample Film A/);
    assert.equal(await liveLine(page).innerText(), 'Sample Film A added.');
    assert.equal(await page.locator('.film-select-value').innerText(), 'Sample Film A');

    await page.getByRole('button', { name: 'Drop a film here' }).click();
    await page.locator('.film-group').nth(1).waitFor();
    assert.deepEqual(await shownTexts(page.locator('.film-title')), ['Sample Film A 2', 'Sample Film A']);

    // The carried faces load from the page itself, whatever the machine has installed.
    const loaded = await page.evaluate(async () => {
      const faces = [['14px "Noto Sans Khmer Variable"', 'ភាសាខ្មែរ'], ['13px "Inter Variable"', 'Film'],
        ['600 16px "Space Grotesk Variable"', 'Dub'], ['12px "JetBrains Mono Variable"', '2:14:08'], ['14px "Noto Sans SC Variable"', '中文']];
      const out = [];
      for (const [font, text] of faces) out.push((await document.fonts.load(font, text)).length > 0);
      return out;
    });
    assert.deepEqual(loaded, [true, true, true, true, true]);

    await page.screenshot({ path: join(tmpdir(), 'varnelle-home.png') });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('lists films, picks one, and searches down to a subtitle line', LIMIT, async () => {
    const page = await open('films');
    await page.locator('.film-group').nth(1).waitFor();
    assert.deepEqual(await shownTexts(page.locator('.film-title')), ['Sample Film A', 'Sample Film B']);
    assert.match(await shownText(page.locator('.film-head .note').first()), /^2:14:08 · 1080p · h264 · 5\.1 sound · 4\.8 GB$/);

    // The film picker: Escape closes it, choosing an entry selects the film.
    await page.locator('.film-select-btn').click();
    await page.getByRole('listbox', { name: 'Film' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('listbox', { name: 'Film' }).waitFor({ state: 'detached' });
    await page.locator('.film-select-btn').click();
    await page.getByRole('option', { name: /Sample Film B/ }).click();
    assert.equal(await page.locator('.film-select-value').innerText(), 'Sample Film B');

    const search = page.getByRole('searchbox', { name: 'Search films and subtitles' });
    await search.fill('tide');
    await page.locator('.hit-row').nth(1).waitFor();
    const rows = await page.locator('.hit-row').allInnerTexts();
    assert.equal(rows.length, 2);
    assert.match(rows[0], /Sample Film A[\s\S]*0:01:05[\s\S]*We leave for the harbour before the tide turns\./);

    await search.fill('nothing like this');
    await page.getByText('Nothing in your films or their subtitles matches "nothing like this".').waitFor();
    await search.fill('   ');
    await page.locator('.film-group').first().waitFor();

    // A cue hit opens Transcribe on its film.
    await search.fill('tide');
    await page.locator('.hit-row').first().click();
    assert.equal(await page.locator('.film-select-value').innerText(), 'Sample Film A');
    assert.equal(await page.locator('.tab[aria-current="page"]').innerText(), '2\nTranscribe');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("follows a job's progress, pause and resume, and announces its end", LIMIT, async () => {
    const page = await open('job=running');
    const card = page.locator('.job-card').first();
    // One look while the job runs: it ends a few seconds after the page opens.
    const seen = await glance(page, () => {
      const first = document.querySelector('.job-card');
      if (!first) return null;
      const step = [...document.querySelectorAll('.step')].find((s) => s.textContent.includes('Transcribe'));
      return {
        chip: document.querySelector('.jobs-chip').innerText,
        card: first.innerText,
        note: first.querySelector('.note').innerText,
        step: step?.querySelector('.step-state').innerText,
      };
    });
    assert.equal(seen.chip, '1 job running');
    assert.match(seen.card, /2 Transcribe · Sample Film A/);
    assert.match(seen.note, /Sending 258 MB of sound to Scribe v2/);
    assert.equal(seen.step, 'Running: 33%');

    await card.getByRole('button', { name: 'Pause' }).click();
    await page.locator('.job-card[data-state="paused"]').waitFor();
    assert.equal(await page.locator('.jobs-chip').innerText(), '1 paused');
    await card.getByRole('button', { name: 'Resume' }).click();
    await page.locator('.job-card[data-state="running"]').waitFor();

    await page.locator('.job-card[data-state="done"]').waitFor();
    assert.match(await card.locator('.note').innerText(), /^Finished · \d+ to check$/);
    assert.equal(await card.locator('.mono').innerText(), '100%');
    await page.waitForFunction(() => document.querySelector('.sr-only[role="status"]')?.textContent === 'Transcribe finished for Sample Film A.');
    // The finished job made a file, so the film list was read again.
    await page.getByText('Sample Film A.en.srt').waitFor();
    assert.equal(await page.locator('.jobs-chip').innerText(), 'No jobs running');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('answers a full dub from its cost stop to the end', LIMIT, async () => {
    const page = await open('chain=cost');
    const box = page.locator('.chain-box');
    await box.waitFor();
    assert.equal(await box.getAttribute('data-state'), 'confirm_cost');
    assert.match(await box.locator('.chain-text').innerText(), /^4 Voice sends 7,210 characters of Khmer to Azure Speech, about \$0\.72\. Nothing is sent until you agree\.$/);
    assert.equal(await page.locator('.step[data-current]').locator('.step-name').innerText(), 'Voice');

    await box.getByRole('button', { name: 'Review the cost' }).click();
    const sheet = page.getByRole('dialog', { name: 'Go on with 4 Voice?' });
    await sheet.waitFor();
    assert.match(await sheet.locator('.sheet-cost').innerText(), /≈ \$0\.72/);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Start 4 Voice');
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await sheet.waitFor({ state: 'hidden' });
    await box.getByRole('button', { name: 'Review the cost' }).click();
    await sheet.waitFor();
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'hidden' });
    assert.equal(await box.getAttribute('data-state'), 'confirm_cost');

    await box.getByRole('button', { name: 'Review the cost' }).click();
    await sheet.getByRole('button', { name: 'Start 4 Voice' }).click();
    await page.locator('.chain-box[data-state="running"]').waitFor();
    assert.match(await box.innerText(), /Running 4 Voice\. You can leave this screen/);
    // The step has no job the page knows of, so there is nothing to pause.
    assert.equal(await box.getByRole('button', { name: 'Pause' }).count(), 0);
    await page.locator('.chain-box[data-state="done"]').waitFor();
    assert.match(await box.innerText(), /Finished\. Sample Film A\.km\.mp4 has the Khmer dub\./);
    assert.equal(await liveLine(page).innerText(), 'Full dub of Sample Film A finished.');

    await box.getByRole('button', { name: 'Open 5 Combine' }).click();
    await page.locator('.strip-title', { hasText: 'Combine and export' }).waitFor();
    assert.match(await page.locator('.tab[aria-current="page"]').innerText(), /Combine/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('stops a full dub at the speaker check', LIMIT, async () => {
    const page = await open('chain=speakers');
    const box = page.locator('.chain-box[data-state="check_speakers"]');
    await box.waitFor();
    assert.equal(await page.locator('.step[data-current] .step-name').innerText(), 'Transcribe');
    await box.getByRole('button', { name: 'Speakers are right, go on' }).click();
    await page.locator('.chain-box[data-state="confirm_cost"]').waitFor();
    assert.equal(await liveLine(page).innerText(), 'Full dub of Sample Film A: 3 Translate waits for you to agree to its cost.');
    await page.getByRole('button', { name: 'Stop the full dub' }).click();
    await page.getByRole('button', { name: 'Dub the rest of this film' }).waitFor();
    assert.equal(await page.locator('.chain-box').count(), 0);
    await page.close();
  });

  test('hands a pasted link to the Download screen', LIMIT, async () => {
    const page = await open();
    const link = page.getByPlaceholder('https://');
    await link.fill('not a link');
    await link.press('Enter');
    assert.equal(await page.locator('.home').count(), 1);
    await link.fill('  https://www.youtube.com/watch?v=abc  ');
    await link.press('Enter');
    assert.equal(await page.locator('.tab[aria-current="page"]').innerText(), '1\nDownload');
    // The Download screen takes the link once and reads it as one video.
    assert.equal(await page.getByPlaceholder('Paste a YouTube or Facebook link').inputValue(), 'https://www.youtube.com/watch?v=abc');
    await page.getByRole('region', { name: 'The link' }).waitFor();
    await page.close();
  });

  test('draws speakers in twelve colours and narrows the layout below 1280 pixels', LIMIT, async () => {
    const page = await open();
    const colours = await page.evaluate(() => {
      const colour = (n) => {
        const tag = document.createElement('span');
        tag.className = 'spk-tag';
        if (n) tag.dataset.spk = String(n);
        document.body.append(tag);
        const c = getComputedStyle(tag).backgroundColor;
        tag.remove();
        return c;
      };
      return { 1: colour(1), 13: colour(13), 12: colour(12), 24: colour(24), none: colour(0) };
    });
    assert.equal(colours[1], 'rgb(165, 148, 255)');
    assert.equal(colours[13], colours[1]);
    assert.equal(colours[12], 'rgb(217, 123, 166)');
    assert.equal(colours[24], colours[12]);
    assert.equal(colours.none, 'rgb(38, 43, 55)');

    const padding = () => page.locator('.home').evaluate((el) => getComputedStyle(el).paddingLeft);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(await padding(), '28px');
    await page.setViewportSize({ width: 1279, height: 800 });
    assert.equal(await padding(), '16px');
    await page.close();
  });
});
