import { describe, expect, it } from 'vitest';
import type { SiteSeries } from '../../types';
import {
  addEpisodes, asksToChoose, episodeTitle, firstProblem, naturalCompare, nextSeason, publishRequest, readLang, readNumber,
  rowMark, sentFiles, shownNote, slugify, type PublishForm,
} from './logic';
import { TEXTS } from './texts';

const SERIES: SiteSeries[] = [
  { id: 41, title: 'The Sea King', title_km: 'ស្ដេចសមុទ្រ', slug: 'the-sea-king', published: 1, episodes: 24, last_season: 2 },
];

const form = (p: Partial<PublishForm> = {}): PublishForm => ({
  site: 'sorella', target: 'new', seriesList: null, seriesId: null, season: '',
  titleEn: 'The Sea King', titleKm: '', slug: 'the-sea-king', synopsisEn: '', synopsisKm: '', genres: [],
  free: '3', price: '20', fullPrice: '4.99', fullPriceWas: '0', views: '0',
  published: false, featured: false, credit: '', color: '', poster: null, banner: null,
  episodes: [{ path: '/films/Sea/episodes/Sea ep-01.mp4', title: 'Episode 1' }],
  ...p,
});

describe('publish names and numbers', () => {
  it('slugifies titles', () => {
    const cases: [string, string][] = [
      ['The Sea King: Part 2!', 'the-sea-king-part-2'],
      ['  --Hello__World--  ', 'hello-world'],
      ['ស្ដេចសមុទ្រ', ''],
      ['x'.repeat(90), 'x'.repeat(80)],
    ];
    for (const [text, want] of cases) expect(slugify(text), text).toBe(want);
  });

  it('proposes the next season and titles episodes', () => {
    expect(nextSeason({ last_season: 2 })).toBe('3');
    expect(nextSeason({ last_season: 0 })).toBe('');
    expect(episodeTitle(2, true)).toBe('ភាគ 2');
    expect(episodeTitle(2, false)).toBe('Episode 2');
  });

  it('reads numbers from field texts', () => {
    const cases: [string, number][] = [['', 0], ['  ', 0], [' 4.99 ', 4.99], ['+3', 3], ['1e3', 1000], ['.5', 0.5], ['-2', -2]];
    for (const [text, want] of cases) expect(readNumber(text), text).toBe(want);
    for (const text of ['abc', '4,99', '0x10', 'Infinity', '1 2']) expect(readNumber(text), text).toBeNaN();
  });

  it('orders videos naturally and adds only new ones', () => {
    expect(['part-10.mp4', 'part-2.mp4', 'part-9b.mp4', 'part-02.mp4'].sort(naturalCompare)).toEqual(['part-02.mp4', 'part-2.mp4', 'part-9b.mp4', 'part-10.mp4']);
    const list = [{ path: '/v/part-1.mp4', title: 'Episode 1' }];
    const next = addEpisodes(list, ['/v/part-10.mp4', '/v/part-1.mp4', '/v/part-2.mp4', '/v/part-2.mp4'], false);
    expect(next).toEqual([
      { path: '/v/part-1.mp4', title: 'Episode 1' },
      { path: '/v/part-2.mp4', title: 'Episode 2' },
      { path: '/v/part-10.mp4', title: 'Episode 3' },
    ]);
    expect(addEpisodes([], ['/v/a.mp4'], true)[0].title).toBe('ភាគ 1');
  });
});

