// Every editor's save refused by a full disk, then each next step a user
// takes, on the demo back end in Chromium: an edit of the same file on
// another screen, Resume, Try again or Run again, a publish that uploads the
// file, a film switch, leaving the screen and coming back, and the window's
// close. Once room is made the user's edit lands on what it was typed for,
// nothing newer (a run's lines, another screen's edit) is written over, and
// the first close while the edit cannot be written keeps the window open.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, idle, LIMIT, openDemo, session, shownText } from './session.mjs';

const env = session();

const A = '/Users/you/Movies/Varnelle/Sample Film A';
const FULL = 'No space left on device (os error 28)';
const STAYS_OPEN = 'Varnelle stays open so that nothing is lost.';
const TYPED = 'នៅផែចាស់';
const OTHER = 'ខ្លីណាស់';
const ART = '/Users/you/Pictures/The Sea King key art';
/** A translated film with its voice track made: the Voice screen says whether its plan is saved. */
const VOICED = 'films&translated&voice=done&gkey&keys&trtick=10&vtick=10';

/** The demo's answer to a command that reads what its files hold now. */
const read = (page, cmd, args = {}) => page.evaluate(([c, a]) => globalThis.varnelleDemo.invoke(c, a), [cmd, args]);
const setFull = (page, full) => page.evaluate((f) => { globalThis.varnelleDemo.disk.full = f; }, full);
/** Holds every demo job between two of its steps (true), or lets them go on. */
const holdJobs = (page, held) => page.evaluate((h) => { globalThis.varnelleDemo.jobs.held = h; }, held);
/** How many times the page asked the demo for `cmd`. */
const asked = (page, cmd) => page.evaluate((c) => globalThis.varnelleDemo.asked[c] ?? 0, cmd);
/** The window's close: true when the studio may end. */
const close = (page) => page.evaluate(() => globalThis.varnelleDemo.close());
const khmer = async (page, n) => (await read(page, 'translate_open', { dir: A })).doc.lines[n - 1].text;
const transcript = () => `${A}/Sample Film A.en.srt`;

async function pickFilm(page, title) {
  await page.locator('.film-select-btn').click();
  await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: title }).click();
}
const tab = (page, name) => page.locator('.tab', { hasText: name }).click();
const strip = (page) => page.locator('.strip');
const finished = (page) => strip(page).locator('.strip-status', { hasText: /^Finished/ });
const banner = (page, text) => page.locator('.app-error, .cover-error').getByText(text, { exact: false });

async function typeRow(page, n, text) {
  await page.locator(`#tr-${n} .tr-km-cell`).dblclick();
  await page.getByLabel(`Khmer of cue ${n}`).fill(text);
  await page.getByLabel(`Khmer of cue ${n}`).press('Enter');
}

async function typeVoice(page, n, text) {
  await page.locator(`#vcue-${n}`).click();
  await page.locator('textarea.vtext').fill(text);
  await page.locator('textarea.vtext').press('Enter');
}

/** Presses "Run again" on the strip and confirms the cost sheet. */
async function runAgain(page, confirm) {
  await strip(page).getByRole('button', { name: 'Run again' }).click();
  await page.getByRole('dialog').getByRole('button', { name: confirm }).click();
}

/**
 * Translate's Run again, held by the demo between two of its steps: a run
 * under way that will rewrite the Khmer file, with Translate locked for it.
 */
async function translationUnderWay(page) {
  await holdJobs(page, true);
  await tab(page, 'Translate');
  await page.locator('#tr-1 .tr-km').waitFor();
  await runAgain(page, 'Translate again');
  await page.locator('#tr-1 .tr-km-cell[title="Editing waits for the running translation"]').waitFor();
}

/** A translation under way, and the user back on Voice. */
async function voiceDuringTranslation(page) {
  await translationUnderWay(page);
  await tab(page, 'Voice');
  await page.locator('#vcue-1').waitFor();
}

/** The Voice screen's save once it has settled after a save that `voice_save` asks were seen past `from`: what its strip says. */
async function voiceSaved(page, from) {
  await page.waitForFunction((n) => (globalThis.varnelleDemo.asked.voice_save ?? 0) > n, from);
  const facts = strip(page).locator('.port-facts').filter({ hasText: /Saved|Not saved|to choose/ });
  await facts.waitFor();
  return facts.innerText();
}

