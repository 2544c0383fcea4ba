// The Combine screen and its exported view on the demo back end, in Chromium;
// and between two films in the stand-in shell, with replies held back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { describe, test } from 'node:test';
import { eventually, glance, LIMIT, openDemo, session } from './session.mjs';
import { film, holdBack, openStandIn, openTool, Refusal, unlessStopped } from './standin.mjs';

const env = session();

async function chooseFilm(page, title) {
  await page.locator('.film-select-btn').click();
  await page.getByRole('option', { name: new RegExp(title) }).click();
}

/** The demo with `query`, a film chosen and the Combine screen open. */
async function openCombine(query, title = 'Sample Film A') {
  const page = await openDemo(env, query);
  await chooseFilm(page, title);
  await page.locator('.tab', { hasText: 'Combine' }).click();
  await page.locator('.strip').waitFor();
  return page;
}

const status = (page) => page.locator('.strip-status').innerText();
const primary = (page) => page.locator('.strip .btn-primary');
const gains = (page) => page.locator('.channel-db').allInnerTexts();
const offset = (page) => page.getByLabel('Audio offset in milliseconds');

describe('Combine on the demo back end', () => {
  test('a film without a source offers the films that have a video', LIMIT, async () => {
    const page = await openCombine('combine=nosource', 'Harbour Notes');
    assert.equal(await primary(page).isDisabled(), true);
    assert.equal(await primary(page).getAttribute('title'), 'Choose a film first');
    assert.equal(await page.getByRole('heading', { name: "Drop the film's video" }).count(), 1);
    assert.deepEqual(await page.locator('.fitting .mono').allInnerTexts(), ['Sample Film A.mkv', 'Sample Film B.mkv']);
    assert.match(await page.locator('.fitting .note').first().innerText(), /^Sample Film A · 2:14:08$/);
    await page.locator('.fitting li', { hasText: 'Sample Film B' }).getByRole('button', { name: 'Use' }).click();
    // That film has no voice track yet.
    await page.getByRole('heading', { name: 'No Khmer voice track yet' }).waitFor();
    assert.equal(await page.locator('.film-select-value').innerText(), 'Sample Film B');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('opens with the defaults, and keeps changes across visits and reloads', LIMIT, async () => {
    const page = await openCombine('combine');
    assert.equal(await status(page), 'Ready to export');
    assert.deepEqual(await gains(page), ['0.0 dB', '\u22126.0 dB', 'Muted']);
    assert.equal(await page.getByLabel('Duck music under voices').isChecked(), true);
    assert.equal(await page.getByRole('radio', { name: /No music/ }).isChecked(), true);
    assert.equal(await page.getByLabel('Loudness target').inputValue(), '-16');
    assert.equal(await page.getByLabel('Picture', { exact: true }).inputValue(), 'copy');
    assert.equal(await page.getByLabel('Audio tracks').inputValue(), 'khmer_and_original');
    assert.equal(await page.getByLabel('Subtitles', { exact: true }).inputValue(), 'track');
    // The home folder comes with the add-on's status, a moment after the screen opens.
    await page.locator('.saved-to', { hasText: /^~/ }).waitFor();
    assert.equal(await page.locator('.saved-to').innerText(), '~/Movies/Varnelle/Sample Film A/Sample Film A.km.mp4');
    assert.deepEqual(await page.locator('.lane-label').allInnerTexts(), ['Khmer voices', 'Music + FX · none', 'Original · muted']);
    await page.locator('.lane-track[data-lane="voice"] > span').nth(159).waitFor();

    // Unmuting the original with no music keeps it quietly under the voices.
    await page.getByRole('button', { name: 'Mute Original' }).click();
    assert.equal(await page.getByRole('radio', { name: /Keep the original sound/ }).isChecked(), true);
    await page.getByLabel('Loudness target').selectOption('-23');
    await page.locator('.tab', { hasText: 'Voice' }).click();
    await page.locator('.tab', { hasText: 'Combine' }).click();
    assert.deepEqual(await gains(page), ['0.0 dB', '\u22126.0 dB', '\u221218.0 dB']);
    assert.equal(await page.getByLabel('Loudness target').inputValue(), '-23');

    await page.reload();
    await chooseFilm(page, 'Sample Film A');
    await page.locator('.tab', { hasText: 'Combine' }).click();
    assert.equal(await page.getByLabel('Loudness target').inputValue(), '-23');
    assert.equal(await page.getByRole('radio', { name: /Keep the original sound/ }).isChecked(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('undoes from the header and the keyboard, one step per drag and per run of typing', LIMIT, async () => {
    const page = await openCombine('combine');
    const undo = page.getByRole('button', { name: 'Undo' });
    const redo = page.getByRole('button', { name: 'Redo' });
    assert.equal(await undo.isDisabled(), true);

    const slider = page.locator('#level-voice');
    const box = await slider.boundingBox();
    await page.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2);
    await page.mouse.down();
    for (const f of [0.6, 0.65, 0.7]) await page.mouse.move(box.x + box.width * f, box.y + box.height / 2);
    await page.mouse.up();
    const dragged = (await gains(page))[0];
    assert.notEqual(dragged, '0.0 dB');

    await offset(page).fill('120');
    await page.getByRole('button', { name: 'Later by 40 milliseconds' }).click();
    assert.equal(await offset(page).inputValue(), '160');

    await undo.click();
    assert.equal(await offset(page).inputValue(), '120');
    await undo.click();
    assert.equal(await offset(page).inputValue(), '0');
    assert.equal((await gains(page))[0], dragged);
    await page.locator('.clock').click();
    await page.keyboard.press('Control+z');
    assert.equal((await gains(page))[0], '0.0 dB');
    assert.equal(await undo.isDisabled(), true);
    await redo.click();
    assert.equal((await gains(page))[0], dragged);
    // In the number field Ctrl+Z belongs to the field.
    await offset(page).focus();
    await page.keyboard.press('Control+Shift+z');
    assert.equal(await offset(page).inputValue(), '0');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('follows an export to the exported view and back', LIMIT, async () => {
    const page = await openCombine('combine');
    const mute = await page.getByRole('button', { name: 'Mute Khmer voices' }).elementHandle();
    await primary(page).click();
    // One look while the export is on: it is short, and may end before a second.
    const seen = await glance(page, (muteButton) => {
      const card = document.querySelector('.cb-card');
      if (card?.querySelector('h1, h2, h3')?.textContent !== 'Exporting') return null;
      return {
        parts: [...card.querySelectorAll('.cb-parts li > span:not(.mark):not(.note)')].map((e) => e.innerText),
        status: document.querySelector('.strip-status').innerText,
        muteOff: muteButton.disabled,
      };
    }, mute);
    assert.deepEqual(seen.parts, ['Measure the loudness of the mix', 'Render']);
    assert.match(seen.status, /^(Measuring the loudness of the mix|Rendering|Starting) · \d+%$/);
    assert.equal(seen.muteOff, true);

    await page.getByRole('heading', { name: 'Sample Film A is dubbed' }).waitFor();
    assert.match(await status(page), /^✓ Exported · took 12 min 34 s$/);
    assert.equal(await page.locator('.exported-head .lead').innerText(), 'Saved to ~/Movies/Varnelle/Sample Film A');
    assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), true);
    assert.deepEqual(await page.locator('.exported-files .file-type').allInnerTexts(), ['MP4', 'SRT', 'WAV']);
    assert.match(await page.locator('.summary').innerText(), /Lines that overrun\s+3/);
    assert.equal(await page.locator('.summary dd[data-warn]').innerText(), '3');
    assert.equal(await page.locator('.exported-player').innerText(), 'The dubbed film plays here in the app.');
    assert.deepEqual(await page.locator('.look-row .mono').allInnerTexts(), ['00:10:12', '00:41:10']);
    assert.equal(await page.getByRole('button', { name: 'Play from here' }).first().isDisabled(), true);

    await page.getByRole('button', { name: 'Back to the mix' }).click();
    await page.locator('.preview').waitFor();
    assert.equal(await primary(page).innerText(), 'Export again');
    assert.match(await page.locator('.strip .port').nth(1).innerText(), /Sample Film A\.km\.mp4\s+exported just now/);
    assert.match(await page.locator('.measured').innerText(), /Mix going in\s+\u221221\.4 LUFS\s+Last export\s+\u221216\.0 LUFS\s+Peak\s+\u22121\.6 dBTP/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('renders a sample from the playhead and shows it', LIMIT, async () => {
    const page = await openCombine('combine');
    await page.getByRole('button', { name: 'Render a 2-minute sample' }).click();
    await page.locator('.cb-card').getByRole('heading', { name: 'Rendering the 2-minute sample' }).waitFor();
    await page.getByRole('button', { name: 'Back to the live mix' }).waitFor();
    assert.equal(await page.locator('.frame-label').innerText(), 'SAMPLE · from 00:00:00');
    assert.equal(await page.locator('.frame-empty').innerText(), 'The sample plays here in the app.');
    await page.getByRole('button', { name: 'Back to the live mix' }).click();
    assert.equal(await page.locator('.frame-label').innerText(), 'KHMER MIX');
    assert.match(await page.locator('.measured').innerText(), /Last sample/);
    await page.getByRole('button', { name: 'Watch the sample' }).click();
    assert.equal(await page.locator('.frame-label').innerText(), 'SAMPLE · from 00:00:00');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('tries a failed sample again from its own start', LIMIT, async () => {
    const page = await openCombine('combine=failed');
    const failed = page.locator('.strip .strip-failed');
    await failed.waitFor();
    assert.match(await failed.innerText(), /^Failed: ffmpeg failed: /);
    const card = page.locator('.cb-card');
    assert.equal(await card.getByRole('heading').innerText(), 'The render stopped');
    assert.equal(await card.getByRole('list', { name: 'What happened' }).count(), 0);
    await page.getByRole('button', { name: 'See what happened' }).click();
    assert.match(await card.getByRole('list', { name: 'What happened' }).innerText(), /Failed: ffmpeg failed/);

    await primary(page).click();
    await card.getByRole('heading', { name: 'Rendering the 2-minute sample' }).waitFor();
    await page.getByRole('button', { name: 'Back to the live mix' }).waitFor();
    assert.equal(await page.locator('.frame-label').innerText(), 'SAMPLE · from 00:08:00');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('pauses and resumes a render', LIMIT, async () => {
    const page = await openCombine('combine=running');
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.locator('.cb-card').getByRole('heading', { name: 'Paused' }).waitFor();
    assert.match(await status(page), /^Paused at \d+% · Resume renders again from the start$/);
    await primary(page).click();
    await page.locator('.cb-card').getByRole('heading', { name: 'Exporting' }).waitFor();
    await page.getByRole('heading', { name: 'Sample Film A is dubbed' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('offers to export an out-of-date export again, or to keep it', LIMIT, async () => {
    const page = await openCombine('combine=stale');
    const banner = page.locator('.stale-banner');
    assert.equal(await banner.locator('.stale-text').innerText(),
      'Sample Film A.km.mp4 was exported before the Khmer voice track changed in 4 Voice. Export again to include the change.');
    assert.equal(await status(page), 'The export is out of date');
    assert.match(await page.locator('.strip .port').nth(1).innerText(), /out of date/);
    await banner.getByRole('button', { name: 'Keep as it is' }).click();
    await page.getByRole('heading', { name: 'Sample Film A is dubbed' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('checks the lengths, offset included', LIMIT, async () => {
    const page = await openCombine('combine&length=off');
    await page.locator('.length[data-warn]').waitFor();
    assert.equal(await status(page), 'Lengths differ');
    assert.equal(await page.locator('.length').innerText(), 'The voice track ends 3.0 s before the video. The end has no Khmer voice.');
    await offset(page).fill('2500');
    await page.getByRole('img', { name: 'Lengths match' }).waitFor();
    assert.equal(await page.locator('.length').innerText(), 'Lengths match: video 2:14:08 · voices 2:14:05');
    assert.equal(await status(page), 'Ready to export');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('offers burning in only when ffmpeg can, and burning re-encodes', LIMIT, async () => {
    const page = await openCombine('combine');
    const subs = page.getByLabel('Subtitles', { exact: true });
    const burn = subs.locator('option[value="burn"]');
    await page.getByText(/Burning in needs an ffmpeg built with libass/).waitFor();
    assert.equal(await burn.innerText(), 'Khmer, burned into the picture (not available)');
    assert.equal(await burn.isDisabled(), true);
    await page.close();

    const offered = await openCombine('combine&burn');
    await offered.getByText('1,842 cues · from 3 Translate').waitFor();
    await offered.getByLabel('Subtitles', { exact: true }).selectOption('burn');
    assert.equal(await offered.getByLabel('Picture', { exact: true }).inputValue(), 'reencode');
    assert.equal(await offered.getByLabel('Picture', { exact: true }).isDisabled(), true);
    assert.equal(await offered.getByText(/Burning in re-encodes the picture/).count(), 1);
    assert.deepEqual(offered.errors, []);
    await offered.close();
  });

  test('cuts the export into episodes', LIMIT, async () => {
    const page = await openCombine('combine=exported');
    const cutter = page.locator('.episodes');
    const split = cutter.getByRole('button', { name: /^Split/ });
    assert.equal(await split.innerText(), 'Split into 14 episodes');
    await cutter.getByLabel('Minutes per episode').fill('0');
    assert.equal(await split.isDisabled(), true);
    assert.equal(await split.getAttribute('title'), 'Between 1 and 360 minutes');
    await cutter.getByLabel('Minutes per episode').fill('');
    assert.equal(await split.isDisabled(), true);
    await cutter.getByLabel('Minutes per episode').fill('150');
    assert.equal(await split.innerText(), 'Split');
    assert.equal(await cutter.getByText('The film is shorter than one episode of that length, so there would be a single file.').count(), 1);

    await cutter.getByRole('button', { name: '30 min' }).click();
    assert.equal(await cutter.getByRole('button', { name: '30 min' }).getAttribute('aria-pressed'), 'true');
    await split.click();
    await cutter.getByRole('button', { name: 'Splitting…' }).waitFor();
    const done = cutter.getByRole('status');
    await done.waitFor();
    assert.match(await done.innerText(), /^MP4\s+5 episodes · Sample Film A ep-01\.mp4 … Sample Film A ep-05\.mp4\s+In the film's episodes folder/);
    assert.equal(await done.getByRole('button', { name: 'Show' }).isDisabled(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('Combine in the shell, between two films', () => {
  // A small JPEG, as the core answers a frame or a drawing.
  const JPEG = [...execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=teal:s=64x36', '-frames:v', '1',
    '-c:v', 'mjpeg', '-f', 'image2pipe', 'pipe:1'])];
  const MOMENTS = [{ at_ms: 1000, score: 0.9 }, { at_ms: 2000, score: 0.5 }, { at_ms: 3000, score: 0.7 }];

  /** A film exported and up to date, so the screen shows its exported view. */
  function exportedFilm(dir) {
    const stem = dir.split('/').pop();
    const f = film(dir, `${stem}.mp4`, { [`${stem}.km.wav`]: 'voice', [`${stem}.km.mp4`]: 'combine' });
    f.files.find((r) => r.name.endsWith('.km.mp4')).record.settings = {
      settings: {
        video: `${dir}/${f.source}`, voice: `${dir}/${f.stem}.km.wav`, music: null, split_music: false,
        mix: { voice: { db: 0, mute: false }, music: { db: 0, mute: false }, original: { db: -18, mute: false } },
        lufs: -16, offset_ms: 0, picture: 'copy', tracks: 'khmer_and_original', subs: 'none', sample_from: null, out: `${dir}/${f.stem}.km.mp4`,
      },
      report: {
        took_s: 12, loudness: { input_i: -20, output_i: -16, output_tp: -1.5 },
        length: { video_s: 6, voice_s: 6, diff_s: 0, matches: true }, cues: 3, speakers: 2, overruns: 0, look: [],
      },
    };
    return f;
  }

  /** The stand-in shell with Alpha and Bravo exported; `held` (a command and a holdBack) keeps that reply back. */
  async function openTwo(held, answers = {}) {
    const later = (cmd, answer) => async (args) => {
      if (held?.cmd === cmd) await held.gate.until;
      return answer(args);
    };
    const page = await openStandIn(env, {
      list_films: () => [exportedFilm('/lib/Alpha'), exportedFilm('/lib/Bravo')],
      combine_moments: later('combine_moments', () => MOMENTS),
      combine_frame: () => JPEG,
      combine_art_plan: () => ({ frames: [2, 0], headline: ['ស្ដេច', 'សមុទ្រ'] }),
      combine_art_quote: later('combine_art_quote', () => null),
      combine_art: later('combine_art', () => JPEG),
      combine_save_cover: ({ dir, name }) => `${dir}/${name}`,
      combine_episodes: later('combine_episodes', ({ title }) => [`/lib/${title}/episodes/${title} ep-01.mp4`]),
      ...answers,
    });
    await openTool(page, 'Alpha', 'Combine');
    await page.getByRole('heading', { name: 'Alpha is dubbed' }).waitFor();
    return page;
  }

  async function pick(page, title) {
    await page.locator('.film-select-btn').click();
    await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: title }).click();
    await page.getByRole('heading', { name: `${title} is dubbed` }).waitFor();
  }
  const pickBravo = (page) => pick(page, 'Bravo');

  const covers = (page) => page.locator('.covers');
  const thumbnail = (page) => page.locator('.cover[data-kind="thumbnail"]');

  test('what the exported view found, chose or made for one film never shows on the next', LIMIT, async () => {
    const moves = [
      {
        name: 'the best moments, found as Bravo is picked',
        held: 'combine_moments',
        press: (page) => covers(page).getByRole('button', { name: 'Find the best moments' }).click(),
        // The moments' pictures are the last the search asks for.
        done: async (page) => { await page.waitForCalls('combine_frame', MOMENTS.length); await page.settle('combine_frame'); },
        check: async (page) => {
          assert.equal(await covers(page).locator('.cover-pick').count(), 0);
          assert.match(await covers(page).innerText(), /Find the best moments\s+Using the moment the player above shows/);
        },
      },
      {
        name: 'a design by Gemini, drawn as Bravo is picked',
        held: 'combine_art',
        press: (page) => thumbnail(page).getByRole('button', { name: 'Design with Gemini' }).click(),
        done: async (page) => { await page.waitForCalls('combine_save_cover', 1); await page.settle('combine_save_cover'); },
        check: async (page) => {
          assert.equal(await thumbnail(page).locator('.cover-frame img').count(), 0);
          assert.equal(await thumbnail(page).getByRole('button', { name: 'Make thumbnail' }).count(), 1);
          // Drawn to the end and saved, as it should be, beside the film it was made for.
          assert.deepEqual(page.calls('combine_save_cover').map((a) => [a.dir, a.name]), [['/lib/Alpha', 'Alpha.thumbnail.jpg']]);
        },
      },
      {
        name: "a design's quote, answered once Bravo is picked",
        held: 'combine_art_quote',
        press: (page) => thumbnail(page).getByRole('button', { name: 'Design with Gemini' }).click(),
        done: (page) => page.settle('combine_art_quote'),
        // Nothing is looked for, planned or drawn for a film the user has left.
        check: (page) => assert.deepEqual(['combine_moments', 'combine_art_plan', 'combine_art'].flatMap((c) => page.calls(c)), []),
      },
      {
        name: 'episodes, cut as Bravo is picked',
        held: 'combine_episodes',
        press: (page) => page.locator('.episodes').getByRole('button', { name: /^Split/ }).click(),
        done: (page) => page.settle('combine_episodes'),
        check: async (page) => {
          assert.equal(await page.locator('.episodes').getByRole('status').count(), 0);
          assert.equal(await page.locator('.episodes').getByRole('button', { name: /^Split/ }).isDisabled(), false);
        },
      },
      {
        name: "Alpha's headline and Gemini's moments, then a design on Bravo",
        held: null,
        press: async (page) => {
          await thumbnail(page).getByRole('button', { name: 'Design with Gemini' }).click();
          await thumbnail(page).locator('.cover-frame img').waitFor();
        },
        check: async (page) => {
          assert.equal(await covers(page).getByLabel(/^Headline/).inputValue(), 'Bravo');
          await thumbnail(page).getByRole('button', { name: 'Design with Gemini' }).click();
          const arts = await page.waitForCalls('combine_art', 2);
          // Bravo's design asks Gemini for Bravo's own moments first, and draws those.
          const plans = page.calls('combine_art_plan');
          assert.deepEqual(plans.map((a) => [a.video, a.title]), [['/lib/Alpha/Alpha.mp4', 'Alpha'], ['/lib/Bravo/Bravo.mp4', 'Bravo']]);
          assert.deepEqual(arts[1], { ...arts[1], video: '/lib/Bravo/Bravo.mp4', atMs: [3000, 1000] });
        },
      },
    ];
    const failed = [];
    for (const move of moves) {
      const gate = move.held ? holdBack() : null;
      const page = await openTwo(gate && { cmd: move.held, gate });
      await move.press(page);
      if (gate) await page.waitForCalls(move.held, 1);
      await pickBravo(page);
      gate?.release();
      try {
        await move.done?.(page);
        await move.check(page);
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${move.name}: ${e.message}`);
      }
      await page.close();
    }
    assert.deepEqual(failed, []);
  });

  test('a design on its way shows as such when its film is back, starts no second one, and lands in its own slot', LIMIT, async () => {
    const gate = holdBack();
    const page = await openTwo({ cmd: 'combine_art', gate });
    await thumbnail(page).getByRole('button', { name: 'Design with Gemini' }).click();
    await page.waitForCalls('combine_art', 1);
    await pickBravo(page);
    assert.equal(await thumbnail(page).getByRole('button', { name: 'Design with Gemini' }).isDisabled(), false);

    await pick(page, 'Alpha');
    const design = thumbnail(page).getByRole('button', { name: 'Design with Gemini' });
    assert.equal(await design.isDisabled(), true);
    assert.equal(await thumbnail(page).getByRole('button', { name: 'Making…' }).isDisabled(), true);
    await design.click({ force: true });
    gate.release();
    await thumbnail(page).getByRole('img', { name: /^Thumbnail of Alpha/ }).waitFor();
    await page.settle('combine_save_cover');
    assert.equal(page.calls('combine_art').length, 1);
    assert.deepEqual(page.calls('combine_save_cover').map((a) => [a.dir, a.name]), [['/lib/Alpha', 'Alpha.thumbnail.jpg']]);
    assert.equal(await design.isDisabled(), false);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a design whose save is refused stays, on return too, and Save again writes it without drawing again', LIMIT, async () => {
    let full = true;
    const page = await openTwo(null, {
      combine_save_cover: ({ dir, name }) => {
        if (full) throw new Refusal('No space left on device (os error 28)');
        return `${dir}/${name}`;
      },
    });
    await thumbnail(page).getByRole('button', { name: 'Design with Gemini' }).click();
    const error = thumbnail(page).getByRole('alert');
    await error.waitFor();
    assert.equal(await error.innerText(),
      'The thumbnail could not be saved as /lib/Alpha/Alpha.thumbnail.jpg: No space left on device (os error 28). The picture is kept: make room or fix the folder, then press Save again. Nothing is drawn or paid again.');
    await thumbnail(page).getByRole('img', { name: /^Thumbnail of Alpha/ }).waitFor();
    assert.match(await thumbnail(page).innerText(), /not saved/);

    await pickBravo(page);
    assert.equal(await thumbnail(page).locator('.cover-frame img').count(), 0);
    await pick(page, 'Alpha');
    full = false;
    await thumbnail(page).getByRole('button', { name: 'Save again' }).click();
    await thumbnail(page).getByRole('button', { name: 'Show' }).waitFor();
    assert.equal(await error.count(), 0);
    assert.doesNotMatch(await thumbnail(page).innerText(), /not saved/);
    const saves = page.calls('combine_save_cover');
    assert.deepEqual(saves.map((a) => [a.dir, a.name]), [['/lib/Alpha', 'Alpha.thumbnail.jpg'], ['/lib/Alpha', 'Alpha.thumbnail.jpg']]);
    assert.deepEqual(saves[1].jpeg, saves[0].jpeg);
    assert.equal(page.calls('combine_art').length, 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the screen closing stops Gemini until the drawing is asked for; a drawing asked for goes on and is saved', LIMIT, async () => {
    // As the core: the choice of frames gives up at the stop, the drawing (paid for once asked) does not.
    const cases = [
      { held: 'combine_art', saved: [['/lib/Alpha', 'Alpha.thumbnail.jpg']] },
      { held: 'combine_art_plan', saved: [] },
    ];
    const failed = [];
    for (const c of cases) {
      const gate = holdBack();
      const page = await openTwo(null, {
        combine_art_plan: async (_args, stop) => {
          if (c.held === 'combine_art_plan') await unlessStopped(gate.until, stop);
          return { frames: [2, 0], headline: ['ស្ដេច', 'សមុទ្រ'] };
        },
        combine_art: async () => {
          if (c.held === 'combine_art') await gate.until;
          return JPEG;
        },
      });
      try {
        await thumbnail(page).getByRole('button', { name: 'Design with Gemini' }).click();
        await page.waitForCalls(c.held, 1);
        await page.getByRole('button', { name: 'Home', exact: true }).click();
        await covers(page).waitFor({ state: 'detached' });
        await eventually(() => page.stops(c.held).length > 0);
        assert.equal(page.stops(c.held).length, 1, 'the screen\'s close reached the call');
        gate.release();
        await page.settle(c.held);
        if (c.saved.length > 0) await page.waitForCalls('combine_save_cover', 1);
        assert.deepEqual(page.calls('combine_save_cover').map((a) => [a.dir, a.name]), c.saved);
        assert.equal(page.calls('combine_art').length, c.saved.length);

        // Back on Alpha, the picture drawn after the close is its cover.
        await page.locator('.tab', { hasText: 'Combine' }).click();
        await page.getByRole('heading', { name: 'Alpha is dubbed' }).waitFor();
        assert.equal(await thumbnail(page).getByRole('img', { name: /^Thumbnail of Alpha/ }).count(), c.saved.length);
        assert.equal(await page.getByRole('alert').count(), 0, 'a stop at the close tells nothing');
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${c.held}: ${e.message}`);
      }
      gate.release();
      await page.close();
    }
    assert.deepEqual(failed, []);
  });
});
