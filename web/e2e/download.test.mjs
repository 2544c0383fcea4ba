// The Download screen on the demo back end, in Chromium; and a start held back
// in the stand-in shell.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { idle, LIMIT, openDemo, session } from './session.mjs';
import { holdBack, openStandIn } from './standin.mjs';

const env = session();

async function openDownload(query = '') {
  const page = await openDemo(env, query);
  await page.locator('.tab', { hasText: 'Download' }).click();
  await page.locator('.dl-settings').waitFor();
  return page;
}

const linkField = (page) => page.getByPlaceholder('Paste a YouTube or Facebook link');
const primary = (page) => page.locator('.strip .btn-primary');
const facts = (page) => page.getByRole('region', { name: 'The link' });
const rights = (page) => page.getByRole('checkbox', { name: /I own this video/ });

async function read(page, url) {
  await linkField(page).fill(url);
  await linkField(page).press('Enter');
}

describe('Download on the demo back end', () => {
  test('shows the newest read, checks the part and holds the start until the rights are ticked', LIMIT, async () => {
    const page = await openDownload();
    assert.equal(await primary(page).getAttribute('title'), 'Paste a link first');
    await read(page, 'https://www.youtube.com/watch?v=slow-one');
    // Seen in one frame: the read may answer before a second look.
    await page.waitForFunction(() => document.body.innerText.includes('Reading the title, length, captions and formats…')
      && [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Reading…' && b.disabled));
    // A second link read before the first answers: only its facts show, even once the first answers.
    await read(page, 'https://www.youtube.com/watch?v=abc');
    await facts(page).waitFor();
    const title = await facts(page).getByRole('heading').innerText();
    assert.notEqual(title, 'Slow Boat Home');
    // Once the first read has answered too, and the page has done what its answer set off.
    await page.waitForFunction(() => globalThis.varnelleDemo.answered.download_info >= 2);
    await idle(page);
    assert.equal(await facts(page).getByRole('heading').innerText(), title);
    assert.equal(await page.getByRole('button', { name: 'Read', exact: true }).isEnabled(), true);
    assert.match(await page.locator('.strip .port').first().innerText(), /youtube\.com link/);
    assert.match(await facts(page).innerText(), /Captions: English, Chinese \(Simplified\), French and 1 more/);
    assert.match(await facts(page).innerText(), /1080p video\s+\.mp4\s+≈ \d/);

    assert.equal(await primary(page).getAttribute('title'), 'Tick “I own this video or have permission to reuse it” first');
    assert.equal(await primary(page).isDisabled(), true);

    const only = page.getByRole('checkbox', { name: 'Only part of the video' });
    const from = page.getByRole('textbox', { name: 'From' });
    const to = page.getByRole('textbox', { name: 'To' });
    assert.equal(await from.isDisabled(), true);
    await only.check();
    assert.equal(await from.inputValue(), '0:00:00');
    assert.match(await to.inputValue(), /^\d:\d\d:\d\d$/);
    const cases = [
      ['1:00', '0:30', 'The end must come after the start.'],
      ['1:00', '1:02:60', 'Write the times as 1:02:03, 62:03 or 3723.'],
      ['0', '9:00:00', /^The video is \d:\d\d:\d\d long\.$/],
    ];
    for (const [a, b, want] of cases) {
      await from.fill(a);
      await to.fill(b);
      const shown = await page.locator('.dl-part .field-error').innerText();
      if (typeof want === 'string') assert.equal(shown, want);
      else assert.match(shown, want);
    }
    assert.equal(await to.getAttribute('aria-invalid'), 'true');
    assert.equal(await from.getAttribute('aria-invalid'), null);
    await to.fill('1:30');
    assert.equal(await page.locator('.dl-part .field-error').count(), 0);

    await rights(page).check();
    assert.equal(await primary(page).isEnabled(), true);
    await primary(page).click();
    await page.locator('.dl-row').first().waitFor();
    assert.equal(await page.locator('.sr-only[role="status"]').innerText(), 'Added to the queue.');
    assert.equal(await linkField(page).inputValue(), '');
    assert.equal(await rights(page).isChecked(), false);
    assert.match(await page.locator('.dl-row').first().innerText(), /0:00:00–0:01:30 · 1080p/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('downloads a playlist one video at a time and sends a finished one to Transcribe', LIMIT, async () => {
    const page = await openDownload('keys');
    await linkField(page).fill('https://www.youtube.com/watch?v=r1&list=PL1');
    const whole = page.getByRole('checkbox', { name: 'Whole playlist' });
    await whole.check();
    await facts(page).waitFor();
    assert.match(await facts(page).innerText(), /playlist of 3 videos/);
    assert.match(await facts(page).innerText(), /Up to 1080p video\s+\.mp4\s+per video/);
    assert.equal(await page.getByRole('checkbox', { name: 'Only part of the video' }).isDisabled(), true);
    assert.equal(await page.getByText('Not for a whole playlist.').count(), 1);
    await rights(page).check();
    assert.equal(await primary(page).innerText(), 'Download 3 videos');
    await page.getByLabel('Send the audio to 2 Transcribe').check();
    await primary(page).click();

    await page.locator('.dl-row').nth(2).waitFor();
    assert.equal(await page.locator('.sr-only[role="status"]').innerText(), '3 videos added to the queue.');
    await page.locator('.dl-row[data-tone="running"]').waitFor();
    assert.equal(await page.locator('.dl-row[data-tone="running"]').count(), 1);
    assert.equal(await page.locator('.dl-row[data-tone="waiting"]').count(), 2);
    assert.match(await page.locator('.strip-status').innerText(), /Downloading 1 of 3/);
    assert.match(await page.locator('.dl-row[data-tone="waiting"]').first().innerText(), /Starts when the download before it finishes\./);
    assert.equal(await page.getByRole('progressbar', { name: 'Downloading River Towns, Episode 1' }).count(), 1);

    // The first to finish opens Transcribe on its film, which asks for the cost by itself.
    await page.getByRole('dialog', { name: 'Start transcription?' }).waitFor();
    assert.equal(await page.locator('.tab[aria-current="page"]').innerText(), '2\nTranscribe');
    assert.equal(await page.locator('.film-select-value').innerText(), 'River Towns, Episode 1');
    await page.getByRole('button', { name: 'Cancel' }).click();

    // Back on Download: pause the queue, the waiting ones first.
    await page.locator('.tab', { hasText: 'Download' }).click();
    await page.locator('.strip').getByRole('button', { name: 'Pause' }).click();
    await page.locator('.strip').getByRole('button', { name: 'Resume all' }).waitFor();
    assert.equal(await page.locator('.dl-row[data-tone="paused"]').count(), 2);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('clears finished downloads and shows a failed one', LIMIT, async () => {
    const page = await openDownload('dl=queue');
    await page.locator('.dl-row[data-tone="failed"]').waitFor();
    assert.match(await page.locator('.strip-failed').innerText(), /1 failed/);
    assert.match(await page.locator('.dl-row[data-tone="failed"]').innerText(), /Retry[\s\S]*This video is private\./);
    const done = await page.locator('.dl-row[data-tone="done"]').count();
    assert.ok(done >= 2);
    const others = (await page.locator('.dl-row').count()) - done;

    // A finished download's files, and the button that sends it on.
    await page.locator('.dl-row[data-tone="done"] .dl-title').first().click();
    await page.getByText('The video, for 5 Combine').waitFor();
    assert.match(await page.locator('.panel-right').innerText(), /Title, channel, link and licence/);
    assert.equal(await page.locator('.dl-send').isEnabled(), true);

    await page.getByRole('button', { name: 'Clear finished' }).click();
    await page.waitForFunction((n) => document.querySelectorAll('.dl-row').length <= n, others);
    assert.equal(await page.locator('.dl-row[data-tone="failed"]').count(), 1);
    assert.equal(await page.locator('.dl-row[data-tone="paused"]').count(), 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('holds everything back without yt-dlp', LIMIT, async () => {
    const page = await openDownload('ytdlp=missing');
    await page.getByRole('heading', { name: 'yt-dlp is needed to download' }).waitFor();
    assert.equal(await primary(page).getAttribute('title'), 'yt-dlp is needed first');
    await page.getByRole('button', { name: 'Check again' }).click();
    assert.equal(await page.getByRole('heading', { name: 'yt-dlp is needed to download' }).count(), 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('Download in the shell, with replies held back', () => {
  const info = (url) => ({
    url, title: url.split('/').pop(), channel: null, duration_s: 60, upload_date: null, license: null, language: null,
    thumbnail: null, captions: [], choices: [], entries: [],
  });
  const job = (dir) => ({
    id: 'download-1', tool: 'download', dir, inputs: [], output: null, settings: null, state: 'queued', parts_done: 0,
    parts_total: 1, note: '', part_fraction: 0, problems: 0, error: null, log: [], created_at: 1, updated_at: 1,
  });
  /** The Download screen with link First read, ticked and pressed, its start held back by `gate`. */
  async function startFirst(gate) {
    const page = await openStandIn(env, {
      download_tool: () => ({ name: 'yt-dlp', path: '/usr/bin/yt-dlp', version: '2025.01.01' }),
      download_info: ({ url }) => info(url),
      download_start: async ({ req }) => { await gate.until; return [job(`/lib/${req.info.title}`)]; },
    });
    await page.locator('.tab', { hasText: 'Download' }).click();
    await read(page, 'https://video.test/First');
    await facts(page).getByRole('heading', { name: 'First' }).waitFor();
    await rights(page).check();
    await primary(page).click();
    await page.waitForCalls('download_start', 1);
    return page;
  }

  test('a start answered after another link was read leaves that link and its facts', LIMIT, async () => {
    const gate = holdBack();
    const page = await startFirst(gate);

    // A second link, pasted and read while the first is being queued.
    await read(page, 'https://video.test/Second');
    await facts(page).getByRole('heading', { name: 'Second' }).waitFor();
    await rights(page).check();
    gate.release();
    await page.getByRole('status').getByText('Added to the queue.').waitFor({ state: 'attached' });
    assert.equal(await linkField(page).inputValue(), 'https://video.test/Second');
    assert.equal(await facts(page).getByRole('heading', { name: 'Second' }).count(), 1);
    assert.equal(await rights(page).isChecked(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a start answered after another link was typed drops the started link\'s facts and tick, and keeps the typing', LIMIT, async () => {
    const gate = holdBack();
    const page = await startFirst(gate);

    await linkField(page).fill('https://video.test/Sec');
    gate.release();
    await page.getByRole('status').getByText('Added to the queue.').waitFor({ state: 'attached' });
    await page.settle('download_start');
    assert.equal(await linkField(page).inputValue(), 'https://video.test/Sec');
    assert.equal(await facts(page).count(), 0);
    assert.equal(await rights(page).isChecked(), false);
    assert.equal(await primary(page).isDisabled(), true);
    assert.equal(page.calls('download_start').length, 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
