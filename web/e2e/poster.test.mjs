// The Poster screen on the demo back end, in Chromium.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, idle, LIMIT, openDemo, session } from './session.mjs';
import { holdBack, openStandIn, Refusal } from './standin.mjs';

const env = session();
const ART = '/Users/you/Pictures/The Sea King key art';

async function openPoster(query) {
  const page = await openDemo(env, query);
  await page.locator('nav.tabs').getByRole('button', { name: /Poster$/ }).click();
  await page.getByRole('heading', { name: 'Poster and banner', level: 1 }).waitFor();
  return page;
}

const saves = (page) => page.evaluate(() => [...globalThis.varnellePosterLog.saved.keys()].sort());
const draws = (page) => page.evaluate(() => globalThis.varnellePosterLog.draws);
const strip = (page) => page.locator('.strip-status');

/** The colour of one pixel of a saved PNG, read back through a canvas. */
const pixel = (page, path, x, y) => page.evaluate(async ([p, px, py]) => {
  const bytes = globalThis.varnellePosterLog.saved.get(p);
  const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(bitmap, 0, 0);
  return { size: [bitmap.width, bitmap.height], rgb: [...ctx.getImageData(px, py, 1, 1).data.slice(0, 3)] };
}, [path, x, y]);

describe('Poster on the demo back end', () => {
  test('draws both kinds, saves four files beside the artwork, and re-titles without drawing', LIMIT, async () => {
    const page = await openPoster('films&openai');
    const make = page.getByRole('button', { name: 'Make poster and banner' });
    assert.equal(await strip(page).innerText(), 'Choose the film\'s artwork first.');
    assert.equal(await make.getAttribute('title'), 'Choose the film\'s artwork first.');
    await page.getByRole('button', { name: 'Choose', exact: true }).click();
    await page.getByLabel('Title, exactly as it should read').fill('ស្ដេចសមុទ្រ');
    await make.click();
    const sheet = page.locator('dialog.sheet');
    await sheet.getByText('Ask OpenAI to draw the poster and banner?').waitFor();
    assert.match(await sheet.innerText(), /≈ \$0\.14/);
    await sheet.getByRole('button', { name: 'Draw it' }).click();
    await strip(page).getByText(/^✓ Saved · cost \$0\.140$/).waitFor();
    assert.deepEqual(await saves(page), [
      `${ART} banner art.png`, `${ART} banner.png`, `${ART} poster art.png`, `${ART} poster.png`,
    ]);
    assert.equal(await draws(page), 2);
    await page.getByRole('img', { name: 'Poster for ស្ដេចសមុទ្រ' }).waitFor();
    // The first save of each picture without words names its drawing, which the core then draws anew when asked again.
    const spent = () => page.evaluate(() => globalThis.varnellePosterLog.spent);
    assert.deepEqual((await spent()).sort((a, b) => a.kind.localeCompare(b.kind)), ['banner', 'poster'].map((kind) => (
      { image: `${ART}.jpg`, kind, quality: 'medium', title: 'ស្ដេចសមុទ្រ' })));

    // The banner's clean picture lost the model's 20 px red bands.
    const top = await pixel(page, `${ART} banner art.png`, 5, 1);
    assert.deepEqual(top.size, [1920, 600]);
    assert.notDeepEqual(top.rgb, [255, 0, 0]);
    const bottom = await pixel(page, `${ART} banner art.png`, 5, 598);
    assert.notDeepEqual(bottom.rgb, [255, 0, 0]);

    // Re-titling saves both titled files again, and draws nothing.
    const before = await page.evaluate((p) => globalThis.varnellePosterLog.saved.get(p).length, `${ART} poster.png`);
    await page.getByLabel('Tagline (optional)').fill('Now in Khmer');
    await page.getByRole('group', { name: 'Title colour' }).getByRole('button', { name: 'Gold' }).click();
    await page.waitForFunction(([p, n]) => globalThis.varnellePosterLog.saved.get(p).length !== n, [`${ART} poster.png`, before]);
    assert.equal(await draws(page), 2);
    assert.equal((await spent()).length, 2, 'a re-title spends nothing');
    assert.match(await strip(page).innerText(), /✓ Saved · cost \$0\.140/);

    // Nothing ticked: the total stays, the button says why it is off.
    await page.getByLabel('Poster 1024 × 1536').uncheck();
    await page.getByLabel('Banner 1920 × 600').uncheck();
    assert.match(await strip(page).innerText(), /✓ Saved · cost \$0\.140/);
    assert.equal(await page.getByRole('button', { name: 'Make poster' }).getAttribute('title'), 'Tick the poster, the banner, or both.');

    // A re-title still waiting when the screen closes is carried out, and
    // leaves no picture address behind once the screen is gone.
    // Both kinds are titled and saved side by side, and either may finish last.
    const titledFiles = [`${ART} poster.png`, `${ART} banner.png`];
    await page.evaluate((ps) => { globalThis.titledBefore = ps.map((p) => globalThis.varnellePosterLog.saved.get(p)); }, titledFiles);
    await page.getByLabel('Tagline (optional)').fill('Tonight');
    await page.evaluate(() => {
      const live = (globalThis.liveUrls = new Set());
      const create = URL.createObjectURL.bind(URL);
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.createObjectURL = (blob) => { const url = create(blob); live.add(url); return url; };
      URL.revokeObjectURL = (url) => { live.delete(url); revoke(url); };
    });
    await page.locator('.logo').click();
    await page.waitForFunction((ps) => ps.every((p, i) => globalThis.varnellePosterLog.saved.get(p) !== globalThis.titledBefore[i]), titledFiles);
    await idle(page);
    assert.equal(await page.evaluate(() => globalThis.liveUrls.size), 0);
    assert.equal(await draws(page), 2);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('makes the banner alone for one picture; one kind failing leaves the other', LIMIT, async () => {
    const page = await openPoster('films&openai&posterfail=poster');
    await page.getByRole('button', { name: 'Choose', exact: true }).click();
    await page.getByLabel('Poster 1024 × 1536').uncheck();
    await page.getByRole('button', { name: 'Make banner' }).click();
    const sheet = page.locator('dialog.sheet');
    await sheet.getByText('Ask OpenAI to draw the banner?').waitFor();
    assert.match(await sheet.innerText(), /1 picture at about \$0\.07 each/);
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await draws(page), 0);

    await page.getByLabel('Poster 1024 × 1536').check();
    await page.getByRole('button', { name: 'Make poster and banner' }).click();
    await sheet.getByRole('button', { name: 'Draw it' }).click();
    await page.locator('.app-error').getByText('Poster: OpenAI refused the picture (server busy). Try again.').waitFor();
    await strip(page).getByText('✓ Saved · cost $0.070').waitFor();
    await page.getByRole('img', { name: 'Banner for the film' }).waitFor();
    assert.equal(await page.locator('[data-asset="poster"] .poster-frame').innerText(), 'Not made yet');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('asks for the OpenAI key first', LIMIT, async () => {
    const page = await openPoster('films');
    await page.getByRole('button', { name: 'Choose', exact: true }).click();
    assert.equal(await strip(page).innerText(), 'Add your OpenAI key in Settings first.');
    assert.equal(await page.getByRole('button', { name: 'Make poster and banner' }).isDisabled(), true);
    await page.close();
  });
});

describe('Poster in the shell, with saves that take their time', () => {
  // A 1 × 1 PNG: what the image model answers, stretched over the poster.
  const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

  /**
   * The Poster screen with its artwork chosen and the poster alone ticked;
   * `save` answers every poster_save, `drawn` is awaited before a drawing's answer.
   */
  async function openInShell(save, drawn = Promise.resolve(), artwork = () => '/art/Sea King.jpg') {
    const page = await openStandIn(env, {
      key_statuses: () => ({ openai: true }),
      poster_quote: () => null,
      poster_draw: async () => { await drawn; return { png_b64: PNG, usd: 0.07 }; },
      // The artwork, or the folder "Choose another folder" picks.
      'plugin:dialog|open': ({ options }) => (options?.directory ? '/out' : artwork()),
      poster_save: save,
    });
    await page.locator('nav.tabs').getByRole('button', { name: /Poster$/ }).click();
    await page.getByRole('button', { name: 'Choose', exact: true }).click();
    await page.getByRole('checkbox', { name: /Banner/ }).uncheck();
    return page;
  }

  test('two quick re-titles leave the newest words on disk, and on screen', LIMIT, async () => {
    const disk = new Map();
    const titled = [];
    let written = 0;
    // The first re-title's save is held until the second re-title has been made.
    let letFirstFinish;
    const firstHeld = new Promise((resolve) => { letFirstFinish = resolve; });
    const page = await openInShell(async ({ path, png }) => {
      const call = path.endsWith(' art.png') ? -1 : titled.push(png.base64) - 1;
      if (call === 1) await firstHeld;
      disk.set(path, png.base64);
      if (call >= 0) written += 1;
      return path;
    });
    await page.getByRole('button', { name: 'Make poster' }).click();
    await page.getByRole('img', { name: 'Poster for the film' }).waitFor();

    const title = page.getByLabel('Title, exactly as it should read');
    await title.fill('Sea');
    await eventually(() => titled.length >= 2);
    // The newer words are drawn, and their save waits behind the first.
    await title.fill('Sea King');
    await page.getByRole('img', { name: 'Poster for Sea King' }).waitFor();
    await idle(page);
    letFirstFinish();
    await eventually(() => written >= 3);
    await idle(page);

    assert.equal(titled.length, 3, 'the drawing and two re-titles each saved the titled poster');
    const file = disk.get('/art/Sea King poster.png');
    assert.ok(file === titled[2], 'the poster on disk holds the newest words');
    const shown = await page.getByRole('img', { name: 'Poster for Sea King' }).evaluate(async (img) => {
      const bytes = new Uint8Array(await (await fetch(img.src)).arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    });
    assert.ok(shown === file, 'the screen shows the poster on disk');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a re-title typed while the first drawing is being saved reaches the file', LIMIT, async () => {
    const disk = new Map();
    const titled = [];
    // The drawing's own titled save is held until the re-title has been set.
    let letDrawingFinish;
    const drawingHeld = new Promise((resolve) => { letDrawingFinish = resolve; });
    const page = await openInShell(async ({ path, png }) => {
      if (!path.endsWith(' art.png') && titled.push(png.base64) === 1) await drawingHeld;
      disk.set(path, png.base64);
      return path;
    });
    // Counts the pictures the page sets words on (and the clean one), each made into a PNG.
    await page.evaluate(() => {
      window.__pngs = 0;
      const toBlob = HTMLCanvasElement.prototype.toBlob;
      HTMLCanvasElement.prototype.toBlob = function counted(...args) { window.__pngs += 1; return toBlob.apply(this, args); };
    });
    await page.getByRole('button', { name: 'Make poster' }).click();
    await page.waitForCalls('poster_save', 2);
    const made = await page.evaluate(() => window.__pngs);

    await page.getByLabel('Title, exactly as it should read').fill('Sea King');
    // The re-title sets the new words on the drawn picture while its first save is still held.
    await page.waitForFunction((n) => window.__pngs > n, made);
    letDrawingFinish();
    await page.waitForCalls('poster_save', 3);
    await page.getByRole('img', { name: 'Poster for Sea King' }).waitFor();

    assert.equal(titled.length, 2, 'the drawing and the re-title each saved the titled poster');
    assert.ok(titled[0] !== titled[1], 'the re-title set other words');
    assert.ok(disk.get('/art/Sea King poster.png') === titled[1], 'the poster on disk holds the new words');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('new words typed just before the studio ends, or before another artwork is chosen, are set and saved first', LIMIT, async () => {
    const ends = [
      ['the close, which waits for them', (page) => page.fireAndWait('window://close', {})],
      ['another artwork', (page) => page.getByRole('button', { name: 'Change' }).click()],
    ];
    for (const [name, end] of ends) {
      const titled = [];
      let gate = Promise.resolve();
      const page = await openInShell(async ({ path, png }) => {
        if (!path.endsWith(' art.png')) titled.push(png.base64);
        await gate;
        return path;
      });
      await page.getByRole('button', { name: 'Make poster' }).click();
      await page.getByRole('img', { name: 'Poster for the film' }).waitFor();
      let release;
      gate = new Promise((resolve) => { release = resolve; });

      await page.getByLabel('Title, exactly as it should read').fill('Sea King');
      const ended = end(page);
      let answered = false;
      ended.then(() => { answered = true; }, () => {});
      await eventually(() => titled.length >= 2);
      await idle(page);
      assert.equal(titled.length, 2, `${name}: the new words were not saved`);
      assert.ok(titled[1] !== titled[0], `${name}: the new words were not set`);
      if (name.startsWith('the close')) assert.equal(answered, false, 'the close was answered before the save was written');
      release();
      await ended;
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  });

  test('a drawing whose save is refused stays on screen, and a new folder, new words or Save again write it without drawing again', LIMIT, async () => {
    const ways = [
      { name: 'a new folder', folder: '/out', title: 'the film', act: (page) => page.getByRole('button', { name: 'Choose another folder' }).click() },
      { name: 'new words', folder: '/art', title: 'Sea King', act: (page) => page.getByLabel('Title, exactly as it should read').fill('Sea King') },
      { name: 'Save again', folder: '/art', title: 'the film', act: (page) => page.getByRole('button', { name: 'Save again' }).click() },
    ];
    for (const way of ways) {
      let refused = true;
      const page = await openInShell(({ path }) => {
        if (refused) throw new Refusal('Permission denied (os error 13)');
        return path;
      });
      await page.getByRole('button', { name: 'Make poster' }).click();
      await page.locator('.app-error').getByText(
        'Poster: Could not save it in /art: Permission denied (os error 13). The picture is kept: choose another folder, or press Save again. Nothing is drawn or paid again.',
      ).waitFor();
      await page.getByRole('img', { name: 'Poster for the film' }).waitFor();
      assert.equal(await page.locator('.strip-status').innerText(), 'Not saved · cost $0.070', way.name);

      refused = false;
      const before = page.calls('poster_save').length;
      await way.act(page);
      await page.getByRole('button', { name: 'Show in folder' }).waitFor();
      await page.getByRole('img', { name: `Poster for ${way.title}` }).waitFor();
      assert.deepEqual(page.calls('poster_save').slice(before).map((a) => a.path),
        [`${way.folder}/Sea King poster art.png`, `${way.folder}/Sea King poster.png`], way.name);
      assert.equal(page.calls('poster_draw').length, 1, way.name);
      assert.equal(await page.locator('.strip-status').innerText(), '✓ Saved · cost $0.070', way.name);
      assert.deepEqual(page.errors, [], way.name);
      await page.close();
    }
  });

  test('a paid poster not yet saved stays with its artwork when the screen is left, until a save writes it', LIMIT, async () => {
    const home = async (page) => {
      await page.getByRole('button', { name: 'Home', exact: true }).click();
      await page.locator('.poster-work').waitFor({ state: 'detached' });
    };
    const poster = async (page) => {
      await page.locator('nav.tabs').getByRole('button', { name: /Poster$/ }).click();
      await page.getByRole('heading', { name: 'Poster and banner', level: 1 }).waitFor();
    };
    const refused = (page) => page.locator('.app-error').getByText(/^Poster: Could not save it in \/art: No space left on device/).waitFor();
    // When the drawing comes: on screen; once the screen is gone; or while it
    // is gone, the user back on Poster before it comes.
    const cases = [
      { name: 'on screen', before: async () => {}, after: async (page) => { await refused(page); await home(page); } },
      { name: 'once the screen is gone', before: home, after: refused },
      { name: 'while the screen is back', before: async (page) => {
        await home(page);
        await poster(page);
        assert.equal(await page.locator('[data-asset="poster"] .poster-frame').innerText(), 'Drawing…');
        assert.equal(await page.locator('.strip .btn-primary').isDisabled(), true, 'no second drawing while one is on its way');
      }, after: refused },
      { name: 'another artwork chosen meanwhile', before: async () => {}, after: async (page) => {
        await refused(page);
        await page.getByRole('button', { name: 'Change', exact: true }).click();
        await page.locator('[data-asset="poster"] .poster-frame', { hasText: 'Not made yet' }).waitFor();
        await page.getByRole('button', { name: 'Change', exact: true }).click();
      } },
    ];
    const failed = [];
    for (const c of cases) {
      let full = true;
      const drawing = holdBack();
      const artworks = ['/art/Sea King.jpg', '/art/Other.jpg', '/art/Sea King.jpg'];
      const page = await openInShell(({ path }) => {
        if (full) throw new Refusal('No space left on device (os error 28)');
        return path;
      }, drawing.until, () => artworks.shift());
      try {
        await page.getByLabel('Title, exactly as it should read').fill('Sea King');
        await page.getByRole('button', { name: 'Make poster' }).click();
        await page.waitForCalls('poster_draw', 1);
        await c.before(page);
        drawing.release();
        await c.after(page);
        await poster(page);

        // Back on Poster: the picture, unsaved, with its artwork and words, and Save again.
        await page.getByRole('img', { name: 'Poster for Sea King' }).waitFor();
        assert.equal(await page.locator('.strip-status').innerText(), 'Not saved · cost $0.070');
        assert.match(await page.locator('.port').first().innerText(), /Sea King\.jpg/);
        assert.equal(await page.getByLabel('Title, exactly as it should read').inputValue(), 'Sea King');
        full = false;
        await page.getByRole('button', { name: 'Save again' }).click();
        await page.getByRole('button', { name: 'Show in folder' }).waitFor();
        assert.deepEqual(page.calls('poster_save').slice(-2).map((a) => a.path),
          ['/art/Sea King poster art.png', '/art/Sea King poster.png']);
        assert.equal(page.calls('poster_draw').length, 1);

        // Saved, it is kept only while the screen stays open.
        await home(page);
        await poster(page);
        assert.equal(await page.locator('.strip-status').innerText(), 'Choose the film\'s artwork first.');
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${c.name}: ${e.message}`);
      }
      drawing.release();
      await page.close();
    }
    assert.deepEqual(failed, []);
  });
});
