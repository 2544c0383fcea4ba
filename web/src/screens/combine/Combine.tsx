// Tool 5: lays the Khmer voice track over the film's picture, with a live
// mix preview, and exports the dubbed film or a two-minute sample.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { core, errorText } from '../../api';
import { chooseFile, inShell, mediaUrl } from '../../bridge';
import { formatDuration, homeShort } from '../../format';
import { useAddonStatus, useHomeFolder } from '../../stores/addon';
import { currentFilm, useApp } from '../../stores/app';
import { jobFraction, newestJob, useJobs } from '../../stores/jobs';
import { writeFilm } from '../../stores/unsaved';
import type { CombineInputs, CombineSettings, Film, Job, Levels, TranscriptLine } from '../../types';
import { AddonNeeded } from '../../ui/Addon';
import { Button } from '../../ui/Button';
import { DropCard } from '../../ui/DropCard';
import { Icon } from '../../ui/Icon';
import { Mark } from '../../ui/Mark';
import { reveal } from '../../ui/openPage';
import { Segmented } from '../../ui/Segmented';
import { StaleBanner } from '../../ui/StaleBanner';
import { StartOver } from '../../ui/StartOver';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import { chooseFilmFile } from '../home/importFilm';
import { combineApi } from './api';
import { ExportedView } from './Exported';
import { LevelLanes, type Lane } from './LevelLanes';
import {
  applyEdit, canCopy, demoPick, effectivePicture, fileNameOf, filmPaths, formatClock, formatDb, formatGain,
  jobSettings, lengthCheck, lengthSentence, levelAt, litSegments, LOUDNESS_TARGETS, METER_SEGMENTS, MUSIC_FILE,
  musicMode, newHistory, openingMix, PEAK_CEILING, recordOf, redo, relativeTime, RENDER_STEPS, sampleStart,
  segmentKind, setChannel, staleMessage, storageKey, typedOffset, undo, VOICE_FILE, voiceInUse, withMusicMode,
  type ChannelId, type FilmPaths, type MixSettings,
} from './logic';
import { useLivePreview, type Listen } from './preview';
import './combine.css';

const showError = (e: unknown) => useApp.getState().setError(errorText(e));

/** A file from a dialog inside the app; a fixed demo path in a browser. */
async function pickFile(file: { label: string; extensions: readonly string[] }): Promise<string | null> {
  if (!inShell) return demoPick(file.label, file.extensions);
  try {
    return await chooseFile(file.label, [...file.extensions]);
  } catch (e) {
    showError(e);
    return null;
  }
}

const sampleFromOf = (job: Job | null): number | null => {
  const s = job?.settings as Partial<CombineSettings> | null | undefined;
  return typeof s?.sample_from === 'number' ? s.sample_from : null;
};

export function CombineScreen({ dragging }: { dragging: boolean }) {
  const film = useApp(currentFilm);
  const films = useApp((s) => s.films);
  const job = useJobs((s) => (film ? newestJob(s.jobs, film.dir, 'combine') : null));
  // Gemini's work for the cover maker stops in the core when the screen closes.
  // Another film leaves it to finish: what was paid for still lands in its own film's folder.
  const closing = useRef<AbortController | null>(null);
  useEffect(() => {
    const controller = new AbortController();
    closing.current = controller;
    return () => controller.abort();
  }, []);

  if (!film?.source) return <NoFilm films={films} current={film} dragging={dragging} />;
  // What the mix and the exported view hold belongs to one film: another film starts afresh.
  return <MixView key={film.dir} film={film} job={job} closing={closing} />;
}

function NoFilm({ films, current, dragging }: { films: Film[]; current: Film | null; dragging: boolean }) {
  const choose = () => void chooseFilmFile();
  const offered = films.filter((f) => f.source && f.facts?.video_codec && f.dir !== current?.dir).slice(0, 5);
  return (
    <ToolFrame
      strip={(
        <ToolStrip title="Combine and export"
          input={<Port side="in" action={<button type="button" className="port-btn" onClick={choose}>Choose</button>} />}
          output={<Port side="out" />}
          primary={<Button size="strip" variant="primary" disabled title="Choose a film first">Export</Button>} />
      )}
      left={(
        <section className="side-section">
          <h2>What it needs</h2>
          <p className="muted">The film's video, and the Khmer voice track (.km.wav) that 4 Voice makes. Music and effects, and the Khmer subtitles from 3 Translate, are optional.</p>
        </section>
      )}
      center={(
        <DropCard title="Drop the film's video" body="Combine lays the Khmer voice track from 4 Voice over the picture and writes a .km.mp4."
          dragging={dragging} onChoose={choose}
          files={offered.map((f) => ({
            key: f.dir,
            name: f.source ?? '',
            note: f.facts ? `${f.title} · ${formatDuration(f.facts.duration_s)}` : '',
            onUse: () => useApp.getState().selectFilm(f.dir),
          }))} />
      )}
      right={(
        <section className="side-section">
          <h2>What you get</h2>
          <p className="muted">One .km.mp4: the original picture, the Khmer mix at a steady loudness, the original sound as a second track if you want it, and Khmer subtitles you can switch off.</p>
          <p className="note">Combine runs on this computer. Nothing is uploaded and nothing is paid for.</p>
        </section>
      )} />
  );
}

