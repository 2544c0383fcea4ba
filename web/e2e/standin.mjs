// A stand-in for the object the native shell injects (see src/bridge.ts), for
// what the demo back end cannot do: play real media, served on 127.0.0.1 by
// a server that can be slowed, and answer commands that a test slows, fails
// or records. The commands are answered here in Node, by the test's own
// functions; every call is recorded, and events are fired on request.
import { idle, WAIT_MS } from './session.mjs';
import { slowDown } from './support.mjs';

/** What every screen asks for at start, answered plainly unless the test answers it. */
const BASE = {
  list_films: () => [],
  list_jobs: () => [],
  key_statuses: () => ({}),
  get_settings: () => ({ library_dir: '/home/you/Movies/Varnelle', dont_ask_under_usd: 0, rates: {}, sorella_email: '', tavik_email: '' }),
  addon_status: () => ({ installed: false, dir: '/home/you/.varnelle/offline-addon' }),
  tool_statuses: () => [],
  price_table: () => [],
};

/** Thrown by an answer, the page's call fails with this text, as the core's error. */
export class Refusal extends Error {}

/** Runs in the page before its scripts: the shell object, calling Node for every command. */
function installStandIn({ media }) {
  const listeners = new Map();
  let nextCall = 0;
  window.__answered = {};
  window.__fire = (event, payload) => { for (const h of listeners.get(event) ?? []) h(payload); };
  // As the shell's close: every handler's answer is waited for; false when one answered false (the studio stays open).
  window.__fireAndWait = (event, payload) =>
    Promise.allSettled([...(listeners.get(event) ?? [])].map((h) => h(payload)))
      .then((all) => !all.some((a) => a.status === 'fulfilled' && a.value === false));
  // Bytes go to Node as base64, the way the bridge carries them beside the JSON arguments.
  const plain = (value) => {
    if (!ArrayBuffer.isView(value)) return value;
    const bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { base64: btoa(text) };
  };
  window.__VARNELLE__ = {
    version: '0.2.0',
    mediaUrl: (path) => `${media}${encodeURIComponent(path.split('/').pop())}`,
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    // A `signal` that aborts stops the command, as the bridge does: the stop
    // goes to the command's answer, and the call waits for that answer, which
    // is "paused" for one that gives up, and the value for one that goes on.
    invoke: async (cmd, args = {}, signal) => {
      if (signal?.aborted) throw new Error('paused');
      const sent = Object.fromEntries(Object.entries(args).map(([k, v]) => [k, plain(v)]));
      const call = signal ? nextCall++ : null;
      const stop = () => { void window.__standInStop(call); };
      signal?.addEventListener('abort', stop, { once: true });
      let reply;
      try {
        reply = await window.__standIn(cmd, sent, call);
      } finally {
        signal?.removeEventListener('abort', stop);
      }
      window.__answered[cmd] = (window.__answered[cmd] ?? 0) + 1;
      if ('error' in reply) throw new Error(reply.error);
      return reply.value;
    },
  };
}

/**
 * A fresh page of the built app inside the stand-in shell. `answers` maps a
 * command to a function of its arguments (which may wait, or throw a Refusal)
 * and of its stop, an AbortSignal that aborts when the page stops the call:
 * an answer that gives up then throws Refusal('paused'), as the core's waits
 * do, and one that ignores it goes on, as the core's wait for what is already
 * paid for does. `media` is the address the local-media paths point at. The
 * page carries `calls(cmd)`, the arguments of every call of that command so far,
 * `stops(cmd)`, those of its calls the page stopped,
 * `waitForCalls(cmd, count)`, `settle(cmd)`, `fire(event, payload)`,
 * `fireAndWait(event, payload)` (resolves once every handler's answer has, with
 * false when one answered false, as the shell's close), and
 * `errors`, the page's uncaught errors.
 */
