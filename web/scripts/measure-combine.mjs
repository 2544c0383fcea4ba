// Measures the Combine screen: the time to compute a lane's bars from a
// two-hour level strip, and how often the page redraws while the live
// preview plays real media in Chromium. Run with `npm run measure:combine`
// (it builds first).
import { build } from 'esbuild';
import { cpus, loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { makeMedia, startMediaServer } from '../e2e/media.mjs';
import { startBrowser, startServer } from '../e2e/support.mjs';

const STEPS = 72_000;
const RUNS = 21;
const PLAY_S = 5;

// ---------------------------------------------------------------- the bars

const bundled = await build({
  entryPoints: [fileURLToPath(new URL('../src/screens/combine/preview.ts', import.meta.url))],
  bundle: true, write: false, format: 'esm', platform: 'neutral', logLevel: 'silent',
});
const { laneBars } = await import(`data:text/javascript;base64,${Buffer.from(bundled.outputFiles[0].text).toString('base64')}`);
const strip = { step_ms: 100, db: Array.from({ length: STEPS }, (_, i) => -60 + ((i * 7919) % 61)) };
for (let i = 0; i < 5; i++) laneBars(strip);
const times = [];
for (let run = 0; run < RUNS; run++) {
  const start = performance.now();
  laneBars(strip);
  times.push(performance.now() - start);
}
times.sort((a, b) => a - b);
console.log(`bars of a two-hour strip (${STEPS.toLocaleString('en')} steps): median ${times[RUNS >> 1].toFixed(2)} ms, `
  + `max ${times[RUNS - 1].toFixed(2)} ms over ${RUNS} runs (target under 10 ms)`);

// ---------------------------------------------------------------- redraws while playing

/** Runs in the page before its scripts: counts React's commits, and stands in for the shell. */
function installShell(config) {
  window.__commits = 0;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    onCommitFiberRoot: () => { window.__commits += 1; },
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
  };
  const film = {
    dir: '/lib/Clip', title: 'Clip', stem: 'Clip', source: 'Clip.mp4', created_at: 1, chain: null,
    facts: { duration_s: config.seconds, size_bytes: 1, height: 120, video_codec: 'h264', audio_codec: 'aac' },
    files: ['Clip.mp4', 'Clip.km.wav'].map((name) => ({ name, size_bytes: 1, record: null, stale_inputs: [] })),
  };
  const strip = { step_ms: 100, db: Array.from({ length: config.seconds * 10 }, (_, i) => -50 + (i % 40)) };
  const answers = {
    list_films: () => [film],
    list_jobs: () => [],
    key_statuses: () => ({}),
    get_settings: () => ({ rates: {}, sorella_email: '', tavik_email: '' }),
    addon_status: () => ({ installed: false, dir: '/addon' }),
    combine_inputs: () => ({ video: film.facts, voice: { duration_s: config.seconds, size_bytes: 1 }, music: null, subs: null, can_burn: false }),
    combine_levels: () => strip,
  };
  window.__VARNELLE__ = {
    version: '0.2.0',
    mediaUrl: (path) => `${config.media}${encodeURIComponent(path.split('/').pop())}`,
    listen: async () => () => {},
    invoke: async (cmd) => (answers[cmd] ? JSON.parse(JSON.stringify(answers[cmd]())) : null),
  };
}

const media = await makeMedia(PLAY_S + 5);
const mediaServer = await startMediaServer(media.dir);
const server = await startServer();
const browser = await startBrowser();
try {
  const page = await browser.context.newPage();
  await page.addInitScript(installShell, { media: mediaServer.url, seconds: PLAY_S + 5 });
  await page.goto(server.url);
  await page.locator('.film-select-btn').click();
  await page.getByRole('option', { name: /Clip/ }).click();
  await page.locator('.tab', { hasText: 'Combine' }).click();
  await page.waitForFunction(() => document.querySelector('.frame video')?.readyState >= 2);
  await page.waitForTimeout(500);
  await page.getByRole('button', { name: 'Play' }).click();
  const result = await page.evaluate(async (seconds) => {
    const at = (el) => el.style.getPropertyValue('--at');
    const tracks = document.querySelector('.lane-tracks');
    let moves = 0;
    let last = at(tracks);
    let frames = 0;
    const commits = window.__commits;
    const start = performance.now();
    await new Promise((resolve) => {
      const frame = () => {
        frames += 1;
        const now = at(tracks);
        if (now !== last) { moves += 1; last = now; }
        if (performance.now() - start < seconds * 1000) requestAnimationFrame(frame);
        else resolve();
      };
      requestAnimationFrame(frame);
    });
    const elapsed = (performance.now() - start) / 1000;
    return { redraws: (window.__commits - commits) / elapsed, frames: frames / elapsed, moves: moves / elapsed };
  }, PLAY_S);
  console.log(`mix view while playing: ${result.redraws.toFixed(1)} redraws per second (target at most 10); `
    + `the playhead moved on ${result.moves.toFixed(0)} of ${result.frames.toFixed(0)} frames per second`);
  console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} processors`);
} finally {
  await browser.close();
  await server.close();
  await mediaServer.close();
  await media.remove();
}
