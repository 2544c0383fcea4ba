// What the page holds but has not yet written, in the stand-in shell: the
// window's close waits until it is written (and keeps the studio open once
// when a save fails), an edit open on any screen is committed to the film
// and cue it was typed for whatever takes its editor away, each film keeps
// its own failed save until it is written, and used proposals leave their
// file only once their lines are saved.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, idle, LIMIT, session, shownText } from './session.mjs';
import { film, holdBack, khmerOut, openStandIn, openTool, Refusal, translatedFilm, translateView } from './standin.mjs';

const env = session();

const CLOSE = 'window://close';
const FULL = 'No space left on device (os error 28)';
const STAYS_OPEN = 'Varnelle stays open so that nothing is lost. Make room or fix the folder, then close again; closing again now quits without it.';
const SHORT = 'ខ្លី';
const HI = 'សួស្តី';
const TYPED = 'នៅផែចាស់';

const [filmOf, outOf, viewOf] = [translatedFilm, khmerOut, translateView];
/** The lines the saves sent, by cue number: a save sends the cues the user changed. */
const sent = (page) => Object.assign({}, ...page.calls('translate_save').map((s) => Object.fromEntries(s.edits.map((e) => [e.n, e.text]))));

/** Types `text` into cue `n`'s Khmer in place, and commits it with Enter unless `enter` is false. */
async function typeInRow(page, n, text, enter = true) {
  await page.locator(`#tr-${n} .tr-km-cell`).dblclick();
  await page.getByLabel(`Khmer of cue ${n}`).fill(text);
  if (enter) await page.getByLabel(`Khmer of cue ${n}`).press('Enter');
}

async function pickFilm(page, title) {
  await page.locator('.film-select-btn').click();
  await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: title }).click();
}

/**
 * A stand-in whose films' Khmer files hold `files` (film → cue → text):
 * translate_open reads them, translate_save writes the lines it is given
 * into them, or is refused
 * while `refused(film)` holds (a full disk).
 */
function khmerFiles(files, refused) {
  const name = (path) => path.split('/').filter(Boolean).at(path.endsWith('.km.srt') ? -2 : -1);
  return {
    list_films: () => Object.keys(files).map(filmOf),
    translate_open: ({ dir }) => viewOf(name(dir), files[name(dir)]),
    translate_save: ({ path, edits }) => {
      if (refused(name(path))) throw new Refusal(FULL);
      files[name(path)] = { ...files[name(path)], ...Object.fromEntries(edits.map((e) => [e.n, e.text])) };
    },
  };
}

const voiceCue = (n) => ({
  n, start_ms: n * 1000, end_ms: n * 1000 + 800, speaker: 1, text: HI, state: 'waiting', voice_ms: null, speed: 1, over_ms: 0,
  gap_ms: 0, max_speed: 1.3, rule: 'flag', peaks: [], clip: null, reason: null, chars: 6,
});
/** The Voice plan of film `name`: two cues of S1. */
const planOf = (name) => ({
  srt: `/lib/${name}/${name}.km.srt`, out: `/lib/${name}/${name}.km.wav`, out_exists: false,
  draft: { cast: { S1: { voice: 'km-KH-PisethNeural', pitch_st: 0, pace: 1 } }, max_speed: 1.15, overrun: 'flag', fixes: {}, per_speaker: false, clips: false },
  speakers: { S1: { name: 'Dara', gender: 'male' } }, tags: ['S1'], cues: [voiceCue(1), voiceCue(2)], changed: [],
  total_ms: 20000, voices: [{ id: 'km-KH-PisethNeural', label: 'Piseth · male', gender: 'male', styles: [] }],
  engine: 'azure', pitch_st: [-4, 4], pace: [0.8, 1.2],
});

/** Whether `promise` is still unsettled once the page has done all it had to do. */
async function pending(page, promise) {
  let settled = false;
  promise.then(() => { settled = true; }, () => { settled = true; });
  await idle(page);
  return !settled;
}