describe('publish problems', () => {
  it('finds the first problem in order', () => {
    const cases: [string, Partial<PublishForm>, string | null][] = [
      ['fine', {}, null],
      ['season 1.5', { season: '1.5' }, 'badSeason'],
      ['season 0', { season: '0' }, 'badSeason'],
      ['season 1001', { season: '1001' }, 'badSeason'],
      ['season 1000', { season: '1000' }, null],
      ['blank season', { season: '  ' }, null],
      ['no series chosen', { target: 'existing', seriesList: SERIES, seriesId: 7 }, 'chooseSeries'],
      ['existing needs no title', { target: 'existing', seriesList: SERIES, seriesId: 41, titleEn: '', free: 'x' }, null],
      ['no title', { titleEn: ' ' }, 'needTitle'],
      ['Khmer slug', { slug: 'ស្ដេច' }, 'needSlug'],
      ['no episode', { episodes: [] }, 'needEpisode'],
      ['free fraction', { free: '1.5' }, 'badFree'],
      ['coins on Sorella', { price: '-1' }, 'badPrice'],
      ['coins skipped on Tavik', { site: 'tavik', price: '2.5' }, null],
      ['blank full price', { fullPrice: '' }, 'badFull'],
      ['blank fields read 0', { free: '', price: '', fullPriceWas: '', views: '' }, null],
      ['was negative', { fullPriceWas: '-1' }, 'badWas'],
      ['views text', { views: 'many' }, 'badViews'],
      // Bounded to what the core reads: 32-bit free episodes and coins, views the page holds exactly.
      ['free at the top', { free: '4294967295' }, null],
      ['free over the top', { free: '5e9' }, 'badFree'],
      ['free negative', { free: '-1' }, 'badFree'],
      ['coins over the top', { price: '4294967296' }, 'badPrice'],
      ['views at the top', { views: '9007199254740991' }, null],
      ['views beyond exact', { views: '9007199254740993' }, 'badViews'],
      ['views huge', { views: '1e400' }, 'badViews'],
      ['full price huge but finite', { fullPrice: '5e9' }, null],
      ['full price beyond a number', { fullPrice: '1e400' }, 'badFull'],
    ];
    for (const [name, p, want] of cases) expect(firstProblem(form(p)), name).toBe(want);
  });
});

describe('the publish request', () => {
  const conn = { url: 'https://admin.sorella.tv', email: 'a@b.c' };

  it('sends the form trimmed, with numbers read', () => {
    const req = publishRequest(form({ titleEn: ' The Sea King ', slug: 'The Sea King!', season: ' 3 ', genres: [2, 1] }), conn, '/films/Sea');
    expect(req).toMatchObject({
      site: 'sorella', url: conn.url, email: conn.email, dir: '/films/Sea', season: 3, series_id: null,
      series: { title: 'The Sea King', slug: 'the-sea-king', genres: [2, 1], free_episodes: 3, episode_price: 20, full_price: 4.99, full_price_was: 0, views_base: 0 },
    });
  });

  it('sends 0 for coins it did not check on Tavik, and valid coins as they are', () => {
    expect(publishRequest(form({ site: 'tavik', price: '2.5' }), conn, null).series.episode_price).toBe(0);
    expect(publishRequest(form({ site: 'tavik', price: 'abc' }), conn, null).series.episode_price).toBe(0);
    expect(publishRequest(form({ site: 'tavik', price: '15' }), conn, null).series.episode_price).toBe(15);
    expect(publishRequest(form({ site: 'tavik', price: '5e9' }), conn, null).series.episode_price).toBe(0);
  });

  it('takes the first episode\'s folder without a film, and a blank season as null', () => {
    const req = publishRequest(form({ season: '' }), conn, null);
    expect(req.dir).toBe('/films/Sea/episodes');
    expect(req.season).toBeNull();
    const existing = publishRequest(form({ target: 'existing', seriesList: SERIES, seriesId: 41 }), conn, null);
    expect(existing.series_id).toBe(41);
  });

  it('uploads the pictures only of a series it makes', () => {
    const pictures = { poster: '/art/King poster.png', banner: '/films/Sea/Sea.banner.jpg' };
    const episode = '/films/Sea/episodes/Sea ep-01.mp4';
    expect(sentFiles(publishRequest(form(pictures), conn, null))).toEqual([pictures.poster, pictures.banner, episode]);
    expect(sentFiles(publishRequest(form({ banner: pictures.banner }), conn, null))).toEqual([pictures.banner, episode]);
    expect(sentFiles(publishRequest(form({ ...pictures, target: 'existing', seriesList: SERIES, seriesId: 41 }), conn, null))).toEqual([episode]);
  });
});

