// The demo's publishing sites: sign-in (a short password is refused as the
// site would), three genres, two series, the episodes found beside a film, a
// poster's tint, and a publish job that uploads its episodes on a timer with
// the notes the core's job sends; a job can stop on an episode whose answer
// was lost, as the core's does when nothing on the site tells, until the
// user chooses.
import { jobKey } from '../jobKey';
import { SITES, type SiteId } from '../tools';
import type { Film, FoundEpisodes, Genre, Job, PublishRequest, SiteSeries } from '../types';
import { pictures } from './disk';
import { emitJob, everyTick, findFilm, hash, hasTask, jobCommand, makeFilm, newJob, now, state, stopTimer } from './mock';

const GENRES: Genre[] = [
  { id: 1, name: 'Drama', name_km: 'ល្ខោន' },
  { id: 2, name: 'Romance', name_km: 'មនោសញ្ចេតនា' },
  { id: 3, name: 'Action', name_km: '' },
];

const SERIES: SiteSeries[] = [
  { id: 41, title: 'The Sea King', title_km: 'ស្ដេចសមុទ្រ', slug: 'the-sea-king', published: 1, episodes: 24, last_season: 2 },
  { id: 42, title: 'Harbour Lights', title_km: '', slug: 'harbour-lights', published: 0, episodes: 6, last_season: 0 },
];

const TICK_MS = 150;

/**
 * For the browser tests: what the poster and banner files held at each start
 * (null: no file), in order, and the choice each start sent for a lost
 * answer (null: none).
 */
export const publishLog = {
  starts: [] as { poster: Uint8Array | null; banner: Uint8Array | null }[],
  choices: [] as (string | null)[],
};
(globalThis as { varnellePublishLog?: typeof publishLog }).varnellePublishLog = publishLog;

/** How the demo's publish jobs behave, from the page address's query. */
const behaviour = { episodes: 0, pauseAt: 0, failAt: 0, lostAt: 0 };

/** By job (jobKey()): the episode whose answer was lost and that waits for the user's choice, and the choice once made. */
const lost = new Map<string, number>();
const chosen = new Map<string, string>();

/** The core's stop for an episode whose answer was lost, with a series count that cannot tell. */
function lostWords(req: PublishRequest, n: number): string {
  const id = req.series_id ?? DEMO_SERIES_ID;
  return `The site's answer to adding episode ${n} "${req.episodes[n - 1]?.title ?? ''}" to series ${id} was lost, and the `
    + `series now lists ${n + 1} episodes where it listed ${n - 1} before, so the studio cannot tell whether the site added it. `
    + `Look for it among the series' episodes on the site: ${baseUrl(req.url)}/admin/series/${id}. `
    + 'Then choose "It is on the site" or "Post it".';
}

function site(id: unknown): (typeof SITES)[number] {
  const found = SITES.find((s) => s.id === id);
  if (!found) throw new Error(`invalid value for \`site\`: expected sorella or tavik`);
  return found;
}

function signedIn(id: SiteId): boolean {
  const s = site(id);
  return state.keys[s.keyId] && String(state.settings[s.emailSetting] ?? '') !== '';
}

function needSignIn(id: SiteId): void {
  if (!state.keys[site(id).keyId]) throw new Error(`No ${site(id).name} password is saved. Sign in in Settings first.`);
}

const baseUrl = (url: string) => url.trim().replace(/\/+$/, '');

function found(film: Film | undefined): FoundEpisodes {
  if (!film || behaviour.episodes === 0) return { episodes: [], banner: null };
  const folder = `${film.dir}/episodes`;
  const episodes = Array.from({ length: behaviour.episodes }, (_, i) => `${folder}/${film.stem} ep-${String(i + 1).padStart(2, '0')}.mp4`);
  return { episodes, banner: `${film.dir}/${film.stem}.thumbnail.jpg` };
}

/** The core's checks before a publish job is made, in its order. */
function checkStart(req: PublishRequest): void {
  if (!req.episodes?.length) throw new Error('Add at least one episode.');
  if (req.series_id === null) {
    const address = req.series.slug !== '' ? req.series.slug : req.series.title;
    if (req.series.title.trim() === '' || !/[a-z0-9]/i.test(address)) {
      throw new Error('Give the series an English title, or a web address (slug) in Latin letters.');
    }
  }
  if (req.season !== null && req.season > 1000) throw new Error('A season number goes up to 1000.');
  for (const ep of req.episodes) {
    const name = ep.path.split(/[/\\]/).pop() ?? '';
    const dot = name.lastIndexOf('.');
    const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
    if (!['mp4', 'm4v', 'webm'].includes(ext)) throw new Error(`${ep.path} is not MP4 or WebM, the only videos the site takes.`);
  }
  for (const key of ['free_episodes', 'episode_price', 'views_base'] as const) {
    const v = req.series[key];
    if (!Number.isInteger(v) || v < 0) throw new Error(`could not read JSON: invalid type for \`${key}\``);
  }
}

