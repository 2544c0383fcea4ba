// Translate and its translation editor on the demo back end, in Chromium.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { LIMIT, openDemo, session, shownText } from './session.mjs';
import { holdBack, khmerOut, openStandIn, openTool, Refusal, translatedFilm, translateView, wait } from './standin.mjs';

const env = session();

/** The demo with `query`, Sample Film A chosen and the Translate screen open. */
async function openTranslate(query) {
  const page = await openDemo(env, query);
  await page.locator('.film-select-btn').click();
  await page.getByRole('option', { name: /Sample Film A/ }).click();
  await page.locator('.tab', { hasText: 'Translate' }).click();
  await page.locator('.strip').waitFor();
  return page;
}

/** The film menu; its options are found inside it, not among the thousands of cue rows. */
async function pickFilm(page, title) {
  await page.locator('.film-select-btn').click();
  await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: title }).click();
}

const status = (page) => page.locator('.strip-status').innerText();
const primary = (page) => page.locator('.strip .btn-primary');
const row = (page, n) => page.locator(`#tr-${n}`);

async function editCue(page, n, text) {
  await row(page, n).locator('.tr-km-cell').dblclick();
  const area = page.getByLabel(`Khmer of cue ${n}`);
  await area.fill(text);
  await area.press('Enter');
}