describe('the job on the screen', () => {
  it('shows notes in Khmer only for whole known notes', () => {
    const cases: [string, string][] = [
      ['Signing in', 'កំពុងចូល'],
      ['Paused', 'បានផ្អាក'],
      ['Uploading episode 3 of 12', 'កំពុងផ្ទុកភាគ 3 ក្នុងចំណោម 12 ឡើង'],
      ['Adding episode 7', 'កំពុងបន្ថែមភាគ 7'],
      ['Uploading episode 3 of 12 again', 'Uploading episode 3 of 12 again'],
      ['Uploading episode x of 12', 'Uploading episode x of 12'],
      ['Finished', 'Finished'],
      ['constructor', 'constructor'],
    ];
    for (const [note, want] of cases) expect(shownNote(note, 'km'), note).toBe(want);
    expect(shownNote('Signing in', 'en')).toBe('Signing in');
  });

  it('marks rows done and now by the parts done', () => {
    const marks = (state: 'running' | 'paused') => [1, 2, 3, 4].map((p) => rowMark(p, { parts_done: 3, state }));
    expect(marks('running')).toEqual(['done', 'done', 'now', undefined]);
    expect(marks('paused')).toEqual(['done', 'done', undefined, undefined]);
    expect(rowMark(1, null)).toBeUndefined();
  });

  it('keeps the language only when stored exactly as "km"', () => {
    const store = (v: string | null) => ({ getItem: () => v });
    expect(readLang(store('km'))).toBe('km');
    expect(readLang(store('KM'))).toBe('en');
    expect(readLang(store(null))).toBe('en');
    expect(readLang({ getItem: () => { throw new Error('denied'); } })).toBe('en');
  });
});

describe('a job stopped on a lost answer', () => {
  it('offers the choice only for the core\'s stop that asks for it', () => {
    const stop = 'The site\'s answer to adding episode 2 "Low Tide" to series 12 was lost, and the series now lists 11 '
      + 'episodes where it listed 9 before, so the studio cannot tell whether the site added it. Look for it among the '
      + 'series\' episodes on the site: https://admin.sorella.tv/admin/series/12. Then choose "It is on the site" or "Post it".';
    expect(asksToChoose(stop)).toBe(true);
    expect(asksToChoose('The site answered 504 Gateway Timeout.')).toBe(false);
    expect(asksToChoose('The site\'s answer to making the series "Tea Time" was lost, and the site now lists series 41 '
      + 'under that title, which may be another folder\'s.')).toBe(false);
    expect(asksToChoose(null)).toBe(false);
  });
});

describe('the publish texts', () => {
  it('has every text in both languages, Khmer ones in Khmer', () => {
    const keys = Object.keys(TEXTS.en).sort();
    expect(Object.keys(TEXTS.km).sort()).toEqual(keys);
    for (const key of keys) {
      const en = TEXTS.en[key as keyof typeof TEXTS.en];
      const km = TEXTS.km[key as keyof typeof TEXTS.km];
      expect(typeof km, key).toBe(typeof en);
      if (typeof en === 'string') expect(en, key).not.toBe('');
    }
  });

  it('counts in English only', () => {
    expect(TEXTS.en.publishN(1)).toBe('Publish 1 episode');
    expect(TEXTS.en.publishN(2)).toBe('Publish 2 episodes');
    expect(TEXTS.km.publishN(1)).toBe('ផ្សាយ 1 ភាគ');
    expect(TEXTS.en.option({ episodes: 6, last_season: 1, published: 0 })).toBe(' · 6 ep · 1 season · draft');
    expect(TEXTS.en.option({ episodes: 24, last_season: 2, published: 1 })).toBe(' · 24 ep · 2 seasons');
    expect(TEXTS.en.addsTo('The Sea King', '3')).toBe('Adds to The Sea King, season 3');
    expect(TEXTS.km.addsTo('ស្ដេចសមុទ្រ', '')).toBe('បន្ថែមទៅ ស្ដេចសមុទ្រ');
  });
});
