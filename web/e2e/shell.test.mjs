// The page's shell-only paths in Chromium, with a stand-in for the object the
// native shell injects (see src/bridge.ts): it records every call, answers
// from a small in-page library and fires the shell's events on request.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { idle, LIMIT, session, shownTexts, WAIT_MS } from './session.mjs';
import { film, openStandIn, Refusal } from './standin.mjs';
import { slowDown } from './support.mjs';

const env = session();

/** Runs in the page before its scripts: the stand-in shell object. */
function installStandIn(config) {
  const listeners = new Map();
  const calls = [];
  let focused = true;
  const films = config.films ?? [];
  window.__calls = calls;
  window.__fire = (event, payload) => { for (const h of listeners.get(event) ?? []) h(payload); };
  window.__setFocus = (value) => { focused = value; };
  document.hasFocus = () => focused;

  const film = (path) => {
    const name = path.split('/').pop();
    const title = name.replace(/\.[^.]+$/, '');
    return {
      dir: `/lib/${title}`, title, stem: title, source: name, created_at: 1, chain: null,
      facts: { duration_s: 60, size_bytes: 1000, height: 720, video_codec: 'h264', audio_channels: 2 },
      files: [{ name, size_bytes: 1000, record: { tool: 'imported', made_at: 1, settings: null, inputs: [] }, stale_inputs: [] }],
    };
  };
  const answers = {
    list_films: () => {
      if (config.failListFilms) throw new Error('The films folder could not be read.');
      return films;
    },
    create_film: ({ path }) => {
      if (path.endsWith('.txt')) throw new Error(`${path} is not a video, audio or subtitle file.`);
      const f = film(path);
      films.unshift(f);
      return f;
    },
    list_jobs: () => config.jobs ?? [],
    key_statuses: () => ({ sorella: !!config.sorella, tavik: false, ...config.keys }),
    get_settings: () => ({ sorella_email: config.sorella ? 'me@example.com' : '', tavik_email: '', rates: {}, ...config.settings }),
    chain_run: () => null,
    tool_statuses: () => [],
    price_table: () => [],
    addon_status: () => ({ installed: false, dir: '/addon' }),
    transcribe_quote: () => config.quotes.shift(),
    download_tool: () => ({ name: 'yt-dlp', path: '/usr/bin/yt-dlp', version: '2023.03.04' }),
    download_info: () => config.info,
    download_start: () => [{ id: 'download-1', dir: '/lib/Harbour', tool: 'download' }],
    'plugin:dialog|open': () => config.chosen ?? null,
    'plugin:updater|check': () => config.update ?? null,
    'plugin:notification|is_permission_granted': () => false,
    'plugin:notification|request_permission': () => 'granted',
  };
  window.__VARNELLE__ = {
    version: '0.2.0',
    mediaUrl: (path) => `http://127.0.0.1:9/t/${encodeURIComponent(path)}`,
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    invoke: async (cmd, args) => {
      calls.push([cmd, args ?? {}]);
      const answer = answers[cmd];
      return answer ? JSON.parse(JSON.stringify(answer(args ?? {}) ?? null)) : null;
    },
  };
}

async function open(config = {}) {
  const page = await env.browser.context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await slowDown(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(installStandIn, config);
  await page.goto(env.server.url);
  await page.locator('.home').waitFor();
  page.errors = errors;
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter(([name]) => name === c).map(([, a]) => a), cmd);
const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);

const job = (over) => ({
  id: 'transcribe-1', tool: 'transcribe', dir: '/lib/Harbour', inputs: [], output: null, settings: {},
  state: 'running', parts_done: 1, parts_total: 3, note: 'Building cues', part_fraction: 0.2, problems: 0,
  error: null, log: [], created_at: 10, updated_at: 10, ...over,
});
const harbour = {
  dir: '/lib/Harbour', title: 'Harbour', stem: 'Harbour', source: 'Harbour.mkv', facts: null, created_at: 5, chain: null,
  files: [{ name: 'Harbour.mkv', size_bytes: 10, record: { tool: 'imported', made_at: 1, settings: null, inputs: [] }, stale_inputs: [] }],
};