function openingFor(film: Film, paths: FilmPaths): MixSettings {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(storageKey(film.dir));
  } catch {
    // Storage that cannot be read counts as nothing stored.
  }
  return openingMix(stored, recordOf(paths.exportRow), paths.defaultVoice);
}

/** The facts of the chosen files; a reply to an older set of paths is dropped. */
function useInputs(paths: { video: string; voice: string | null; music: string | null; subs: string | null }) {
  const [facts, setFacts] = useState<CombineInputs | null>(null);
  const asked = useRef(0);
  const { video, voice, music, subs } = paths;
  useEffect(() => {
    const ask = ++asked.current;
    combineApi.inputs({ video, voice, music, subs }).then(
      (reply) => { if (ask === asked.current) setFacts(reply); },
      showError,
    );
  }, [video, voice, music, subs]);
  return facts;
}

/** Level strips by path, each asked once while the view lives. */
function useStrips(wanted: (string | null)[]) {
  const [strips, setStrips] = useState<Record<string, Levels>>({});
  const asked = useRef(new Set<string>());
  const key = wanted.join('\n');
  useEffect(() => {
    for (const path of wanted) {
      if (!path || asked.current.has(path)) continue;
      asked.current.add(path);
      combineApi.levels(path).then((levels) => setStrips((s) => ({ ...s, [path]: levels })), () => {});
    }
  }, [key]);
  return strips;
}

function useSubtitleLines(path: string | null) {
  const [lines, setLines] = useState<TranscriptLine[]>([]);
  useEffect(() => {
    setLines([]);
    if (!path) return;
    let live = true;
    core.openTranscript(path).then((t) => { if (live) setLines(t.lines); }, () => {});
    return () => { live = false; };
  }, [path]);
  return lines;
}

interface MixViewProps {
  film: Film;
  job: Job | null;
  closing: RefObject<AbortController | null>;
}