/** What the demo's site holds from a job, as the core's markers record it. */
interface OnSite {
  series: Pick<PublishRequest, 'series' | 'poster' | 'banner'> | null;
  episodes: { path: string; title: string; season: number | null }[];
}
/** By jobKey(). */
const onSite = new Map<string, OnSite>();

/** The job a request goes on with, as the core finds it: the same folder, site, target and an episode file. */
function jobFor(req: PublishRequest): Job | undefined {
  const paths = new Set(req.episodes.map((e) => e.path));
  return [...state.jobs.values()]
    .filter((j) => {
      const s = j.settings as PublishRequest;
      return j.tool === 'publish' && j.dir === req.dir && s.site === req.site && baseUrl(s.url) === baseUrl(req.url)
        && s.series_id === req.series_id && s.episodes.some((e) => paths.has(e.path));
    })
    .sort((a, b) => b.updated_at - a.updated_at)[0];
}

const shown = (text: string) => (text === '' ? 'empty' : `"${text}"`);

/** The core's refusal of a request that changes what the site holds (the words the screen shows most). */
function refuseChanges(held: OnSite, req: PublishRequest, seriesId: number): void {
  const changes: string[] = [];
  if (held.series && req.series_id === null) {
    const was = held.series.series;
    for (const [key, what] of [['title', 'title'], ['slug', 'web address'], ['title_km', 'Khmer title'],
      ['synopsis', 'synopsis'], ['synopsis_km', 'Khmer synopsis']] as const) {
      if (was[key] !== req.series[key]) changes.push(`the series' ${what} is ${shown(was[key])}`);
    }
  }
  req.episodes.forEach((e, i) => {
    const posted = held.episodes.find((p) => p.path === e.path);
    if (!posted) return;
    if (posted.title !== e.title) changes.push(`episode ${i + 1}'s title is ${shown(posted.title)}`);
    if (posted.season !== req.season) {
      changes.push(posted.season === null ? `episode ${i + 1} has no season` : `episode ${i + 1} is in season ${posted.season}`);
    }
  });
  if (changes.length === 0) return;
  throw new Error(`${site(req.site).name} already holds what this job sent, and the studio cannot change it there: ${changes.join('; ')}. `
    + `Put that back as it was to go on publishing, then make the change on the site: ${baseUrl(req.url)}/admin/series/${seriesId}.`);
}

const DEMO_SERIES_ID = 77;

/**
 * A new job's id, as the core makes it: from the site and the series alone,
 * so two films published into one series have jobs of the same id.
 */
function publishId(req: PublishRequest): string {
  const series = req.series_id !== null ? `series ${req.series_id} season ${req.season ?? 'None'}` : `${req.series.slug}\n${req.series.title}`;
  return `publish-${hash(`${baseUrl(req.url)}\n${series}`)}`;
}

function publishJob(req: PublishRequest): Job {
  return newJob({
    id: publishId(req),
    tool: 'publish',
    dir: req.dir,
    inputs: req.episodes.map((e) => e.path),
    settings: req,
    parts_total: 1 + req.episodes.length,
  });
}

function log(job: Job, text: string): void {
  job.updated_at = now();
  job.log = [...job.log, { at: job.updated_at, text }].slice(-200);
}

/** The notes of one part, in order, as the core's job sends them. */
function partNotes(req: PublishRequest, part: number): string[] {
  if (part > 0) return [`Uploading episode ${part} of ${req.episodes.length}`, `Adding episode ${part}`];
  if (req.series_id !== null) return ['Finding the series'];
  return ['Signing in', ...(req.poster ? ['Uploading the poster'] : []), ...(req.banner ? ['Uploading the banner'] : []), 'Creating the series'];
}

function run(job: Job): void {
  const req = job.settings as PublishRequest;
  log(job, job.parts_done === 0 ? 'Started' : `Resumed at part ${job.parts_done + 1} of ${job.parts_total}`);
  job.state = 'running';
  job.error = null;
  let step = 0;
  const next = () => {
    const notes = partNotes(req, job.parts_done);
    if (step < notes.length) {
      job.note = notes[step];
      job.part_fraction = step / notes.length;
      step += 1;
      job.updated_at = now();
      emitJob(job);
      return;
    }
    step = 0;
    const part = job.parts_done;
    const key = jobKey(job);
    if (part > 0 && (behaviour.lostAt === part || lost.get(key) === part)) {
      behaviour.lostAt = 0;
      const choice = chosen.get(key);
      if (!choice) {
        lost.set(key, part);
        stop(job);
        job.state = 'failed';
        job.error = lostWords(req, part);
        job.note = '';
        log(job, `Failed: ${job.error}`);
        emitJob(job);
        return;
      }
      lost.delete(key);
      chosen.delete(key);
      if (choice === 'on_site') log(job, `Episode ${part} is number 0 on the site`);
    }
    const held = onSite.get(key) ?? { series: null, episodes: [] };
    if (job.parts_done === 0) {
      job.output = `${baseUrl(req.url)}/admin/series/${req.series_id ?? DEMO_SERIES_ID}`;
      if (req.series_id === null && !held.series) held.series = { series: req.series, poster: req.poster, banner: req.banner };
    } else {
      const episode = req.episodes[job.parts_done - 1];
      if (!held.episodes.some((e) => e.path === episode.path)) held.episodes.push({ ...episode, season: req.season });
    }
    onSite.set(key, held);
    job.parts_done += 1;
    job.part_fraction = 0;
    log(job, `Part ${job.parts_done} of ${job.parts_total} finished`);
    if (behaviour.failAt === job.parts_done) {
      behaviour.failAt = 0;
      stop(job);
      job.state = 'failed';
      job.error = 'The site answered 502 Bad Gateway.';
      job.note = '';
      log(job, `Failed: ${job.error}`);
    } else if (job.parts_done >= job.parts_total) {
      stop(job);
      job.state = 'done';
      job.note = 'Finished';
    } else if (behaviour.pauseAt === job.parts_done) {
      behaviour.pauseAt = 0;
      pause(job);
      return;
    }
    emitJob(job);
  };
  emitJob(job);
  everyTick(job, TICK_MS, next);
}

