// Tool 3: the film's source subtitles into Khmer, then every Khmer line
// checked against the time its cue gives it. The document and its saving
// live in useDocument; this file asks, runs and draws.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { core, errorText } from '../../api';
import { inShell } from '../../bridge';
import { currentFilm, useApp } from '../../stores/app';
import { isActive, jobFraction, newestJob, useJobs } from '../../stores/jobs';
import { changeSettings, turnOnDontAsk } from '../../stores/settingsSave';
import type { DocLine, Job, TranslateOptions, TranslatePlan, TranslateProgress, TranslateQuote } from '../../types';
import { Button } from '../../ui/Button';
import { CostSheet } from '../../ui/CostSheet';
import { DropCard } from '../../ui/DropCard';
import { FilterChip } from '../../ui/FilterChip';
import { Icon } from '../../ui/Icon';
import { KeyCard } from '../../ui/KeyCard';
import { mentionsKey } from '../../ui/keyTable';
import { reveal } from '../../ui/openPage';
import { failedStrip, PauseButton, RunCard } from '../../ui/RunCard';
import { Segmented } from '../../ui/Segmented';
import { StaleBanner } from '../../ui/StaleBanner';
import { StartOver } from '../../ui/StartOver';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import { usePresses } from '../../ui/usePresses';
import { chooseFilmFile } from '../home/importFilm';
import { baseName } from '../transcribe/logic';
import { translateApi } from './api';
import { alternativesFor, alternativesKey, askAlternatives, useAlternatives } from './alternatives';
import { CuePanel, CueTable } from './Editor';
import {
  againAsk, alternativesAsk, batchOf, changedAsk, costLineValue, filterCounts, FILTERS, jobTask, keepUnchanged, matches, optionsFor, sheetCost, unfinishedRun,
  runCardLine, sheetCostNote, shorterAsk, srtBlock, staleMessage, staleRedoLabel, wholeFileAsk, type Ask, type Filter,
} from './logic';
import { isLong } from './measure';
import { GlossaryEditor, ShorterReview } from './Review';
import { EMPTY_SELECTION, one, type CueSelection } from './selection';
import { useDocument } from './useDocument';
import './translate.css';

const showError = (e: unknown) => useApp.getState().setError(errorText(e));
const group = (n: number) => n.toLocaleString();

const NOTICE_GEMINI = 'Only the subtitle text, speaker tags and matching glossary terms are sent to Google\'s Gemini API.';
const NOTICE_CLAUDE = 'Only the subtitle text, speaker tags and matching glossary terms are sent to Claude, through the claude command on this Mac. It counts against your Claude subscription\'s usage limits, not a metered key.';
const FAILED_NOTE = 'Try again starts at the batch that failed. Finished batches are kept, so nothing already translated is sent or paid for again.';

/** A sheet waiting for the user; `asked` is the document's ask when the action was pressed. */
interface Pending { plan: TranslatePlan; quote: TranslateQuote; ask: Ask; asked: number }

