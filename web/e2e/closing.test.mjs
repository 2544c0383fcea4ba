// The page from the moment a close asks until the studio ends: it says the
// studio is closing and what the close waits for, shows a close that comes
// again, and takes no new edit anywhere. The search goes over every screen
// the page offers (Home, Settings and each row of the page's own tool table)
// and over every field, control and list the screen draws, as it draws
// them: each is double-clicked, focused and typed into once the close has
// been agreed, and the screen must show, and the back end must have been
// asked, nothing new.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { idle, LIMIT, openDemo, session } from './session.mjs';
import { film, openStandIn, openTool, Refusal, translatedFilm, translateView } from './standin.mjs';

const env = session();

const CLOSE = 'window://close';
const TYPED = 'នៅផែចាស់';

/** The tools' names, as the page's tool table gives them. */
const TOOL_NAMES = [...readFileSync(new URL('../src/tools.ts', import.meta.url), 'utf8')
  .matchAll(/\{ n: \d+, id: '\w+', name: '([^']+)'/g)].map((m) => m[1]);
/** A library where every screen has its film, its files, its editors and its sites. */
const EVERYTHING = 'films&transcribed&translated&voice=done&keys&gkey&openai&sorella&combine=exported&eps=2';

/** The demo's close of the window: true when the studio may end. */
const close = (page) => page.evaluate(() => globalThis.varnelleDemo.close());
/** How many times the page asked the demo for each command. */
const asked = (page) => page.evaluate(() => ({ ...globalThis.varnelleDemo.asked }));

/** What the screens show: every field's value and the page's text. */
const shown = (page) => page.evaluate(() => ({
  fields: [...document.querySelectorAll('.app input, .app textarea, .app select')]
    .map((f) => (f.type === 'checkbox' || f.type === 'radio' ? f.checked : f.value)),
  text: document.querySelector('.app').textContent,
}));

/** Whatever on the screens a user could click, focus or type into. */
const TARGETS = '.app :is(input, textarea, select, button, a[href], [contenteditable], [tabindex], [role], [id])';

/**
 * The fields and list rows of the screens: typed into before the close, so
 * each editor holds an edit, a history and a selection. (Not a search, which
 * asks the library and shows its answer a moment later, whatever the close.)
 */
const FIELDS = '.app :is(input:not([type=checkbox], [type=radio], [type=range], [type=file], [type=search]), textarea, [contenteditable], [role=option], [role=row], [role=gridcell])';

/**
 * The targets to try, by their index: every kind the screens draw (its tag,
 * role, type, classes, and label or id with numbers taken out, so the rows
 * of a long list are one kind), the first `per` of each.
 */
const KINDS = ([sel, per]) => {
  const seen = new Map();
  const picked = [];
  document.querySelectorAll(sel).forEach((el, i) => {
    if (el.getClientRects().length === 0) return;
    const kind = [el.tagName, el.getAttribute('role'), el.getAttribute('type'), el.className,
      el.getAttribute('aria-label') ?? el.id].join('|').replace(/\d+/g, '#');
    const n = seen.get(kind) ?? 0;
    seen.set(kind, n + 1);
    if (n < per) picked.push(i);
  });
  return picked;
};

/** The centre of target `i` when it is in view, else null. (Nothing is scrolled: a long list draws anew when it is.) */
const centreOf = (page, i, sel = TARGETS) => page.evaluate(([sel, n]) => {
  const r = document.querySelectorAll(sel)[n]?.getBoundingClientRect();
  if (!r || r.width === 0 || r.height === 0) return null;
  const [x, y] = [r.x + r.width / 2, r.y + r.height / 2];
  return x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? { x, y } : null;
}, [sel, i]);

/** Opens `screen` on the demo's first film; resolves once it has drawn what it read. */
async function openScreen(page, screen) {
  await page.locator('.film-select-btn').waitFor();
  if (screen === 'Home') return;
  if (screen === 'Settings') {
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    await page.locator('.screen input').first().waitFor();
    return;
  }
  await page.locator('.film-select-btn').click();
  await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Sample Film A' }).click();
  await page.locator('.tab', { hasText: screen }).click();
  await page.locator('.tab[aria-current="page"]', { hasText: screen }).waitFor();
}

describe('a screen once the close is agreed', { concurrency: 4 }, () => {
  for (const screen of ['Home', 'Settings', ...TOOL_NAMES]) {
    test(`${screen}: every field, control and list takes nothing`, LIMIT, async () => {
      const page = await openDemo(env, EVERYTHING);
      await openScreen(page, screen);
      await idle(page);
      // An edit in every editor before the close, the last one left open in its field.
      for (const i of await page.evaluate(KINDS, [FIELDS, 2])) {
        const at = await centreOf(page, i, FIELDS);
        if (!at) continue;
        await page.mouse.dblclick(at.x, at.y);
        await page.keyboard.type('x');
      }
      await idle(page);
      assert.equal(await close(page), true, 'the close is agreed');
      await page.getByRole('dialog', { name: 'Varnelle is closing' }).waitFor();
      await idle(page);
      const before = await shown(page);
      const askedBefore = await asked(page);

      const targets = await page.evaluate(KINDS, [TARGETS, 1]);
      assert.ok(targets.length > 0, 'the screen drew nothing to try');
      for (const i of targets) {
        const at = await centreOf(page, i);
        if (at) await page.mouse.dblclick(at.x, at.y);
        await page.evaluate(([sel, n]) => document.querySelectorAll(sel)[n]?.focus({ preventScroll: true }), [TARGETS, i]);
        await page.keyboard.type('ក');
        await page.keyboard.press('Enter');
      }
      for (const key of ['Control+z', 'Control+Shift+z', 'Control+y', '2', ' ', 'ArrowRight', 'Delete', 'Backspace', 'Escape']) {
        await page.keyboard.press(key);
      }
      await idle(page);

      assert.deepEqual(await shown(page), before, 'the screens took an edit once the close was agreed');
      const askedAfter = await asked(page);
      const writes = Object.keys(askedAfter).filter((cmd) => cmd !== 'list_jobs' && askedAfter[cmd] !== askedBefore[cmd]);
      assert.deepEqual(writes, [], 'the page asked the core for work once the close was agreed');
      await page.getByRole('dialog', { name: 'Varnelle is closing' }).waitFor();
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
});

const running = (name, over = {}) => ({
  id: `transcribe-${name}`, tool: 'transcribe', dir: `/lib/${name}`, inputs: [], output: null, settings: null, state: 'running',
  parts_done: 1, parts_total: 3, note: 'Transcribing with AssemblyAI', part_fraction: 0.3, problems: 0, error: null, log: [],
  created_at: 1, updated_at: 1, ...over,
});

describe('the closing panel', () => {
  test('says what the agreed close waits for, shows a close that comes again, and gives the screens back when the studio is kept', LIMIT, async () => {
    const page = await openStandIn(env, {
      list_films: () => [translatedFilm('Alpha'), film('/lib/Harbour Talk', 'Harbour Talk.mp4')],
      list_jobs: () => [running('Harbour Talk'), running('Harbour Talk', { id: 'voice-h', tool: 'voice', state: 'paused', note: '' })],
      translate_open: () => translateView('Alpha', { 1: 'សួស្តី', 2: 'សួស្តី' }),
      create_film: () => { throw new Error('a film was made while the studio closed'); },
    });
    await openTool(page, 'Alpha', 'Translate');
    await page.getByText('1 job running').waitFor();

    assert.equal(await page.fireAndWait(CLOSE, { held: [], ids: [] }), true);
    const panel = page.getByRole('dialog', { name: 'Varnelle is closing' });
    await panel.waitFor();
    assert.equal(await panel.locator('#closing-what').innerText(), 'It waits for the work under way to stop where nothing is lost:');
    assert.deepEqual(await panel.locator('.closing-waits li').allInnerTexts(), ['Transcribe for Harbour Talk: Transcribing with AssemblyAI']);
    assert.equal(await panel.getByText('Varnelle is already closing.').count(), 0);

    // A second click on the window's close, and a file dropped on the window.
    await page.fireAndWait(CLOSE, { held: [], ids: [], again: true });
    await panel.getByText('Varnelle is already closing.').waitFor();
    await page.fire('drag://drop', { paths: ['/elsewhere/New Film.mp4'] });
    await idle(page);
    assert.deepEqual(page.calls('create_film'), [], 'a dropped file was taken while the studio closed');

    // The close ends with the studio kept: the screens take edits again.
    await page.fire('window://kept', {});
    await panel.waitFor({ state: 'detached' });
    await page.locator('#tr-2 .tr-km-cell').dblclick();
    await page.getByLabel('Khmer of cue 2').fill(TYPED);
    await page.getByLabel('Khmer of cue 2').press('Enter');
    await page.waitForCalls('translate_save', 1);
    assert.deepEqual(page.calls('translate_save')[0].edits.map((e) => [e.n, e.text]), [[2, TYPED]]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('shows while the page writes what it holds, and goes when a refused save keeps the studio open', LIMIT, async () => {
    let refuse;
    const page = await openStandIn(env, {
      list_films: () => [translatedFilm('Alpha')],
      translate_open: () => translateView('Alpha', { 1: 'សួស្តី', 2: 'សួស្តី' }),
      translate_save: () => new Promise((_, reject) => { refuse = () => reject(new Refusal('No space left on device (os error 28)')); }),
    });
    await openTool(page, 'Alpha', 'Translate');
    await page.locator('#tr-2 .tr-km-cell').dblclick();
    await page.getByLabel('Khmer of cue 2').fill(TYPED);

    const closed = page.fireAndWait(CLOSE, {});
    const panel = page.getByRole('dialog', { name: 'Varnelle is closing' });
    await panel.getByText('What you typed is being saved first.').waitFor();
    await page.waitForCalls('translate_save', 1);
    refuse();
    assert.equal(await closed, false);
    await panel.waitFor({ state: 'detached' });
    await page.locator('.app-error', { hasText: 'Varnelle stays open so that nothing is lost.' }).waitFor();
    assert.equal(await page.locator('#tr-2 .tr-km').innerText(), TYPED);
    await page.close();
  });
});
