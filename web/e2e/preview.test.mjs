// The live mix preview in Chromium with real media: a stand-in for the shell
// object whose local-media addresses point at a small film, voice track and
// music bed made by ffmpeg and served on 127.0.0.1 with byte ranges.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { servedMedia } from './media.mjs';
import { idle, LIMIT, session, WAIT_MS } from './session.mjs';
import { slowDown } from './support.mjs';

const env = session();
const served = servedMedia();

/** Runs in the page before its scripts: the stand-in shell, and a record of the audio elements made. */
function installShell(config) {
  window.__audios = [];
  const NativeAudio = window.Audio;
  window.Audio = function Audio(src) {
    const el = new NativeAudio(src);
    window.__audios.push(el);
    return el;
  };
  localStorage.setItem(`combine:${config.film.dir}`, JSON.stringify({ offsetMs: 500 }));
  const answers = {
    list_films: () => [config.film],
    list_jobs: () => [],
    key_statuses: () => ({}),
    get_settings: () => ({ rates: {}, sorella_email: '', tavik_email: '' }),
    addon_status: () => ({ installed: false, dir: '/addon' }),
    chain_run: () => null,
    combine_inputs: ({ paths }) => ({
      video: config.film.facts,
      voice: paths.voice ? { duration_s: 4, size_bytes: 1 } : null,
      music: paths.music ? { duration_s: 4, size_bytes: 1 } : null,
      subs: null,
      can_burn: false,
    }),
    combine_levels: () => ({ step_ms: 100, db: Array.from({ length: 40 }, (_, i) => -40 + (i % 10)) }),
    'plugin:dialog|open': () => `${config.film.dir}/bed.wav`,
  };
  window.__VARNELLE__ = {
    version: '0.2.0',
    mediaUrl: (path) => `${config.media}${encodeURIComponent(path.split('/').pop())}`,
    listen: async () => () => {},
    invoke: async (cmd, args) => {
      const answer = answers[cmd];
      return answer ? JSON.parse(JSON.stringify(answer(args ?? {}) ?? null)) : null;
    },
  };
}

const film = (source) => ({
  dir: '/lib/Clip', title: 'Clip', stem: 'Clip', source, created_at: 1, chain: null,
  facts: { duration_s: 4, size_bytes: 1, height: 120, video_codec: 'h264', audio_codec: 'aac' },
  files: [source, 'Clip.km.wav'].map((name) => ({ name, size_bytes: 1, record: { tool: 'imported', made_at: 1, settings: null, inputs: [] }, stale_inputs: [] })),
});

async function open(source) {
  const page = await env.browser.context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await slowDown(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(installShell, { media: served.server.url, film: film(source) });
  await page.goto(env.server.url);
  await page.locator('.film-select-btn').click();
  await page.getByRole('option', { name: /Clip/ }).click();
  await page.locator('.tab', { hasText: 'Combine' }).click();
  await page.locator('.lanes').waitFor();
  page.errors = errors;
  return page;
}

/** The film's, the voice's and the music's times in seconds. */
const times = (page) => page.evaluate(() => {
  const [voice, music] = window.__audios.slice(-2);
  return { video: document.querySelector('.frame video')?.currentTime ?? null, voice: voice?.currentTime, music: music?.currentTime };
});
/** Waits until the film and both tracks have ended their seeks, and the page has done what those set off. */
async function settle(page) {
  await page.waitForFunction(() => {
    const media = [document.querySelector('.frame video'), ...window.__audios.slice(-2)].filter(Boolean);
    return media.every((m) => !m.seeking);
  });
  await idle(page);
}

describe('the live mix preview', () => {
  test('follows the video, keeps the voice at its offset and the music with the clock', LIMIT, async () => {
    const page = await open('Clip.mp4');
    await page.waitForFunction(() => document.querySelector('.frame video')?.readyState >= 1);
    await page.getByRole('radio', { name: /A file/ }).check();
    await page.getByText('bed.wav').waitFor();

    const tracks = page.getByRole('slider', { name: 'Playhead' });
    const box = await tracks.boundingBox();
    await page.mouse.click(box.x + box.width * 0.05, box.y + box.height / 2);
    await settle(page);
    let t = await times(page);
    assert.ok(Math.abs(t.video - 0.2) < 0.05, JSON.stringify(t));
    assert.equal(t.voice, 0, 'the voice waits for its offset');
    assert.ok(Math.abs(t.music - t.video) < 0.01, JSON.stringify(t));

    await tracks.press('ArrowRight');
    await settle(page);
    t = await times(page);
    assert.ok(Math.abs(t.video - 1.2) < 0.05, JSON.stringify(t));
    assert.ok(Math.abs(t.video - t.voice - 0.5) < 0.01, JSON.stringify(t));

    const volumes = await page.evaluate(() => {
      const [voice, music] = window.__audios.slice(-2);
      return [document.querySelector('.frame video').muted, voice.volume, Math.round(music.volume * 1000) / 1000];
    });
    assert.deepEqual(volumes, [true, 1, 0.501], 'muted original, voice at 0 dB, music at −6 dB');

    await page.getByRole('button', { name: 'Play' }).click();
    await page.waitForFunction(() => document.querySelector('.frame video').currentTime > 1.8);
    t = await times(page);
    assert.ok(Math.abs(t.video - t.voice - 0.5) < 0.15, JSON.stringify(t));
    assert.ok(Math.abs(t.video - t.music) < 0.15, JSON.stringify(t));
    await page.getByRole('button', { name: 'Pause' }).click();

    // Play at the end starts again from the beginning: the film seeks back to its start.
    await tracks.press('Shift+ArrowRight');
    await page.locator('.clock', { hasText: '00:00:04' }).waitFor();
    await settle(page);
    await page.evaluate(() => {
      const video = document.querySelector('.frame video');
      video.addEventListener('seeking', () => { window.__seekTo = video.currentTime; }, { once: true });
    });
    await page.getByRole('button', { name: 'Play' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    await page.waitForFunction(() => '__seekTo' in window);
    assert.equal(await page.evaluate(() => window.__seekTo), 0, 'where Play at the end seeks the film');
    assert.equal(await page.getByRole('button', { name: 'Pause' }).count(), 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('without a playable video the voice track is the clock', LIMIT, async () => {
    const page = await open('Broken.mp4');
    await page.getByText("This video's format cannot play here, so the preview is sound only.", { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Play' }).click();
    await page.locator('.clock', { hasText: '00:00:01' }).waitFor();
    const t = await times(page);
    assert.equal(t.video, null);
    assert.ok(t.voice > 0.3, JSON.stringify(t));
    // The voice runs on the film's time less its offset: the playhead leads it by half a second.
    const at = await page.getByRole('slider', { name: 'Playhead' }).getAttribute('aria-valuenow');
    assert.ok(Number(at) >= 1, at);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
