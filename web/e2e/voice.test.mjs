// Voice, its timeline and its cue view on the demo back end, in Chromium.
// The screen holds thousands of cue items and clips: CSS locators keep the
// look-ups quick where a role query would walk them all.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openDemo, session } from './session.mjs';

const env = session();

async function openVoice(query) {
  const page = await openDemo(env, `films&${query}`);
  await page.locator('.film-select-btn').click();
  await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Sample Film A' }).click();
  await page.locator('.tab', { hasText: 'Voice' }).click();
  await page.locator('.strip').waitFor();
  return page;
}

const status = (page) => page.locator('.strip-status').innerText();
const primary = (page) => page.locator('.strip .btn-primary');

describe('Voice on the demo back end', () => {
  test('a film without Khmer subtitles shows the drop card', async () => {
    const page = await openVoice('voice=none');
    await page.getByRole('heading', { name: 'Drop a Khmer .srt' }).waitFor();
    assert.equal(await primary(page).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('"Voice all" asks first above the limit, follows the run, and finishes', async () => {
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
    await page.locator('.strip-status', { hasText: /^Finished · [\d,]+ cues voiced/ }).waitFor({ timeout: 20_000 });
    await page.locator('.clip[data-state="ready"]').first().waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('under the no-ask limit "Voice all" starts without the sheet', async () => {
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

  test('a job that failed on its key shows the key card beside the error', async () => {
    const page = await openVoice('voice=failed');
    await page.locator('.strip-failed', { hasText: 'Failed: Azure Speech did not accept the key' }).waitFor();
    await page.locator('.vfail .key-card').waitFor();
    await page.locator('.strip button', { hasText: 'See what happened' }).click();
    await page.locator('[aria-label="What happened"]').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a changed speed after a finished run is "Settings changed"; Female and Watch pick as they should', async () => {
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

  test('two speakers on one voice of a pitch-less engine get the pace warning and no pitch', async () => {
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

  test('untagged lines: the per-speaker box is off limits; a cue\'s "Use a shorter translation" opens it in Translate', async () => {
    const page = await openVoice('voice=untagged&keys');
    await page.getByLabel('Also save one track per speaker').waitFor();
    assert.equal(await page.getByLabel('Also save one track per speaker').isDisabled(), true);
    await page.close();

    const done = await openVoice('voice=done&keys&translated&gkey');
    const long = done.locator('.vcue[data-state="too_long"]').first();
    await long.click();
    const n = (await long.locator('.vcue-n').innerText()).trim();
    await done.locator('.fix[data-best]', { hasText: '1 · Use a shorter translation' }).click();
    await done.locator('.cue-panel h2', { hasText: `Cue ${n}` }).waitFor();
    assert.deepEqual(done.errors, []);
    await done.close();
  });
});
