// Measures a poster re-title of both kinds in Chromium on the demo back end:
// from the last keystroke in the title until both titled pictures are set
// and saved again (the 400 ms quiet time included, and without it).
// Run with `npm run measure:poster` (it builds first).
import { cpus, loadavg } from 'node:os';
import { startBrowser, startServer } from '../e2e/support.mjs';

const RUNS = 7;
const server = await startServer();
const browser = await startBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(`${server.url}?films&openai`);
  await page.locator('nav.tabs').getByRole('button', { name: /Poster$/ }).click();
  await page.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByLabel('Title, exactly as it should read').fill('ស្ដេចសមុទ្រ');
  await page.getByRole('button', { name: 'Make poster and banner' }).click();
  await page.locator('dialog.sheet').getByRole('button', { name: 'Draw it' }).click();
  await page.locator('.strip-status').getByText(/✓ Saved/).waitFor();
  await page.getByRole('img', { name: /^Banner for/ }).waitFor();

  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const title = `ស្ដេចសមុទ្រ ${run + 2}`;
    const ms = await page.evaluate(async (text) => {
      const saved = globalThis.varnellePosterLog.saved;
      const before = new Map([...saved].filter(([p]) => !p.endsWith(' art.png')));
      const field = [...document.querySelectorAll('input')].find((i) => i.closest('label')?.textContent?.startsWith('Title, exactly'));
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const start = performance.now();
      set.call(field, text);
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((resolve) => {
        const poll = () => ([...before].every(([p, bytes]) => saved.get(p) !== bytes) ? resolve() : setTimeout(poll, 5));
        poll();
      });
      await page_alts(text);
      return performance.now() - start;

      function page_alts(t) {
        return new Promise((resolve) => {
          const poll = () => (document.querySelectorAll(`img[alt$="${t}"]`).length === 2 ? resolve() : setTimeout(poll, 5));
          poll();
        });
      }
    }, title);
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`poster re-title of both kinds, from keystroke to both saved and shown: median ${median.toFixed(0)} ms ` +
    `(${(median - 400).toFixed(0)} ms after the 400 ms quiet time), min ${times[0].toFixed(0)} ms, ` +
    `max ${times[times.length - 1].toFixed(0)} ms over ${RUNS} runs (target under 1 s)`);
  console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} processors`);
} finally {
  await browser.close();
  await server.close();
}