export async function openStandIn(env, answers = {}, { media = 'http://127.0.0.1:9/' } = {}) {
  const page = await env.browser.context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await slowDown(page);
  const errors = [];
  const calls = [];
  const stops = [];
  // The stops of the calls still at work, by the number the page gave the call.
  const running = new Map();
  page.on('pageerror', (e) => errors.push(e.message));
  await page.exposeBinding('__standIn', async (_source, cmd, args, call) => {
    calls.push([cmd, args]);
    const answer = answers[cmd] ?? BASE[cmd];
    const stop = new AbortController();
    if (call !== null) running.set(call, { cmd, args, stop });
    try {
      const value = answer ? await answer(args, stop.signal) : null;
      return { value: value === undefined ? null : JSON.parse(JSON.stringify(value)) };
    } catch (e) {
      if (e instanceof Refusal) return { error: e.message };
      throw e;
    } finally {
      running.delete(call);
    }
  });
  await page.exposeBinding('__standInStop', (_source, call) => {
    const at = running.get(call);
    if (!at || at.stop.signal.aborted) return;
    stops.push([at.cmd, at.args]);
    at.stop.abort();
  });
  await page.addInitScript(installStandIn, { media });
  await page.goto(env.server.url);
  page.errors = errors;
  page.calls = (cmd) => calls.filter(([name]) => name === cmd).map(([, args]) => args);
  page.stops = (cmd) => stops.filter(([name]) => name === cmd).map(([, args]) => args);
  /** The arguments of the command's calls, once there are `count` of them. */
  page.waitForCalls = async (cmd, count) => {
    for (const until = Date.now() + WAIT_MS; page.calls(cmd).length < count;) {
      if (Date.now() > until) throw new Error(`${cmd} was called ${page.calls(cmd).length} times, not ${count}`);
      await wait(20);
    }
    return page.calls(cmd);
  };
  /** Waits until the page has the reply to every call of `cmd` made so far and has done all that they set off (`idle`). */
  page.settle = async (cmd) => {
    await page.waitForFunction(([c, n]) => (window.__answered[c] ?? 0) >= n, [cmd, page.calls(cmd).length]);
    await idle(page);
  };
  page.fire = (event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
  page.fireAndWait = (event, payload) => page.evaluate(([e, p]) => window.__fireAndWait(e, p), [event, payload]);
  return page;
}

export const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A reply held back: an answer that awaits `until` answers once `release()` is called. */
export function holdBack() {
  let release;
  const until = new Promise((resolve) => { release = resolve; });
  return { until, release };
}

/**
 * Waits for `until` as a core's wait that takes its call's stop: a stop that
 * comes first ends it with "paused"; an answer that came first is kept.
 */
export async function unlessStopped(until, stop) {
  if (stop.aborted) throw new Refusal('paused');
  const stopped = new Promise((resolve) => stop.addEventListener('abort', () => resolve(false), { once: true }));
  if (!(await Promise.race([until.then(() => true), stopped]))) throw new Refusal('paused');
}

/** A film record as the core lists it, with its files (name → the tool that made it). */
export function film(dir, source, files = {}, over = {}) {
  const title = dir.split('/').pop();
  const row = (name, tool) => ({ name, size_bytes: 1000, record: { tool, made_at: 1, settings: null, inputs: [] }, stale_inputs: [] });
  return {
    dir, title, stem: title, source, created_at: 1, chain: null,
    facts: { duration_s: 6, size_bytes: 1000, height: 120, video_codec: 'h264', audio_codec: 'aac', audio_channels: 2 },
    files: [row(source, 'imported'), ...Object.entries(files).map(([name, tool]) => row(name, tool))],
    ...over,
  };
}

/** Chooses the film in the header's picker and opens a tool's tab. */
export async function openTool(page, title, tab) {
  await page.locator('.film-select-btn').click();
  await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: title }).click();
  await page.locator('.tab', { hasText: tab }).click();
}

/** A film under /lib with its source subtitles and its Khmer file. */
export const translatedFilm = (name) => film(`/lib/${name}`, `${name}.mp4`, { [`${name}.en.srt`]: 'transcribe', [`${name}.km.srt`]: 'translate' });
/** The Khmer file of such a film. */
export const khmerOut = (name) => `/lib/${name}/${name}.km.srt`;
const khmerLine = (n, text) => ({ n, start_ms: n * 2000, end_ms: n * 2000 + 1000, speaker: 1, text, source: `Line ${n}`, failed: null, edited: false, stale: false });
/** The Translate view of such a film whose Khmer file holds `texts` (cue number → Khmer); `over` goes into its document. */
export const translateView = (name, texts, over = {}) => ({
  source: `/lib/${name}/${name}.en.srt`, from: 'en', source_cues: Object.keys(texts).length, has_tags: true, out: khmerOut(name), glossary: {}, engine: 'Gemini 3 Flash',
  doc: {
    lines: Object.entries(texts).map(([n, text]) => khmerLine(Number(n), text)), source: `/lib/${name}/${name}.en.srt`, stale: [], removed: [],
    proposals: {}, rates: { default: null, speakers: {} }, base_rate: 8, too_long: 1.1, ...over,
  },
});
