// The cover maker in the Combine screen's exported view, on the demo back
// end in Chromium.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { LIMIT, openDemo, session } from './session.mjs';

const env = session();
const DIR = '/Users/you/Movies/Varnelle/Sample Film A';

/** The exported view of the first sample film, with its cover maker. */
async function openCovers(query) {
  const page = await openDemo(env, query);
  await page.locator('.film-select-btn').click();
  await page.getByRole('option', { name: /Sample Film A/ }).click();
  await page.locator('.tab', { hasText: 'Combine' }).click();
  await page.locator('.covers').waitFor();
  return page;
}

const log = (page) => page.evaluate(() => ({
  saved: [...globalThis.varnelleCoverLog.saved].map(([path, bytes]) => [path, bytes.length, bytes[0], bytes[1]]),
  plans: globalThis.varnelleCoverLog.plans,
  arts: globalThis.varnelleCoverLog.arts,
  spent: globalThis.varnelleCoverLog.spent,
}));

describe('Cover maker on the demo back end', () => {
  test('finds moments, makes a thumbnail from a tile, and warns of a small headline', LIMIT, async () => {
    const page = await openCovers('films&combine=exported');
    const covers = page.locator('.covers');
    await covers.getByRole('button', { name: 'Find the best moments' }).click();
    const tiles = covers.getByRole('group', { name: 'Best moments' }).locator('.cover-pick');
    await tiles.nth(11).waitFor();
    assert.equal(await tiles.count(), 12);
    assert.equal(await covers.locator('.cover-pick', { hasText: '★' }).count(), 3);
    // The best-scored moment (the earlier of two equal scores) is chosen, its tile decoded from the frame's bytes.
    assert.equal(await tiles.nth(3).getAttribute('aria-pressed'), 'true');
    assert.equal(await tiles.nth(3).locator('img').evaluate((img) => img.complete && img.naturalWidth), 320);
    assert.equal(await covers.getByRole('button', { name: 'Look again' }).count(), 1);

    await tiles.nth(5).click();
    await covers.getByRole('button', { name: 'Make thumbnail' }).click();
    const thumb = covers.locator('.cover[data-kind="thumbnail"]');
    await thumb.getByRole('img', { name: /^Thumbnail of Sample Film A, taken at / }).waitFor();
    const { saved, spent } = await log(page);
    assert.deepEqual(saved.map(([p, , a, b]) => [p, a, b]), [[`${DIR}/Sample Film A.thumbnail.jpg`, 0xff, 0xd8]]);
    assert.deepEqual(spent, [], 'a frame of the film spends no drawing');
    assert.ok(saved[0][1] <= 2_000_000);
    assert.equal(await thumb.locator('.cover-warn').count(), 0);

    await covers.getByLabel(/^Headline/).fill('one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen');
    await thumb.getByRole('button', { name: 'Make again' }).click();
    await thumb.getByRole('status').getByText('The headline came out small and will be hard to read on a phone.', { exact: false }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('designs with Gemini after the sheet, then under the limit without it', LIMIT, async () => {
    const page = await openCovers('films&combine=exported&gkey');
    const covers = page.locator('.covers');
    const headline = covers.getByLabel(/^Headline/);
    assert.equal(await headline.inputValue(), 'Sample Film A');
    const banner = covers.locator('.cover[data-kind="banner"]');
    await banner.getByRole('button', { name: 'Design with Gemini' }).click();
    const sheet = page.locator('dialog.sheet');
    await sheet.getByText('Ask Gemini to design the banner?').waitFor();
    assert.match(await sheet.innerText(), /The 12 best moments, small/);
    await sheet.getByLabel('Don\'t ask again for runs under $1').check();
    await sheet.getByRole('button', { name: 'Design it' }).click();
    await banner.getByRole('img', { name: /^Banner of Sample Film A/ }).waitFor();
    // The untouched headline became the plan's lines; the plan's frames 3 and 6 were drawn.
    assert.equal(await headline.inputValue(), 'ស្ដេច\nសមុទ្រ');
    const first = await log(page);
    assert.equal(first.plans[0].length, 12);
    assert.deepEqual(first.arts[0], [first.plans[0][3], first.plans[0][6]]);
    assert.match(await covers.innerText(), /Gemini chose \d\d:\d\d:\d\d, \d\d:\d\d:\d\d for the characters/);
    assert.match(await banner.innerText(), /drawn by Gemini from/);

    // Under the no-ask limit now: no sheet, the same frames, no new plan.
    await covers.locator('.cover[data-kind="thumbnail"]').getByRole('button', { name: 'Design with Gemini' }).click();
    await covers.locator('.cover[data-kind="thumbnail"]').getByRole('img').waitFor();
    assert.equal(await sheet.isVisible(), false);
    const second = await log(page);
    assert.equal(second.plans.length, 1);
    assert.deepEqual(second.arts[1], first.arts[0]);
    assert.deepEqual(second.saved.map(([p]) => p).sort(), [`${DIR}/Sample Film A.banner.jpg`, `${DIR}/Sample Film A.thumbnail.jpg`]);
    // Each save names the drawing it was made from, so the core draws anew when asked again.
    assert.deepEqual(second.spent.map(({ atMs, kind }) => [kind, atMs]), [['banner', first.arts[0]], ['thumbnail', first.arts[0]]]);
    assert.ok(second.spent.every(({ video }) => video.startsWith(`${DIR}/`)));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a drawing under way goes on when the screen closes, and is saved as the film\'s cover', LIMIT, async () => {
    const page = await openCovers('films&combine=exported&gkey&slowart');
    const covers = page.locator('.covers');
    await covers.locator('.cover[data-kind="thumbnail"]').getByRole('button', { name: 'Design with Gemini' }).click();
    await page.locator('dialog.sheet').getByRole('button', { name: 'Design it' }).click();
    await page.waitForFunction(() => globalThis.varnelleCoverLog.arts.length === 1);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.locator('.covers').waitFor({ state: 'detached' });
    await page.evaluate(() => globalThis.varnelleCoverLog.finish());
    await page.waitForFunction((path) => globalThis.varnelleCoverLog.saved.has(path), `${DIR}/Sample Film A.thumbnail.jpg`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a frame choice under way goes on when the screen closes, and the next press draws from it without asking again', LIMIT, async () => {
    const page = await openCovers('films&combine=exported&gkey&slowplan');
    const thumbnail = page.locator('.covers .cover[data-kind="thumbnail"]');
    await thumbnail.getByRole('button', { name: 'Design with Gemini' }).click();
    await page.locator('dialog.sheet').getByRole('button', { name: 'Design it' }).click();
    await page.waitForFunction(() => globalThis.varnelleCoverLog.plans.length === 1);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.locator('.covers').waitFor({ state: 'detached' });
    await page.evaluate(() => globalThis.varnelleCoverLog.finishPlan());

    await page.locator('.film-select-btn').click();
    await page.getByRole('option', { name: /Sample Film A/ }).click();
    await page.locator('.tab', { hasText: 'Combine' }).click();
    const covers = page.locator('.covers');
    await covers.getByText(/^Gemini chose \d\d:\d\d:\d\d, \d\d:\d\d:\d\d for the characters$/).waitFor();
    assert.equal(await covers.getByLabel(/^Headline/).inputValue(), 'ស្ដេច\nសមុទ្រ');
    assert.equal((await log(page)).arts.length, 0, 'nothing was drawn while the screen was closed');

    await thumbnail.getByRole('button', { name: 'Design with Gemini' }).click();
    await page.locator('dialog.sheet').getByRole('button', { name: 'Design it' }).click();
    await thumbnail.getByRole('img', { name: /^Thumbnail of Sample Film A/ }).waitFor();
    const { plans, arts } = await log(page);
    assert.equal(plans.length, 1, 'the choice that came while the screen was closed is not asked again');
    assert.deepEqual(arts, [[plans[0][3], plans[0][6]]]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
