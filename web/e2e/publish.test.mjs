// Publishing on the demo back end, in Chromium: the site sign-ins in Settings
// and the Publish screen; and its replies held back in the stand-in shell.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { LIMIT, openDemo, session } from './session.mjs';
import { film, holdBack, openStandIn, openTool } from './standin.mjs';

const env = session();

const tab = (page, name) => page.locator('nav.tabs').getByRole('button', { name: new RegExp(`${name}$`) });
const strip = (page) => page.locator('.strip-status');

async function openPublish(query) {
  const page = await openDemo(env, query);
  await tab(page, 'Publish').click();
  await page.getByRole('heading', { name: 'Publish', level: 1 }).waitFor();
  return page;
}

describe('Publish sites in Settings', () => {
  test('refuses a short password, signs in and out, and keeps a save made meanwhile', LIMIT, async () => {
    const page = await openDemo(env, 'films');
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    const card = page.locator('.settings-section', { has: page.getByRole('heading', { name: 'Publish sites' }) });
    const row = card.locator('.path-row', { hasText: 'Sorella' });
    assert.match(await row.innerText(), /Not signed in/);
    assert.equal(await tab(page, 'Publish').count(), 0);

    await row.getByRole('button', { name: 'Sign in' }).click();
    const form = card.getByRole('form', { name: 'Sign in to Sorella' });
    assert.equal(await form.getByLabel('Site').inputValue(), 'https://admin.sorella.tv');
    const submit = form.getByRole('button', { name: 'Sign in' });
    assert.equal(await submit.isDisabled(), true);
    await form.getByLabel('Admin email').fill('  me@sorella.example ');
    await form.getByLabel('Password').fill('abc');
    await submit.click();
    await form.getByRole('alert').waitFor();
    assert.equal(await form.getByRole('alert').innerText(), 'The site said: Wrong e-mail or password.');
    assert.equal(await tab(page, 'Publish').count(), 0);

    // A save made while the sign-in runs goes out after it, from the record it wrote.
    await form.getByLabel('Password').fill('long enough');
    await submit.click();
    await page.getByLabel('Don\'t ask before runs under $1').check();
    const signedIn = card.locator('.path-row', { hasText: 'Sorella' });
    await signedIn.getByText('Signed in').waitFor();
    assert.match(await signedIn.innerText(), /me@sorella\.example · admin\.sorella\.tv/);
    await tab(page, 'Publish').waitFor();
    await tab(page, 'Publish').click();
    await page.getByRole('heading', { name: 'Publish', level: 1 }).waitFor();
    await page.getByRole('button', { name: 'Settings and API keys' }).click();
    await card.locator('.path-row', { hasText: 'Sorella' }).getByText('Signed in', { exact: true }).waitFor();
    assert.equal(await page.getByLabel('Don\'t ask before runs under $1').isChecked(), true);

    await card.locator('.path-row', { hasText: 'Sorella' }).getByRole('button', { name: 'Sign out' }).click();
    await card.locator('.path-row', { hasText: 'Sorella' }).getByText('Not signed in').waitFor();
    await page.waitForFunction(() => !document.querySelector('nav.tabs')?.textContent?.includes('Publish'));
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

async function pickFilm(page, name) {
  await page.locator('.film-select-btn').click();
  await page.getByRole('option', { name }).click();
}

const rows = (page) => page.locator('.publish-list > li');

describe('Publish on the demo back end', () => {
  test('fills a new series from the film, follows the title with the address, and runs with rows marked', LIMIT, async () => {
    const page = await openPublish('films&sorella&eps=5&pubjob=pause-3');
    assert.equal(await page.getByRole('group', { name: 'Site' }).count(), 0);
    await pickFilm(page, /Sample Film A/);
    await rows(page).nth(4).waitFor();
    assert.equal(await rows(page).count(), 5);
    assert.equal(await page.getByLabel('Episode 5 title').inputValue(), 'Episode 5');
    const title = page.getByLabel('Title in English');
    const slug = page.getByLabel('Web address');
    assert.equal(await title.inputValue(), 'Sample Film A');
    assert.equal(await slug.inputValue(), 'sample-film-a');
    await title.fill('The Sea King: Part 2!');
    assert.equal(await slug.inputValue(), 'the-sea-king-part-2');
    await slug.fill('my-show');
    await title.fill('Something else');
    assert.equal(await slug.inputValue(), 'my-show');
    assert.equal(await strip(page).innerText(), 'A draft: only admins see it');

    // An existing series proposes its next season; one without seasons warns when one is typed.
    await page.getByLabel('A series already on the site').check();
    const series = page.getByLabel('Series', { exact: true });
    await series.waitFor();
    assert.equal(await page.getByLabel('Season').inputValue(), '3');
    assert.equal(await strip(page).innerText(), 'Adds to The Sea King, season 3');
    await series.selectOption({ label: 'Harbour Lights · 6 ep · draft' });
    assert.equal(await page.getByLabel('Season').inputValue(), '');
    await page.getByLabel('Season').fill('1');
    await page.getByText('Harbour Lights has no seasons yet, so its 6 episodes show apart from season 1.', { exact: false }).waitFor();
    await page.getByLabel('Season').fill('1001');
    assert.equal(await strip(page).innerText(), 'The season must be a whole number from 1 to 1000, or empty.');
    await page.getByLabel('A new series').check();
    assert.equal(await page.getByLabel('Season').inputValue(), '');

    // Rows move and go.
    await page.getByRole('button', { name: 'Move episode 1 down' }).click();
    assert.match(await rows(page).nth(0).innerText(), /ep-02\.mp4/);
    await page.getByRole('button', { name: 'Move episode 2 up' }).click();
    assert.match(await rows(page).nth(0).innerText(), /ep-01\.mp4/);

    await page.getByRole('button', { name: 'Publish 5 episodes' }).click();
    await strip(page).getByText('Paused after 2 of 5 episodes').waitFor();
    assert.equal(await rows(page).nth(0).getAttribute('data-state'), 'done');
    assert.equal(await rows(page).nth(1).getAttribute('data-state'), 'done');
    assert.equal(await rows(page).nth(2).getAttribute('data-state'), null);
    assert.match(await rows(page).nth(0).innerText(), /✓ Up/);
    assert.equal(await title.isDisabled(), false);
    await page.getByRole('button', { name: 'Resume' }).click();
    // Seen in one frame: the run may end before a second look.
    await page.waitForFunction(
      (field) => field.disabled && document.querySelector('.publish-list > li[data-state="now"]') !== null,
      await title.elementHandle(),
    );
    await strip(page).getByText('✓ Published 5 episodes').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Open on Sorella' }).isEnabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Add videos' }).isDisabled(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('speaks Khmer: a Khmer film, Khmer notes, the choice kept', LIMIT, async () => {
    const page = await openPublish('films&sorella&tavik&kmfilm&eps=2');
    const sites = page.getByRole('group', { name: 'Site' });
    assert.equal(await sites.getByRole('button', { name: 'Sorella' }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: 'ខ្មែរ' }).click();
    await page.getByRole('heading', { name: 'ផ្សាយ', level: 1 }).waitFor();
    await pickFilm(page, /ស្ដេចសមុទ្រ/);
    await rows(page).nth(1).waitFor();
    assert.equal(await page.getByLabel('ចំណងជើងភាគ 1').inputValue(), 'ភាគ 1');
    assert.equal(await page.getByLabel('ចំណងជើងជាភាសាខ្មែរ').inputValue(), 'ស្ដេចសមុទ្រ');
    assert.equal(await page.getByLabel('ចំណងជើងជាភាសាអង់គ្លេស').inputValue(), '');
    assert.equal(await strip(page).innerText(), 'សូមដាក់ចំណងជើងជាភាសាអង់គ្លេសឱ្យរឿង។ គេហទំព័រត្រូវការវា ទោះជារឿងខ្មែរក៏ដោយ។');
    await page.getByLabel('ចំណងជើងជាភាសាអង់គ្លេស').fill('The Sea King');
    await page.getByRole('button', { name: 'ផ្សាយ 2 ភាគ' }).click();
    await strip(page).getByText(/^កំពុង/).waitFor();
    await strip(page).getByText('✓ បានផ្សាយ 2 ភាគ').waitFor();

    await page.reload();
    await tab(page, 'Publish').click();
    await page.getByRole('heading', { name: 'ផ្សាយ', level: 1 }).waitFor();
    await page.getByRole('button', { name: 'English' }).click();
    await page.getByRole('heading', { name: 'Publish', level: 1 }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('sends Tavik no coins it cannot show, and tries a failed run again', LIMIT, async () => {
    const page = await openPublish('films&sorella&tavik&eps=3&pubjob=fail-2');
    await pickFilm(page, /Sample Film A/);
    await rows(page).nth(2).waitFor();
    await page.getByLabel('Coins per locked episode').fill('2.5');
    assert.equal(await strip(page).innerText(), 'The price must be a whole number of coins, 0 or more.');
    await page.getByRole('group', { name: 'Site' }).getByRole('button', { name: 'Tavik' }).click();
    assert.equal(await page.getByLabel('Coins per locked episode').count(), 0);
    assert.equal(await strip(page).innerText(), 'A draft: only admins see it');
    await page.getByRole('button', { name: 'Publish 3 episodes' }).click();
    await page.locator('.fail-box').getByText('Publishing stopped.').waitFor();
    assert.equal(await strip(page).innerText(), 'Failed: The site answered 502 Bad Gateway.');
    assert.equal(await page.locator('.app-error').count(), 0);
    await page.getByRole('button', { name: 'Try again' }).click();
    await strip(page).getByText('✓ Published 3 episodes').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a run stopped on a lost answer goes on only as the user chooses, in English or Khmer', LIMIT, async () => {
    const page = await openPublish('films&sorella&eps=3&pubjob=lost-2');
    await pickFilm(page, /Sample Film A/);
    await rows(page).nth(2).waitFor();
    await page.getByRole('button', { name: 'Publish 3 episodes' }).click();
    const box = page.locator('.fail-box');
    await box.getByText('Publishing stopped.').waitFor();
    assert.match(await box.innerText(), /The site's answer to adding episode 2 "Episode 2" to series 77 was lost/);
    const choices = () => page.evaluate(() => globalThis.varnellePublishLog.choices);
    // Try again without a choice stops the same way.
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.waitForFunction(() => globalThis.varnellePublishLog.choices.length === 2);
    await box.getByRole('button', { name: 'It is on the site' }).waitFor();
    assert.deepEqual(await choices(), [null, null]);
    await page.getByRole('button', { name: 'ខ្មែរ' }).click();
    await box.getByRole('button', { name: 'ផ្សាយវាម្ដងទៀត' }).waitFor();
    assert.equal(await box.getByRole('button', { name: 'វាមាននៅលើគេហទំព័ររួចហើយ' }).count(), 1);
    await page.getByRole('button', { name: 'English' }).click();
    await box.getByRole('button', { name: 'It is on the site' }).click();
    await strip(page).getByText('✓ Published 3 episodes').waitFor();
    assert.deepEqual(await choices(), [null, null, 'on_site']);
    assert.equal(await page.locator('.fail-box').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('each choice for a lost answer sends what its button says', LIMIT, async () => {
    for (const [button, sent] of [['Post it', 'post'], ['It is on the site', 'on_site']]) {
      const page = await openPublish('films&sorella&eps=3&pubjob=lost-2');
      await pickFilm(page, /Sample Film A/);
      await rows(page).nth(2).waitFor();
      await page.getByRole('button', { name: 'Publish 3 episodes' }).click();
      await page.locator('.fail-box').getByRole('button', { name: button }).click();
      await strip(page).getByText('✓ Published 3 episodes').waitFor();
      assert.deepEqual(await page.evaluate(() => globalThis.varnellePublishLog.choices), [null, sent], button);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  test('holds the numbers of a new series to what the core reads', LIMIT, async () => {
    const page = await openPublish('films&sorella&eps=2');
    await pickFilm(page, /Sample Film A/);
    await rows(page).nth(1).waitFor();
    const publish = page.getByRole('button', { name: 'Publish 2 episodes' });
    const FREE = 'Free episodes must be a whole number, 0 or more.';
    const COINS = 'The price must be a whole number of coins, 0 or more.';
    const VIEWS = 'Starting views must be a whole number, 0 or more.';
    const cases = [
      ['Free episodes', '1.5', FREE],
      ['Free episodes', '-1', FREE],
      ['Free episodes', '5e9', FREE],
      ['Free episodes', '4294967295', null],
      ['Coins per locked episode', '4294967296', COINS],
      ['Starting views', '9007199254740993', VIEWS],
      ['Starting views', '1e400', VIEWS],
      ['Starting views', '9007199254740991', null],
    ];
    for (const [label, typed, problem] of cases) {
      const field = page.getByLabel(label, { exact: true });
      await field.fill(typed);
      const name = `${label} ${typed}`;
      assert.equal(await strip(page).innerText(), problem ?? 'A draft: only admins see it', name);
      assert.equal(await field.getAttribute('aria-invalid'), problem ? 'true' : null, name);
      assert.equal(await publish.isDisabled(), problem !== null, name);
      await field.fill('0');
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('adds videos in natural order to a library without a film', LIMIT, async () => {
    const page = await openPublish('sorella');
    await page.getByText('Add MP4 or WebM files, such as the chunks 6 Split made, or choose a film that 5 Combine cut into episodes.').waitFor();
    await page.getByRole('button', { name: 'Add videos' }).click();
    assert.equal(await rows(page).count(), 2);
    await page.getByRole('button', { name: 'Add videos' }).click();
    assert.equal(await rows(page).count(), 2);
    assert.match(await rows(page).nth(0).innerText(), /part-01\.mp4/);
    await page.getByRole('button', { name: 'Remove episode 1' }).click();
    assert.equal(await page.getByLabel('Episode 1 title').inputValue(), 'Episode 2');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});


describe('Publish in the shell, with replies held back', () => {
  const job = (dir, state = 'running') => ({
    id: 'publish-1', tool: 'publish', dir, inputs: [], output: null, settings: null, state, parts_done: 1,
    parts_total: 2, note: '', part_fraction: 0.3, problems: 0, error: state === 'failed' ? 'The site said: Episode titles must be unique.' : null,
    log: [], created_at: 1, updated_at: 1,
  });

  /**
   * Publish on Alpha, signed in to Sorella; `held` (a command and a holdBack) keeps that reply back;
   * a start answers a job in `state`.
   */
  async function openAlpha(held, state) {
    const later = (cmd, answer) => async (args) => {
      if (held?.cmd === cmd) await held.gate.until;
      return answer(args);
    };
    const page = await openStandIn(env, {
      list_films: () => [film('/lib/Alpha', 'Alpha.mp4'), film('/lib/Bravo', 'Bravo.mp4')],
      key_statuses: () => ({ sorella: true }),
      get_settings: () => ({ library_dir: '/lib', dont_ask_under_usd: 0, rates: {}, sorella_url: 'https://admin.sorella.tv', sorella_email: 'me@site.test', tavik_email: '' }),
      publish_genres: () => [],
      publish_found: ({ dir, stem }) => ({ episodes: [`${dir}/episodes/${stem} ep-01.mp4`], banner: null }),
      start_publish: later('start_publish', ({ settings }) => job(settings.dir, state)),
      publish_tint: later('publish_tint', () => '#334455'),
      'plugin:dialog|open': () => '/art/Poster.jpg',
    });
    await openTool(page, 'Alpha', 'Publish');
    await page.getByRole('button', { name: 'Publish 1 episode' }).waitFor();
    return page;
  }

  test("a reply is applied to the form it was asked for, and dropped once the user has moved on", LIMIT, async () => {
    const moves = [
      {
        name: 'Publish on Alpha, answered once Bravo is picked',
        held: 'start_publish',
        press: (page) => page.getByRole('button', { name: 'Publish 1 episode' }).click(),
        move: async (page) => {
          await page.locator('.film-select-btn').click();
          await page.getByRole('listbox', { name: 'Film' }).locator('[role=option]', { hasText: 'Bravo' }).click();
          await page.locator('.publish-file', { hasText: 'Bravo ep-01.mp4' }).waitFor();
        },
        check: async (page) => {
          // Bravo's form stays open, and its strip follows no job of Alpha's.
          assert.equal(await page.getByLabel('Title in English').isDisabled(), false);
          assert.equal(await page.getByRole('button', { name: 'Publish 1 episode' }).isEnabled(), true);
          assert.equal(await page.getByRole('progressbar').count(), 0);
        },
      },
      {
        name: "the poster's tint, answered after a backdrop colour was picked",
        held: 'publish_tint',
        press: (page) => page.locator('.publish-pic').first().getByRole('button', { name: 'Choose' }).click(),
        move: (page) => page.getByLabel('Backdrop colour').fill('#ff0000'),
        check: async (page) => {
          assert.equal(await page.getByLabel('Backdrop colour').inputValue(), '#ff0000');
          assert.match(await page.locator('.publish-color').innerText(), /#ff0000/);
        },
      },
    ];
    const failed = [];
    for (const m of moves) {
      const gate = holdBack();
      const page = await openAlpha({ cmd: m.held, gate });
      await m.press(page);
      await page.waitForCalls(m.held, 1);
      await m.move(page);
      gate.release();
      try {
        await page.settle(m.held);
        await m.check(page);
        assert.deepEqual(page.errors, []);
      } catch (e) {
        failed.push(`${m.name}: ${e.message}`);
      }
      await page.close();
    }
    assert.deepEqual(failed, []);
  });

  test('a fix after a pause never makes a second series, and says what the site keeps', LIMIT, async () => {
    const page = await openPublish('films&sorella&eps=2&pubjob=pause-2');
    await pickFilm(page, /Sample Film A/);
    await rows(page).nth(1).waitFor();
    await page.getByRole('button', { name: 'Publish 2 episodes' }).click();
    await strip(page).getByText('Paused after 1 of 2 episodes').waitFor();
    const title = page.getByLabel('Title in English');
    await title.fill('Sample Film A!');
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.locator('.app-error').getByText('Sorella already holds what this job sent', { exact: false }).waitFor();
    assert.match(await page.locator('.app-error').innerText(), /the series' title is "Sample Film A"/);
    assert.equal(await strip(page).innerText(), 'Paused after 1 of 2 episodes');

    await title.fill('Sample Film A');
    await page.getByRole('button', { name: 'Resume' }).click();
    await strip(page).getByText('✓ Published 2 episodes').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // Two films published into one series each have a job of the same id.
  test("follows its own film's job, never another film's of the same id", LIMIT, async () => {
    const page = await openAlpha(null, 'failed');
    await page.evaluate(() => {
      window.__shown = [];
      new MutationObserver(() => {
        const text = document.querySelector('.strip-status')?.textContent;
        if (text) window.__shown.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: 'Publish 1 episode' }).click();
    await strip(page).getByText('Failed: The site said: Episode titles must be unique.').waitFor();

    // Bravo's job runs and ends; then Alpha's own run reports.
    const report = (dir, over) => page.fire('job://progress', { ...job(dir), updated_at: 2, ...over });
    await report('/lib/Bravo', { note: 'Adding episode 1', part_fraction: 0.99 });
    await report('/lib/Bravo', { state: 'done', note: 'Finished', parts_done: 2, part_fraction: 0, output: 'https://admin.sorella.tv/admin/series/41', updated_at: 3 });
    await report('/lib/Alpha', { note: 'Uploading episode 1 of 1', part_fraction: 0.5, updated_at: 4 });
    await strip(page).getByText('Uploading episode 1 of 1', { exact: false }).waitFor();
    const shown = await page.evaluate(() => window.__shown);
    assert.deepEqual(shown.filter((t) => /Adding episode|Published/.test(t)), [], "another film's job was shown");

    await page.getByRole('button', { name: 'Pause' }).click();
    assert.deepEqual(await page.waitForCalls('pause_job', 1), [{ dir: '/lib/Alpha', id: 'publish-1' }]);
    await report('/lib/Alpha', { state: 'done', note: 'Finished', parts_done: 2, part_fraction: 0, output: 'https://admin.sorella.tv/admin/series/41', updated_at: 5 });
    await strip(page).getByText('✓ Published 1 episode').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a press after an edit sends the edited request, whatever the job\'s state', LIMIT, async () => {
    for (const [state, label] of [['failed', 'Try again'], ['paused', 'Resume']]) {
      const page = await openAlpha(null, state);
      await page.getByRole('button', { name: 'Publish 1 episode' }).click();
      await page.getByRole('button', { name: label }).waitFor();
      await page.getByLabel('Episode 1 title').fill('Episode 1, fixed');
      await page.getByRole('button', { name: label }).click();
      const starts = await page.waitForCalls('start_publish', 2);
      assert.equal(starts[1].settings.episodes[0].title, 'Episode 1, fixed', state);
      assert.equal(page.calls('resume_job').length, 0, state);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });
});
