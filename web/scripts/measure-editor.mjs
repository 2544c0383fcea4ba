// Measures the transcript editor in Chromium on the demo's 1,842-cue
// transcript: the time from the transcript's arrival to the editor's first
// painted frame (target under 300 ms) and to the frame that holds all its
// rows, and one speaker key press, from the key to the change in the page and
// to the next painted frame (target one frame, 16 ms).
// Run with `npm run measure:editor` (it builds first).
import { cpus, loadavg } from 'node:os';
import { startBrowser, startServer } from '../e2e/support.mjs';
import { median, summary } from './stats.mjs';

const RUNS = 7;
const PRESSES = 21;


const server = await startServer();
const browser = await startBrowser();
try {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(`${server.url}?transcribed`);
  await page.locator('.tab', { hasText: 'Transcribe' }).click();

  // The film picker chooses the film; choosing the transcribed one opens its transcript anew.
  const choose = async (title) => {
    await page.locator('.film-select-btn').click();
    await page.getByRole('option', { name: new RegExp(title) }).click();
  };

  const opens = [];
  const alls = [];
  for (let run = 0; run < RUNS; run++) {
    await choose('Sample Film B');
    await page.locator('.cue-list').waitFor({ state: 'detached' });
    // Watch for the list before choosing, so its first frame is caught.
    const painted = page.evaluate(() => new Promise((resolve) => {
      const afterFrame = (then) => requestAnimationFrame(() => setTimeout(then, 0));
      const since = () => performance.now() - performance.getEntriesByName('transcript-arrived').at(-1).startTime;
      const result = {};
      const seen = new MutationObserver(() => {
        const rows = document.querySelectorAll('.cue-list .cue').length;
        if (rows > 0 && result.first === undefined) {
          result.first = null;
          afterFrame(() => { result.first = since(); });
        }
        if (rows === 1842) {
          seen.disconnect();
          afterFrame(() => {
            result.all = since();
            resolve(result);
          });
        }
      });
      seen.observe(document.body, { childList: true, subtree: true });
    }));
    await choose('Sample Film A');
    const result = await painted;
    opens.push(result.first);
    alls.push(result.all);
  }
  console.log(`transcript arrival to the editor's first painted frame (1,842 cues): ${summary(opens)} over ${RUNS} runs (target under 300 ms)`);
  console.log(`transcript arrival to the painted frame with all 1,842 rows: ${summary(alls)}`);

  await page.locator('#cue-400').click();
  const presses = await page.evaluate(async (count) => {
    const list = document.querySelector('.cue-list');
    const row = document.getElementById('cue-400');
    list.focus();
    const toChange = [];
    const toFrame = [];
    for (let i = 0; i < count; i++) {
      const key = i % 2 === 0 ? '3' : '4';
      const changed = new Promise((resolve) => {
        const seen = new MutationObserver(() => { seen.disconnect(); resolve(performance.now()); });
        seen.observe(row, { childList: true, subtree: true, characterData: true, attributes: true });
      });
      const start = performance.now();
      list.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
      const at = await changed;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      toChange.push(at - start);
      toFrame.push(performance.now() - start);
      if (!row.querySelector('.cue-spk').textContent.startsWith(`S${key}`)) throw new Error('the key did not set the speaker');
      await new Promise((r) => setTimeout(r, 50));
    }
    return { toChange, toFrame };
  }, PRESSES);
  console.log(`speaker key press, to the change in the page: ${summary(presses.toChange)} over ${PRESSES} presses (target 16 ms)`);
  console.log(`speaker key press, to the next painted frame: ${summary(presses.toFrame)} (includes the wait for the frame)`);
  console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} processors`);
} finally {
  await browser.close();
  await server.close();
}
