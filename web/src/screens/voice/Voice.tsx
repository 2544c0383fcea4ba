// Tool 4: one Khmer voice track from the film's Khmer subtitles. The plan
// (cast, speed, fixes, texts) and its saving live in usePlan; the cast and
// engine block in Cast.tsx; the timeline and cue pieces beside them.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { core, errorText } from '../../api';
import { inShell, mediaUrl } from '../../bridge';
import { formatDuration, moneyText } from '../../format';
import { currentFilm, useApp } from '../../stores/app';
import { jobFraction, newestJob, useJobs } from '../../stores/jobs';
import { turnOnDontAsk } from '../../stores/settingsSave';
import { toolLabel } from '../../tools';
import type { CueView, Draft, KeyStatuses, VoiceQuote } from '../../types';
import { Button } from '../../ui/Button';
import { CostSheet } from '../../ui/CostSheet';
import { DropCard } from '../../ui/DropCard';
import { FilterChip } from '../../ui/FilterChip';
import { Icon } from '../../ui/Icon';
import { KeyCard } from '../../ui/KeyCard';
import { mentionsKey } from '../../ui/keyTable';
import { reveal } from '../../ui/openPage';
import { failedStrip, PauseButton } from '../../ui/RunCard';
import { StaleBanner } from '../../ui/StaleBanner';
import { StartOver } from '../../ui/StartOver';
import { useAskId } from '../../ui/useAskId';
import { inField } from '../../ui/useUndo';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import { chooseFilmFile } from '../home/importFilm';
import { FOCUS_KEY } from '../translate/logic';
import { baseName } from '../transcribe/logic';
import { CastPanel, useEngine } from './Cast';
import { CueItem, SelectedCue } from './CuePieces';
import {
  counted, countCues, CUE_FILTERS, noticeFor, VOICE_ENGINES, workToDo, type CueFilter,
} from './logic';
import { SpanPlayer, useCuePlayer } from './player';
import { Legend, Transport, VoiceTimeline } from './Timeline';
import { usePlan, type EditorState } from './usePlan';
import { clashLabel, settleClashes, useClashes } from './clashes';
import { setAt, type Clash } from '../../stores/merge';
import { voiceApi } from './api';
import './voice.css';

const showError = (e: unknown) => useApp.getState().setError(errorText(e));
const NO_CLASHES: Clash[] = [];
const shownValue = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));
const group = (n: number) => n.toLocaleString();

/**
 * The cue list in blocks of 40: a block out of view is neither laid out nor
 * painted, and the browser keeps track of 50 blocks instead of 2,000 rows
 * while the timeline scrolls and the playhead moves every frame.
 */
function blocks(cues: readonly CueView[]): CueView[][] {
  const out: CueView[][] = [];
  for (let i = 0; i < cues.length; i += 40) out.push(cues.slice(i, i + 40));
  return out;
}

/** A run waiting in the cost sheet: the film and the draft as they were when the user pressed. */
interface Pending { asked: number; dir: string; draft: Draft; quote: VoiceQuote }

