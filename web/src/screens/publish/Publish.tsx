import { useEffect, useState, type Dispatch, type ReactNode, type SetStateAction } from 'react';
import { core, errorText } from '../../api';
import { inShell, plugin, PluginCommand } from '../../bridge';
import { currentFilm, useApp } from '../../stores/app';
import type { JobRef } from '../../jobKey';
import { isActive, jobFraction, jobOf, useJobs } from '../../stores/jobs';
import { writeFiles } from '../../stores/unsaved';
import { SITES, type SiteId } from '../../tools';
import type { Genre, Job, PublishEpisode, SiteSeries } from '../../types';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { openPage } from '../../ui/openPage';
import { useAskId } from '../../ui/useAskId';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import { publishCommands } from './commands';
import {
  addEpisodes, asksToChoose, episodeTitle, fileNameOf, firstProblem, hasKhmer, isAmount, isWhole, MOST, nextSeason, publishRequest,
  readLang, rowMark, seasonValid, sentFiles, seriesTitle, shownNote, slugify, writeLang, type LostAnswerChoice, type PublishForm,
} from './logic';
import { TEXTS, type Lang, type PublishTexts } from './texts';
import './publish.css';

const showError = (e: unknown) => useApp.getState().setError(errorText(e));
const storage = () => (typeof localStorage === 'undefined' ? null : localStorage);

const PICTURE_EXT = ['jpg', 'jpeg', 'png', 'webp'];
const DEMO_VIDEOS = ['/Users/you/Movies/Lecture part-01.mp4', '/Users/you/Movies/Lecture part-02.mp4'];
const DEMO_PICTURE = '/Users/you/Pictures/cover.jpg';

async function pickPaths(multiple: boolean, name: string, extensions: string[], demo: string[]): Promise<string[]> {
  if (!inShell) return demo;
  const chosen = await plugin<string | string[] | null>(PluginCommand.dialogOpen, {
    options: { multiple, directory: false, filters: [{ name, extensions }] },
  });
  if (chosen === null) return [];
  return Array.isArray(chosen) ? chosen : [chosen];
}

const START_FORM: Omit<PublishForm, 'site'> = {
  target: 'new', seriesList: null, seriesId: null, season: '',
  titleEn: '', titleKm: '', slug: '', synopsisEn: '', synopsisKm: '', genres: [],
  free: '3', price: '20', fullPrice: '4.99', fullPriceWas: '0', views: '0',
  published: false, featured: false, credit: '', color: '', poster: null, banner: null, episodes: [],
};