function MixView({ film, job, closing }: MixViewProps) {
  const paths = useMemo(() => filmPaths(film), [film]);
  const exported = recordOf(paths.exportRow);
  const [showExported, setShowExported] = useState(true);

  // A finished export takes the user to the exported view, once per finish.
  const doneExport = job?.state === 'done' && sampleFromOf(job) === null ? `${job.id}@${job.updated_at}` : null;
  useEffect(() => { if (doneExport) setShowExported(true); }, [doneExport]);

  const [history, setHistory] = useState(() => newHistory(openingFor(film, paths)));
  const o = history.present;
  const edit = useCallback((change: (o: MixSettings) => MixSettings, key: string | null = null) => {
    setHistory((h) => applyEdit(h, change, key));
  }, []);
  useEffect(() => {
    try {
      localStorage.setItem(storageKey(film.dir), JSON.stringify(o));
    } catch {
      // Not kept: the screen works on without storage.
    }
  }, [film.dir, o]);

  const voiceTrack = voiceInUse(o, paths);
  const facts = useInputs({ video: paths.video, voice: voiceTrack, music: o.music, subs: paths.subs });
  const strips = useStrips([voiceTrack, o.music, paths.video]);
  const lines = useSubtitleLines(paths.subs);
  const [listen, setListen] = useState<Listen>('mix');
  const [watching, setWatching] = useState(false);
  const [logOpen, setLogOpen] = useState(false);

  const durationS = film.facts?.duration_s ?? facts?.video?.duration_s ?? 0;
  const preview = useLivePreview({
    video: paths.video, voice: voiceTrack, music: o.music, offsetMs: o.offsetMs, mix: o.mix, listen, durationMs: durationS * 1000,
  });

  const unfinished = job && job.state !== 'done' ? job : null;
  const busy = unfinished !== null && unfinished.state !== 'failed';
  const exportStale = (paths.exportRow?.stale_inputs.length ?? 0) > 0;
  const showingExport = !unfinished && paths.exportRow !== null && exported !== null && !exportStale && showExported;

  // A finished sample is watched at once; so is one the screen opens onto.
  const doneSample = job?.state === 'done' && sampleFromOf(job) !== null ? `${job.id}@${job.updated_at}` : null;
  useEffect(() => { if (doneSample) setWatching(true); }, [doneSample]);

  const { pause } = preview;
  useEffect(() => { if (showingExport) pause(); }, [showingExport, pause]);

  // The header's undo and redo, while the mix shows.
  useEffect(() => {
    useApp.setState({
      history: showingExport ? null : {
        canUndo: history.past.length > 0,
        canRedo: history.future.length > 0,
        undo: () => setHistory(undo),
        redo: () => setHistory(redo),
      },
    });
  }, [history, showingExport]);
  useEffect(() => () => useApp.setState({ history: null }), []);

  const playing = preview.playing;
  const { play } = preview;
  useEffect(() => {
    if (showingExport) return;
    const onKey = (e: KeyboardEvent) => {
      const target = e.target instanceof Element ? e.target : null;
      if (e.key === ' ' && !target?.closest('input, textarea, select, button, [role="slider"]')) {
        e.preventDefault();
        if (playing) pause();
        else play();
      } else if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'z' && !target?.closest('input[type="number"], textarea')) {
        e.preventDefault();
        setHistory(e.shiftKey ? redo : undo);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [showingExport, playing, play, pause]);

  const codec = facts?.video?.video_codec ?? film.facts?.video_codec ?? null;
  // The render reads the film's Khmer subtitles: the edits still held for the film are written first.
  const start = (sampleFrom: number | null) => {
    preview.pause();
    const settings = jobSettings(o, paths, codec, sampleFrom);
    void writeFilm(film.dir).then((written) => { if (written) combineApi.start(settings).catch(showError); });
  };
  const startExport = () => start(null);
  const startSample = () => start(sampleStart(preview.timeMs, durationS));

  const lanes = useMemo<Lane[]>(() => [
    { key: 'voice', label: 'Khmer voices', levels: voiceTrack ? strips[voiceTrack] ?? null : null, off: !voiceTrack || o.mix.voice.mute },
    { key: 'music', label: o.music ? 'Music + FX' : 'Music + FX · none', levels: o.music ? strips[o.music] ?? null : null, off: !o.music || o.mix.music.mute },
    {
      key: 'original',
      label: `Original · ${o.mix.original.mute ? 'muted' : formatGain(o.mix.original.db, false)}`,
      levels: strips[paths.video] ?? null,
      off: o.mix.original.mute,
    },
  ], [voiceTrack, o.music, o.mix, strips, paths.video]);

  if (showingExport && paths.exportRow) {
    return <ExportedView film={film} file={paths.exportRow} closing={closing} onBack={() => setShowExported(false)} />;
  }

  const lc = lengthCheck(facts, o.offsetMs);
  const haveVoice = voiceTrack !== null && facts?.voice != null;
  const primaryLabel = paths.exportRow ? 'Export again' : 'Export';

  const strip = (
    <ToolStrip title="Combine and export"
      input={<Port side="in" file={film.source} film={film.title}
        facts={voiceTrack ? <span className="mono">+ {fileNameOf(voiceTrack)}</span> : film.facts ? formatDuration(film.facts.duration_s) : undefined}
        action={<button type="button" className="port-btn" onClick={() => void chooseFilmFile()}>Change</button>} />}
      output={<Port side="out" file={paths.exportRow?.name ?? null}
        facts={paths.exportRow ? (exportStale ? 'out of date' : `exported ${relativeTime(paths.exportRow.record?.made_at ?? 0)}`) : undefined}
        action={paths.exportRow && inShell
          ? <button type="button" className="port-btn" onClick={() => reveal(paths.exportPath)}>Show in folder</button> : undefined} />}
      {...stripParts({ unfinished, primaryLabel, haveVoice, exportStale, exportExists: paths.exportRow !== null, lc, logOpen, setLogOpen, start, startExport, startSample })} />
  );

  const banner = exportStale && !unfinished && paths.exportRow ? (
    <StaleBanner message={staleMessage(paths.exportRow.name, paths.exportRow.stale_inputs, film.stem)} redoLabel="Export again"
      onRedo={startExport}
      onKeep={() => { core.acceptInputs(film.dir, paths.exportRow!.name).then(() => useApp.getState().refreshFilms(), showError); }} />
  ) : undefined;

  let center: ReactNode;
  if (unfinished) {
    center = <RenderCard job={unfinished} sample={sampleFromOf(unfinished) !== null} showLog={logOpen} />;
  } else if (!voiceTrack) {
    center = (
      <div className="center-cards">
        <div className="card cb-card">
          <h2>No Khmer voice track yet</h2>
          <p className="muted">Combine lays the Khmer voices over the picture. 4 Voice makes the track ({film.stem}.km.wav) from the Khmer subtitles, one voice per speaker.</p>
          <div className="cb-actions">
            <Button variant="primary" onClick={() => useApp.getState().go('voice')}>Go to 4 Voice <Icon name="arrow" size={14} stroke={2.6} /></Button>
            <Button onClick={() => { void pickFile(VOICE_FILE).then((p) => { if (p) edit((x) => ({ ...x, voice: p })); }); }}>Choose a voice track</Button>
          </div>
        </div>
      </div>
    );
  } else {
    const sampleRow = paths.sampleRow;
    const sampleUrl = mediaUrl(paths.samplePath);
    const watchingSample = watching && sampleRow !== null;
    const line = !watchingSample && o.subsMode !== 'none'
      ? lines.find((l) => l.start_ms <= preview.timeMs && l.end_ms > preview.timeMs) : undefined;
    let picture: ReactNode;
    if (watchingSample) {
      picture = sampleUrl
        ? <video key={`${sampleRow.record?.made_at}`} src={sampleUrl} controls autoPlay />
        : <div className="frame-empty">The sample plays here in the app.</div>;
    } else if (preview.videoSrc && preview.videoOk) {
      picture = <video ref={preview.videoEl} src={preview.videoSrc} preload="auto" playsInline onError={preview.onVideoError} />;
    } else {
      picture = (
        <div className="frame-empty">
          <Icon name="play" size={40} stroke={1.2} />
          <span>{preview.videoSrc
            ? "This video's format cannot play here, so the preview is sound only. Render a sample to watch it with the picture."
            : 'The picture plays here in the app.'}</span>
        </div>
      );
    }
    const sampleSettings = recordOf(sampleRow)?.settings;
    center = (
      <div className="preview">
        <div className="frame">
          {picture}
          <span className="frame-label mono">
            {watchingSample ? `SAMPLE · from ${formatClock((sampleSettings?.sample_from ?? 0) * 1000)}` : listen === 'mix' ? 'KHMER MIX' : 'ORIGINAL'}
          </span>
          {line && <span className="frame-subs khmer" lang="km">{line.text}</span>}
        </div>
        <div className="transport">
          {watchingSample ? (
            <>
              <span className="note">The sample has the ducking and loudness of the export.</span>
              <button type="button" className="push" onClick={() => setWatching(false)}>Back to the live mix</button>
            </>
          ) : (
            <>
              <button type="button" className="play-btn" aria-label={preview.playing ? 'Pause' : 'Play'}
                onClick={preview.playing ? preview.pause : preview.play}>
                <Icon name={preview.playing ? 'pause' : 'play'} size={16} stroke={2.4} />
              </button>
              <span className="clock mono">{formatClock(preview.timeMs)}</span>
              <span className="clock-total mono">/ {formatClock(durationS * 1000)}</span>
              {sampleRow && (
                <Button title={sampleRow.stale_inputs.length > 0 ? 'Made before the latest changes' : undefined}
                  onClick={() => setWatching(true)}>Watch the sample</Button>
              )}
              <span className="spacer" />
              <Segmented<Listen> label="Preview sound" value={listen} onChange={setListen}
                options={[{ value: 'mix', label: 'Khmer mix' }, { value: 'original', label: 'Original' }]} />
            </>
          )}
        </div>
        <LevelLanes lanes={lanes} durationMs={durationS * 1000} preview={preview} />
      </div>
    );
  }

  const disabledChannel = (id: ChannelId) => busy
    || (id === 'voice' && !voiceTrack)
    || (id === 'music' && !o.music)
    || (id === 'original' && !facts?.video?.audio_codec && facts !== null);
  const levelOf = (id: ChannelId): number | null => {
    if (id === 'voice') return voiceTrack ? levelAt(strips[voiceTrack], preview.timeMs - o.offsetMs) : null;
    if (id === 'music') return o.music ? levelAt(strips[o.music], preview.timeMs) : null;
    return levelAt(strips[paths.video], preview.timeMs);
  };

  return (
    <ToolFrame strip={strip} banner={banner}
      left={<Inputs film={film} paths={paths} o={o} edit={edit} facts={facts} busy={busy} voiceTrack={voiceTrack} lc={lc} />}
      center={center}
      right={<RightColumn paths={paths} o={o} edit={edit} facts={facts} busy={busy} codec={codec}
        disabledChannel={disabledChannel} levelOf={levelOf} />} />
  );
}

// ---------------------------------------------------------------- the strip

interface StripArgs {
  unfinished: Job | null;
  primaryLabel: string;
  haveVoice: boolean;
  exportStale: boolean;
  exportExists: boolean;
  lc: ReturnType<typeof lengthCheck>;
  logOpen: boolean;
  setLogOpen: (open: boolean) => void;
  start: (sampleFrom: number | null) => void;
  startExport: () => void;
  startSample: () => void;
}

function stripParts(a: StripArgs) {
  const job = a.unfinished;
  if (job) {
    const percent = Math.round(jobFraction(job) * 100);
    if (job.state === 'failed') {
      return {
        status: <span className="strip-failed cb-failed" role="alert" title={job.error ?? undefined}>Failed: {job.error}</span>,
        secondary: <Button size="strip" aria-expanded={a.logOpen} onClick={() => a.setLogOpen(!a.logOpen)}>See what happened</Button>,
        primary: <Button size="strip" variant="primary" onClick={() => a.start(sampleFromOf(job))}>Try again</Button>,
      };
    }
    if (job.state === 'paused') {
      return {
        status: `Paused at ${percent}% · Resume renders again from the start`,
        primary: <Button size="strip" variant="primary" onClick={() => void useJobs.getState().resume(job)}>Resume</Button>,
      };
    }
    return {
      status: `${job.note || 'Starting'} · ${percent}%`,
      secondary: <Button size="strip" onClick={() => void useJobs.getState().pause(job)}><Icon name="pause" size={14} /> Pause</Button>,
      primary: <Button size="strip" variant="primary" disabled title="Waiting for the render">{a.primaryLabel}</Button>,
    };
  }
  let status: ReactNode = null;
  if (a.exportStale) status = <span className="strip-warn">The export is out of date</span>;
  else if (a.haveVoice) {
    if (a.lc && Math.abs(a.lc.diff) > 0.5) status = <span className="strip-warn">Lengths differ</span>;
    else if (!a.exportExists) status = 'Ready to export';
  } else status = 'Needs a Khmer voice track';
  return {
    status,
    secondary: <Button size="strip" disabled={!a.haveVoice} onClick={a.startSample}>Render a 2-minute sample</Button>,
    primary: (
      <Button size="strip" variant="primary" disabled={!a.haveVoice} title={a.haveVoice ? undefined : 'Needs a Khmer voice track'}
        onClick={a.startExport}>{a.primaryLabel}</Button>
    ),
  };
}

// ---------------------------------------------------------------- the run card

function RenderCard({ job, sample, showLog }: { job: Job; sample: boolean; showLog: boolean }) {
  const failed = job.state === 'failed';
  const working = job.state === 'running' || job.state === 'queued';
  let heading = 'Exporting';
  if (failed) heading = 'The render stopped';
  else if (job.state === 'paused') heading = 'Paused';
  else if (sample) heading = 'Rendering the 2-minute sample';
  const percent = Math.round(jobFraction(job) * 100);
  return (
    <div className="center-cards">
      <div className="card cb-card" data-state={job.state}>
        <h2>{heading}</h2>
        <ol className="cb-parts">
          {RENDER_STEPS.map((name, i) => {
            const current = i === job.parts_done;
            let mark: ReactNode = <span className="mark cb-waiting" aria-hidden="true" />;
            if (i < job.parts_done) mark = <Mark mark="done" />;
            else if (current && working) mark = <Mark mark="running" />;
            else if (current && failed) mark = <Mark mark="failed" />;
            return (
              <li key={name}>
                {mark} <span>{name}</span>
                {current && working && job.note && <span className="note">{job.note}</span>}
              </li>
            );
          })}
        </ol>
        <div className="bar bar-lg" role="progressbar" aria-label="Render" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
          <span style={{ width: `${jobFraction(job) * 100}%` }} />
        </div>
        {failed ? (
          <div className="cb-fail">
            <p>{job.error}</p>
            <p className="note">Try again starts at the part that failed. A finished loudness measurement is kept.</p>
            <StartOver job={job} />
          </div>
        ) : (
          <p className="note">Pausing stops the render. Resume starts the render again from the beginning; the loudness measurement is kept. You can leave this screen while it runs.</p>
        )}
        {(!failed || showLog) && (
          <ul className="cb-log mono" aria-label="What happened">
            {job.log.slice(-6).map((l, i) => (
              <li key={`${l.at}-${i}`}><span className="muted">{new Date(l.at * 1000).toLocaleTimeString()}</span> {l.text}</li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

// ---------------------------------------------------------------- the inputs

function InputSlot({ title, required, file, note, action }: {
  title: string; required: boolean; file: string | null; note?: ReactNode; action?: ReactNode;
}) {
  return (
    <div className="slot">
      <div className="slot-head">
        <b>{title}</b>
        <span className="slot-req" data-required={required ? '' : undefined}>{required ? 'Required' : 'Optional'}</span>
      </div>
      <div className="slot-row">
        {file ? <span className="slot-file mono" title={file}>{file}</span> : <span className="muted">None</span>}
        {action}
      </div>
      {note ? <p className="note">{note}</p> : null}
    </div>
  );
}

type Edit = (change: (o: MixSettings) => MixSettings, key?: string | null) => void;

interface ColumnProps {
  film: Film;
  paths: FilmPaths;
  o: MixSettings;
  edit: Edit;
  facts: CombineInputs | null;
  busy: boolean;
}

function Inputs({ film, paths, o, edit, facts, busy, voiceTrack, lc }: ColumnProps & {
  voiceTrack: string | null; lc: ReturnType<typeof lengthCheck>;
}) {
  const addon = useAddonStatus();
  const installed = addon?.installed === true;
  const noAudio = facts !== null && !facts.video?.audio_codec;
  const mode = musicMode(o);
  const videoNote = film.facts
    ? [formatDuration(film.facts.duration_s), film.facts.height ? `${film.facts.height}p` : '', film.facts.video_codec ?? '']
      .filter(Boolean).join(' · ')
    : '';
  let voiceNote: string | undefined;
  if (!voiceTrack) voiceNote = 'Not made yet. 4 Voice makes it from the .km.srt.';
  else if (facts?.voice) voiceNote = `${formatDuration(facts.voice.duration_s)} · ${o.voice ? 'chosen by you' : 'from 4 Voice'}`;
  else if (facts) voiceNote = 'Could not read this file.';
  const chooseVoice = () => { void pickFile(VOICE_FILE).then((p) => { if (p) edit((x) => ({ ...x, voice: p })); }); };
  const chooseMusic = () => { void pickFile(MUSIC_FILE).then((p) => { if (p) edit((x) => withMusicMode(x, 'file', p)); }); };
  const subsName = paths.subs && o.subsMode !== 'none' ? fileNameOf(paths.subs) : null;
  let subsNote: string | undefined;
  if (!paths.subs) subsNote = 'No .km.srt yet. 3 Translate makes it.';
  else if (o.subsMode === 'none') subsNote = 'Left out. Use them to add a Khmer subtitle track.';
  else if (facts?.subs) subsNote = `${facts.subs.cues.toLocaleString()} cues · from 3 Translate`;

  return (
    <>
      <h2 className="panel-title">Inputs</h2>
      <InputSlot title="Video" required file={film.source} note={videoNote}
        action={<button type="button" className="port-btn" onClick={() => void chooseFilmFile()}>Change</button>} />
      <InputSlot title="Khmer voice track" required file={voiceTrack ? fileNameOf(voiceTrack) : null} note={voiceNote}
        action={<button type="button" className="port-btn" disabled={busy} onClick={chooseVoice}>{voiceTrack ? 'Change' : 'Choose'}</button>} />
      <fieldset className="slot" disabled={busy}>
        <legend className="slot-head"><b>Music + FX</b> <span className="slot-req">Optional</span></legend>
        <label className="choice">
          <input type="radio" name="music" checked={mode === 'file'} onChange={chooseMusic} />
          <span><b>A file</b>
            <span className="note">{o.music ? <span className="mono">{fileNameOf(o.music)}</span> : 'Music and effects without speech, mixed under the voices.'}</span>
          </span>
          {o.music && <button type="button" className="choice-btn" onClick={chooseMusic}>Change</button>}
        </label>
        <label className="choice" data-off={installed ? undefined : ''}>
          <input type="radio" name="music" checked={mode === 'split'} disabled={!installed || noAudio}
            onChange={() => edit((x) => withMusicMode(x, 'split'))} />
          <span><b>Split from the video's own sound</b>
            {installed
              ? <span className="note">Demucs takes the speech out on this computer, once per film, when you export. A few minutes per hour of film.</span>
              : <AddonNeeded withSize />}
          </span>
        </label>
        <label className="choice">
          <input type="radio" name="music" checked={mode === 'original'} disabled={noAudio}
            onChange={() => edit((x) => withMusicMode(x, 'original'))} />
          <span><b>Keep the original sound quietly under the Khmer voices</b>
            <span className="note">The original speech will be faintly audible.</span></span>
        </label>
        <label className="choice">
          <input type="radio" name="music" checked={mode === 'none'} onChange={() => edit((x) => withMusicMode(x, 'none'))} />
          <span><b>No music</b><span className="note">Khmer voices only.</span></span>
        </label>
      </fieldset>
      <InputSlot title="Subtitles" required={false} file={subsName} note={subsNote}
        action={paths.subs ? (
          <button type="button" className="port-btn" disabled={busy}
            onClick={() => edit((x) => ({ ...x, subsMode: x.subsMode === 'none' ? 'track' : 'none' }))}>
            {o.subsMode === 'none' ? 'Use them' : 'Leave out'}
          </button>
        ) : undefined} />
      <div className="slot offset">
        <b>Audio offset</b>
        <div className="stepper">
          <button type="button" aria-label="Earlier by 40 milliseconds" disabled={busy}
            onClick={() => edit((x) => ({ ...x, offsetMs: x.offsetMs - 40 }))}>−</button>
          <input className="input mono" type="number" step={10} aria-label="Audio offset in milliseconds" value={o.offsetMs} disabled={busy}
            onChange={(e) => { const v = typedOffset(e.target.value); edit((x) => ({ ...x, offsetMs: v }), 'offset-typed'); }} />
          <button type="button" aria-label="Later by 40 milliseconds" disabled={busy}
            onClick={() => edit((x) => ({ ...x, offsetMs: x.offsetMs + 40 }))}>+</button>
        </div>
        <p className="note">Moves the Khmer voices later (+) or earlier (−). The picture and subtitles stay put.</p>
        {lc && (lc.matches ? (
          <p className="length"><Mark mark="done" label="Lengths match" /> Lengths match: video {formatDuration(lc.videoS)} · voices {formatDuration(lc.voiceS)}</p>
        ) : (
          <p className="length" data-warn="">
            <Mark mark="attention" label="Lengths differ" /> {lengthSentence(lc.diff)}. {lc.diff < 0 ? 'The end has no Khmer voice.' : 'That part is cut.'}
          </p>
        ))}
      </div>
    </>
  );
}

// ---------------------------------------------------------------- the mixer and output

// When a slider's current press began; one drag, or one key press, is one undo step.
const pressedAt: Record<ChannelId, number> = { voice: 0, music: 0, original: 0 };

function MixChannel({ id, label, o, edit, disabled, level }: {
  id: ChannelId; label: string; o: MixSettings; edit: Edit; disabled: boolean; level: number | null;
}) {
  const ch = o.mix[id];
  const lit = litSegments(level, ch, disabled);
  const press = () => { pressedAt[id] = performance.now(); };
  return (
    <div className="channel" data-muted={ch.mute ? '' : undefined} data-off={disabled ? '' : undefined}>
      <div className="channel-row">
        <label className="channel-name" htmlFor={`level-${id}`}>{label}</label>
        <span className="channel-db mono">{formatGain(ch.db, ch.mute)}</span>
        <button type="button" className="mute-btn" aria-pressed={ch.mute} aria-label={`Mute ${label}`} disabled={disabled}
          onClick={() => edit((x) => setChannel(x, id, { mute: !x.mix[id].mute }))}>M</button>
      </div>
      <input id={`level-${id}`} className="channel-level" type="range" min={-24} max={6} step={0.5} value={ch.db}
        aria-valuetext={formatGain(ch.db, false)} disabled={disabled}
        onPointerDown={press} onKeyDown={press}
        onChange={(e) => { const db = Number(e.target.value); edit((x) => setChannel(x, id, { db }), `${id}#${pressedAt[id]}`); }} />
      <div className="meter" aria-hidden="true">
        {Array.from({ length: METER_SEGMENTS }, (_, i) => (
          <span key={i} data-lit={i < lit ? segmentKind(i) : undefined} />
        ))}
      </div>
    </div>
  );
}

function RightColumn({ paths, o, edit, facts, busy, codec, disabledChannel, levelOf }: Omit<ColumnProps, 'film'> & {
  codec: string | null; disabledChannel: (id: ChannelId) => boolean; levelOf: (id: ChannelId) => number | null;
}) {
  const copyable = canCopy(codec);
  const home = useHomeFolder();
  const noAudio = facts !== null && !facts.video?.audio_codec;
  const cannotBurn = facts !== null && !facts.can_burn;
  const measuredRow = [paths.sampleRow, paths.exportRow]
    .filter((r) => recordOf(r) !== null)
    .sort((a, b) => (b!.record!.made_at - a!.record!.made_at))[0] ?? null;
  const measured = recordOf(measuredRow);
  return (
    <>
      <section className="side-section">
        <h2 className="side-head">Mix</h2>
        <label className="check note">
          <input type="checkbox" checked={o.mix.duck} disabled={busy} onChange={() => edit((x) => ({ ...x, mix: { ...x.mix, duck: !x.mix.duck } }))} />
          Duck music under voices
        </label>
        {(['voice', 'music', 'original'] as const).map((id) => (
          <MixChannel key={id} id={id} label={{ voice: 'Khmer voices', music: 'Music + FX', original: 'Original' }[id]}
            o={o} edit={edit} disabled={disabledChannel(id)} level={levelOf(id)} />
        ))}
        <p className="note">Levels, mutes and the offset play live here. Ducking and loudness are applied in the sample and the export.</p>
      </section>
      <section className="side-section">
        <div className="field">
          <label htmlFor="cb-lufs">Loudness target</label>
          <select id="cb-lufs" className="select" value={o.lufs} disabled={busy} onChange={(e) => { const lufs = Number(e.target.value); edit((x) => ({ ...x, lufs })); }}>
            {LOUDNESS_TARGETS.map((t) => <option key={t.value} value={t.value}>{t.label}</option>)}
          </select>
        </div>
        <p className="note">Peaks are held under {formatDb(PEAK_CEILING)} dBTP.</p>
        {measured ? (
          <dl className="measured">
            <div><dt>Mix going in</dt><dd className="mono">{formatDb(measured.report.loudness.input_i)} LUFS</dd></div>
            <div><dt>{measured.settings.sample_from != null ? 'Last sample' : 'Last export'}</dt><dd className="mono">{formatDb(measured.report.loudness.output_i)} LUFS</dd></div>
            <div><dt>Peak</dt><dd className="mono">{formatDb(measured.report.loudness.output_tp)} dBTP</dd></div>
          </dl>
        ) : <p className="note">Measured values appear after a sample or an export.</p>}
      </section>
      <section className="side-section">
        <h2 className="side-head">Output file</h2>
        <div className="field">
          <label htmlFor="cb-picture">Picture</label>
          <select id="cb-picture" className="select" value={effectivePicture(o) === 'copy' && copyable ? 'copy' : 'reencode'}
            disabled={busy || o.subsMode === 'burn' || !copyable}
            onChange={(e) => { const picture = e.target.value as MixSettings['picture']; edit((x) => ({ ...x, picture })); }}>
            <option value="copy">Keep the original picture (fast, no re-encode)</option>
            <option value="reencode">Re-encode to H.264, up to 1080p</option>
          </select>
        </div>
        {!copyable && <p className="note">The picture is {codec}, which an .mp4 cannot hold as it is, so it is re-encoded.</p>}
        <div className="field">
          <label htmlFor="cb-tracks">Audio tracks</label>
          <select id="cb-tracks" className="select" value={o.tracks} disabled={busy || noAudio}
            onChange={(e) => { const tracks = e.target.value as MixSettings['tracks']; edit((x) => ({ ...x, tracks })); }}>
            <option value="khmer_and_original">Khmer mix + original sound</option>
            <option value="khmer_only">Khmer mix only</option>
          </select>
        </div>
        <div className="field">
          <label htmlFor="cb-subs">Subtitles</label>
          <select id="cb-subs" className="select" value={paths.subs ? o.subsMode : 'none'} disabled={busy || !paths.subs}
            onChange={(e) => { const subsMode = e.target.value as MixSettings['subsMode']; edit((x) => ({ ...x, subsMode })); }}>
            <option value="track">Khmer, as a track you can switch off</option>
            <option value="burn" disabled={!facts?.can_burn}>Khmer, burned into the picture{cannotBurn ? ' (not available)' : ''}</option>
            <option value="none">None</option>
          </select>
        </div>
        {cannotBurn && paths.subs && (
          <p className="note">Burning in needs an ffmpeg built with libass, and this one was built without it. The switchable track works in every player.</p>
        )}
        {o.subsMode === 'burn' && (
          <p className="note">Burning in re-encodes the picture. Khmer is drawn with Noto Sans Khmer, or the system's Khmer font.</p>
        )}
        <div className="field">Saved to
          <span className="saved-to mono" title={paths.exportPath}>{homeShort(paths.exportPath, home)}</span>
        </div>
      </section>
      <p className="note rights">Only publish dubs of films you have the rights to distribute.</p>
    </>
  );
}
