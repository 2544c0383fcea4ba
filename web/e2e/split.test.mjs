// The Split screen on the demo back end, in Chromium.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { glance, LIMIT, openDemo, session } from './session.mjs';

const env = session();

async function openSplit() {
  const page = await openDemo(env);
  await page.locator('.tab', { hasText: 'Split' }).click();
  await page.locator('.strip').waitFor();
  return page;
}

const status = (page) => page.locator('.strip-status').innerText();
const primary = (page) => page.locator('.strip .btn-primary');
const minutes = (page) => page.getByLabel('Minutes per chunk');

describe('Split on the demo back end', () => {
  test('plans, runs and lists the chunks of a video of its own', LIMIT, async () => {
    const page = await openSplit();
    assert.equal(await primary(page).getAttribute('title'), 'Choose a video first');
    await page.getByRole('button', { name: 'Choose a file' }).click();
    await page.getByText('Will make 3 chunks').waitFor();
    assert.match(await page.locator('.strip .port').first().innerText(), /Long Interview\.mp4\s+25:00/);
    assert.deepEqual(await page.locator('.chunk-plan .chunk-row').allInnerTexts(),
      ['01\nfrom 0:00\n≈ 10:00', '02\nfrom 10:00\n≈ 10:00', '03\nfrom 20:00\n≈ 5:00']);
    assert.equal(await page.getByText('3 chunks of about 10:00; the last holds the remaining 5:00.').count(), 1);
    assert.match(await page.locator('.panel-right').innerText(), /Length\s+25:00\s+Picture\s+1080p · h264\s+Sound\s+aac\s+Size\s+412 MB/);

    for (const [text, warn] of [['0.01', true], ['', true], ['ten', true], ['0.02', false]]) {
      await minutes(page).fill(text);
      assert.equal(await page.locator('.field-error').count(), warn ? 1 : 0, text);
      assert.equal(await primary(page).isDisabled(), warn, text);
    }
    await minutes(page).fill('0.1');
    assert.equal(await page.locator('.chunk-plan h2').innerText(), 'Will make 250 chunks · lengths are approximate until it runs');
    assert.equal(await page.locator('.chunk-plan .chunk-row').count(), 200);

    await page.getByRole('button', { name: '30 min' }).click();
    assert.match(await page.locator('.panel-left').innerText(), /shorter than one chunk of that length, so you get one chunk/);
    await page.getByRole('button', { name: '10 min' }).click();
    assert.equal(await primary(page).innerText(), 'Split into 3 chunks');
    const field = await minutes(page).elementHandle();
    await primary(page).click();

    // One look while the run is on: it is short, and may end before a second.
    const seen = await glance(page, (minutesField) => {
      if (!document.querySelector('[role="progressbar"][aria-label="Split"]')) return null;
      return {
        status: document.querySelector('.strip-status').innerText,
        chip: document.querySelector('.jobs-chip')?.innerText,
        locked: minutesField.disabled,
      };
    }, field);
    assert.match(seen.status, /^(Starting|Cutting.*) · \d+%$/);
    assert.equal(seen.chip, '1 job running');
    assert.equal(seen.locked, true);

    await page.getByRole('heading', { name: '3 chunks written' }).waitFor();
    assert.equal(await status(page), '3 chunks written');
    assert.equal(await primary(page).innerText(), 'Split again');
    assert.match(await page.locator('.strip .port').nth(1).innerText(), /Long Interview chunks\/\s+3 files/);
    assert.deepEqual(await page.locator('.chunk-list .chunk-row').allInnerTexts(), [
      '01\nLong Interview part-01.mp4\nfrom 0:00\n10:01',
      '02\nLong Interview part-02.mp4\nfrom 10:01\n10:00',
      '03\nLong Interview part-03.mp4\nfrom 20:01\n4:59',
    ]);

    // Leaving forgets the video; the job stays in the store.
    await page.locator('.tab', { hasText: 'Download' }).click();
    await page.locator('.tab', { hasText: 'Split' }).click();
    assert.equal(await page.getByRole('heading', { name: 'Choose a video to split' }).count(), 1);
    assert.equal(await page.locator('.jobs-chip').first().innerText(), 'No jobs running');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('pauses and resumes a split', LIMIT, async () => {
    const page = await openSplit();
    await page.getByRole('button', { name: 'Choose a file' }).click();
    await page.getByRole('button', { name: '5 min', exact: true }).click();
    await primary(page).click();
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByText('Paused · Resume cuts again from the start').waitFor();
    await primary(page).click();
    await page.getByRole('heading', { name: '5 chunks written' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
