// Measures the translation editor and the voice timeline in Chromium on the
// demo: the editor's first painted frame after the translation arrives
// (target under 1 s), a row click and a cue-panel keystroke to the next
// painted frame (targets 50 ms and 16 ms), and the frame times while the
// timeline of the 2,000-cue film scrolls at zoom 6 as the track plays
// (target: median under 16 ms).
// Run with `npm run build && node scripts/measure-dub.mjs`.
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
  await page.goto(`${server.url}?films&translated&gkey&voice=done&keys`);
  const choose = async (title) => {
    await page.locator('.film-select-btn').click();
    await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: title }).click();
  };
  await choose('Sample Film B');
  await page.locator('.tab', { hasText: 'Translate' }).click();

  const opens = [];
  let rows = 0;
  for (let run = 0; run < RUNS; run++) {
    await page.locator('.tr-list').waitFor({ state: 'detached' });
    const painted = page.evaluate(() => new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (!document.querySelector('.tr-list .tr-row')) return;
        seen.disconnect();
        requestAnimationFrame(() => setTimeout(() => resolve({
          ms: performance.now() - performance.getEntriesByName('translation-arrived').at(-1).startTime,
          rows: document.querySelectorAll('.tr-list .tr-row').length,
        }), 0));
      });
      seen.observe(document.body, { childList: true, subtree: true });
    }));
    await choose('Sample Film A');
    const result = await painted;
    opens.push(result.ms);
    rows = result.rows;
    await choose('Sample Film B');
  }
  await choose('Sample Film A');
  await page.locator('#tr-400').waitFor();
  console.log(`translation arrival to the editor's first painted frame (${rows.toLocaleString()} rows): ${summary(opens)} over ${RUNS} runs (target under 1 s)`);

  const clicks = await page.evaluate(async (count) => {
    const out = [];
    for (let i = 0; i < count; i++) {
      const row = document.getElementById(`tr-${400 + (i % 2)}`);
      const start = performance.now();
      row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      out.push(performance.now() - start);
      await new Promise((r) => setTimeout(r, 30));
    }
    return out;
  }, PRESSES);
  console.log(`row click to the next painted frame: ${summary(clicks)} over ${PRESSES} clicks (target under 50 ms)`);

  await page.locator('#tr-400').click();
  const panel = page.locator('.tr-panel-edit');
  await panel.click();
  await page.evaluate(() => {
    window.__keys = [];
    const area = document.querySelector('.tr-panel-edit');
    area.addEventListener('keydown', () => { window.__t0 = performance.now(); }, { capture: true });
    area.addEventListener('input', () => {
      const t0 = window.__t0;
      requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - t0), 0));
    });
  });
  for (let i = 0; i < PRESSES; i++) {
    await page.keyboard.press(i % 2 === 0 ? 'a' : 'Backspace');
    await page.waitForTimeout(40);
  }
  const keys = await page.evaluate(() => window.__keys);
  console.log(`cue-panel keystroke to the next painted frame: ${summary(keys)} over ${keys.length} keys (target 16 ms)`);
  await page.keyboard.press('Escape');

  // The timeline follows the playhead while the track plays, so the scroll
  // sways to and fro around it, as a user looks around a playing line.
  // The timeline is measured on a page of its own, as a user who opens Voice.
  await page.close();
  const voice = await browser.context.newPage();
  voice.setDefaultTimeout(30_000);
  await voice.goto(`${server.url}?films&voice=done&keys`);
  await voice.locator('.film-select-btn').click();
  await voice.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Sample Film A' }).click();
  await voice.locator('.tab', { hasText: 'Voice' }).click();
  await voice.locator('.tl .clip').first().waitFor();
  const ruler = voice.locator('.tl-ruler');
  await voice.evaluate(() => { document.querySelector('.tl').scrollLeft = 19_500; });
  await voice.waitForTimeout(200);
  const box = await ruler.boundingBox();
  const area = await voice.locator('.tl').boundingBox();
  await voice.mouse.click(area.x + 130 + 300, box.y + 5);
  await voice.locator('.play-btn').click();
  const frames = await voice.evaluate(async () => {
    const area = document.querySelector('.tl');
    const base = area.scrollLeft;
    const deltas = [];
    let last = performance.now();
    const began = last;
    const end = last + 4000;
    await new Promise((resolve) => {
      const step = (now) => {
        deltas.push(now - last);
        last = now;
        area.scrollLeft = base - 150 + 150 * Math.sin((now - began) / 300);
        if (now < end) requestAnimationFrame(step); else resolve();
      };
      requestAnimationFrame(step);
    });
    return { deltas: deltas.slice(1), clips: document.querySelectorAll('.tl .clip').length };
  });
  const sorted = [...frames.deltas].sort((a, b) => a - b);
  console.log(`timeline frames while scrolling at zoom 6 with the track playing (2,000 cues): median ${median(frames.deltas).toFixed(1)} ms, 95th ${sorted[Math.floor(sorted.length * 0.95)].toFixed(1)} ms over ${frames.deltas.length} frames, ${frames.clips} clips drawn (target median under 16 ms)`);
  console.log(`machine: ${cpus().length} cores, load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
} finally {
  await browser.close();
  await server.close();
}