export function Translate({ dragging }: { dragging: boolean }) {
  const film = useApp(currentFilm);
  const films = useApp((s) => s.films);
  const dir = film?.dir ?? null;
  const job = useJobs((s) => (film ? newestJob(s.jobs, film.dir, 'translate') : null));
  const unfinished = useJobs((s) => (film ? unfinishedRun(s.jobs, film.dir) : null));
  const running = unfinished !== null && isActive(unfinished.state);
  const doc = useDocument(dir, job?.state === 'done' ? job.updated_at : 0, running);
  const { view, history } = doc;
  const present = history?.present ?? null;

  const [engine, setEngine] = useState<'gemini' | 'claude'>('gemini');
  useEffect(() => { core.getSettings().then((s) => setEngine(s.translate_engine === 'claude' ? 'claude' : 'gemini'), () => {}); }, []);

  const [options, setOptions] = useState<TranslateOptions>(optionsFor(null, null));
  const jobRef = useRef(job);
  jobRef.current = job;
  const viewFrom = view?.from ?? null;
  useEffect(() => { setOptions(optionsFor(jobRef.current, view)); }, [job?.id, viewFrom]); // eslint-disable-line react-hooks/exhaustive-deps

  const [quote, setQuote] = useState<TranslateQuote | null>(null);
  const source = view?.source ?? null;
  useEffect(() => {
    setQuote(null);
    if (!dir || !source) return;
    let live = true;
    translateApi.quote({ dir, kind: 'translate', only: null, ...options }).then((q) => { if (live) setQuote(q); }, () => {});
    return () => { live = false; };
  }, [dir, source, options.from]); // eslint-disable-line react-hooks/exhaustive-deps

  const [pending, setPending] = useState<Pending | null>(null);
  const [dontAsk, setDontAsk] = useState(false);
  const [logOpen, setLogOpen] = useState(false);
  const [filter, setFilter] = useState<Filter>('all');
  const [selection, setSelection] = useState<CueSelection>(EMPTY_SELECTION);
  // Each cue's suggestions are its film's, outside the screen (alternatives.ts).
  const alternatives = useAlternatives((s) => s.asked);

  // A cue handed over by another screen.
  useEffect(() => {
    if (doc.focusAsked === null) return;
    setFilter('all');
    setSelection(one(doc.focusAsked));
  }, [doc.focusAsked]);

  const testEngine = view?.engine.startsWith('Test') === true;
  const claude = engine === 'claude' && !testEngine;
  const geminiNeeded = view !== null && !claude && !testEngine;
  const live = unfinished && jobTask(unfinished) === 'translate' && (!view?.doc || running) ? unfinished : null;
  const screen = !film || !view?.source ? 'no-file'
    : view.doc ? 'done' : unfinished ? 'job' : geminiNeeded && doc.keySaved === false ? 'key-needed' : 'ready';
  const workingText = jobTask(unfinished) === 'shorter' ? 'Finding shorter lines' : 'Translating';
  const notice = claude ? NOTICE_CLAUDE : NOTICE_GEMINI;

  // Live progress of the running translation.
  const [progress, setProgress] = useState<TranslateProgress | null>(null);
  const [follow, setFollow] = useState(true);
  const progressAsk = useRef(0);
  useEffect(() => {
    const ask = ++progressAsk.current;
    if (!live) { setProgress(null); return; }
    translateApi.progress(live.dir, live.id).then(
      (p) => { if (ask === progressAsk.current) setProgress((was) => ({ ...p, lines: keepUnchanged(was?.lines, p.lines) })); },
      () => { if (ask === progressAsk.current) setProgress(null); },
    );
  }, [live?.id, live?.dir, live?.parts_done, live?.state]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => { setFollow(true); }, [live?.id]);

  const counts = useMemo(() => (present ? filterCounts(present) : null), [present]);
  useEffect(() => { if (counts && filter !== 'all' && counts[filter] === 0) setFilter('all'); }, [counts, filter]);
  const shown = useMemo(() => (present ? present.lines.filter((l) => matches(present, l, filter)) : []), [present, filter]);
  const longCues = useMemo(() => (present ? present.lines.filter((l) => isLong(present, l)).map((l) => l.n) : []), [present]);
  const failedCues = present ? present.lines.filter((l) => l.failed !== null).map((l) => l.n) : [];
  const editedCount = present ? present.lines.filter((l) => l.edited).length : 0;

  const plan = (kind: TranslatePlan['kind'], only: number[] | null): TranslatePlan | null =>
    dir ? { dir, kind, only, ...options } : null;

  /** `asked` is the document's ask when the action was pressed. */
  const runPlan = async (p: TranslatePlan, confirmedUsd: number | null, asked: number) => {
    if (p.kind === 'alternatives') {
      // The core reads the cue's Khmer from the file, so what the user sees is
      // written first; nothing is paid for a film left in the meantime.
      if (!doc.ask.current(asked) || !(await doc.flush()) || !doc.ask.current(asked)) return;
      const n = p.only?.[0] ?? 0;
      const line = present?.lines.find((l) => l.n === n);
      await askAlternatives({ ...p, confirmed_usd: confirmedUsd }, n, line?.source ?? null);
      return;
    }
    if (!(await doc.flush())) return;
    await translateApi.start({ ...p, confirmed_usd: confirmedUsd }).catch(showError);
  };

  /**
   * Asks first, then runs: the sheet opens when the estimate asks for it, or
   * always when forced. Every action reads the document on screen (its cue
   * numbers, its edits), so none starts while editing waits.
   */
  const act = async (p: TranslatePlan | null, ask: Ask) => {
    if (!p || doc.locked) return;
    const asked = doc.ask.id;
    // The quote counts what the file holds now, so what the user sees is written first.
    if (!(await doc.flush())) return;
    let q: TranslateQuote;
    try {
      q = await translateApi.quote(p);
    } catch (e) {
      showError(e);
      return;
    }
    if (ask.forced || (q.estimate && !q.estimate.under_dont_ask)) {
      // The sheet asks about the document on screen; once another is asked for, the question is moot.
      if (!doc.ask.current(asked)) return;
      setDontAsk(false);
      setPending({ plan: p, quote: q, ask, asked });
      return;
    }
    await runPlan(p, null, asked);
  };

  const confirm = async () => {
    const p = pending;
    setPending(null);
    if (!p) return;
    try {
      if (dontAsk) await turnOnDontAsk();
    } catch (e) {
      showError(e);
      return;
    }
    await runPlan(p.plan, p.quote.estimate?.usd ?? null, p.asked);
  };

  const translateAll = () => void act(plan('translate', null), wholeFileAsk(present !== null, editedCount));
  const translateAgain = (cues: number[]) => present && void act(plan('translate', cues), againAsk(present, cues));
  const findShorter = () => void act(plan('shorter', longCues), shorterAsk(longCues.length));
  // The suggestions for a cue are paid for, and no job: a press holds the cue's
  // button off through its price check and, once confirmed, until the answer
  // has come, on this screen or one opened again.
  const asking = usePresses();
  const askKey = (p: TranslatePlan) => alternativesKey(p.dir, p.only?.[0] ?? 0);
  const askFor = (n: number) => {
    const p = plan('alternatives', [n]);
    if (p) void asking.run(askKey(p), () => act(p, alternativesAsk(n)));
  };
  const askingFor = (n: number) => {
    const p = plan('alternatives', [n]);
    return p !== null && asking.held(askKey(p));
  };

  const switchEngine = (next: 'gemini' | 'claude') => {
    setEngine(next);
    void doc.flush().then(() => changeSettings((s) => ({ ...s, translate_engine: next }))).then(doc.reload, showError);
  };

  const keep = async () => {
    if (!view || doc.locked) return;
    if (!(await doc.flush())) return;
    try {
      await translateApi.keep(view.out);
      doc.reload();
      await useApp.getState().refreshFilms();
    } catch (e) {
      showError(e);
    }
  };

  // Editing: one undoable step per edit.
  const setText = useCallback((n: number, text: string) => doc.setText(n, text), [doc.setText]); // eslint-disable-line react-hooks/exhaustive-deps

  const outName = view ? baseName(view.out) : null;
  const sourceName = source ? baseName(source) : '';
  const staleRow = film && outName ? film.files.find((f) => f.name === outName && f.stale_inputs.length > 0) : undefined;
  const staleCues = present?.stale ?? [];
  const removedCues = present?.removed ?? [];
  const showBanner = present !== null && (staleCues.length > 0 || removedCues.length > 0 || staleRow !== undefined);

  const banner = showBanner && (
    <StaleBanner message={staleMessage(sourceName, staleCues.length, removedCues.length)} redoLabel={staleRedoLabel(staleCues.length)}
      onRedo={() => {
        if (staleCues.length > 0) void act(plan('translate', staleCues), changedAsk(staleCues.length));
        else { const p = plan('translate', []); if (p && !doc.locked) void runPlan(p, null, doc.ask.id); }
      }}
      onKeep={() => void keep()} disabled={doc.locked} />
  );

  const strip = (
    <ToolStrip title="Translate to Khmer"
      input={<Port side="in" file={source ? sourceName : null}
        facts={source && view ? `${group(view.source_cues)} cues${view.has_tags ? '' : ' · no speaker labels'}` : undefined}
        action={<button type="button" className="port-btn" onClick={() => void chooseFilmFile()}>{source ? 'Change' : 'Choose'}</button>} />}
      output={<Port side="out" file={present ? outName : null}
        facts={present ? { saving: 'Saving…', failed: 'Not saved', saved: '✓ Saved' }[doc.saveState] : undefined}
        action={inShell && present && view ? <button type="button" className="port-btn" onClick={() => reveal(view.out)}>Show in folder</button> : undefined} />}
      {...stripParts()} />
  );

  function stripParts(): { status?: ReactNode; secondary?: ReactNode; primary?: ReactNode } {
    if (unfinished?.state === 'failed') {
      return failedStrip(unfinished, logOpen, setLogOpen);
    }
    if (unfinished?.state === 'paused') {
      return {
        status: `Paused at ${Math.round(jobFraction(unfinished) * 100)}% · finished batches are kept`,
        primary: <Button size="strip" variant="primary" onClick={() => void useJobs.getState().resume(unfinished)}>Resume</Button>,
      };
    }
    if (unfinished) {
      return {
        status: `${unfinished.note || workingText} · ${Math.round(jobFraction(unfinished) * 100)}%`,
        secondary: <PauseButton job={unfinished} />,
        primary: <Button size="strip" variant="primary" disabled title="Waiting for the translation">Send to 4 Voice</Button>,
      };
    }
    if (screen === 'done' && present) {
      return {
        status: (
          <>Finished
            {longCues.length > 0 && <span className="strip-warn"> {longCues.length} too long to say in time</span>}
            {failedCues.length > 0 && <span className="strip-failed"> {failedCues.length} failed</span>}
          </>
        ),
        secondary: <Button size="strip" disabled={doc.locked} onClick={translateAll}>Run again</Button>,
        primary: (
          <Button size="strip" variant="primary" onClick={() => void doc.flush().then((saved) => { if (saved) useApp.getState().go('voice'); })}>
            Send to 4 Voice <Icon name="arrow" size={14} stroke={2.6} />
          </Button>
        ),
      };
    }
    if (screen === 'ready' || screen === 'key-needed') {
      const keyNeeded = screen === 'key-needed';
      let status = 'Ready';
      if (keyNeeded) status = 'Needs a Gemini key';
      else if (quote) status = `${group(quote.cues)} cues · ${quote.estimate ? `about $${quote.estimate.usd.toFixed(2)}` : claude ? 'on your Claude subscription' : 'free test run'}`;
      return {
        status,
        primary: <Button size="strip" variant="primary" disabled={keyNeeded || doc.locked} title={keyNeeded ? 'Add the key first' : undefined} onClick={translateAll}>Translate</Button>,
      };
    }
    if (screen === 'done') return { status: 'Opening the translation…' };
    return {};
  }

  const left = (
    <div className="settings-panel">
      <div className="two-up tr-langs">
        <label className="field"><span>From</span>
          <select className="select" value={options.from} disabled={running}
            onChange={(e) => setOptions((o) => ({ ...o, from: e.target.value as TranslateOptions['from'] }))}>
            <option value="en">English</option><option value="zh">Chinese</option>
          </select>
        </label>
        <label className="field"><span>To</span><select className="select" disabled><option>Khmer</option></select></label>
      </div>
      <div className="field"><span>Engine</span>
        <Segmented label="Translation engine" value={claude ? 'claude' : 'gemini'} disabled={running || testEngine}
          options={[{ value: 'gemini', label: 'Gemini · key' }, { value: 'claude', label: 'Claude · subscription' }]}
          onChange={switchEngine} />
        {claude && <p className="note">Runs the claude command with your Claude login. No key and no price per run; it uses your plan&apos;s usage limits.</p>}
      </div>
      <div className="field"><span>Translation model <button type="button" className="link-btn" onClick={() => useApp.getState().go('settings')}>Change in Settings</button></span>
        <span className="ellipsis" title={view?.engine}>{view ? view.engine : claude ? 'Claude · subscription' : 'Gemini'}</span>
      </div>
      <div className="field"><span>Register</span>
        <Segmented label="Register" value={options.register} disabled={running}
          options={[{ value: 'spoken', label: 'Spoken' }, { value: 'formal', label: 'Formal' }, { value: 'literal', label: 'Literal' }]}
          onChange={(register) => setOptions((o) => ({ ...o, register }))} />
      </div>
      <label className="check-row"><input type="checkbox" checked={options.fit_length} disabled={running}
        onChange={(e) => setOptions((o) => ({ ...o, fit_length: e.target.checked }))} />
        <span>Fit length for dubbing<span className="note">Keeps each Khmer line speakable inside its cue.</span></span></label>
      <label className="check-row"><input type="checkbox" checked={options.whole_scene} disabled={running}
        onChange={(e) => setOptions((o) => ({ ...o, whole_scene: e.target.checked }))} />
        <span>Read the whole scene<span className="note">Uses the lines before each batch and who is speaking, for tone.</span></span></label>
      <div className="check-row"><span>Timecodes and speaker labels<span className="note">Always copied unchanged, so 4 Voice can read them.</span></span><span className="chip">Locked</span></div>
      {view && doc.viewDir !== null && (
        <GlossaryEditor key={doc.viewDir} dir={doc.viewDir} value={view.glossary} />
      )}
      {quote && screen !== 'no-file' && (
        <div className="cost-line">
          <span>{present ? 'Translating again costs about' : 'This run costs about'}</span>
          <span className="mono">{costLineValue(quote.estimate, claude)}</span>
        </div>
      )}
    </div>
  );

  const keyCard = <KeyCard id="gemini" saved={doc.keySaved === true} onChange={() => { doc.readKeys(); doc.reload(); }} />;
  const liveLines = progress?.lines ?? [];
  const working = useMemo(() => new Set(progress?.working ?? []), [progress]);
  const lookup = (lines: readonly DocLine[]) => (selection.focus === null ? undefined : lines.find((l) => l.n === selection.focus));

  let center: ReactNode;
  if (screen === 'no-file') {
    center = (
      <DropCard title="Drop a speaker-labelled .srt" dragging={dragging} onChoose={() => void chooseFilmFile()}
        body="English or Chinese subtitles, ideally from 2 Transcribe. You get a .km.srt with the same cues, times and speakers."
        files={films.filter((f) => f.dir !== film?.dir).flatMap((f) => {
          const row = f.files.find((r) => r.name.endsWith('.en.srt') || r.name.endsWith('.zh.srt'));
          return row ? [{ key: f.dir, name: row.name, note: f.title, onUse: () => useApp.getState().selectFilm(f.dir) }] : [];
        }).slice(0, 5)} />
    );
  } else if (screen === 'key-needed') {
    center = (
      <div className="center-cards">
        <KeyCard id="gemini" saved={false} emphasis onChange={() => { doc.readKeys(); doc.reload(); }} />
        <p className="note">Translation needs Gemini. There is no offline translator yet.</p>
      </div>
    );
  } else if (live && progress && unfinished) {
    const batch = batchOf(live);
    const done = liveLines.filter((l) => l.text).length;
    center = (
      <div className="tr-live">
        <div className="tr-live-head" data-state={live.state}>
          <h2>{live.state === 'failed' ? 'Translation stopped' : live.state === 'paused' ? 'Paused' : workingText}</h2>
          <p className="muted">
            {group(done)} of {group(liveLines.length)} cues in Khmer · batch {batch.at} of {batch.of}
            {live.problems > 0 && <span className="strip-failed"> · {live.problems} failed so far</span>}
          </p>
          <div className="bar tr-live-bar" role="progressbar" aria-label="Translation" aria-valuemin={0} aria-valuemax={100}
            aria-valuenow={Math.round(jobFraction(live) * 100)}><span style={{ width: `${jobFraction(live) * 100}%` }} /></div>
          <button type="button" className="filter-chip tr-follow" aria-pressed={follow} disabled={working.size === 0}
            title={follow ? 'The list keeps the batch being translated in view. Scroll to stop.' : 'Jump to the batch being translated and keep it in view'}
            onClick={() => setFollow((f) => !f)}>Follow</button>
        </div>
        {live.state === 'failed' && (
          <div className="tr-log">
            <div className="fail-box"><p className="fail-error">{live.error}</p><p className="note">{FAILED_NOTE}</p><StartOver job={live} paid /></div>
            {mentionsKey(live.error) && keyCard}
            {logOpen && <JobLog job={live} />}
          </div>
        )}
        <CueTable pace={progress} lines={liveLines} selection={selection} onSelect={setSelection} locked setText={setText}
          live={{ working, running: live.state === 'running', follow, onManualScroll: () => setFollow(false) }} />
      </div>
    );
  } else if (screen === 'ready' && view) {
    center = (
      <div className="center-cards">
        <div className="card ready-card">
          <h2>Ready to translate</h2>
          <dl className="facts">
            <div><dt>File</dt><dd className="mono">{sourceName}</dd></div>
            <div><dt>Cues</dt><dd className="mono">{group(view.source_cues)}</dd></div>
            <div><dt>Speakers</dt><dd>{view.has_tags ? 'Labelled; each keeps its tag' : 'No speaker labels. 2 Transcribe adds them.'}</dd></div>
            <div><dt>Engine</dt><dd>{view.engine}</dd></div>
            <div><dt>Sends</dt><dd className="mono">{quote ? `text only · ${group(quote.chars)} characters` : '…'}</dd></div>
          </dl>
          <p className="note">Cues go in batches of 30 to 50, cut where a scene pauses. A paid run shows its cost and waits for you first.</p>
        </div>
      </div>
    );
  } else if (screen === 'job' && unfinished) {
    center = (
      <RunCard job={unfinished} stoppedTitle="Translation stopped" workingTitle={workingText} lead={runCardLine(unfinished)} barLabel="Translation"
        failedNote={FAILED_NOTE} paid keyId="gemini" keySaved={doc.keySaved === true} onKeyChange={() => { doc.readKeys(); doc.reload(); }}
        runningNote={unfinished.state === 'paused'
          ? 'Resume picks up at the next batch. Finished batches are kept and not sent again.'
          : `Cues failed so far: ${unfinished.problems}. You can leave this screen; the job keeps running, and closing the app pauses it.`}
        logLines={8} logOpen />
    );
  } else if (!present) {
    center = <p className="loading">Opening the translation…</p>;
  } else if (Object.keys(doc.proposals).length > 0 && !running) {
    center = (
      <ShorterReview pace={present} lines={present.lines} proposals={doc.proposals} locked={doc.locked}
        onUse={doc.applyProposals} onDiscard={doc.discardProposals} />
    );
  } else {
    center = (
      <div className="tr-editor">
        {unfinished?.state === 'failed' && logOpen && <div className="tr-log"><JobLog job={unfinished} /></div>}
        <div className="filter-bar">
          {counts && <FilterChip label="All" count={counts.all} on={filter === 'all'} onClick={() => setFilter('all')} />}
          {counts && FILTERS.filter((f) => counts[f.id] > 0).map((f) => (
            <FilterChip key={f.id} label={f.label} count={counts[f.id]} on={filter === f.id} onClick={() => setFilter(f.id)} />
          ))}
          <span className="note">{running ? 'Editing waits for the running job' : 'Double-click a Khmer line to edit it'}</span>
          {filter === 'failed' ? (
            <Button className="tr-shorter" disabled={doc.locked} onClick={() => translateAgain(failedCues)}>
              Translate the {failedCues.length} failed {failedCues.length === 1 ? 'cue' : 'cues'} again
            </Button>
          ) : longCues.length > 0 && (
            <Button className="tr-shorter" disabled={doc.locked} onClick={findShorter}>Preview shorter lines ({longCues.length})</Button>
          )}
        </div>
        <CueTable pace={present} lines={shown} selection={selection} onSelect={setSelection} locked={doc.locked} setText={setText} />
      </div>
    );
  }

  let right: ReactNode;
  const liveFocus = live && progress ? lookup(liveLines) : undefined;
  const picked = present ? shown.filter((l) => selection.picked.has(l.n)) : [];
  const focused = present ? lookup(present.lines) : undefined;
  if (live && progress && liveFocus) {
    right = <CuePanel film={live.dir} pace={progress} line={liveFocus} locked alt={null} />;
  } else if (live && progress) {
    right = (
      <section className="side-section">
        <h2>Khmer as it comes in</h2>
        <p className="muted">Each batch&apos;s Khmer shows here the moment it is finished, and the list follows the batch being translated. Scroll to look around; Follow brings you back.</p>
        <p className="note">Editing opens when the translation is done. Closing the app pauses it; finished batches are kept.</p>
      </section>
    );
  } else if (picked.length > 1) {
    const failedN = picked.filter((l) => l.failed).length;
    const editedN = picked.filter((l) => l.edited).length;
    const parts = [failedN > 0 ? `${failedN} failed` : '', editedN > 0 ? `${editedN} edited by you` : ''].filter(Boolean);
    right = (
      <section className="side-section tr-picked">
        <h2>{group(picked.length)} cues selected</h2>
        <p className="muted">{parts.length ? parts.join(' · ') : 'None failed or edited by you.'}</p>
        <Button disabled={doc.locked} onClick={() => translateAgain(picked.map((l) => l.n))}>Translate {picked.length} cues again</Button>
        {editedN > 0 && <p className="note">{editedN === 1 ? 'Your edit among them will be replaced. You are asked first.' : `Your ${editedN} edits among them will be replaced. You are asked first.`}</p>}
        <button type="button" className="link-btn" onClick={() => setSelection(selection.focus !== null ? one(selection.focus) : EMPTY_SELECTION)}>
          Keep only cue {selection.focus}
        </button>
        <p className="note">Shift-click picks a range, ⌘-click or the box at the start of a row adds or removes one. Space does the same from the keyboard, ⌘A picks every row shown.</p>
      </section>
    );
  } else if (present && focused) {
    right = (
      <>
        <CuePanel film={doc.viewDir} pace={present} line={focused} locked={doc.locked} alt={alternativesFor(alternatives, doc.viewDir, focused)}
          onText={(text) => setText(focused.n, text)}
          onAsk={() => askFor(focused.n)} asking={askingFor(focused.n)}
          onRetranslate={() => translateAgain([focused.n])} />
        <section className="side-section">
          <h2>Output file</h2>
          <pre className="srt-preview mono" aria-label="The selected cue as it is saved">{srtBlock(focused)}</pre>
          <p className="note">Number, times and tag are copied from {sourceName}; only the text is Khmer.</p>
        </section>
      </>
    );
  } else if (present) {
    right = (
      <section className="side-section">
        <h2>Select a cue</h2>
        <p className="muted">Click a row to see its time to say, edit the Khmer, ask for a shorter line or retranslate it. ↑ and ↓ move, Enter edits in place.</p>
        <p className="note">To translate several cues again, Shift-click a range or ⌘-click each one.</p>
      </section>
    );
  } else {
    right = (
      <section className="side-section">
        <h2>What you get</h2>
        <p className="muted">A .km.srt with every cue, time and speaker tag exactly as they came in, and Khmer text, like</p>
        <pre className="srt-preview mono">{'612\n00:41:10,800 --> 00:41:14,700\n[S1] '}<span className="khmer">យើងគួរចាកចេញមុនទឹកឡើង</span></pre>
        <p className="muted">Each line shows how long it takes to say against its cue, so lines that will not fit can be shortened before 4 Voice.</p>
      </section>
    );
  }

  // The document on screen stays locked until its file opens.
  const openFailed = doc.openError !== null && (
    <div className="fail-box tr-open-failed" role="alert">
      <p className="fail-error">Could not open the translation. {doc.openError}</p>
      <Button variant="primary" onClick={doc.reload}>Try again</Button>
    </div>
  );

  const q = pending && doc.ask.current(pending.asked) ? pending.quote : null;
  return (
    <>
      <ToolFrame strip={strip} banner={banner} left={left} center={<>{openFailed}{center}</>} right={right} />
      {pending && q && (
        <CostSheet open title={pending.ask.title}
          rows={[
            ['File', sourceName],
            ['Cues', `${group(q.cues)} ${q.cues === 1 ? 'cue' : 'cues'} · ${group(q.chars)} characters`],
            ['Engine', q.engine],
            ['Register', pending.plan.register],
          ]}
          cost={sheetCost(q.estimate, claude)} costNote={sheetCostNote(q.estimate, q.chars)}
          notice={notice + pending.ask.notice} dontAsk={dontAsk} onDontAsk={setDontAsk}
          confirmLabel={pending.ask.confirm} onConfirm={() => void (pending.plan.kind === 'alternatives' ? asking.run(askKey(pending.plan), confirm) : confirm())} onCancel={() => setPending(null)} />
      )}
    </>
  );
}

function JobLog({ job }: { job: Job }) {
  return (
    <ul className="log mono" aria-label="What happened">
      {job.log.slice(-8).map((line, i) => (
        <li key={`${line.at}-${i}`}><span className="muted">{new Date(line.at * 1000).toLocaleTimeString()}</span> {line.text}</li>
      ))}
    </ul>
  );
}

