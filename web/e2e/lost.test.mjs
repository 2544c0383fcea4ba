// A paid press whose answer the service made and then lost, on the demo back
// end in Chromium: the press shows the loss at once where its screen shows
// its errors, the button that asked offers Try again, and Try again asks for
// a fresh quote, shows the cost sheet again, and pays once more.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { LIMIT, openDemo, session } from './session.mjs';

const env = session();

/** Opens the film `Sample Film A` on the tab named `tab`. */
async function openFilmTab(page, tab) {
  await page.locator('.film-select-btn').click();
  await page.getByRole('option', { name: /Sample Film A/ }).click();
  await page.locator('.tab', { hasText: tab }).click();
}

const LOST = /was paid for, but its answer never came: 502 Bad Gateway came in its place, so it is lost\. Try again to ask for it again; it is billed again\.$/;

// Each screen's paid press: where it is, its quote and paid commands, where
// its error shows, the button that asked, and the sheet's confirm.
const presses = [
  {
    name: 'Make poster on Poster',
    query: 'films&openai',
    open: async (page) => {
      await page.locator('nav.tabs').getByRole('button', { name: /Poster$/ }).click();
      await page.getByRole('button', { name: 'Choose', exact: true }).click();
      await page.getByLabel('Banner 1920 × 600').uncheck();
    },
    quote: 'poster_quote',
    paid: 'poster_draw',
    press: (page) => page.locator('.strip').getByRole('button', { name: 'Make poster' }),
    error: (page) => page.locator('.app-error'),
    lostWords: /^Poster: The poster drawn from The Sea King key art\.jpg /,
    again: (page) => page.locator('[data-asset="poster"]').getByRole('button', { name: 'Try again' }),
    confirm: 'Draw it',
    done: (page) => page.getByRole('img', { name: 'Poster for the film' }),
  },
  {
    name: 'Design with Gemini in the cover maker',
    query: 'films&combine=exported&gkey',
    open: (page) => openFilmTab(page, 'Combine'),
    quote: 'combine_art_quote',
    paid: 'combine_art',
    press: (page) => page.locator('.cover[data-kind="thumbnail"]').getByRole('button', { name: 'Design with Gemini' }),
    error: (page) => page.locator('.cover[data-kind="thumbnail"] .cover-error'),
    lostWords: /^The key-art thumbnail /,
    again: (page) => page.locator('.cover[data-kind="thumbnail"]').getByRole('button', { name: 'Try again' }),
    confirm: 'Design it',
    done: (page) => page.locator('.cover[data-kind="thumbnail"]').getByRole('img', { name: /^Thumbnail of Sample Film A/ }),
  },
  {
    name: 'Ask Gemini on Voice',
    query: 'films&voice=done&keys&translated&gkey',
    open: (page) => openFilmTab(page, 'Voice'),
    quote: 'voice_sex_quote',
    paid: 'voice_guess_sex',
    press: (page) => page.locator('.sex-detect').getByRole('button', { name: 'Ask Gemini' }),
    error: (page) => page.locator('.vsettings p[role="alert"]'),
    lostWords: /^Gemini's guess of the speakers' sex /,
    again: (page) => page.locator('.sex-detect').getByRole('button', { name: 'Try again' }),
    confirm: 'Ask Gemini',
    done: (page) => page.locator('.sex-detect').getByRole('button', { name: 'Ask Gemini' }),
  },
];

describe('a paid answer lost after the work', () => {
  test('is told at once by the press that asked, whose Try again quotes afresh and pays once more', LIMIT, async () => {
    const failed = [];
    for (const p of presses) {
      const page = await openDemo(env, p.query);
      try {
        await p.open(page);
        await p.press(page).waitFor();
        const demo = () => page.evaluate(([quote, paid]) => {
          const d = globalThis.varnelleDemo;
          return { quotes: d.asked[quote] ?? 0, billed: d.losses.billed[paid] ?? 0 };
        }, [p.quote, p.paid]);
        await page.evaluate((paid) => { globalThis.varnelleDemo.losses.next[paid] = 1; }, p.paid);
        const sheet = page.locator('dialog.sheet');

        await p.press(page).click();
        await sheet.getByRole('button', { name: p.confirm }).click();
        const told = await p.error(page).getByText(LOST).textContent();
        assert.match(told, p.lostWords);
        assert.deepEqual(await demo(), { quotes: 1, billed: 1 });

        await p.again(page).click();
        await sheet.getByRole('button', { name: p.confirm }).waitFor();
        assert.equal((await demo()).quotes, 2, 'Try again asks for a fresh quote');
        await sheet.getByRole('button', { name: p.confirm }).click();
        await p.done(page).waitFor();
        await page.waitForFunction((paid) => globalThis.varnelleDemo.answered[paid] === 2, p.paid);
        assert.deepEqual(await demo(), { quotes: 2, billed: 2 });
        assert.equal(await p.again(page).count(), 0, 'answered, the button no longer offers Try again');
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${p.name}: ${e.message}`);
      }
      await page.close();
    }
    assert.deepEqual(failed, []);
  });
});