function stop(job: Job): void {
  stopTimer(job);
}

function pause(job: Job): void {
  stop(job);
  job.state = 'paused';
  job.note = 'Paused';
  log(job, `Paused during part ${job.parts_done + 1}`);
  emitJob(job);
}

export async function publishInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'sorella_sign_in': {
      const s = site(args.site);
      const password = String(args.password ?? '');
      if (password.length < 4) throw new Error('The site said: Wrong e-mail or password.');
      const url = baseUrl(String(args.url ?? ''));
      if (!/^https:\/\//.test(url) && !/^http:\/\/(localhost|127\.0\.0\.1)(:\d+)?$/.test(url)) {
        throw new Error('The site address must start with https://.');
      }
      if (password.trim() === '') throw new Error('The key is empty.');
      state.keys[s.keyId] = true;
      state.settings = { ...state.settings, [s.urlSetting]: url, [s.emailSetting]: String(args.email ?? '').trim() };
      return null;
    }
    case 'sorella_sign_out': {
      const s = site(args.site);
      state.keys[s.keyId] = false;
      state.settings = { ...state.settings, [s.emailSetting]: '' };
      return null;
    }
    case 'publish_series':
      needSignIn(args.site as SiteId);
      return SERIES;
    case 'publish_genres':
      needSignIn(args.site as SiteId);
      return GENRES;
    case 'publish_found':
      return found(findFilm(args.dir));
    case 'publish_tint':
      return '#3b6ea5';
    case 'start_publish': {
      const req = args.settings as PublishRequest;
      const settle = args.settle;
      if (settle !== undefined && settle !== null && settle !== 'on_site' && settle !== 'post') {
        throw new Error(`invalid args \`settle\` for command \`start_publish\`: unknown variant \`${String(settle)}\`, expected \`on_site\` or \`post\``);
      }
      if (!signedIn(req.site)) needSignIn(req.site);
      checkStart(req);
      const file = (path: string | null) => (path === null ? null : pictures.get(path) ?? null);
      publishLog.starts.push({ poster: file(req.poster), banner: file(req.banner) });
      publishLog.choices.push(typeof settle === 'string' ? settle : null);
      // A fixed title or an added episode goes on with the job that holds the film's series.
      const id = jobFor(req)?.id ?? publishId(req);
      const key = jobKey({ dir: req.dir, id });
      let job = state.jobs.get(req.dir, id);
      if (job && hasTask(job)) return job;
      const held = onSite.get(key);
      if (held) refuseChanges(held, req, req.series_id ?? DEMO_SERIES_ID);
      if (!job || job.state === 'done' || JSON.stringify(job.settings) !== JSON.stringify(req)) {
        job = { ...publishJob(req), id };
        state.jobs.put(job);
      }
      if (typeof settle === 'string' && lost.has(key)) chosen.set(key, settle);
      run(job);
      return job;
    }
    case 'pause_job':
    case 'resume_job':
    case 'discard_job':
      return jobCommand(name, args, run, pause);
    default:
      throw new Error(`No mock for ${name}`);
  }
}

/**
 * `eps=N` gives the films N episode cuts, `kmfilm` adds a film with a Khmer
 * title, `pubjob=pause-3` or `fail-2` stops a run after that many parts, and
 * `pubjob=lost-2` stops it on episode 2, its answer lost, until the user chooses.
 */
export function seedPublish(q: URLSearchParams): void {
  behaviour.episodes = Number(q.get('eps') ?? 0) || 0;
  if (q.has('kmfilm')) state.films.push(makeFilm('ស្ដេចសមុទ្រ.mp4'));
  const job = q.get('pubjob') ?? '';
  const m = /^(pause|fail|lost)-(\d+)$/.exec(job);
  if (m?.[1] === 'pause') behaviour.pauseAt = Number(m[2]);
  if (m?.[1] === 'fail') behaviour.failAt = Number(m[2]);
  if (m?.[1] === 'lost') behaviour.lostAt = Number(m[2]);
}