export function Publish() {
  const film = useApp((s) => currentFilm(s));
  const sites = useApp((s) => s.publishSites);
  const [lang, setLang] = useState<Lang>(() => readLang(storage()));
  const t = TEXTS[lang];
  const [form, setForm] = useState<PublishForm>(() => ({ ...START_FORM, site: sites[0] ?? 'sorella' }));
  const patch = (p: Partial<PublishForm>) => setForm((f) => ({ ...f, ...p }));
  const [connection, setConnection] = useState<{ url: string; email: string } | null>(null);
  const [genres, setGenres] = useState<Genre[] | null>(null);
  const [slugEdited, setSlugEdited] = useState(false);
  // The job this form started: its film's own, never another film's of the same id.
  const [followed, setFollowed] = useState<JobRef | null>(null);
  const job = useJobs((s) => jobOf(s.jobs, followed));
  const busy = job !== null && (isActive(job.state) || job.state === 'done');
  const siteInfo = SITES.find((s) => s.id === form.site) ?? SITES[0];

  // The site's connection and genres, afresh whenever the site changes.
  useEffect(() => {
    let live = true;
    setConnection(null);
    setGenres(null);
    setForm((f) => ({ ...f, seriesList: null, genres: [], target: 'new' }));
    core.getSettings().then((s) => {
      if (live) setConnection({ url: String(s[siteInfo.urlSetting] ?? ''), email: String(s[siteInfo.emailSetting] ?? '') });
    }, (e) => live && showError(e));
    publishCommands.genres(form.site).then((g) => live && setGenres(g), (e) => {
      if (!live) return;
      setGenres([]);
      showError(e);
    });
    return () => { live = false; };
  }, [form.site, siteInfo]);

  // The film's titles, episodes and banner, afresh whenever the film changes.
  const filmDir = film?.dir ?? null;
  useEffect(() => {
    if (!film) return;
    let live = true;
    const khmer = hasKhmer(film.title);
    setForm((f) => ({ ...f, titleKm: khmer ? film.title : '', titleEn: khmer ? '' : film.title }));
    setSlugEdited(false);
    setFollowed(null);
    publishCommands.found(film.dir, film.stem).then((found) => {
      if (!live) return;
      setForm((f) => ({
        ...f,
        episodes: found.episodes.map((path, i) => ({ path, title: episodeTitle(i + 1, khmer) })),
        banner: found.banner,
      }));
    }, (e) => live && showError(e));
    return () => { live = false; };
  }, [filmDir]);

  // The web address follows the English title until the user types one.
  useEffect(() => {
    if (!slugEdited) setForm((f) => ({ ...f, slug: slugify(f.titleEn) }));
  }, [form.titleEn, slugEdited, filmDir]);

  const switchLang = (next: Lang) => {
    setLang(next);
    writeLang(storage(), next);
  };

  const chooseTarget = async (target: 'new' | 'existing') => {
    if (target === 'new') {
      patch({ target, season: '' });
      return;
    }
    patch({ target });
    if (form.seriesList !== null) {
      const chosen = form.seriesList.find((s) => s.id === form.seriesId);
      patch({ target, season: chosen ? nextSeason(chosen) : '' });
      return;
    }
    const site = form.site;
    try {
      const list = await publishCommands.series(site);
      setForm((f) => (f.site !== site ? f : {
        ...f, seriesList: list, seriesId: list[0]?.id ?? null, season: list[0] ? nextSeason(list[0]) : '',
      }));
    } catch (e) {
      setForm((f) => (f.site !== site ? f : { ...f, seriesList: [] }));
      showError(e);
    }
  };

  const chooseSeries = (id: number) => {
    const chosen = form.seriesList?.find((s) => s.id === id);
    patch({ seriesId: id, season: chosen ? nextSeason(chosen) : '' });
  };

  const addVideos = async () => {
    try {
      const chosen = await pickPaths(true, 'Video', ['mp4', 'm4v', 'webm'], DEMO_VIDEOS);
      if (chosen.length === 0) return;
      setForm((f) => ({ ...f, episodes: addEpisodes(f.episodes, chosen, f.titleKm.trim() !== '' && f.titleEn.trim() === '') }));
    } catch (e) {
      showError(e);
    }
  };

  const pickPicture = async (which: 'poster' | 'banner') => {
    try {
      const [path] = await pickPaths(false, 'Picture', PICTURE_EXT, [DEMO_PICTURE]);
      if (!path) return;
      patch({ [which]: path });
      if (which !== 'poster') return;
      // The tint is for this poster over the colour shown now: a colour picked meanwhile, or another poster, wins.
      const was = form.color;
      publishCommands.tint(path).then(
        (color) => setForm((f) => (f.poster !== path || f.color !== was ? f : { ...f, color })),
        () => {},
      );
    } catch (e) {
      showError(e);
    }
  };

  const problem = firstProblem(form);
  // A start answered once another film, or the same film afresh, is on screen is not this form's job.
  const filmAsk = useAskId([filmDir]);
  // `settle`: the user's choice for the episode a stopped job names.
  const publish = async (settle?: LostAnswerChoice) => {
    if (problem !== null || connection === null) return;
    const ask = filmAsk.id;
    const request = publishRequest(form, connection, filmDir);
    // The site gets the pictures as the user made them: one the page still holds is written first.
    if (!(await writeFiles(sentFiles(request)))) return;
    try {
      const started = await publishCommands.start(request, settle);
      const jobs = useJobs.getState();
      if (!jobOf(jobs.jobs, started)) jobs.put(started);
      if (filmAsk.current(ask)) setFollowed({ dir: started.dir, id: started.id });
    } catch (e) {
      showError(e);
    }
  };

  const chosenSeries = form.target === 'existing' ? form.seriesList?.find((s) => s.id === form.seriesId) ?? null : null;
  const count = form.episodes.length;

  let status: ReactNode = null;
  let secondary: ReactNode = null;
  let primary: ReactNode;
  // Every press sends the form on screen: the same request goes on with its job,
  // an edited one rebuilds it, and the core never posts again what the site holds.
  const publishButton = (label: string) => (
    <Button size="strip" variant="primary" disabled={problem !== null} title={problem ? t[problem] : undefined} onClick={() => void publish()}>
      {label}
    </Button>
  );
  if (job?.state === 'failed') {
    status = <span className="strip-failed" role="alert" title={job.error ?? ''}>{t.failed(job.error ?? '')}</span>;
    primary = publishButton(t.tryAgain);
  } else if (job?.state === 'paused') {
    status = t.paused(Math.max(0, job.parts_done - 1), count);
    primary = publishButton(t.resume);
  } else if (job && isActive(job.state)) {
    status = `${job.note ? shownNote(job.note, lang) : t.starting} · ${Math.round(jobFraction(job) * 100)}%`;
    secondary = <Button size="strip" onClick={() => void useJobs.getState().pause(job)}><Icon name="pause" size={14} /> {t.pause}</Button>;
    primary = <Button size="strip" variant="primary" disabled title={t.publishing}>{t.publishN(count)}</Button>;
  } else if (job?.state === 'done') {
    status = <span className="done-text">{t.published(count)}</span>;
    const output = job.output;
    primary = (
      <Button size="strip" variant="primary" disabled={!output} onClick={() => output && openPage(output)}>
        {t.open(siteInfo.name)}
      </Button>
    );
  } else {
    if (problem) status = <span className="strip-warn">{t[problem]}</span>;
    else if (form.target === 'new') status = form.published ? t.liveSoon : t.draftOnly;
    else if (chosenSeries) status = t.addsTo(seriesTitle(chosenSeries, lang), form.season.trim());
    primary = publishButton(t.publishN(count));
  }

  const firstEpisode = form.episodes[0]?.path ?? null;
  const strip = (
    <ToolStrip
      title={t.title}
      input={<Port side="in" file={film?.source ?? (firstEpisode ? fileNameOf(firstEpisode) : null)} film={film?.title} facts={t.episodesN(count)} />}
      output={<Port side="out" file={connection ? connection.url.replace(/^https?:\/\//, '') : null}
        facts={chosenSeries ? seriesTitle(chosenSeries, lang) : connection?.email} />}
      status={status} secondary={secondary} primary={primary}
    />
  );

  return (
    <ToolFrame
      lang={lang}
      strip={strip}
      left={<LeftColumn t={t} lang={lang} form={form} patch={patch} busy={busy} sites={sites} genres={genres}
        switchLang={switchLang} chooseTarget={(x) => void chooseTarget(x)} chooseSeries={chooseSeries}
        slugEdited={() => setSlugEdited(true)} />}
      center={<CenterColumn t={t} form={form} setForm={setForm} busy={busy} job={job} hasFilm={film !== null} addVideos={() => void addVideos()}
        settle={problem === null ? (choice) => void publish(choice) : null} />}
      right={<RightColumn t={t} form={form} patch={patch} busy={busy} pickPicture={(w) => void pickPicture(w)} />}
    />
  );
}

interface ColumnProps {
  t: PublishTexts;
  form: PublishForm;
  busy: boolean;
}

function LeftColumn({ t, lang, form, patch, busy, sites, genres, switchLang, chooseTarget, chooseSeries, slugEdited }: ColumnProps & {
  lang: Lang;
  patch: (p: Partial<PublishForm>) => void;
  sites: SiteId[];
  genres: Genre[] | null;
  switchLang: (l: Lang) => void;
  chooseTarget: (x: 'new' | 'existing') => void;
  chooseSeries: (id: number) => void;
  slugEdited: () => void;
}) {
  const fresh = form.target === 'new';
  const chosen = form.seriesList?.find((s) => s.id === form.seriesId) ?? null;
  let seasonNote = fresh ? t.seasonNew : t.seasonExisting;
  if (!fresh && chosen && chosen.last_season === 0 && form.season.trim() !== '') {
    seasonNote = t.seasonNoneYet(seriesTitle(chosen, lang), chosen.episodes, form.season.trim());
  }
  const toggleGenre = (id: number, on: boolean) =>
    patch({ genres: on ? [...form.genres.filter((g) => g !== id), id] : form.genres.filter((g) => g !== id) });
  return (
    <>
      <div className="publish-lang" role="group" aria-label={t.language}>
        <button type="button" className="btn btn-secondary btn-md" aria-pressed={lang === 'en'} onClick={() => switchLang('en')}>English</button>
        <button type="button" className="btn btn-secondary btn-md" lang="km" aria-pressed={lang === 'km'} onClick={() => switchLang('km')}>ខ្មែរ</button>
      </div>
      <section className="side-section">
        <h2>{t.where}</h2>
        {sites.length > 1 && (
          <div className="publish-lang" role="group" aria-label={t.site}>
            {SITES.filter((s) => sites.includes(s.id)).map((s) => (
              <button key={s.id} type="button" className="btn btn-secondary btn-md" aria-pressed={form.site === s.id} disabled={busy}
                onClick={() => patch({ site: s.id })}>{s.name}</button>
            ))}
          </div>
        )}
        <label className="check">
          <input type="radio" name="publish-target" checked={fresh} disabled={busy} onChange={() => chooseTarget('new')} />
          {t.newSeries}
        </label>
        <label className="check">
          <input type="radio" name="publish-target" checked={!fresh} disabled={busy} onChange={() => chooseTarget('existing')} />
          {t.existingSeries}
        </label>
        {!fresh && (form.seriesList === null ? <p className="note">{t.loadingSeries}</p>
          : form.seriesList.length === 0 ? <p className="note">{t.noSeries}</p>
            : (
              <label className="field">{t.series}
                <select className="select" aria-label={t.series} value={form.seriesId ?? ''} disabled={busy} onChange={(e) => chooseSeries(Number(e.target.value))}>
                  {form.seriesList.map((s: SiteSeries) => (
                    <option key={s.id} value={s.id}>{seriesTitle(s, lang)}{t.option(s)}</option>
                  ))}
                </select>
              </label>
            ))}
        <label className="field">{t.season}
          <input className="input mono" inputMode="numeric" value={form.season} disabled={busy}
            placeholder={fresh ? t.seasonNone : t.seasonSame} aria-invalid={seasonValid(form.season) ? undefined : true}
            onChange={(e) => patch({ season: e.target.value })} />
        </label>
        <p className="note">{seasonNote}</p>
      </section>
      {fresh && (
        <>
          <section className="side-section">
            <h2>{t.series}</h2>
            <label className="field">{t.titleEn}
              <input className="input" value={form.titleEn} disabled={busy} aria-invalid={form.titleEn.trim() === '' ? true : undefined}
                onChange={(e) => patch({ titleEn: e.target.value })} />
            </label>
            <label className="field">{t.titleKm}
              <input className="input khmer" lang="km" value={form.titleKm} disabled={busy} onChange={(e) => patch({ titleKm: e.target.value })} />
            </label>
            <label className="field">{t.slug}
              <span className="publish-slug">
                <span className="mono muted">/series/</span>
                <input className="input mono" value={form.slug} disabled={busy} aria-label={t.slug}
                  aria-invalid={slugify(form.slug) === '' ? true : undefined}
                  onChange={(e) => { slugEdited(); patch({ slug: e.target.value }); }} />
              </span>
            </label>
            <label className="field">{t.synopsisEn}
              <textarea className="input" rows={3} value={form.synopsisEn} disabled={busy} onChange={(e) => patch({ synopsisEn: e.target.value })} />
            </label>
            <label className="field">{t.synopsisKm}
              <textarea className="input khmer" lang="km" rows={3} value={form.synopsisKm} disabled={busy} onChange={(e) => patch({ synopsisKm: e.target.value })} />
            </label>
            <label className="field">{t.credit}
              <input className="input" maxLength={300} value={form.credit} disabled={busy} onChange={(e) => patch({ credit: e.target.value })} />
            </label>
          </section>
          <section className="side-section">
            <h2>{t.genres}</h2>
            {genres === null ? <p className="note">{t.loadingGenres}</p>
              : genres.length === 0 ? <p className="note">{t.noGenres}</p>
                : (
                  <div className="publish-genres">
                    {genres.map((g) => (
                      <label key={g.id} className="check">
                        <input type="checkbox" checked={form.genres.includes(g.id)} disabled={busy} onChange={(e) => toggleGenre(g.id, e.target.checked)} />
                        {lang === 'km' && g.name_km
                          ? <span><span lang="km">{g.name_km}</span> · <span className="muted">{g.name}</span></span>
                          : <span>{g.name}{g.name_km && <> <span className="muted">· <span lang="km">{g.name_km}</span></span></>}</span>}
                      </label>
                    ))}
                  </div>
                )}
          </section>
        </>
      )}
    </>
  );
}

function CenterColumn({ t, form, setForm, busy, job, hasFilm, addVideos, settle }: ColumnProps & {
  setForm: Dispatch<SetStateAction<PublishForm>>;
  job: Job | null;
  hasFilm: boolean;
  addVideos: () => void;
  /** Sends the form with the user's choice for a lost answer; null while the form has a problem. */
  settle: ((choice: LostAnswerChoice) => void) | null;
}) {
  const episodes = form.episodes;
  const setEpisodes = (next: (list: PublishEpisode[]) => PublishEpisode[]) => setForm((f) => ({ ...f, episodes: next(f.episodes) }));
  const swap = (a: number, b: number) => setEpisodes((list) => {
    const copy = [...list];
    [copy[a], copy[b]] = [copy[b], copy[a]];
    return copy;
  });
  const working = job !== null && (isActive(job.state) || job.state === 'paused');
  return (
    <div className="publish-work">
      {working && (
        <div className="bar bar-lg" role="progressbar" aria-label={t.title} aria-valuemin={0} aria-valuemax={100}
          aria-valuenow={Math.round(jobFraction(job) * 100)}>
          <span style={{ width: `${Math.round(jobFraction(job) * 100)}%` }} />
        </div>
      )}
      {job?.state === 'failed' && (
        <div className="fail-box" role="alert">
          <strong>{t.stopped}</strong>
          <span>{job.error}</span>
          {asksToChoose(job.error) && (
            <span className="publish-choice">
              <Button disabled={!settle} onClick={() => settle?.('on_site')}>{t.isOnSite}</Button>
              <Button disabled={!settle} onClick={() => settle?.('post')}>{t.postIt}</Button>
            </span>
          )}
          <p className="note">{t.stoppedNote}</p>
        </div>
      )}
      <div className="publish-head">
        <h2>{t.episodesN(episodes.length)} <span className="note">{t.inOrder}</span></h2>
        <Button disabled={busy} onClick={addVideos}>{t.addVideos}</Button>
      </div>
      {episodes.length === 0 ? <p className="note">{hasFilm ? t.emptyFilm : t.emptyNone}</p> : (
        <ol className="publish-list">
          {episodes.map((ep, i) => {
            const n = i + 1;
            const mark = rowMark(n, job);
            return (
              <li key={ep.path} data-state={mark}>
                <span className="publish-n mono">{String(n).padStart(2, '0')}</span>
                <input className={`input input-sm${hasKhmer(ep.title) ? ' khmer' : ''}`} aria-label={t.epTitle(n)} value={ep.title} disabled={busy}
                  onChange={(e) => { const title = e.target.value; setEpisodes((list) => list.map((x, k) => (k === i ? { ...x, title } : x))); }} />
                <span className="publish-file mono muted" title={ep.path}>{fileNameOf(ep.path)}</span>
                {mark === 'done' ? <span className="done-text">{t.up}</span> : (
                  <span className="publish-row-actions">
                    <button type="button" className="icon-btn" aria-label={t.moveUp(n)} disabled={busy || i === 0} onClick={() => swap(i, i - 1)}>↑</button>
                    <button type="button" className="icon-btn" aria-label={t.moveDown(n)} disabled={busy || i === episodes.length - 1} onClick={() => swap(i, i + 1)}>↓</button>
                    <button type="button" className="icon-btn" aria-label={t.remove(n)} disabled={busy}
                      onClick={() => setEpisodes((list) => list.filter((_, k) => k !== i))}>×</button>
                  </span>
                )}
              </li>
            );
          })}
        </ol>
      )}
    </div>
  );
}

function RightColumn({ t, form, patch, busy, pickPicture }: ColumnProps & {
  patch: (p: Partial<PublishForm>) => void;
  pickPicture: (which: 'poster' | 'banner') => void;
}) {
  if (form.target === 'existing') {
    return (
      <section className="side-section">
        <h2>{t.staysTitle}</h2>
        <p className="note">{t.staysNote}</p>
      </section>
    );
  }
  return (
    <>
      <section className="side-section">
        <h2>{t.selling}</h2>
        <label className="field">{t.free}
          <input className="input mono" inputMode="numeric" value={form.free} disabled={busy} aria-invalid={isWhole(form.free, MOST.free) ? undefined : true}
            onChange={(e) => patch({ free: e.target.value })} />
        </label>
        {form.site === 'sorella' && (
          <label className="field">{t.price}
            <input className="input mono" inputMode="numeric" value={form.price} disabled={busy} aria-invalid={isWhole(form.price, MOST.price) ? undefined : true}
              onChange={(e) => patch({ price: e.target.value })} />
          </label>
        )}
        <label className="field">{t.fullPrice}
          <input className="input mono" inputMode="decimal" value={form.fullPrice} disabled={busy}
            aria-invalid={form.fullPrice.trim() !== '' && isAmount(form.fullPrice) ? undefined : true}
            onChange={(e) => patch({ fullPrice: e.target.value })} />
        </label>
        <p className="note">{t.fullPriceHint}</p>
        <label className="field">{t.fullPriceWas}
          <input className="input mono" inputMode="decimal" value={form.fullPriceWas} disabled={busy} aria-invalid={isAmount(form.fullPriceWas) ? undefined : true}
            onChange={(e) => patch({ fullPriceWas: e.target.value })} />
        </label>
        <p className="note">{t.fullPriceWasHint}</p>
        <label className="field">{t.views}
          <input className="input mono" inputMode="numeric" value={form.views} disabled={busy} aria-invalid={isWhole(form.views, MOST.views) ? undefined : true}
            onChange={(e) => patch({ views: e.target.value })} />
        </label>
        <p className="note">{t.viewsHint}</p>
      </section>
      <section className="side-section">
        <h2>{t.onSite}</h2>
        <label className="check">
          <input type="checkbox" checked={form.published} disabled={busy} onChange={(e) => patch({ published: e.target.checked })} />
          {t.publishedBox}
        </label>
        <p className="note">{form.published ? t.publishedOn : t.publishedOff}</p>
        <label className="check">
          <input type="checkbox" checked={form.featured} disabled={busy} onChange={(e) => patch({ featured: e.target.checked })} />
          {t.featured}
        </label>
      </section>
      <section className="side-section">
        <h2>{t.pictures}</h2>
        <PictureRow t={t} label={t.poster} hint={t.posterHint} path={form.poster} locked={busy}
          onPick={() => pickPicture('poster')} onClear={() => patch({ poster: null })} />
        <div className="publish-color">
          <input type="color" value={form.color || '#808080'} disabled={busy} aria-label={t.backdrop}
            onChange={(e) => patch({ color: e.target.value })} />
          <span>{t.backdrop} <span className="mono muted">{form.color || t.none}</span><span className="note">{' '}{t.backdropHint}</span></span>
        </div>
        <PictureRow t={t} label={t.banner} hint={t.bannerHint} path={form.banner} locked={busy}
          onPick={() => pickPicture('banner')} onClear={() => patch({ banner: null })} />
        <p className="note">{t.picturesNote}</p>
      </section>
    </>
  );
}

function PictureRow({ t, label, hint, path, locked, onPick, onClear }: {
  t: PublishTexts; label: string; hint: string; path: string | null; locked: boolean; onPick: () => void; onClear: () => void;
}) {
  return (
    <div className="publish-pic">
      <span>{label} <span className="note">· {hint}</span></span>
      {path ? <span className="mono muted ellipsis" title={path}>{fileNameOf(path)}</span> : <span className="muted">{t.none}</span>}
      <span className="publish-pic-actions">
        <Button disabled={locked} onClick={onPick}>{path ? t.change : t.choose}</Button>
        {path && <Button variant="quiet" disabled={locked} onClick={onClear}>{t.removePicture}</Button>}
      </span>
    </div>
  );
}
