// Measures the built page: the script bundle's size (fonts excluded) and the
// time Home takes to draw 500 films from the demo back end in Chromium.
// Run with `npm run measure` (it builds first).
import { readdir, readFile } from 'node:fs/promises';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { DIST, startBrowser, startServer } from '../e2e/support.mjs';

const FILMS = 500;
const RUNS = 7;

const assets = join(DIST, 'assets');
const files = await readdir(assets);
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
for (const name of files.filter((f) => /\.(js|css)$/.test(f)).sort()) {
  const body = await readFile(join(assets, name));
  console.log(`${name.padEnd(28)} ${kb(body.length).padStart(10)}  gzip ${kb(gzipSync(body, { level: 9 }).length).padStart(9)}`);
}
const bundle = files.find((f) => /^index-.*\.js$/.test(f));
const bundleGzip = gzipSync(await readFile(join(assets, bundle)), { level: 9 }).length;
console.log(`script bundle (gzip): ${kb(bundleGzip)} (target under 400 KB)`);

const server = await startServer();
const browser = await startBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.getByText('No film yet').waitFor();

  // Fill the demo library through Home's own button, then leave Home.
  await page.evaluate(async (count) => {
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('Drop a film here'));
    for (let i = 0; i < count; i++) button.click();
  }, FILMS);
  await page.waitForFunction((count) => document.querySelectorAll('.film-group').length === count, FILMS, { timeout: 120_000 });

  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const result = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      document.querySelector('.tab').click();
      await frame();
      const start = performance.now();
      document.querySelector('.logo').click();
      await frame();
      return { ms: performance.now() - start, films: document.querySelectorAll('.film-group').length };
    });
    if (result.films !== FILMS) throw new Error(`Home showed ${result.films} films, not ${FILMS}`);
    times.push(result.ms);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`Home with ${FILMS} films, from click to painted frame: median ${median.toFixed(0)} ms, ` +
    `min ${times[0].toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms over ${RUNS} runs (target under 500 ms)`);
  // Timings on a busy machine say little: print how busy it was.
  console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} processors`);
} finally {
  await browser.close();
  await server.close();
}