describe('Translate on the demo back end', () => {
  test('a film without source subtitles shows the drop card with films that have one', LIMIT, async () => {
    const page = await openTranslate('films');
    await page.getByRole('heading', { name: 'Drop a speaker-labelled .srt' }).waitFor();
    assert.equal(await page.locator('.strip .btn-primary').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the key is needed, then saved; a run is followed live and opens the editor', LIMIT, async () => {
    const page = await openTranslate('films&transcribed&trtick=40');
    await page.locator('.key-card[data-emphasis]').waitFor();
    assert.equal(await status(page), 'Needs a Gemini key');
    assert.equal(await primary(page).getAttribute('title'), 'Add the key first');
    const card = page.locator('.key-card[data-emphasis]');
    await card.getByLabel('Google AI Studio API key').fill('g-1');
    await card.getByRole('button', { name: 'Save key and check it' }).click();
    await page.getByRole('heading', { name: 'Ready to translate' }).waitFor();
    assert.match(await status(page), /^1,842 cues · about \$0\.\d\d$/);

    await primary(page).click();
    const sheet = page.getByRole('dialog');
    await sheet.waitFor();
    assert.equal(await sheet.getByRole('heading').innerText(), 'Start the translation?');
    await sheet.getByRole('button', { name: 'Start translation' }).click();
    await page.locator('.tr-live-head').waitFor();
    await page.locator('.tr-row .tr-pending', { hasText: 'Translating…' }).first().waitFor();
    assert.equal(await page.locator('.tr-follow').getAttribute('aria-pressed'), 'true');
    await page.locator('.tr-live-head').waitFor({ state: 'detached' });
    await page.locator('.tr-editor').waitFor();
    assert.match(await status(page), /^Finished/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('one cue costs "≈ $0.01 or less"; an edited cue always asks, in both redo forms; undo from the header', LIMIT, async () => {
    const page = await openTranslate('films&translated&gkey');
    await page.locator('.tr-editor').waitFor();
    await editCue(page, 2, 'សួស្តី');
    await page.locator('.port-facts', { hasText: '✓ Saved' }).waitFor();
    assert.equal(await shownText(row(page, 2).locator('.tr-km')), 'សួស្តី');

    // From the panel: the edited cue opens the sheet although the run is cheap.
    await row(page, 2).click();
    await page.getByRole('button', { name: 'Retranslate this cue' }).click();
    const sheet = page.getByRole('dialog');
    await sheet.waitFor();
    assert.equal(await sheet.getByRole('heading').innerText(), 'Translate cue 2 again?');
    assert.match(await sheet.innerText(), /≈ \$0\.01 or less/);
    assert.match(await sheet.innerText(), /You edited this line by hand; your version is replaced\./);
    await sheet.getByRole('button', { name: 'Cancel' }).click();

    // From a selection of rows.
    await row(page, 1).click();
    await row(page, 3).click({ modifiers: ['Shift'] });
    await page.locator('.tr-picked', { hasText: '3 cues selected' }).waitFor();
    await page.getByRole('button', { name: 'Translate 3 cues again' }).click();
    await sheet.waitFor();
    assert.equal(await sheet.getByRole('heading').innerText(), 'Translate 3 cues again?');
    assert.match(await sheet.innerText(), /1 of them you edited by hand; your version is replaced\./);
    await sheet.getByRole('button', { name: 'Cancel' }).click();

    await page.locator('[aria-label="Undo"]').click();
    await page.waitForFunction(() => document.querySelector('#tr-2 .tr-km')?.textContent !== 'សួស្តី');
    await page.locator('.port-facts', { hasText: '✓ Saved' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('Undo is off while a translation runs, so an edit made before it stays', LIMIT, async () => {
    const page = await openTranslate('films&translated&gkey&trtick=3000');
    await page.locator('.tr-editor').waitFor();
    const undo = page.locator('.header').getByRole('button', { name: 'Undo' });
    await editCue(page, 2, 'សួស្តី');
    await page.locator('.port-facts', { hasText: '✓ Saved' }).waitFor();
    assert.equal(await undo.isDisabled(), false);

    await row(page, 5).click();
    await page.getByRole('button', { name: 'Retranslate this cue' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Translate again' }).click();
    await page.locator('.strip-status', { hasText: / · \d+%$/ }).waitFor();
    assert.equal(await undo.isDisabled(), true);
    await page.locator('.logo').focus();
    await page.keyboard.press('Control+z');

    await page.locator('.strip-status', { hasText: /^Finished/ }).waitFor();
    await page.locator('.tr-editor').waitFor();
    assert.equal(await shownText(row(page, 2).locator('.tr-km')), 'សួស្តី');
    assert.equal(await undo.isDisabled(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the stale banner: keep as it is, yet the removed cue still offers "Update the file"', LIMIT, async () => {
    const page = await openTranslate('films&stale&gkey');
    const banner = page.locator('.stale-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /3 cues changed or new, 1 gone\./);
    await banner.getByRole('button', { name: 'Translate only those 3 cues' }).waitFor();
    await banner.getByRole('button', { name: 'Keep as it is' }).click();
    await banner.getByRole('button', { name: 'Update the file' }).waitFor();
    assert.match(await banner.innerText(), /no cue's text, time or speaker changed, 1 gone\./);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the shorter review applies the ticked proposals as one step', LIMIT, async () => {
    const page = await openTranslate('films&proposals&gkey');
    const review = page.locator('.review');
    await review.waitFor();
    const use = review.getByRole('button', { name: /^Use \d+ ticked$/ });
    const ticked = Number((await use.innerText()).match(/\d+/)[0]);
    assert.ok(ticked > 0);
    await use.click();
    await page.locator('.tr-editor').waitFor();
    await page.locator('.port-facts', { hasText: '✓ Saved' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a cue handed over by the Voice screen opens alone, and an edit is saved on a film switch', LIMIT, async () => {
    const page = await openTranslate('films&translated&gkey');
    await page.locator('.tr-editor').waitFor();
    await page.evaluate(() => sessionStorage.setItem('translate.focusCue', JSON.stringify({ srt: '/Users/you/Movies/Varnelle/Sample Film A/Sample Film A.km.srt', n: 612 })));
    await page.locator('.tab', { hasText: 'Voice' }).click();
    await page.locator('.tab', { hasText: 'Translate' }).click();
    await page.locator('.cue-panel h2', { hasText: 'Cue 612' }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('translate.focusCue')), null);
    assert.equal(await row(page, 612).getAttribute('aria-selected'), 'true');

    await editCue(page, 612, 'បានកែ');
    // Switch films at once: the edit must still reach the file it was made for.
    await pickFilm(page, 'Sample Film B');
    await page.getByRole('heading', { name: 'Drop a speaker-labelled .srt' }).waitFor();
    await pickFilm(page, 'Sample Film A');
    await page.locator('.tr-editor').waitFor();
    assert.equal(await shownText(row(page, 612).locator('.tr-km')), 'បានកែ');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a glossary term typed just before leaving is kept, for the film it was typed for', LIMIT, async () => {
    const page = await openTranslate('films&translated&gkey');
    await page.locator('.tr-editor').waitFor();
    const glossary = page.locator('.glossary');
    const addTerm = async (term, km) => {
      await glossary.getByRole('button', { name: 'Add term' }).click();
      await glossary.getByLabel('Term', { exact: true }).last().fill(term);
      await glossary.getByLabel(`Khmer for ${term}`).last().fill(km);
    };
    const terms = () => glossary.getByLabel('Term', { exact: true }).evaluateAll((inputs) => inputs.map((i) => i.value));

    await addTerm('Veasna', 'វាសនា');
    await page.locator('.tab', { hasText: 'Voice' }).click();
    await page.locator('.tab', { hasText: 'Translate' }).click();
    await page.locator('.tr-editor').waitFor();
    assert.ok((await terms()).includes('Veasna'), 'left for another screen at once');

    await addTerm('Kosal', 'កុសល');
    await pickFilm(page, 'Sample Film B');
    await page.getByRole('heading', { name: 'Drop a speaker-labelled .srt' }).waitFor();
    await pickFilm(page, 'Sample Film A');
    await page.locator('.tr-editor').waitFor();
    assert.ok((await terms()).includes('Kosal'), 'another film chosen at once');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('Translate in the shell', () => {
  const SHORT = 'ខ្លី';
  const HI = 'សួស្តី';
  const LONG = 'សួស្តីបងប្អូនទាំងអស់គ្នានៅទីនេះ';
  const [filmOf, outOf, viewOf] = [translatedFilm, khmerOut, translateView];
  /** The film's translation job, done: the screen opens the film's file again. */
  const doneJob = (name) => ({
    id: 'translate-2', tool: 'translate', dir: `/lib/${name}`, inputs: [], output: outOf(name), settings: { task: 'translate' }, state: 'done',
    parts_done: 2, parts_total: 2, note: '', part_fraction: 0, problems: 0, error: null, log: [], created_at: 20, updated_at: 21,
  });
  const tick = (page, n) => page.locator('.review').getByLabel(`Use the shorter line for cue ${n}`);

  test('the proposals under review can be neither used nor discarded until a finished job\'s file has replaced the document', LIMIT, async () => {
    const out = outOf('Clip');
    let proposals = { 2: SHORT };
    let jobs = [];
    // The view asked for when the job is done comes only when the test lets it.
    let letViewCome;
    const viewHeld = new Promise((resolve) => { letViewCome = resolve; });
    let opens = 0;
    const page = await openStandIn(env, {
      list_films: () => [filmOf('Clip')],
      list_jobs: () => jobs,
      key_statuses: () => ({ gemini: true }),
      translate_open: async () => {
        opens += 1;
        if (opens === 2) await viewHeld;
        return viewOf('Clip', { 1: HI, 2: LONG }, { proposals });
      },
      translate_clear_proposals: () => { proposals = {}; },
    });
    await openTool(page, 'Clip', 'Translate');
    const review = page.locator('.review');
    const use = review.getByRole('button', { name: 'Use 1 ticked' });
    const discard = review.getByRole('button', { name: 'Discard all' });
    await use.waitFor();
    assert.equal(await use.isDisabled(), false);

    // A run of the film ends: editing waits for its file.
    const done = doneJob('Clip');
    jobs = [done];
    await page.fire('job://progress', done);
    await page.waitForCalls('translate_open', 2);
    assert.deepEqual([await use.isDisabled(), await discard.isDisabled()], [true, true]);

    letViewCome();
    await review.getByRole('button', { name: 'Use 1 ticked' }).and(page.locator(':enabled')).waitFor();
    assert.equal(await discard.isDisabled(), false);
    await use.click();
    await page.locator('#tr-2 .tr-km', { hasText: SHORT }).waitFor();
    assert.deepEqual(await page.waitForCalls('translate_clear_proposals', 1), [{ path: out }]);
    const [saved] = await page.waitForCalls('translate_save', 1);
    assert.deepEqual(saved.edits.find((e) => e.n === 2), { n: 2, text: SHORT, edited: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the ticks belong to the film on screen: after a switch, Use applies the other film\'s own ticked proposal', LIMIT, async () => {
    // Alpha's cue 1 starts ticked and its cue 2 is ticked by hand; Beta also
    // has a cue 1, whose proposal is longer and starts unticked.
    const views = {
      '/lib/Alpha': viewOf('Alpha', { 1: LONG, 2: HI }, { proposals: { 1: SHORT, 2: LONG } }),
      '/lib/Beta': viewOf('Beta', { 1: HI, 3: LONG }, { proposals: { 1: LONG, 3: SHORT } }),
    };
    const page = await openStandIn(env, {
      list_films: () => [filmOf('Alpha'), filmOf('Beta')],
      key_statuses: () => ({ gemini: true }),
      translate_open: ({ dir }) => views[dir],
    });
    await openTool(page, 'Alpha', 'Translate');
    await tick(page, 2).check();
    await page.locator('.review').getByRole('button', { name: 'Use 2 ticked' }).waitFor();

    await pickFilm(page, 'Beta');
    await tick(page, 3).waitFor();
    assert.deepEqual([await tick(page, 1).isChecked(), await tick(page, 3).isChecked()], [false, true]);
    await page.locator('.review').getByRole('button', { name: 'Use 1 ticked' }).click();
    await row(page, 3).locator('.tr-km', { hasText: SHORT }).waitFor();
    const [saved] = await page.waitForCalls('translate_save', 1);
    assert.equal(saved.path, outOf('Beta'));
    assert.deepEqual(saved.edits, [{ n: 3, text: SHORT, edited: true }]);
    assert.deepEqual(page.calls('translate_clear_proposals'), [{ path: outOf('Beta') }]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a failed open after a run keeps editing off and offers Try again, which opens the run\'s file', LIMIT, async () => {
    const cases = [
      { name: 'proposals under review', proposals: { 2: SHORT } },
      { name: 'the editor', proposals: {} },
    ];
    for (const c of cases) {
      let jobs = [];
      let opens = 0;
      const page = await openStandIn(env, {
        list_films: () => [filmOf('Clip')],
        list_jobs: () => jobs,
        key_statuses: () => ({ gemini: true }),
        translate_open: () => {
          opens += 1;
          if (opens === 2) throw new Refusal('Permission denied (os error 13)');
          return opens === 1 ? viewOf('Clip', { 1: HI, 2: LONG }, { proposals: c.proposals }) : viewOf('Clip', { 1: HI, 2: SHORT });
        },
      });
      await openTool(page, 'Clip', 'Translate');
      await row(page, 1).or(page.locator('.review')).first().waitFor();
      const done = doneJob('Clip');
      jobs = [done];
      await page.fire('job://progress', done);

      const failed = page.locator('.fail-box', { hasText: 'Could not open the translation. Permission denied (os error 13)' });
      await failed.waitFor();
      if (Object.keys(c.proposals).length > 0) {
        const review = page.locator('.review');
        assert.deepEqual(
          [await review.getByRole('button', { name: 'Use 1 ticked' }).isDisabled(), await review.getByRole('button', { name: 'Discard all' }).isDisabled()],
          [true, true], c.name,
        );
      } else {
        await row(page, 2).click();
        assert.equal(await page.locator('.tr-panel-edit').isEditable(), false, c.name);
      }
      assert.deepEqual([page.calls('translate_save'), page.calls('translate_clear_proposals')], [[], []], c.name);

      await failed.getByRole('button', { name: 'Try again' }).click();
      await row(page, 2).locator('.tr-km', { hasText: SHORT }).waitFor();
      await row(page, 2).click();
      assert.equal(await page.locator('.tr-panel-edit').isEditable(), true, c.name);
      assert.deepEqual([opens, await failed.count()], [3, 0], c.name);
      assert.deepEqual(page.errors, [], c.name);
      await page.close();
    }
  });

  test('film A, then B, then A again: editing waits for A\'s own new view, whether B is still opening or failed to open', LIMIT, async () => {
    const EDIT = 'បានកែ';
    for (const betaFails of [false, true]) {
      const name = betaFails ? 'B failed' : 'B still opening';
      let letBetaCome;
      const betaHeld = new Promise((resolve) => { letBetaCome = resolve; });
      let letAlphaCome;
      const alphaHeld = new Promise((resolve) => { letAlphaCome = resolve; });
      let alphaOpens = 0;
      const page = await openStandIn(env, {
        list_films: () => [filmOf('Alpha'), filmOf('Beta')],
        key_statuses: () => ({ gemini: true }),
        translate_open: async ({ dir }) => {
          if (dir === '/lib/Beta') {
            if (betaFails) throw new Refusal('Permission denied (os error 13)');
            await betaHeld;
            return viewOf('Beta', { 1: HI });
          }
          alphaOpens += 1;
          if (alphaOpens === 1) return viewOf('Alpha', { 1: HI, 2: LONG });
          // Alpha's file changed while the user was away: cue 2 now holds the shorter line.
          await alphaHeld;
          return viewOf('Alpha', { 1: HI, 2: SHORT });
        },
      });
      const panel = page.locator('.tr-panel-edit');
      await openTool(page, 'Alpha', 'Translate');
      await row(page, 2).click();
      await panel.and(page.locator(':enabled')).waitFor();

      await pickFilm(page, 'Beta');
      await page.waitForCalls('translate_open', 2);
      if (betaFails) await page.locator('.tr-open-failed').waitFor();
      await pickFilm(page, 'Alpha');
      await page.waitForCalls('translate_open', 3);
      assert.equal(await panel.isEditable(), false, name);
      await row(page, 1).locator('.tr-km-cell').dblclick();
      assert.equal(await page.getByLabel('Khmer of cue 1').count(), 0, name);

      letAlphaCome();
      await row(page, 2).locator('.tr-km', { hasText: SHORT }).waitFor();
      await editCue(page, 1, EDIT);
      const [saved] = await page.waitForCalls('translate_save', 1);
      assert.deepEqual(saved, { path: outOf('Alpha'), edits: [{ n: 1, text: EDIT, edited: true }] }, name);
      letBetaCome();
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  });

  test('while the chosen film\'s file has not opened, no action plans a run from the lines still on screen', LIMIT, async () => {
    const alpha = viewOf('Alpha', { 1: HI, 2: LONG, 3: HI }, { stale: [1] });
    alpha.doc.lines[2].failed = 'The answer had no line for this cue.';
    const page = await openStandIn(env, {
      list_films: () => [filmOf('Alpha'), filmOf('Beta')],
      key_statuses: () => ({ gemini: true }),
      translate_open: ({ dir }) => {
        if (dir === '/lib/Beta') throw new Refusal('Permission denied (os error 13)');
        return alpha;
      },
    });
    await openTool(page, 'Alpha', 'Translate');
    await row(page, 1).click();
    await row(page, 3).click({ modifiers: ['Shift'] });
    const actions = [
      page.getByRole('button', { name: 'Preview shorter lines (1)' }),
      page.getByRole('button', { name: 'Translate 3 cues again' }),
      page.locator('.strip').getByRole('button', { name: 'Run again' }),
      page.locator('.stale-banner').getByRole('button', { name: 'Translate only those 1 cue' }),
      page.locator('.stale-banner').getByRole('button', { name: 'Keep as it is' }),
    ];
    const disabled = () => Promise.all(actions.map((a) => a.isDisabled()));
    await actions[1].waitFor();
    assert.deepEqual(await disabled(), actions.map(() => false), 'on Alpha');

    await pickFilm(page, 'Beta');
    await page.locator('.tr-open-failed').waitFor();
    assert.deepEqual(await disabled(), actions.map(() => true), 'Beta chosen');
    await page.locator('.filter-chip', { hasText: 'Failed' }).click();
    assert.equal(await page.getByRole('button', { name: 'Translate the 1 failed cue again' }).isDisabled(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a cost sheet whose quote comes back after another film was chosen does not open', LIMIT, async () => {
    let letQuoteCome;
    const quoteHeld = new Promise((resolve) => { letQuoteCome = resolve; });
    const estimate = { usd: 2.5, rate: { usd: 0.5, listed_on: '2026-11-21' }, under_dont_ask: false };
    const page = await openStandIn(env, {
      list_films: () => [filmOf('Alpha'), filmOf('Beta')],
      key_statuses: () => ({ gemini: true }),
      translate_open: ({ dir }) => (dir === '/lib/Beta' ? viewOf('Beta', { 1: SHORT }) : viewOf('Alpha', { 1: HI, 2: LONG })),
      translate_quote: async ({ plan }) => {
        if (plan.kind === 'shorter') await quoteHeld;
        return { cues: 1, chars: 40, engine: 'Gemini 3 Flash', estimate };
      },
    });
    await openTool(page, 'Alpha', 'Translate');
    await page.getByRole('button', { name: 'Preview shorter lines (1)' }).click();
    while (!page.calls('translate_quote').some(({ plan }) => plan.kind === 'shorter')) await wait(20);
    await pickFilm(page, 'Beta');
    await row(page, 1).locator('.tr-km', { hasText: SHORT }).waitFor();
    letQuoteCome();
    await page.settle('translate_quote');
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.deepEqual(page.calls('translate_start'), []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('suggestions stay with the film and cue they were asked for: another film never shows them, and Translate back on the film shows them, still coming or come', LIMIT, async () => {
    const ALPHA_SHORT = 'អាល់ហ្វា';
    const BUSY = 'Gemini is busy. Try again in a minute.';
    // `away`: where the user goes once the ask is sent; `lands`: whether the
    // answer comes while there, or once Translate shows Alpha again.
    const cases = [
      { away: 'film', lands: 'away', reply: 'lines' },
      { away: 'film', lands: 'away', reply: 'error' },
      { away: 'film', lands: 'back', reply: 'lines' },
      { away: 'screen', lands: 'away', reply: 'lines' },
      { away: 'screen', lands: 'back', reply: 'lines' },
    ];
    const failed = [];
    for (const c of cases) {
      const name = `another ${c.away}, answer ${c.lands === 'away' ? 'while away' : 'once back'}, ${c.reply}`;
      const gate = holdBack();
      const page = await openStandIn(env, {
        list_films: () => [filmOf('Alpha'), filmOf('Beta')],
        key_statuses: () => ({ gemini: true }),
        translate_open: ({ dir }) => (dir === '/lib/Beta' ? viewOf('Beta', { 1: HI, 2: HI }) : viewOf('Alpha', { 1: HI, 2: LONG })),
        translate_quote: () => ({ cues: 1, chars: 40, engine: 'Gemini 3 Flash', estimate: null }),
        translate_alternatives: async ({ n }) => {
          await gate.until;
          if (c.reply === 'error') throw new Refusal(BUSY);
          return { shorter: n === 2 ? ALPHA_SHORT : SHORT, closer: LONG };
        },
      });
      try {
        const ask = page.getByRole('button', { name: 'Ask for a shorter and a closer line' });
        const asking = page.getByRole('button', { name: 'Asking…' });
        const panel = page.locator('.tr-panel-edit').and(page.locator(':enabled'));
        await openTool(page, 'Alpha', 'Translate');
        await row(page, 2).click();
        await ask.click();
        await page.waitForCalls('translate_alternatives', 1);

        if (c.away === 'film') {
          // Beta keeps cue 2 selected: its panel shows its own state, before and after Alpha's answer.
          await pickFilm(page, 'Beta');
          await panel.waitFor();
          assert.equal(await page.locator('.cue-panel h2').innerText(), 'Cue 2');
          assert.deepEqual([await asking.count(), await ask.isDisabled()], [0, false]);
        } else {
          await page.locator('.logo').click();
          await row(page, 2).waitFor({ state: 'detached' });
        }
        if (c.lands === 'away') {
          gate.release();
          await page.settle('translate_alternatives');
          if (c.away === 'film') {
            assert.deepEqual([await page.locator('.alts').count(), await page.locator('.cue-panel [role=alert]').count()], [0, 0]);
            assert.equal(await ask.isDisabled(), false);
          }
        }

        if (c.away === 'film') await pickFilm(page, 'Alpha');
        else await page.locator('.tab', { hasText: 'Translate' }).click();
        await row(page, 2).locator('.tr-km', { hasText: LONG }).waitFor();
        await row(page, 2).click();
        await panel.waitFor();
        if (c.lands === 'back') {
          // Still coming: the press stays held, so nothing is asked, or paid, twice.
          assert.equal(await asking.isDisabled(), true);
          gate.release();
        }
        if (c.reply === 'error') {
          await page.locator('.cue-panel [role=alert]', { hasText: BUSY }).waitFor();
          assert.equal(await ask.isDisabled(), false);
        } else {
          await page.locator('.alt-card', { hasText: 'Shorter' }).getByRole('button', { name: 'Use' }).click();
          await row(page, 2).locator('.tr-km', { hasText: ALPHA_SHORT }).waitFor();
          const [saved] = await page.waitForCalls('translate_save', 1);
          assert.deepEqual(saved, { path: outOf('Alpha'), edits: [{ n: 2, text: ALPHA_SHORT, edited: true }] });
        }
        assert.equal(page.calls('translate_alternatives').length, 1, 'paid calls');
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${name}: ${e.message}`);
      }
      gate.release();
      await page.close();
    }
    assert.deepEqual(failed, []);
  });

  test('suggestions shown on one film are gone on another, so Use cannot write them into its file', LIMIT, async () => {
    const page = await openStandIn(env, {
      list_films: () => [filmOf('Alpha'), filmOf('Beta')],
      key_statuses: () => ({ gemini: true }),
      translate_open: ({ dir }) => (dir === '/lib/Beta' ? viewOf('Beta', { 1: HI, 2: HI }) : viewOf('Alpha', { 1: HI, 2: LONG })),
      translate_quote: () => ({ cues: 1, chars: 40, engine: 'Gemini 3 Flash', estimate: null }),
      translate_alternatives: () => ({ shorter: SHORT, closer: LONG }),
    });
    await openTool(page, 'Alpha', 'Translate');
    await row(page, 2).click();
    await page.getByRole('button', { name: 'Ask for a shorter and a closer line' }).click();
    await page.locator('.alts').waitFor();

    await pickFilm(page, 'Beta');
    await page.locator('.tr-panel-edit').and(page.locator(':enabled')).waitFor();
    assert.equal(await page.locator('.cue-panel h2').innerText(), 'Cue 2');
    assert.equal(await page.locator('.alts').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Ask for a shorter and a closer line' }).isDisabled(), false);
    assert.deepEqual(page.calls('translate_save'), []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('Use waits for the view that "Keep as it is" loads again', LIMIT, async () => {
    let opens = 0;
    let letViewCome;
    const viewHeld = new Promise((resolve) => { letViewCome = resolve; });
    const page = await openStandIn(env, {
      list_films: () => [filmOf('Clip')],
      key_statuses: () => ({ gemini: true }),
      translate_open: async () => {
        opens += 1;
        if (opens === 1) return viewOf('Clip', { 1: HI, 2: LONG }, { proposals: { 2: SHORT }, stale: [1] });
        await viewHeld;
        return viewOf('Clip', { 1: HI, 2: LONG }, { proposals: { 2: SHORT } });
      },
    });
    await openTool(page, 'Clip', 'Translate');
    const use = page.locator('.review').getByRole('button', { name: 'Use 1 ticked' });
    await use.and(page.locator(':enabled')).waitFor();
    await page.locator('.stale-banner').getByRole('button', { name: 'Keep as it is' }).click();
    await page.waitForCalls('translate_open', 2);
    assert.equal(await use.isDisabled(), true);

    letViewCome();
    await page.locator('.stale-banner').waitFor({ state: 'detached' });
    await use.and(page.locator(':enabled')).click();
    const [saved] = await page.waitForCalls('translate_save', 1);
    assert.deepEqual(saved.edits.find((e) => e.n === 2), { n: 2, text: SHORT, edited: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