export function Voice({ dragging }: { dragging: boolean }) {
  const film = useApp(currentFilm);
  const films = useApp((s) => s.films);
  const dir = film?.dir ?? null;
  // The film on screen, by visit: a reply is applied only to the visit it was asked in.
  const visit = useAskId([dir]);
  const job = useJobs((s) => (film ? newestJob(s.jobs, film.dir, 'voice') : null));
  const flushRef = useRef<() => Promise<boolean>>(async () => true);
  const engine = useEngine(() => flushRef.current());
  // A run that rewrote the Khmer file: the plan is read again once it ends.
  const translated = useJobs((s) => (film ? newestJob(s.jobs, film.dir, 'translate') : null));
  const plan = usePlan(dir, engine.setting, job, translated?.state === 'done' ? translated.updated_at : 0);
  const clashes = useClashes((s) => (dir !== null ? s.byFilm[dir] : undefined)) ?? NO_CLASHES;
  flushRef.current = plan.flush;
  const { view, present, quote } = plan;
  const draft: Draft | null = present?.draft ?? view?.draft ?? null;
  const texts = present?.texts ?? {};
  const { player, playing } = useCuePlayer();
  const span = useMemo(() => new SpanPlayer(), []);
  // A film change ends the span too: the video it plays in is handed the new film's source.
  useEffect(() => () => span.stop(), [span, dir]);

  const engineRow = VOICE_ENGINES[engine.setting];
  const [keys, setKeys] = useState<KeyStatuses | null>(null);
  const readKeys = useCallback(() => { core.keyStatuses().then(setKeys, () => {}); }, []);
  useEffect(readKeys, [readKeys, engineRow.key]);
  const keySaved = keys ? keys[engineRow.key] : null;

  const [selected, setSelected] = useState<number | null>(null);
  const [filter, setFilter] = useState<CueFilter>('all');
  const [zoom, setZoom] = useState(6);
  const [pending, setPending] = useState<Pending | null>(null);
  const [dontAsk, setDontAsk] = useState(false);
  const [logOpen, setLogOpen] = useState(false);
  const [caption, setCaption] = useState<string | null>(null);
  const video = useRef<HTMLVideoElement>(null);
  useEffect(() => { setSelected(null); }, [dir, view === undefined]); // eslint-disable-line react-hooks/exhaustive-deps

  const cues = view?.cues ?? [];
  const counts = useMemo(() => countCues(cues), [cues]);
  const changedSet = useMemo(() => new Set(view?.changed ?? []), [view]);
  const unfinished = job && job.state !== 'done' ? job : null;
  const busy = unfinished !== null && (unfinished.state === 'queued' || unfinished.state === 'running');
  // A text edited a moment ago counts at once: its save and the view it brings may still be on the way.
  const edited = view ? view.cues.some((c) => texts[c.n] !== undefined && texts[c.n] !== c.text) : false;
  const work = view && draft ? workToDo(view, draft, job, edited) : false;
  const keyNeeded = keySaved === false && quote?.estimate != null;
  const labelled = view ? !view.tags.includes('all') : false;
  const sourceVideo = film?.source ? `${film.dir}/${film.source}` : null;
  const sourceUrl = sourceVideo ? mediaUrl(sourceVideo) : null;
  const canHearOriginal = sourceVideo !== null;
  const srtName = view ? baseName(view.srt) : '';
  const outName = view ? baseName(view.out) : null;

  const shownCues = useMemo(() => (filter === 'all' ? cues : cues.filter((c) => c.state === filter)), [cues, filter]);
  useEffect(() => {
    if (filter !== 'all' && !cues.some((c) => c.state === filter)) setFilter('all');
  }, [cues, filter]);
  const selectedCue = cues.find((c) => c.n === selected) ?? null;

  // ------------------------------------------------------------ operations

  const playCue = useCallback((cue: CueView) => {
    const id = `cue-${cue.n}`;
    if (player.playing === id) { player.stop(); return; }
    const dur = cue.voice_ms ? cue.voice_ms / (cue.speed || 1) : cue.end_ms - cue.start_ms;
    player.play(id, [{ path: cue.clip ?? null, at: cue.start_ms, from: 0, dur }]);
  }, [player]);

  const hearOriginal = useCallback((cue: CueView, note?: string) => {
    setCaption(`${cue.speaker !== null ? `S${cue.speaker} · ` : ''}cue ${cue.n} · original sound${note ? ` · ${note}` : ''}`);
    player.stop();
    const v = video.current;
    if (v) span.play(v, cue.start_ms / 1000, cue.end_ms / 1000);
  }, [player, span]);

  const select = useCallback((n: number, play = false) => {
    setSelected(n);
    const cue = cues.find((c) => c.n === n);
    if (!cue) return;
    if (play && cue.clip) playCue(cue);
    else player.seek(cue.start_ms);
    requestAnimationFrame(() => document.getElementById(`vcue-${n}`)?.scrollIntoView({ block: 'nearest' }));
  }, [cues, player, playCue]);

  const playTrack = useCallback(() => {
    if (!view) return;
    if (player.playing === 'track') { player.stop(); return; }
    const from = player.position >= view.total_ms ? 0 : player.position;
    player.play('track', [{ path: view.out_exists ? view.out : null, at: from, from, dur: view.total_ms - from }]);
  }, [player, view]);

  const seek = useCallback((ms: number) => {
    const wasTrack = player.playing === 'track';
    player.stop();
    player.seek(ms);
    if (wasTrack) playTrack();
  }, [player, playTrack]);

  const onRound = useCallback((cue: CueView) => {
    setSelected(cue.n);
    if (cue.clip) playCue(cue); else hearOriginal(cue);
  }, [playCue, hearOriginal]);

  const editState = plan.change;
  const setText = (n: number, text: string) => editState((s) => (s.texts[n] === text ? s : { ...s, texts: { ...s.texts, [n]: text } }));
  const setFix = (n: number, fix: { max_speed?: number; rule?: 'gap'; take?: 'next' }) => editState((s): EditorState => {
    const had = s.draft.fixes[n] ?? { take: 0 };
    const next = { ...had, take: had.take ?? 0 };
    if (fix.max_speed !== undefined) next.max_speed = fix.max_speed;
    if (fix.rule) next.rule = fix.rule;
    if (fix.take) next.take = (had.take ?? 0) + 1;
    return { ...s, draft: { ...s.draft, fixes: { ...s.draft.fixes, [n]: next } } };
  });

  // Voicing: what the user sees is written first, then quoted, then asked or
  // started. The run takes the film and the draft as they were when the user
  // pressed, whatever is on screen when the quote comes back.
  const startVoicing = async (target: string, d: Draft, confirmedUsd: number | null) => {
    if (!(await plan.flush())) return;
    await voiceApi.start(target, d, confirmedUsd).catch(showError);
  };
  const voice = async () => {
    const asked = visit.id;
    const target = dir;
    const d = draft;
    if (!target || !d || !(await plan.flush())) return;
    let q;
    try {
      q = await plan.askQuote({ dir: target, draft: d });
    } catch (e) {
      showError(e);
      return;
    }
    if (!q) return;
    if (q.estimate && !q.estimate.under_dont_ask) {
      // The sheet asks about the film on screen; for a film left meanwhile the question is moot.
      if (!visit.current(asked)) return;
      setDontAsk(false);
      setPending({ asked, dir: target, draft: d, quote: q });
      return;
    }
    await startVoicing(target, d, null);
  };
  const sheet = pending !== null && visit.current(pending.asked) ? pending : null;
  const confirm = async () => {
    setPending(null);
    if (!sheet) return;
    try {
      if (dontAsk) await turnOnDontAsk();
    } catch (e) {
      showError(e);
      return;
    }
    await startVoicing(sheet.dir, sheet.draft, sheet.quote.estimate?.usd ?? null);
  };

  const keep = async () => {
    const asked = visit.id;
    if (!dir || !(await plan.flush())) return;
    try {
      await voiceApi.keep(dir);
      const v = await voiceApi.open(dir);
      // Another film chosen meanwhile keeps its own view.
      if (visit.current(asked)) plan.setView(v);
      await useApp.getState().refreshFilms();
    } catch (e) {
      showError(e);
    }
  };

  // Keys: Space plays the track, arrows move in the cue list.
  const keyState = useRef({ shownCues, selected, select, playTrack });
  keyState.current = { shownCues, selected, select, playTrack };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (inField(e.target, 'input, textarea, select, dialog')) return;
      const k = keyState.current;
      if (e.key === ' ' && !(e.target instanceof Element && e.target.closest('button'))) {
        e.preventDefault();
        k.playTrack();
      } else if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && e.target instanceof Element && e.target.closest('.vcue-list')) {
        e.preventDefault();
        const list = k.shownCues;
        if (list.length === 0) return;
        const at = list.findIndex((c) => c.n === k.selected);
        const next = at < 0 ? 0 : Math.min(list.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)));
        k.select(list[next].n);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // ------------------------------------------------------------ drawing

  const money = quote?.estimate ? moneyText(quote.estimate.usd) : null;
  const staleRow = film && outName ? film.files.find((f) => f.name === outName && f.stale_inputs.length > 0) : undefined;
  const showBanner = view && view.out_exists && !busy && (view.changed.length > 0 || staleRow !== undefined);
  const srtRow = film && srtName ? film.files.find((f) => f.name === srtName) : undefined;
  const c = view?.changed.length ?? 0;
  const banner = showBanner && (
    <StaleBanner
      message={`${srtName} changed${srtRow?.record && srtRow.record.tool !== 'imported' ? ` in ${toolLabel(srtRow.record.tool)}` : ''} after these voices were made: ${c > 0 ? `${group(c)} ${c === 1 ? 'cue was' : 'cues were'} changed` : 'no cue\'s text, time or speaker changed'}.`}
      redoLabel={c === 1 ? 'Re-voice only that cue' : c > 1 ? `Re-voice only those ${group(c)} cues` : 'Update the track'}
      onRedo={() => void voice()} onKeep={() => void keep()} />
  );

  const countsNode = (
    <>
      {counts.too_long > 0 && <span className="strip-warn"> {counted(counts.too_long, 'too long', 'too long')}</span>}
      {counts.failed > 0 && <span className="strip-error"> {counted(counts.failed, 'failed', 'failed')}</span>}
    </>
  );

  function stripParts(): { status?: ReactNode; secondary?: ReactNode; primary?: ReactNode } {
    if (unfinished?.state === 'failed') {
      return failedStrip(unfinished, logOpen, setLogOpen);
    }
    if (unfinished) {
      const paused = unfinished.state === 'paused';
      const percent = Math.round(jobFraction(unfinished) * 100);
      return {
        status: (
          <>
            <span title={`${group(counts.voiced)} of ${group(counts.all)} cues voiced`}>
              {paused ? `Paused · ${group(counts.voiced)} voiced, kept` : `${group(counts.voiced)} voiced`}
            </span>
            <span className="bar strip-bar" role="progressbar" aria-label="Voicing" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
              <span style={{ width: `${percent}%` }} />
            </span>
            {countsNode}
            {busy && unfinished.note.startsWith('Waiting on') && <span className="strip-waiting" role="status">{unfinished.note}</span>}
          </>
        ),
        secondary: paused ? undefined : <PauseButton job={unfinished} />,
        primary: paused
          ? <Button size="strip" variant="primary" onClick={() => void useJobs.getState().resume(unfinished)}>Resume</Button>
          : <Button size="strip" variant="primary" disabled title="Available when every cue has a voice">Send to 5 Combine</Button>,
      };
    }
    if (view && draft && view.out_exists) {
      const status = work
        ? `${counts.toVoice > 0 ? `${group(counts.toVoice)} to voice` : 'Settings changed'}${counts.toVoice > 0 && money ? ` · ≈ ${money}` : ''}`
        : `Finished · ${counted(counts.voiced, 'cue')} voiced`;
      return {
        status: <>{status}{countsNode}</>,
        primary: work
          ? <Button size="strip" variant="primary" onClick={() => void voice()}>{counts.toVoice > 0 ? `Voice ${counted(counts.toVoice, 'cue')}` : 'Update the track'}</Button>
          : <Button size="strip" variant="primary" onClick={() => useApp.getState().go('combine')}>Send to 5 Combine <Icon name="arrow" size={14} stroke={2.6} /></Button>,
      };
    }
    if (view && draft) {
      return {
        status: <>{counted(counts.all, 'cue')}{money ? ` · ≈ ${money}` : ''}{countsNode}</>,
        primary: (
          <Button size="strip" variant="primary" disabled={keyNeeded} title={keyNeeded ? 'Add the key first' : undefined} onClick={() => void voice()}>
            Voice all {group(counts.all)} cues
          </Button>
        ),
      };
    }
    return {};
  }

  const strip = (
    <ToolStrip title="Voice each cue"
      input={<Port side="in" file={view ? srtName : null}
        facts={view ? `${counted(counts.all, 'cue')} · ${labelled || view.tags.length > 1 ? counted(view.tags.length, 'speaker') : 'no speaker labels'}` : undefined}
        action={<button type="button" className="port-btn" onClick={() => void chooseFilmFile()}>{view ? 'Change' : 'Choose'}</button>} />}
      output={<Port side="out" file={view && (view.out_exists || busy) ? outName : null}
        facts={view?.out_exists && !busy ? (plan.saveState === 'saved' && clashes.length > 0
          ? `${counted(clashes.length, 'edit')} to choose`
          : { saving: 'Saving…', failed: 'Not saved', saved: '✓ Saved' }[plan.saveState]) : undefined}
        action={inShell && view?.out_exists ? <button type="button" className="port-btn" onClick={() => reveal(view.out)}>Show in folder</button> : undefined} />}
      {...stripParts()} />
  );

  const left = (
    <CastPanel ask={visit} view={view ?? null} draft={draft} busy={busy} engine={engine} dir={dir} hasSource={sourceVideo !== null}
      sourceUrl={sourceUrl} video={video} caption={caption} quote={quote} change={editState} player={player} playing={playing}
      onWatch={hearOriginal} />
  );

  let center: ReactNode;
  if (view === null || !film) {
    center = (
      <DropCard title="Drop a Khmer .srt" dragging={dragging}
        body="A .km.srt from 3 Translate, or one made elsewhere. You get one Khmer voice track, timed to every cue."
        onChoose={() => void chooseFilmFile()}
        files={films.filter((f) => f.dir !== film?.dir).flatMap((f) => {
          const row = f.files.find((r) => r.name.endsWith('.km.srt'));
          return row ? [{ key: f.dir, name: row.name, note: f.title, onUse: () => useApp.getState().selectFilm(f.dir) }] : [];
        }).slice(0, 5)} />
    );
  } else if (view === undefined || !present) {
    center = <p className="loading">Opening the Khmer subtitles…</p>;
  } else if (keyNeeded && !view.out_exists && !job) {
    center = (
      <div className="center-cards">
        <KeyCard id={engineRow.key} saved={false} emphasis onChange={() => { readKeys(); plan.reload(); }} />
        <div className="card card-panel">
          <h2>Where the voices come from</h2>
          <p className="muted">{engineRow.about}</p>
          <p className="note">{engineRow.note}</p>
        </div>
      </div>
    );
  } else {
    center = (
      <div className="vwork">
        <Transport player={player} playingTrack={playing === 'track'} hasTrack={view.out_exists} totalMs={view.total_ms}
          zoom={zoom} onZoom={setZoom} onTrack={playTrack} />
        <VoiceTimeline cues={cues} texts={texts} tags={view.tags} speakers={view.speakers} totalMs={view.total_ms} zoom={zoom}
          selected={selected} onSelect={(n) => select(n)} onSeek={seek} player={player} />
        <Legend />
        {unfinished?.state === 'failed' && (
          <div className="vfail" role="alert">
            <p>{unfinished.error}</p>
            <p className="note">Try again starts at the cue that stopped it. Lines already voiced are kept and are not paid for again.</p>
            <StartOver job={unfinished} />
            {mentionsKey(unfinished.error) && <KeyCard id={engineRow.key} saved={keySaved === true} onChange={readKeys} />}
            {logOpen && (
              <ul className="log mono" aria-label="What happened">
                {unfinished.log.slice(-10).map((l, i) => <li key={`${l.at}-${i}`}><span className="muted">{new Date(l.at * 1000).toLocaleTimeString()}</span> {l.text}</li>)}
              </ul>
            )}
          </div>
        )}
        {clashes.length > 0 && dir !== null && (
          <ul className="vclash" role="alert" aria-label="Edits to choose">
            {clashes.map((c) => (
              <li key={c.path.join('/')}>
                <p>{clashLabel(c.path)} changed in the file while your edit could not be saved.</p>
                <p>Yours: <span className="khmer">{shownValue(c.mine)}</span></p>
                <p>In the file: <span className="khmer">{shownValue(c.theirs)}</span></p>
                <Button onClick={() => { settleClashes(dir, [c.path]); editState((s) => setAt(s, c.path, c.mine)); }}>Keep yours</Button>
                <Button onClick={() => settleClashes(dir, [c.path])}>Keep the file's</Button>
              </li>
            ))}
          </ul>
        )}
        <div className="filter-bar">
          <FilterChip label="All" count={counts.all} on={filter === 'all'} onClick={() => setFilter('all')} />
          {CUE_FILTERS.filter((f) => counts[f.id] > 0 || filter === f.id).map((f) => (
            <FilterChip key={f.id} label={f.label} count={counts[f.id]} on={filter === f.id} onClick={() => setFilter(f.id)} />
          ))}
          {counts.failed > 0 && !busy && <Button className="retry" onClick={() => void voice()}>Retry failed</Button>}
        </div>
        <div className="vcue-scroll">
          <div className="vcue-list" role="listbox" aria-label="Cues" tabIndex={0}>
            {blocks(shownCues).map((block) => (
              <div key={block[0].n} className="vcue-block" role="none">
                {block.map((cue) => (
                  <CueItem key={cue.n} cue={cue} text={texts[cue.n] ?? cue.text} selected={cue.n === selected}
                    playing={playing === `cue-${cue.n}`} changed={changedSet.has(cue.n)} canHearOriginal={canHearOriginal}
                    onPick={select} onRound={onRound} />
                ))}
              </div>
            ))}
          </div>
        </div>
      </div>
    );
  }

  const right = view && present ? (
    <>
      {selectedCue ? (
        <SelectedCue cue={selectedCue} text={texts[selectedCue.n] ?? selectedCue.text} changed={changedSet.has(selectedCue.n)}
          srtName={srtName} busy={busy} canHearOriginal={canHearOriginal} playing={playing === `cue-${selectedCue.n}`} inShell={inShell}
          onHear={() => hearOriginal(selectedCue)} onPlay={() => playCue(selectedCue)}
          onText={(t) => setText(selectedCue.n, t)} onFix={(f) => setFix(selectedCue.n, f)}
          onShorter={() => {
            sessionStorage.setItem(FOCUS_KEY, JSON.stringify({ srt: view.srt, n: selectedCue.n }));
            useApp.getState().go('translate');
          }} />
      ) : (
        <section className="side-section vsel">
          <h2>Selected cue</h2>
          <p className="muted">Click a clip or a cue to see how its voice fits, change its text, or fix a line that is too long.</p>
        </section>
      )}
      <section className="side-section vout">
        <h2>Output file</h2>
        <p className="note">One track, the same length as {film?.facts ? 'the video' : 'the cue timeline'} ({formatDuration(view.total_ms / 1000)}), silent between lines. It lines up with any video those cues came from.</p>
        <label className="check"><input type="checkbox" checked={draft?.per_speaker ?? false} disabled={busy || !labelled}
          onChange={(e) => editState((s) => ({ ...s, draft: { ...s.draft, per_speaker: e.target.checked } }))} />Also save one track per speaker</label>
        <label className="check"><input type="checkbox" checked={draft?.clips ?? false} disabled={busy}
          onChange={(e) => editState((s) => ({ ...s, draft: { ...s.draft, clips: e.target.checked } }))} />Also save every cue as its own clip</label>
      </section>
    </>
  ) : (
    <section className="side-section">
      <h2>What you get</h2>
      <p className="muted">A 48 kHz .km.wav as long as the film, with every line starting on its cue time. 5 Combine lays it over the video as it is.</p>
    </section>
  );

  const est = sheet?.quote.estimate;
  return (
    <>
      <ToolFrame strip={strip} banner={banner} left={left} center={center} right={right} lang={undefined} />
      {sheet && est && (
        <CostSheet open title="Voice these lines?"
          rows={[
            ['File', srtName],
            ['Lines to voice', `${group(sheet.quote.cues)} of ${group(counts.all)}`],
            ['Characters', group(sheet.quote.chars)],
            ['Engine', sheet.quote.engine],
            ['Sent', 'Khmer text only'],
          ]}
          cost={`≈ ${moneyText(est.usd)}`}
          costNote={`${group(sheet.quote.chars)} characters at ${est.rate.listed_on ? `the listed $${est.rate.usd.toFixed(2)} per million (${est.rate.listed_on})` : `your rate of $${est.rate.usd.toFixed(2)} per million`}. Lines already voiced come from the cache and cost nothing.`}
          notice={noticeFor(view?.engine ?? '')} dontAsk={dontAsk} onDontAsk={setDontAsk}
          confirmLabel="Start voicing" onConfirm={() => void confirm()} onCancel={() => setPending(null)} />
      )}
    </>
  );
}