describe('the page inside the shell', () => {
  test('dropped files become films; a failed one shows in the banner', LIMIT, async () => {
    const page = await open();
    await fire(page, 'drag://enter', { paths: ['/in/One.mkv'] });
    await page.locator('.app[data-dragging] .dropzone[data-over]').waitFor();
    await fire(page, 'drag://leave', {});
    await page.locator('.app[data-dragging]').waitFor({ state: 'detached' });

    await fire(page, 'drag://over', {});
    await fire(page, 'drag://drop', { paths: ['/in/One.mkv', '/in/notes.txt', '/in/Three.mkv'] });
    await page.locator('.film-group').nth(1).waitFor();
    assert.deepEqual((await calls(page, 'create_film')).map((a) => a.path), ['/in/One.mkv', '/in/notes.txt', '/in/Three.mkv']);
    assert.equal(await page.locator('.app[data-dragging]').count(), 0);
    assert.deepEqual((await shownTexts(page.locator('.film-title'))).sort(), ['One', 'Three']);
    const banner = page.getByRole('alert');
    assert.equal(await banner.innerText(), 'Could not add that file. /in/notes.txt is not a video, audio or subtitle file.');
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await banner.waitFor({ state: 'detached' });

    await page.locator('.film-group', { hasText: 'Three' }).getByRole('button', { name: 'Show in folder' }).click();
    assert.deepEqual(await calls(page, 'plugin:opener|reveal_item_in_dir'), [{ paths: ['/lib/Three/film.json'] }]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a failed first film list shows in the banner over the empty library', LIMIT, async () => {
    const page = await open({ failListFilms: true });
    await page.getByRole('alert').getByText('The films folder could not be read.').waitFor();
    await page.getByText('Nothing here yet. Your films and every file the tools make will be listed here.').waitFor();
    await page.close();
  });

  test('starting a full dub imports the chosen file and starts its chain', LIMIT, async () => {
    const page = await open({ chosen: '/in/Harbour.mkv' });
    await page.getByRole('button', { name: 'Start a full dub' }).click();
    await page.waitForFunction(() => window.__calls.some(([c]) => c === 'chain_run'));
    const [dialog] = await calls(page, 'plugin:dialog|open');
    assert.equal(dialog.options.multiple, false);
    assert.equal(dialog.options.filters[0].name, 'Video, audio or subtitles');
    assert.ok(dialog.options.filters[0].extensions.includes('srt'));
    assert.deepEqual(await calls(page, 'chain_run'), [{ dir: '/lib/Harbour', answer: null }]);

    await fire(page, 'chain://state', { dir: '/lib/Harbour', chain: { state: { state: 'check_speakers' } } });
    await page.locator('.chain-box[data-state="check_speakers"]').waitFor();
    assert.equal(await page.locator('.sr-only[role="status"]').innerText(), 'Full dub of Harbour: check the speakers, then go on.');
    await page.close();
  });

  test('the full-dub box shows the dub running as soon as an answer is sent, and the stop again when it is refused', LIMIT, async () => {
    const dir = '/lib/Harbour';
    const paused = { state: { state: 'paused', step: 'translate' } };
    let refuse = false;
    // The core answers each call only when the test lets it, and reports nothing meanwhile.
    const held = [];
    const page = await openStandIn(env, {
      list_films: () => [film(dir, 'Harbour.mkv', {}, { chain: paused })],
      chain_run: async () => {
        await new Promise((answer) => held.push(answer));
        if (refuse) throw new Refusal('This film has no full dub to go on with.');
        return null;
      },
    });
    const answer = async (call) => {
      await page.waitForCalls('chain_run', call);
      held[call - 1]();
    };
    const box = page.locator('.chain-box');
    const running = page.locator('.chain-box[data-state="running"]');
    const stop = box.getByRole('button', { name: 'Stop the full dub' });
    await box.getByRole('button', { name: 'Go on' }).click();
    await running.waitFor();
    assert.match(await box.innerText(), /^Running 3 Translate\./);
    assert.equal(await stop.count(), 0);
    await answer(1);

    const cost = { usd: 0.72, sends: '7,210 characters of Khmer to Azure Speech', basis: 'At the listed price.' };
    await page.fire('chain://state', { dir, chain: { state: { state: 'confirm_cost', step: 'voice', cost } } });
    await box.getByRole('button', { name: 'Review the cost' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Start 4 Voice' }).click();
    await running.waitFor();
    assert.match(await box.innerText(), /^Running 4 Voice\./);
    assert.equal(await stop.count(), 0);
    await answer(2);

    // A refused answer puts the stop back, beside the core's words in the banner.
    refuse = true;
    await page.fire('chain://state', { dir, chain: paused });
    await box.getByRole('button', { name: 'Go on' }).click();
    await running.waitFor();
    await answer(3);
    await page.getByRole('alert').filter({ hasText: 'This film has no full dub to go on with.' }).waitFor();
    await page.locator('.chain-box[data-state="paused"]').waitFor();
    assert.equal(await stop.count(), 1);
    assert.deepEqual(page.calls('chain_run').map((a) => a.answer), [null, { answer: 'confirm', step: 'voice', usd: 0.72 }, null]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a job's end is notified only while the window is not in front", LIMIT, async () => {
    const page = await open({ films: [harbour], jobs: [job({}), job({ id: 'voice-2', tool: 'voice' })] });
    await page.locator('.job-card').nth(1).waitFor();

    await page.evaluate(() => window.__setFocus(false));
    await fire(page, 'job://progress', job({ state: 'done', parts_done: 3, updated_at: 11 }));
    await page.waitForFunction(() => window.__calls.some(([c]) => c === 'plugin:notification|notify'));
    assert.deepEqual(await calls(page, 'plugin:notification|notify'), [
      { options: { title: 'Transcribe finished', body: 'Transcribe finished for Harbour.' } },
    ]);
    assert.equal((await calls(page, 'plugin:notification|request_permission')).length, 1);

    await page.evaluate(() => window.__setFocus(true));
    await fire(page, 'job://progress', job({ id: 'voice-2', tool: 'voice', state: 'failed', error: 'No key.', updated_at: 12 }));
    await page.waitForFunction(() => document.querySelector('.sr-only[role="status"]')?.textContent === 'Voice failed for Harbour. No key.');
    await idle(page);
    assert.equal((await calls(page, 'plugin:notification|notify')).length, 1);
    await page.close();
  });

  test('the header follows sign-ins and offers a found update', LIMIT, async () => {
    const page = await open({ sorella: true, update: { version: '0.3.0', body: 'Faster voices.' } });
    await page.getByRole('button', { name: 'Update to 0.3.0' }).waitFor();
    await page.locator('.tab', { hasText: 'Publish' }).waitFor();
    assert.equal(await page.locator('.tool-card').count(), 8);
    await page.getByRole('button', { name: 'Update to 0.3.0' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();

    // Undo and redo appear on tool screens only, disabled without an editor.
    assert.equal(await page.getByRole('button', { name: 'Undo' }).count(), 0);
    await page.locator('.tab', { hasText: 'Voice' }).click();
    assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), true);
    await page.close();
  });

  test('the tool screens send what the core reads', LIMIT, async () => {
    const quote = (underLimit) => ({
      file: 'Harbour.mkv', duration_s: 8048, upload_bytes: 257_536_044, engine: 'Scribe v2 · cloud',
      estimate: { usd: 0.45, quantity: 2.24, rate: { usd: 0.2, listed_on: '2026-11-20' }, under_dont_ask: underLimit },
    });
    const info = {
      url: 'https://www.youtube.com/watch?v=abc', title: 'Harbour', channel: null, duration_s: 212, upload_date: null,
      license: null, language: null, thumbnail: null, captions: [],
      choices: [{ quality: '720', label: '720p video', ext: '.mp4', size_bytes: null }], entries: [],
    };
    const settings = { library_dir: '/lib', dont_ask_under_usd: 0, translate_engine: 'gemini', future_key: [1, 2] };
    const page = await open({
      films: [harbour], keys: { elevenlabs: true }, settings, info,
      // The screen's own quote, the start button's fresh one, then the same twice more.
      quotes: [quote(true), quote(true), quote(false), quote(false)],
    });

    // Settings are written whole, unknown keys included, in the order made.
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    await page.getByLabel("Don't ask before runs under $1").check();
    await page.getByLabel("Don't ask before runs under $1").uncheck();
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'set_settings').length === 2);
    assert.deepEqual((await calls(page, 'set_settings')).map((a) => a.settings),
      [{ ...settings, dont_ask_under_usd: 1, sorella_email: '', tavik_email: '', rates: {} },
        { ...settings, dont_ask_under_usd: 0, sorella_email: '', tavik_email: '', rates: {} }]);

    // Under the limit a run starts at once with no confirmed amount; else the sheet's dollars go along.
    await page.locator('.film-select-btn').click();
    await page.getByRole('option', { name: /Harbour/ }).click();
    await page.locator('.tab', { hasText: 'Transcribe' }).click();
    await page.locator('.strip .btn-primary', { hasText: 'Transcribe' }).click();
    await page.waitForFunction(() => window.__calls.some(([c]) => c === 'start_transcribe'));
    await page.locator('.strip .btn-primary', { hasText: 'Transcribe' }).click();
    await page.getByRole('dialog', { name: 'Start transcription?' }).getByRole('button', { name: 'Start transcription' }).click();
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'start_transcribe').length === 2);
    const base = { dir: '/lib/Harbour', language: 'en', speakers: null, max_chars: 84, max_secs: 6, engine: 'scribe', strip_music: false };
    assert.deepEqual((await calls(page, 'start_transcribe')).map((a) => a.req),
      [{ ...base, confirmed_usd: null }, { ...base, confirmed_usd: 0.45 }]);

    // The download request carries the facts as read, beside the choices.
    await page.locator('.tab', { hasText: 'Download' }).click();
    await page.getByPlaceholder('Paste a YouTube or Facebook link').fill(info.url);
    await page.getByRole('button', { name: 'Read', exact: true }).click();
    await page.getByRole('checkbox', { name: /I own this video/ }).check();
    await page.locator('.strip .btn-primary').click();
    await page.waitForFunction(() => window.__calls.some(([c]) => c === 'download_start'));
    assert.deepEqual(await calls(page, 'download_start'), [{
      req: { info, quality: '720', audio_too: true, captions: true, section: null, rights: true },
    }]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