describe('the window\'s close', () => {
  test('writes a Khmer line being typed, or committed with Enter just before, and answers only once it is written', LIMIT, async () => {
    for (const [name, enter] of [['typed, no Enter', false], ['committed with Enter', true]]) {
      const gate = holdBack();
      const page = await openStandIn(env, {
        list_films: () => [filmOf('Alpha')],
        translate_open: () => viewOf('Alpha', { 1: HI, 2: HI }),
        translate_save: async () => { await gate.until; },
      });
      await openTool(page, 'Alpha', 'Translate');
      await page.locator('#tr-2 .tr-km-cell').dblclick();
      await page.getByLabel('Khmer of cue 2').fill(TYPED);
      if (enter) await page.getByLabel('Khmer of cue 2').press('Enter');

      const closed = page.fireAndWait(CLOSE, {});
      await page.waitForCalls('translate_save', 1);
      assert.equal(await pending(page, closed), true, `${name}: the close was answered before the save was written`);
      gate.release();
      await closed;
      assert.deepEqual(page.calls('translate_save').map((s) => s.path), [outOf('Alpha')], name);
      assert.deepEqual(sent(page), { 2: TYPED }, name);
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  });

  test('writes a speaker key pressed in the transcript editor, and a speaker name being typed', LIMIT, async () => {
    const cue = (n, text) => ({ n, start_ms: n * 1000, end_ms: n * 1000 + 800, speaker: 1, text, flags: [], confidence: 0.9, checked: false });
    const page = await openStandIn(env, {
      list_films: () => [film('/lib/Alpha', 'Alpha.mp4', { 'Alpha.en.srt': 'transcribe' })],
      open_transcript: () => ({ lines: [cue(1, 'Where is the boat?'), cue(2, 'At the harbour.')], speakers: { S1: { name: 'Dara' } }, rules: [], audio: null }),
    });
    await openTool(page, 'Alpha', 'Transcribe');
    await page.locator('#cue-2').click();
    await page.getByRole('listbox', { name: 'Cues' }).press('2');
    await page.getByLabel('Name for S1').fill('Dara Keo');
    await page.fireAndWait(CLOSE, {});
    const saves = page.calls('save_transcript');
    assert.equal(saves.length, 1);
    assert.deepEqual(saves[0].transcript.lines.map((l) => l.speaker), [1, 2]);
    assert.equal(saves[0].transcript.speakers.S1.name, 'Dara Keo');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('a close whose save fails', () => {
  test('keeps the studio open with the error and the text on screen; a second close ends it', LIMIT, async () => {
    for (const [name, freed] of [['still refused', false], ['space made before the second close', true]]) {
      let full = true;
      const files = { Alpha: { 1: HI, 2: HI } };
      const page = await openStandIn(env, khmerFiles(files, () => full));
      await openTool(page, 'Alpha', 'Translate');
      await typeInRow(page, 2, TYPED, false);

      assert.equal(await page.fireAndWait(CLOSE, {}), false, `${name}: the first close ended the studio`);
      assert.equal(await page.locator('.app-error').innerText(), `Could not save the translation. ${FULL} ${STAYS_OPEN}`, name);
      assert.equal(await shownText(page.locator('#tr-2 .tr-km')), TYPED, name);
      assert.equal(await page.locator('.port-facts').last().innerText(), 'Not saved', name);

      full = !freed;
      assert.equal(await page.fireAndWait(CLOSE, {}), true, `${name}: the second close kept the studio open`);
      assert.deepEqual(files.Alpha, freed ? { 1: HI, 2: TYPED } : { 1: HI, 2: HI }, name);
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  });
});

describe('a close while the core holds paid answers only in memory', () => {
  test('keeps the studio open once, naming them, alone or with a refused save; the second close ends it', LIMIT, async () => {
    const CLIP = 'Alpha: the voice clip of cue 3';
    const ART = 'Alpha: the key-art thumbnail Gemini has begun drawing';
    const HELD_ALONE = `Held only in memory, and lost if Varnelle closes now: ${CLIP}; ${ART}. Free some space, then resume or close again to save them; closing again now quits without them.`;
    for (const [name, refused] of [['held answers alone', false], ['with a refused save', true]]) {
      const files = { Alpha: { 1: HI, 2: HI } };
      const page = await openStandIn(env, khmerFiles(files, () => refused));
      await openTool(page, 'Alpha', 'Translate');
      await typeInRow(page, 2, TYPED, false);

      assert.equal(await page.fireAndWait(CLOSE, { held: [CLIP, ART] }), false, `${name}: the first close ended the studio`);
      assert.equal(await page.locator('.app-error').innerText(), refused
        ? `Could not save the translation. ${FULL} ${STAYS_OPEN} Held only in memory, and lost if Varnelle closes now: ${CLIP}; ${ART}.`
        : HELD_ALONE, name);
      assert.equal(await page.fireAndWait(CLOSE, { held: [CLIP, ART] }), true, `${name}: the second close kept the studio open`);
      assert.deepEqual(files.Alpha, refused ? { 1: HI, 2: HI } : { 1: HI, 2: TYPED }, name);
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  });
});

describe('each film\'s own save line', () => {
  test('keeps a film\'s failed Khmer save, shown with its banner, until it is written; an edit of another film never replaces it', LIMIT, async () => {
    let full = true;
    const files = { Alpha: { 1: HI, 2: HI }, Beta: { 1: HI, 2: HI } };
    const page = await openStandIn(env, khmerFiles(files, (film) => full && film === 'Alpha'));
    const failed = page.locator('.app-error').getByText(`Could not save the translation. ${FULL}`);
    await openTool(page, 'Alpha', 'Translate');
    await typeInRow(page, 1, TYPED);
    await failed.waitFor();

    await pickFilm(page, 'Beta');
    await page.locator('.port', { hasText: 'Beta.km.srt' }).waitFor();
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await typeInRow(page, 2, SHORT);
    assert.ok(await eventually(() => files.Beta[2] === SHORT), 'the edit of Beta was saved');

    await pickFilm(page, 'Alpha');
    await page.locator('#tr-1 .tr-km', { hasText: TYPED }).waitFor();
    await failed.waitFor();
    assert.equal(await page.locator('.port-facts').last().innerText(), 'Not saved');
    assert.deepEqual(files.Alpha, { 1: HI, 2: HI });

    full = false;
    assert.equal(await page.fireAndWait(CLOSE, {}), true);
    assert.deepEqual(files.Alpha, { 1: TYPED, 2: HI });
    assert.deepEqual(files.Beta, { 1: HI, 2: SHORT });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('each film\'s own save line, in the transcript and the Voice plan', () => {
  const lines = (name) => [1, 2].map((n) => ({ n, start_ms: n * 1000, end_ms: n * 1000 + 800, speaker: 1, text: `${name} ${n}`, flags: [], confidence: 0.9, checked: false }));
  const editors = [
    {
      name: 'the transcript',
      answers: (refused) => {
        const names = { Alpha: 'Dara', Beta: 'Dara' };
        const nameOfPath = (path) => path.split('/').at(-2);
        return {
          names,
          list_films: () => ['Alpha', 'Beta'].map((f) => film(`/lib/${f}`, `${f}.mp4`, { [`${f}.en.srt`]: 'transcribe' })),
          open_transcript: ({ path }) => ({ lines: lines(nameOfPath(path)), speakers: { S1: { name: names[nameOfPath(path)] } }, rules: [], audio: null }),
          save_transcript: ({ path, transcript }) => {
            if (refused(nameOfPath(path))) throw new Refusal(FULL);
            names[nameOfPath(path)] = transcript.speakers.S1.name;
          },
        };
      },
      tab: 'Transcribe',
      failure: `Could not save the transcript. ${FULL}`,
      edit: async (page, text) => {
        await page.getByLabel('Name for S1').fill(text);
        await page.getByLabel('Name for S1').press('Enter');
      },
      opened: (page, f) => page.locator('.cue', { hasText: `${f} 1` }).first().waitFor(),
      shown: (page) => page.getByLabel('Name for S1').inputValue(),
      written: (answers, f) => answers.names[f],
    },
    {
      name: 'the Voice plan',
      answers: (refused) => {
        const texts = { Alpha: HI, Beta: HI };
        return {
          texts,
          list_films: () => [filmOf('Alpha'), filmOf('Beta')],
          key_statuses: () => ({ azure_speech: true }),
          voice_open: ({ dir }) => {
            const plan = planOf(dir.split('/').pop());
            plan.cues[1].text = texts[dir.split('/').pop()];
            return plan;
          },
          voice_quote: () => ({ cues: 2, chars: 12, engine: 'Azure Speech', estimate: null }),
          voice_save: ({ dir, texts: sent }) => {
            if (refused(dir.split('/').pop())) throw new Refusal(FULL);
            if (sent[2]) texts[dir.split('/').pop()] = sent[2];
            return null;
          },
        };
      },
      tab: 'Voice',
      failure: `Could not save. ${FULL}`,
      edit: async (page, text) => {
        await page.locator('#vcue-2').click();
        await page.locator('textarea.vtext').fill(text);
        await page.locator('textarea.vtext').press('Enter');
      },
      opened: (page, f) => page.locator('.port', { hasText: `${f}.km.srt` }).first().waitFor(),
      shown: async (page) => {
        await page.locator('#vcue-2').click();
        return page.locator('textarea.vtext').inputValue();
      },
      written: (answers, f) => answers.texts[f],
    },
  ];

  test('keeps a film\'s failed save, shown again when the film comes back, until it is written', LIMIT, async () => {
    const failed = [];
    for (const e of editors) {
      let full = true;
      const answers = e.answers((f) => full && f === 'Alpha');
      const page = await openStandIn(env, answers);
      try {
        await openTool(page, 'Alpha', e.tab);
        await e.opened(page, 'Alpha');
        const before = await e.shown(page);
        await e.edit(page, TYPED);
        await page.locator('.app-error').getByText(e.failure).waitFor();
        await pickFilm(page, 'Beta');
        await e.opened(page, 'Beta');
        await e.edit(page, SHORT);
        assert.ok(await eventually(() => e.written(answers, 'Beta') === SHORT), 'the edit of Beta was saved');
        await pickFilm(page, 'Alpha');
        await e.opened(page, 'Alpha');
        assert.equal(await e.shown(page), TYPED, 'Alpha\'s unsaved edit is on screen again');
        assert.equal(e.written(answers, 'Alpha'), before);
        full = false;
        assert.equal(await page.fireAndWait(CLOSE, {}), true);
        assert.equal(e.written(answers, 'Alpha'), TYPED);
        assert.deepEqual(page.errors, []);
      } catch (err) {
        failed.push(`${e.name}: ${err.message}`);
      }
      await page.close();
    }
    assert.deepEqual(failed, []);
  });
});

describe('Translate\'s cue panel', () => {
  test('saves a line typed for one cue to that cue when another cue is clicked or double-clicked', LIMIT, async () => {
    const ways = [['clicked', (row) => row.click()], ['double-clicked', (row) => row.locator('.tr-km-cell').dblclick()]];
    for (const [name, pick] of ways) {
      const files = { Alpha: { 1: HI, 2: HI, 3: HI } };
      const page = await openStandIn(env, khmerFiles(files, () => false));
      await openTool(page, 'Alpha', 'Translate');
      await page.locator('#tr-2').click();
      await page.locator('.cue-panel textarea').fill(TYPED);
      await pick(page.locator('#tr-3'));
      await page.locator('.cue-panel h2', { hasText: 'Cue 3' }).waitFor();
      assert.ok(await eventually(() => files.Alpha[2] !== HI), `${name}: nothing was saved`);
      assert.deepEqual(files.Alpha, { 1: HI, 2: TYPED, 3: HI }, name);
      assert.equal(await page.locator('.cue-panel textarea').inputValue(), HI, `${name}: cue 3's field`);
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  });
});

describe('the glossary', () => {
  test('writes a term added just before the close, and the close waits for it', LIMIT, async () => {
    const gate = holdBack();
    const page = await openStandIn(env, {
      ...khmerFiles({ Alpha: { 1: HI } }, () => false),
      translate_save_glossary: async () => { await gate.until; },
    });
    await openTool(page, 'Alpha', 'Translate');
    const glossary = page.locator('.glossary');
    await glossary.getByRole('button', { name: 'Add term' }).click();
    await glossary.getByLabel('Term', { exact: true }).fill('Veasna');
    await glossary.getByLabel('Khmer for Veasna').fill('វាសនា');

    const closed = page.fireAndWait(CLOSE, {});
    await page.waitForCalls('translate_save_glossary', 1);
    assert.equal(await pending(page, closed), true, 'the close was answered before the glossary was written');
    gate.release();
    assert.equal(await closed, true);
    assert.deepEqual(page.calls('translate_save_glossary').at(-1), { dir: '/lib/Alpha', glossary: { Veasna: 'វាសនា' } });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('a price typed in Settings', () => {
  test('is saved when the close comes before the field is left', LIMIT, async () => {
    const gate = holdBack();
    const page = await openStandIn(env, {
      price_table: () => [{ engine: 'scribe_v2', label: 'Scribe v2', unit: 'audio_hour', usd: 0.2, listed_on: '2026-11-20', source: 'https://elevenlabs.io/pricing/api' }],
      set_settings: async () => { await gate.until; },
    });
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    await page.getByLabel('Scribe v2 price in dollars per hour of audio').fill('0.35');

    const closed = page.fireAndWait(CLOSE, {});
    await page.waitForCalls('set_settings', 1);
    assert.equal(await pending(page, closed), true, 'the close was answered before the price was written');
    gate.release();
    assert.equal(await closed, true);
    assert.deepEqual(page.calls('set_settings').at(-1).settings.rates, { scribe_v2: 0.35 });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('used proposals', () => {
  const open = (answers) => openStandIn(env, {
    list_films: () => [filmOf('Alpha')],
    key_statuses: () => ({ gemini: true }),
    translate_open: () => viewOf('Alpha', { 1: HI, 2: HI }, { proposals: { 2: SHORT } }),
    ...answers,
  });

  test('leave their file only once their lines are saved, also when the window closes at once', LIMIT, async () => {
    for (const closeAtOnce of [false, true]) {
      const gate = holdBack();
      const page = await open({ translate_save: async () => { await gate.until; } });
      await openTool(page, 'Alpha', 'Translate');
      await page.locator('.review').getByRole('button', { name: 'Use 1 ticked' }).click();
      await page.waitForCalls('translate_save', 1);
      const closed = closeAtOnce ? page.fireAndWait(CLOSE, {}) : null;
      await idle(page);
      assert.deepEqual(page.calls('translate_clear_proposals'), [], `cleared before the save (close: ${closeAtOnce})`);
      gate.release();
      if (closed) await closed;
      assert.deepEqual(await page.waitForCalls('translate_clear_proposals', 1), [{ path: outOf('Alpha') }]);
      assert.deepEqual(sent(page), { 2: SHORT });
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  test('stay, in their file and under review, when the save of their lines fails', LIMIT, async () => {
    const page = await open({ translate_save: () => { throw new Refusal('No space left on device'); } });
    await openTool(page, 'Alpha', 'Translate');
    await page.locator('.review').getByRole('button', { name: 'Use 1 ticked' }).click();
    await page.getByRole('alert').filter({ hasText: 'No space left on device' }).waitFor();
    await page.settle('translate_save');
    assert.deepEqual(page.calls('translate_clear_proposals'), []);
    assert.equal(await page.locator('.review').getByLabel('Use the shorter line for cue 2').count(), 1);
    await page.close();
  });
});

describe('text typed into "Text to speak"', () => {
  test('is saved to its own film whatever takes the panel away', LIMIT, async () => {
    const moves = [
      ['a film dropped on the window', (page) => page.fire('drag://drop', { paths: ['/in/Beta.mp4'] })],
      ['another film picked', async (page) => {
        await page.locator('.film-select-btn').click();
        await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Beta' }).click();
      }],
      ['another screen', (page) => page.locator('.tab', { hasText: 'Translate' }).click()],
      ['the window closing', (page) => page.fireAndWait(CLOSE, {})],
    ];
    const failed = [];
    for (const [name, leave] of moves) {
      const page = await openStandIn(env, {
        list_films: () => [filmOf('Alpha'), filmOf('Beta')],
        key_statuses: () => ({ azure_speech: true }),
        voice_open: ({ dir }) => planOf(dir.split('/').pop()),
        voice_quote: () => ({ cues: 2, chars: 12, engine: 'Azure Speech', estimate: null }),
        voice_save: () => null,
        create_film: () => filmOf('Beta'),
        translate_open: () => viewOf('Alpha', { 1: HI, 2: HI }),
      });
      await openTool(page, 'Alpha', 'Voice');
      await page.locator('#vcue-2').click();
      await page.locator('textarea.vtext').fill(TYPED);
      await leave(page);
      try {
        const [saved] = await page.waitForCalls('voice_save', 1);
        assert.equal(saved.dir, '/lib/Alpha');
        assert.deepEqual(saved.texts, { 2: TYPED });
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${name}: ${e.message}`);
      }
      await page.close();
    }
    assert.deepEqual(failed, []);
  });
});
