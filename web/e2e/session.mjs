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