/** Waits for film A's newest run of `tool` to end well. */
async function runDone(page, tool) {
  const done = async () => {
    const jobs = (await read(page, 'list_jobs')).filter((j) => j.dir === A && j.tool === tool);
    return jobs.length > 0 && jobs[0].state === 'done';
  };
  assert.ok(await eventually(done), `the ${tool} run ended`);
}

/** Try again once room is made, and the run's end. */
async function tryAgain(page, tool) {
  await setFull(page, false);
  await strip(page).getByRole('button', { name: 'Try again' }).click();
  await runDone(page, tool);
}

// Each editor: how it opens on Sample Film A, the edit the disk refuses, what
// the screen shows of it and what its file holds, and its next steps that
// do more than the common ones (a film switch, leaving and coming back, the close).
const translateRun = {
  // Translate's Run again, stopped by the full disk at its write: the failed run Try again resumes.
  query: 'films&translated&trjob=full&voice=ready&gkey&keys&trtick=10&vtick=10',
  async step(page) {
    const before = await khmer(page, 3);
    await tryAgain(page, 'translate');
    await finished(page).waitFor();
    // The run's lines are kept; the user's line, edited since the run began, too.
    return async () => {
      assert.notEqual(await khmer(page, 3), before, 'the run\'s new line of cue 3');
      assert.equal(await shownText(page.locator('#tr-3 .tr-km')), await khmer(page, 3));
    };
  },
};
/**
 * The other screen that edits the same Khmer file edits cue 2, once there is
 * room; then the editor's screen shows that newer line.
 */
const khmerOnScreens = {
  Translate: { row: (page) => page.locator('#tr-2 .tr-km'), type: typeRow },
  Voice: { row: (page) => page.locator('#vcue-2'), type: typeVoice },
};
function otherScreen(from, to) {
  return {
    async step(page) {
      await tab(page, to);
      await khmerOnScreens[to].row(page).waitFor();
      await setFull(page, false);
      await khmerOnScreens[to].type(page, 2, OTHER);
      assert.ok(await eventually(async () => (await khmer(page, 2)) === OTHER), `${to}'s line was saved`);
      await tab(page, from);
      await khmerOnScreens[from].row(page).filter({ hasText: OTHER }).waitFor();
      return async () => assert.equal(await khmer(page, 2), OTHER, `${to}'s newer line of cue 2`);
    },
  };
}
const translateOther = otherScreen('Translate', 'Voice');

