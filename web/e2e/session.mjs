// One static server and one browser per test file, stopped when it ends,
// and the time limit of every page test.
import { after, before } from 'node:test';
import { slowDown, startBrowser, startServer } from './support.mjs';

/**
 * Every page test's time limit (`LIMIT`, its options): five times the
 * longest a page test may take. A test waits on events (a locator's state, a
 * file's content, a call the back end saw), never on a guess of how long
 * one takes: its waits end only with the test, a little before the limit,
 * so a wait that never ends says what it waited for.
 */
export const TEST_MS = 300_000;
export const LIMIT = { timeout: TEST_MS };
export const WAIT_MS = TEST_MS - 20_000;

export function session() {
  const s = { server: null, browser: null };
  before(async () => {
    s.server = await startServer();
    s.browser = await startBrowser();
  });
  after(async () => {
    await s.browser?.close();
    await s.server?.close();
  });
  return s;
}

/** A fresh page of the built app on the demo back end, seeded by `query`; `page.errors` collects page errors. */
export async function openDemo(env, query = '') {
  const page = await env.browser.context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await slowDown(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${env.server.url}${query ? `?${query}` : ''}`);
  page.errors = errors;
  return page;
}

/**
 * Polls `holds` (which may return a promise) until it answers true: for a
 * state no locator shows, such as what a file holds or what the back end
 * was asked. Its last answer, false only when the test's waits end.
 */
export async function eventually(holds) {
  for (const until = Date.now() + WAIT_MS; ; await new Promise((r) => setTimeout(r, 20))) {
    const now = await holds();
    if (now || Date.now() > until) return now;
  }
}

/**
 * Resolves once the page has done all that its last replies and events set
 * off: an idle callback runs only once no other task waits, so the renders
 * and effects they caused have run. Its timeout is for Chromium, which after
 * a click on a disabled button can withhold idle time from a page doing
 * nothing: once it passes, the callback runs as a task behind those already
 * waiting.
 */
export const idle = (page) => page.evaluate(() => new Promise((resolve) => { requestIdleCallback(() => resolve(), { timeout: 1000 }); }));

/**
 * What `look` (run in the page, given `arg`) returns in the first frame it
 * returns a value: several things read at one moment, for a state that may
 * pass before a second round trip.
 */
export async function glance(page, look, arg) {
  return (await page.waitForFunction(look, arg)).jsonValue();
}

// Long lists draw their rows with content-visibility: auto. A row just put
// on the page is skipped until the browser's next frame finds it on screen,
// and until then innerText reads its text as empty. These wait until every
// element found is drawn, then read what it shows.
const DRAWN = (els) => new Promise((resolve) => {
  const look = () => (els.every((el) => el.checkVisibility({ contentVisibilityAuto: true })) ? resolve() : requestAnimationFrame(look));
  look();
});

/** The text the one element `locator` finds shows, once it is drawn. */
export async function shownText(locator) {
  await locator.waitFor();
  await locator.evaluateAll(DRAWN);
  return locator.innerText();
}

/** The texts every element `locator` finds shows, once they are drawn. */
export async function shownTexts(locator) {
  await locator.first().waitFor();
  await locator.evaluateAll(DRAWN);
  return locator.allInnerTexts();
}
