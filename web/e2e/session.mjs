// One static server and one browser per test file, stopped when it ends.
import { after, before } from 'node:test';
import { startBrowser, startServer } from './support.mjs';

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
  page.setDefaultTimeout(10_000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${env.server.url}${query ? `?${query}` : ''}`);
  page.errors = errors;
  return page;
}

/**
 * What `look` (run in the page, given `arg`) returns in the first frame it
 * returns a value: several things read at one moment, for a state that may
 * pass before a second round trip.
 */
export async function glance(page, look, arg) {
  return (await page.waitForFunction(look, arg)).jsonValue();
}
