// Settings on the demo back end, in Chromium.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { LIMIT, openDemo, session } from './session.mjs';
import { film, openStandIn, openTool, Refusal } from './standin.mjs';

const env = session();

async function openSettings(query = '') {
  const page = await openDemo(env, query);
  await page.getByRole('button', { name: 'Settings and API keys' }).click();
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return page;
}

const keyCard = (page, engine) => page.locator('.key-card', { has: page.locator('.key-engine', { hasText: new RegExp(`^${engine}$`) }) });

describe('Settings on the demo back end', () => {
  test('saves, checks and removes keys in their cards', LIMIT, async () => {
    const page = await openSettings();
    const scribe = keyCard(page, 'Scribe v2');
    await scribe.waitFor();
    assert.equal(await page.locator('.key-card').count(), 7);
    assert.equal(await scribe.locator('.chip').innerText(), 'Key needed');
    const save = scribe.getByRole('button', { name: 'Save key and check it' });
    assert.equal(await save.isDisabled(), true);

    // Blanks only: refused under the card, nothing checked.
    await scribe.getByLabel('ElevenLabs API key').fill('   ');
    await scribe.getByLabel('ElevenLabs API key').press('Enter');
    await scribe.getByRole('alert').waitFor();
    assert.equal(await scribe.getByRole('alert').innerText(), 'The key is empty.');
    assert.equal(await page.locator('.app-error').count(), 0);
    assert.equal(await scribe.locator('.chip').innerText(), 'Key needed');

    await scribe.getByLabel('ElevenLabs API key').fill('sk-live-123');
    await save.click();
    await scribe.locator('.chip', { hasText: 'Key works' }).waitFor();
    assert.equal(await scribe.getByLabel('ElevenLabs API key').inputValue(), '');
    assert.equal(await scribe.getByLabel('ElevenLabs API key').getAttribute('placeholder'), 'Paste a new key to replace it');
    assert.match(await scribe.innerText(), /The engine accepted the key\./);

    const assembly = keyCard(page, 'AssemblyAI');
    await assembly.getByLabel('AssemblyAI API key').fill('aai-1');
    await assembly.getByRole('button', { name: 'Save key and check it' }).click();
    await assembly.getByText('Saved. It could not be checked right now; it is tried on the first run.').waitFor();
    assert.equal(await assembly.locator('.chip').innerText(), 'Key saved');

    await assembly.getByRole('button', { name: 'Remove' }).click();
    await assembly.locator('.chip', { hasText: 'Key needed' }).waitFor();
    assert.equal(await assembly.getByRole('button', { name: 'Remove' }).count(), 0);
    assert.doesNotMatch(await assembly.innerText(), /could not be checked/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('keeps the no-ask limit and own prices, refusing a negative price', LIMIT, async () => {
    const page = await openSettings();
    const box = page.getByLabel('Don\'t ask before runs under $1');
    await box.check();
    // Read back from the demo: leave and come back.
    await page.locator('.logo').click();
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    await page.locator('.rate-row').first().waitFor();
    assert.equal(await page.getByLabel('Don\'t ask before runs under $1').isChecked(), true);
    await page.getByLabel('Don\'t ask before runs under $1').uncheck();

    const row = page.locator('.rate-row', { hasText: 'Scribe v2' });
    const field = row.getByLabel('Scribe v2 price in dollars per hour of audio');
    assert.equal(await field.inputValue(), '0.2');
    assert.match(await row.innerText(), /Listed rate on 2026-11-20/);
    await field.fill('0.35');
    await field.blur();
    await row.getByText('Your rate').waitFor();

    await field.fill('-2');
    await field.blur();
    await row.getByRole('alert').waitFor();
    assert.equal(await row.getByRole('alert').innerText(), 'Enter a price of 0 or more, in dollars.');
    assert.match(await row.innerText(), /Your rate/);
    assert.equal(await field.getAttribute('aria-invalid'), 'true');

    // The listed price removes the own one, and so does an empty field.
    await field.fill('0.2');
    await field.blur();
    await row.getByText('Listed rate on 2026-11-20').waitFor();
    assert.equal(await row.getByRole('alert').count(), 0);
    await field.fill('1.5');
    await field.blur();
    await row.getByText('Your rate').waitFor();
    await field.fill('');
    await field.blur();
    await row.getByText('Listed rate on 2026-11-20').waitFor();
    assert.equal(await field.inputValue(), '0.2');

    await page.locator('.logo').click();
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    await page.locator('.rate-row').first().waitFor();
    assert.equal(await page.getByLabel('Don\'t ask before runs under $1').isChecked(), false);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('installs a helper program and the offline add-on', LIMIT, async () => {
    const page = await openSettings();
    const ytdlp = page.locator('.tool-row', { hasText: 'yt-dlp' });
    await ytdlp.waitFor();
    assert.match(await ytdlp.innerText(), /Missing[\s\S]*Not found on this computer/);
    assert.equal(await page.locator('.tool-row', { hasText: 'ffprobe' }).getByRole('button').count(), 0);
    await ytdlp.getByRole('button', { name: 'Install' }).click();
    await ytdlp.getByText('Installing. This can take a few minutes…').waitFor();
    assert.equal(await page.locator('.tool-row', { hasText: 'ffmpeg' }).getByRole('button', { name: 'Update' }).isDisabled(), true);
    await ytdlp.locator('.chip', { hasText: 'Found' }).waitFor();
    await ytdlp.getByRole('button', { name: 'Update' }).click();
    await ytdlp.getByText(/· Already the newest$/).waitFor();

    const addon = page.locator('.settings-section', { has: page.getByRole('heading', { name: 'Offline add-on' }) });
    assert.equal(await addon.locator('.chip').innerText(), 'Not installed');
    await addon.getByRole('button', { name: 'Install' }).click();
    await addon.getByText('Installing. Keep the app open: this downloads a few GB.').waitFor();
    assert.equal(await addon.getByRole('button', { name: 'Installing…' }).isDisabled(), true);
    await addon.locator('.chip', { hasText: 'Installed' }).waitFor();
    assert.equal(await addon.getByRole('button', { name: 'Update' }).isEnabled(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('the add-on status in the shell', () => {
  test('a failing addon_status is asked once by the readers shown, and once more by those shown later', LIMIT, async () => {
    const page = await openStandIn(env, {
      list_films: () => [film('/lib/Clip', 'Clip.mp4')],
      addon_status: () => { throw new Refusal('The add-on folder could not be read.'); },
    });
    await openTool(page, 'Clip', 'Transcribe');
    await page.getByRole('radio', { name: /WhisperX/ }).waitFor();
    await page.settle('addon_status');
    assert.equal(page.calls('addon_status').length, 1, 'the Transcribe screen and its add-on notes');
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await page.settle('addon_status');
    assert.equal(page.calls('addon_status').length, 2, 'then the Settings screen');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