const editors = [
  {
    name: 'Translate\'s rows',
    query: 'films&translated&voice=ready&gkey&keys&trtick=10&vtick=10',
    tab: 'Translate',
    failure: `Could not save the translation. ${FULL}`,
    opened: (page) => page.locator('#tr-1 .tr-km').waitFor(),
    edit: (page) => typeRow(page, 1, TYPED),
    shown: (page) => shownText(page.locator('#tr-1 .tr-km')),
    written: (page) => khmer(page, 1),
    steps: { rerun: translateRun, other: translateOther },
  },
  {
    name: 'Translate\'s cue panel',
    query: 'films&translated&voice=ready&gkey&keys&trtick=10&vtick=10',
    tab: 'Translate',
    failure: `Could not save the translation. ${FULL}`,
    opened: (page) => page.locator('#tr-1 .tr-km').waitFor(),
    async edit(page) {
      await page.locator('#tr-1').click();
      await page.locator('.cue-panel textarea').fill(TYPED);
      await page.locator('.cue-panel textarea').press('Enter');
    },
    shown: (page) => shownText(page.locator('#tr-1 .tr-km')),
    written: (page) => khmer(page, 1),
    steps: { rerun: translateRun, other: translateOther },
  },
  ...['text', 'speakers'].map((what) => ({
    name: `the transcript's ${what}`,
    query: 'films&transcribed&keys&ttick=5',
    tab: 'Transcribe',
    failure: `Could not save the transcript. ${FULL}`,
    opened: (page) => page.locator('#cue-1').waitFor(),
    async edit(page) {
      if (what === 'speakers') {
        await page.getByLabel('Name for S1').fill(TYPED);
        await page.getByLabel('Name for S1').press('Enter');
        return;
      }
      await page.locator('#cue-1 .cue-text').dblclick();
      await page.getByLabel('Text of cue 1').fill(TYPED);
      await page.getByLabel('Text of cue 1').press('Enter');
    },
    shown: (page) => (what === 'speakers'
      ? page.getByLabel('Name for S1').inputValue()
      : shownText(page.locator('#cue-1 .cue-text'))),
    async written(page) {
      const t = await read(page, 'open_transcript', { path: transcript() });
      return what === 'speakers' ? t.speakers.S1.name : t.lines[0].text;
    },
    steps: {
      rerun: {
        async step(page) {
          // The lines the user did not edit.
          const lines = async () => (await read(page, 'open_transcript', { path: transcript() })).lines.slice(1, 21).map((l) => l.text).join('|');
          const before = await lines();
          // Run again while the disk refuses: the held edit is written first and refused, so no run starts, and the banner says why.
          const saves = await asked(page, 'save_transcript');
          await strip(page).getByRole('button', { name: 'Run again' }).click();
          await page.waitForFunction((n) => globalThis.varnelleDemo.asked.save_transcript > n, saves);
          await idle(page);
          const sheet = page.getByRole('dialog').getByRole('button', { name: 'Start transcription' });
          if (await sheet.count()) await sheet.click();
          await idle(page);
          const started = (await read(page, 'list_jobs')).some((j) => j.tool === 'transcribe');
          await banner(page, `Could not save the transcript. ${FULL}`).waitFor();
          // Once there is room; "Try again" when that run stopped.
          await setFull(page, false);
          const again = strip(page).getByRole('button', { name: 'Try again' });
          if (await again.count()) await again.click();
          else await runAgain(page, 'Start transcription');
          await runDone(page, 'transcribe');
          await finished(page).waitFor();
          const now = await lines();
          assert.notEqual(now, before, 'the run made a new transcript');
          const second = (await read(page, 'open_transcript', { path: transcript() })).lines[1].text;
          await page.locator('#cue-2 .cue-text', { hasText: second }).waitFor();
          // The new transcript takes the place of the one the edit was typed on.
          return {
            lands: false,
            newer: async () => {
              assert.equal(await lines(), now, 'the new transcript');
              assert.equal(started, false, 'a run started while the edit could not be written');
            },
          };
        },
      },
    },
  })),
  {
    name: 'Voice\'s texts',
    query: 'films&translated&voice=ready&gkey&keys&trtick=10&vtick=10',
    tab: 'Voice',
    failure: `Could not save. ${FULL}`,
    opened: (page) => page.locator('#vcue-1').waitFor(),
    edit: (page) => typeVoice(page, 1, TYPED),
    async shown(page) {
      await page.locator('#vcue-1').click();
      return page.locator('textarea.vtext').inputValue();
    },
    async written(page) { return (await read(page, 'voice_open', { dir: A })).cues[0].text; },
    steps: {
      other: otherScreen('Voice', 'Translate'),
      // A translation under way rewrites the Khmer file while the line cannot be written.
      'run, then another line': {
        query: VOICED,
        before: voiceDuringTranslation,
        async step(page) {
          const before3 = await khmer(page, 3);
          await setFull(page, false);
          await holdJobs(page, false);
          await runDone(page, 'translate');
          // Voice shows the run's lines once it has read them.
          await page.locator('#vcue-3 .vcue-km', { hasText: await khmer(page, 3) }).waitFor();
          // Typed after the run ended, with room.
          const from = await asked(page, 'voice_save');
          await typeVoice(page, 2, OTHER);
          const said = await voiceSaved(page, from);
          const file = [await khmer(page, 1), await khmer(page, 2)];
          assert.deepEqual({ said, file }, { said: '✓ Saved', file: [TYPED, OTHER] }, 'both typed lines are written, and only then saved');
          return async () => assert.notEqual(await khmer(page, 3), before3, 'the run\'s line of a cue nobody typed');
        },
      },
      'run, then back': {
        query: VOICED,
        before: voiceDuringTranslation,
        async step(page) {
          await setFull(page, false);
          await holdJobs(page, false);
          await runDone(page, 'translate');
          await page.getByRole('button', { name: 'Home', exact: true }).click();
          await page.locator('.tab[aria-current="page"]').waitFor({ state: 'detached' });
          await tab(page, 'Voice');
          await page.locator('#vcue-1').waitFor();
          await strip(page).locator('.port-facts').filter({ hasText: /Saved|Not saved|to choose/ }).waitFor();
          assert.equal(await khmer(page, 1), TYPED, 'the typed line is in the file');
          assert.equal(await page.locator('#vcue-1 .vcue-km').textContent(), TYPED, 'and on screen');
        },
      },
      // Another screen changes the same line by hand: the page cannot know which came later, so both are kept to choose from.
      'same line elsewhere': {
        query: VOICED,
        async step(page) {
          await tab(page, 'Translate');
          await page.locator('#tr-1 .tr-km').waitFor();
          await setFull(page, false);
          await typeRow(page, 1, OTHER);
          assert.ok(await eventually(async () => (await khmer(page, 1)) === OTHER), 'Translate\'s line was saved');
          await tab(page, 'Voice');
          const choice = page.getByRole('alert', { name: 'Edits to choose' });
          await choice.getByText(TYPED).waitFor();
          await choice.getByText(OTHER).waitFor();
          assert.equal(await khmer(page, 1), OTHER, 'the file keeps its line until the user chooses');
          // Drawn with the choice: nothing says the line was saved.
          assert.equal(await strip(page).locator('.port-facts').last().innerText(), '1 edit to choose');
          await choice.getByRole('button', { name: 'Keep yours' }).click();
          await choice.waitFor({ state: 'detached' });
        },
      },
      rerun: {
        query: 'films&translated&voice=failed&gkey&keys&trtick=10&vtick=10',
        async step(page) {
          await tryAgain(page, 'voice');
          await finished(page).waitFor();
          // The line voiced is the one the user typed.
          return async () => assert.notEqual(await page.locator('#vcue-1').getAttribute('data-state'), 'waiting');
        },
      },
    },
  },
  {
    name: 'Voice\'s plan',
    query: 'films&translated&voice=ready&keys&vtick=10',
    tab: 'Voice',
    failure: `Could not save. ${FULL}`,
    opened: (page) => page.locator('#vcue-1').waitFor(),
    edit: (page) => page.getByLabel('If it still does not fit').selectOption('cut'),
    shown: (page) => page.getByLabel('If it still does not fit').inputValue(),
    async written(page) { return (await read(page, 'voice_open', { dir: A })).draft.overrun; },
    typed: 'cut',
    steps: {
      rerun: {
        query: 'films&translated&voice=failed&keys&vtick=10',
        step: (page) => tryAgain(page, 'voice'),
      },
    },
  },
  {
    name: 'the glossary',
    query: 'films&translated&gkey&trtick=10',
    tab: 'Translate',
    failure: FULL,
    opened: (page) => page.locator('.glossary').waitFor(),
    async edit(page) {
      const glossary = page.locator('.glossary');
      await glossary.getByRole('button', { name: 'Add term' }).click();
      await glossary.getByLabel('Term', { exact: true }).last().fill('Veasna');
      await glossary.getByLabel('Khmer for Veasna').fill(TYPED);
    },
    shown: (page) => page.locator('.glossary').getByLabel('Khmer for Veasna').inputValue(),
    async written(page) { return (await read(page, 'translate_open', { dir: A })).glossary.Veasna; },
    steps: {
      rerun: {
        // A translation reads the glossary: its start writes the term first.
        async step(page) {
          await setFull(page, false);
          await runAgain(page, 'Translate again');
          await runDone(page, 'translate');
        },
      },
    },
  },
  {
    name: 'the poster\'s words',
    query: 'films&openai',
    tab: 'Poster',
    failure: ': Could not save it in /Users/you/Pictures: No space left on device',
    async opened(page) {
      await page.getByRole('button', { name: 'Choose', exact: true }).click();
      await page.getByLabel('Title, exactly as it should read').fill('ស្ដេច');
      await page.getByRole('button', { name: 'Make poster and banner' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Draw it' }).click();
      // Drawing both pictures on the demo's canvas takes a while on a busy machine.
      await strip(page).getByText(/^✓ Saved · cost/).waitFor();
    },
    edit: (page) => page.getByLabel('Title, exactly as it should read').fill(TYPED),
    shown: (page) => page.getByLabel('Title, exactly as it should read').inputValue(),
    // The saved poster: its bytes change with its words.
    written: (page) => page.evaluate((p) => [...(globalThis.varnellePosterLog.saved.get(p) ?? [])].join(), `${ART} poster.png`),
    landed: (now, before) => now !== before,
    filmless: true,
  },
  {
    name: 'a cover',
    query: 'films&combine=exported',
    tab: 'Combine',
    failure: 'The thumbnail could not be saved as',
    opened: (page) => page.locator('.covers').waitFor(),
    edit: (page) => page.locator('.covers').getByRole('button', { name: 'Make thumbnail' }).click(),
    shown: async (page) => (await page.locator('.cover[data-kind="thumbnail"]').innerText()).includes('not saved'),
    written: (page) => page.evaluate((p) => globalThis.varnelleCoverLog.saved.has(p), `${A}/Sample Film A.thumbnail.jpg`),
    typed: true,
    steps: {
      rerun: {
        // Made again once there is room, with other words: the newer picture is the one the file keeps.
        async step(page) {
          await setFull(page, false);
          await page.locator('.covers').getByLabel(/^Headline/).fill('ថ្មី');
          await page.locator('.cover[data-kind="thumbnail"]').getByRole('button', { name: 'Make again' }).click();
          const saved = () => page.evaluate((p) => globalThis.varnelleCoverLog.saved.get(p)?.join(), `${A}/Sample Film A.thumbnail.jpg`);
          assert.ok(await eventually(async () => (await saved()) !== undefined), 'the new picture was saved');
          const made = await saved();
          return async () => assert.equal(await saved(), made, 'the newer picture');
        },
      },
      publish: {
        // The film's thumbnail is the banner a new series is made with.
        query: 'films&combine=exported&sorella&eps=2',
        async step(page) {
          const path = `${A}/Sample Film A.thumbnail.jpg`;
          const starts = () => page.evaluate(() => globalThis.varnellePublishLog.starts.length);
          await tab(page, 'Publish');
          await page.locator('.publish-list > li').nth(1).waitFor();
          const publish = strip(page).getByRole('button', { name: 'Publish 2 episodes' });
          await publish.click();
          await page.locator('.app-error').getByText('The thumbnail could not be saved as', { exact: false }).waitFor();
          assert.equal(await starts(), 0, 'a publish started while its banner could not be written');

          await setFull(page, false);
          await publish.click();
          assert.ok(await eventually(async () => (await starts()) === 1), 'the publish started once there was room');
          const sent = await page.evaluate((p) => {
            const { banner } = globalThis.varnellePublishLog.starts[0];
            return banner !== null && banner.join() === globalThis.varnelleCoverLog.saved.get(p)?.join();
          }, path);
          assert.ok(sent, 'the banner file held the picture the page kept when the publish started');
        },
      },
    },
  },
  {
    name: 'a price in Settings',
    query: 'films&translated&gkey',
    tab: null,
    failure: FULL,
    opened: async () => {},
    async edit(page) {
      await page.getByLabel('Scribe v2 price in dollars per hour of audio').fill('0.35');
      await page.getByLabel('Scribe v2 price in dollars per hour of audio').press('Tab');
    },
    shown: (page) => page.getByLabel('Scribe v2 price in dollars per hour of audio').inputValue(),
    async written(page) { return String((await read(page, 'get_settings')).rates.scribe_v2); },
    typed: '0.35',
    filmless: true,
    steps: {
      other: {
        // Translate's engine switch writes the settings too.
        async step(page) {
          await pickFilm(page, 'Sample Film A');
          await tab(page, 'Translate');
          await setFull(page, false);
          await page.getByRole('group', { name: 'Translation engine' }).getByRole('button', { name: 'Claude · subscription' }).click();
          assert.ok(await eventually(async () => (await read(page, 'get_settings')).translate_engine === 'claude'), 'the engine was saved');
          await page.getByRole('button', { name: 'Settings and API keys' }).click();
          await page.getByLabel('Scribe v2 price in dollars per hour of audio').waitFor();
          return async () => assert.equal((await read(page, 'get_settings')).translate_engine, 'claude');
        },
      },
    },
  },
];

/** Whether the editor's file holds the user's edit (`before`: what it held before the edit). */
const landed = (e, now, before) => (e.landed ? e.landed(now, before) : now === (e.typed ?? TYPED));

/** Opens the editor's screen. */
async function openScreen(page, e) {
  if (e.tab === null) await page.getByRole('button', { name: 'Settings and API keys' }).click();
  else await tab(page, e.tab);
}

// The next steps every editor takes; each returns what it expects at the end.
const common = {
  async film(page, e) {
    await pickFilm(page, 'Sample Film B');
    await page.locator('.film-select-btn', { hasText: 'Sample Film B' }).waitFor();
    await pickFilm(page, 'Sample Film A');
    assert.ok(await eventually(async () => (await e.shown(page)) === (e.typed ?? TYPED)), 'the edit is on screen again');
  },
  async back(page, e) {
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.locator('.tab[aria-current="page"]').waitFor({ state: 'detached' });
    await openScreen(page, e);
    assert.ok(await eventually(async () => (await e.shown(page)) === (e.typed ?? TYPED)), 'the edit is on screen again');
  },
  async close(page, e) {
    assert.equal(await close(page), false, 'the first close ended the studio');
    await banner(page, STAYS_OPEN).waitFor();
    assert.equal(await close(page), true, 'the second close kept the studio open');
  },
};

const cases = editors.flatMap((e) => [
  ...Object.entries(e.steps ?? {}).map(([step, how]) => ({ e, step, how })),
  ...Object.keys(common).filter((step) => !(step === 'film' && e.filmless)).map((step) => ({ e, step, how: null })),
]);

describe('an editor\'s refused save, and the next step', { concurrency: 4 }, () => {
  for (const { e, step, how } of cases) {
    test(`${e.name}: ${step}`, LIMIT, async () => {
      const page = await openDemo(env, how?.query ?? e.query);
      await page.locator('.film-select-btn').waitFor();
      if (!e.filmless) await pickFilm(page, 'Sample Film A');
      await openScreen(page, e);
      await e.opened(page);
      const before = await e.written(page);
      await how?.before?.(page, e);
      await setFull(page, true);
      await e.edit(page);
      await banner(page, e.failure).waitFor();
      assert.equal(await e.written(page), before, 'the refused save changed the file');

      const outcome = how ? await how.step(page, e) : await common[step](page, e);
      if (!how) assert.equal(await e.written(page), before, `written during the ${step} while the disk refused`);
      const { lands = true, newer = null } = typeof outcome === 'function' ? { newer: outcome } : (outcome ?? {});

      await setFull(page, false);
      assert.equal(await close(page), true, 'a close once there is room ends the studio');
      if (lands) assert.ok(landed(e, await e.written(page), before), 'the edit landed');
      await newer?.();
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
});

// Every other editor whose file a run rewrites is locked while that run goes
// on, so no typed value can meet the run's (Voice's texts during a
// translation are the one exception, searched above).
const lockedDuringRuns = [
  {
    name: 'Translate\'s rows and cue panel, during a translation',
    query: 'films&translated&voice=ready&gkey&keys&trtick=10',
    tab: 'Translate',
    start: (page) => runAgain(page, 'Translate again'),
    async locked(page) {
      await page.locator('#tr-1 .tr-km-cell[title="Editing waits for the running translation"]').waitFor();
      await page.locator('#tr-1').click();
      await page.locator('.cue-panel textarea:disabled').waitFor();
    },
  },
  {
    name: 'the transcript, during a transcription',
    query: 'films&transcribed&keys&ttick=5',
    tab: 'Transcribe',
    async start(page) {
      await strip(page).getByRole('button', { name: 'Run again' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Start transcription' }).click();
    },
    locked: (page) => page.locator('#cue-1').waitFor({ state: 'detached' }),
  },
  {
    name: 'Voice\'s texts and plan, during a voicing',
    query: 'films&translated&voice=failed&keys&vtick=10',
    tab: 'Voice',
    start: (page) => strip(page).getByRole('button', { name: 'Try again' }).click(),
    async locked(page) {
      await page.locator('#vcue-1').click();
      await page.locator('textarea.vtext:disabled').waitFor();
      await page.getByLabel('If it still does not fit').and(page.locator(':disabled')).waitFor();
    },
  },
];

describe('an editor whose file a run rewrites', { concurrency: 3 }, () => {
  for (const c of lockedDuringRuns) {
    test(`${c.name}: locked`, LIMIT, async () => {
      const page = await openDemo(env, c.query);
      await pickFilm(page, 'Sample Film A');
      await holdJobs(page, true);
      await tab(page, c.tab);
      await c.start(page);
      await c.locked(page);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
});
