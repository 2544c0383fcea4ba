import { useCallback, useEffect, useRef, useState } from 'react';
import { core, errorText } from '../../api';
import { inShell } from '../../bridge';
import { formatBytes, formatDuration } from '../../format';
import { ADDON_SIZE_TEXT, useAddonStatus } from '../../stores/addon';
import { currentFilm, getPendingStart, setPendingStart, useApp } from '../../stores/app';
import { jobFraction, newestJob, useJobs } from '../../stores/jobs';
import { writeFilm } from '../../stores/unsaved';
import type { Film, Job, KeyStatuses, TranscribeQuote } from '../../types';
import { AddonInstallButton, AddonNeeded } from '../../ui/Addon';
import { Button } from '../../ui/Button';
import { CostSheet } from '../../ui/CostSheet';
import { DropCard } from '../../ui/DropCard';
import { Icon } from '../../ui/Icon';
import { KeyCard } from '../../ui/KeyCard';
import { reveal } from '../../ui/openPage';
import { failedStrip, PauseButton, RunCard } from '../../ui/RunCard';
import { Segmented } from '../../ui/Segmented';
import { StaleBanner } from '../../ui/StaleBanner';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import { usePaidStart } from '../../ui/usePaidStart';
import { chooseFilmFile } from '../home/importFilm';
import { CueEditor, EditorSide } from './Editor';
import {
  baseName, CHARS_LIMIT, costNote, costValue, DEFAULT_FORM, engineRow, ENGINES, fewerSpeakers, formFromJob, heardKhmer, limitValue,
  MAX_SPEAKERS, moreSpeakers, PART_NAMES, SECS_LIMIT, sheetCost, situation, startRequest, type Form, type Language, type Limit,
} from './logic';
import { useTranscriptEditor, type Editor } from './useEditor';

const LANGUAGES = [
  { value: 'en', label: 'English' },
  { value: 'zh', label: 'Chinese' },
  { value: 'auto', label: 'Auto' },
] as const;

const showError = (e: unknown) => useApp.getState().setError(errorText(e));

/**
 * The quote for the film and engine, asked again whenever either changes; a
 * failure leaves none. A quote is only ever shown for the film and engine it
 * was asked for.
 */
function useQuote(film: Film | null, engine: string) {
  const [held, setHeld] = useState<{ key: string; quote: TranscribeQuote } | null>(null);
  const asked = useRef(0);
  const dir = film?.dir ?? null;
  const source = film?.source ?? null;
  const key = `${dir}|${source}|${engine}`;
  useEffect(() => {
    const ask = ++asked.current;
    setHeld(null);
    if (dir === null || source === null) return;
    core.transcribeQuote(dir, engine).then((quote) => { if (ask === asked.current) setHeld({ key, quote }); }, () => {});
  }, [dir, source, engine, key]);
  const fresh = useCallback(async () => {
    if (dir === null) return null;
    const ask = ++asked.current;
    const quote = await core.transcribeQuote(dir, engine);
    if (ask === asked.current) setHeld({ key, quote });
    return quote;
  }, [dir, engine, key]);
  return { quote: held?.key === key ? held.quote : null, fresh };
}

export function Transcribe({ dragging }: { dragging: boolean }) {
  const film = useApp(currentFilm);
  const films = useApp((s) => s.films);
  const job = useJobs((s) => (film ? newestJob(s.jobs, film.dir, 'transcribe') : null));
  const addon = useAddonStatus();
  const addonInstalled = addon?.installed === true;
  const [keys, setKeys] = useState<KeyStatuses | null>(null);
  const readKeys = useCallback(() => { core.keyStatuses().then(setKeys, showError); }, []);
  useEffect(readKeys, [readKeys]);

  const [form, setForm] = useState<Form>(DEFAULT_FORM);
  const jobId = job?.id ?? null;
  const jobRef = useRef(job);
  jobRef.current = job;
  useEffect(() => { setForm(formFromJob(jobRef.current)); }, [jobId]);

  const { quote, fresh } = useQuote(film, form.engine);
  const [logOpen, setLogOpen] = useState(false);
  const { state, output } = situation(film, job, form.engine, keys, quote);
  const editor = useTranscriptEditor(
    state === 'done' ? output : null,
    job?.state === 'done' ? job.updated_at : 0,
    film?.dir ?? null,
  );

  // A run makes the film's transcript anew: the edits still held for the film
  // are written first, and when they cannot be, it does not start.
  const written = () => (film ? writeFilm(film.dir) : Promise.resolve(true));
  const paid = usePaidStart(async () => ((await written()) ? fresh() : null), async (confirmedUsd) => {
    if (!film || !(await written())) return;
    await core.startTranscribe(startRequest(film.dir, form, addonInstalled, confirmedUsd));
  }, film?.dir ?? null);

  // A film handed over by the Download screen starts by itself once it is ready.
  const begin = paid.begin;
  useEffect(() => {
    if (state === 'ready' && quote && film && getPendingStart() === film.dir) {
      setPendingStart(null);
      void begin();
    }
  }, [state, quote, film, begin]);

  const engine = engineRow(form.engine);
  const locked = state === 'job' && job?.state !== 'failed';
  const outputName = output ? baseName(output) : null;
  const staleRow = state === 'done' && film && outputName
    ? film.files.find((f) => f.name === outputName && f.stale_inputs.length > 0) : undefined;

  const strip = (
    <ToolStrip
      title="Transcribe with speakers"
      input={<Port side="in" file={film?.source ?? null} film={film?.source ? film.title : null}
        facts={film?.facts ? formatDuration(film.facts.duration_s) : undefined}
        action={<button type="button" className="port-btn" onClick={() => void chooseFilmFile()}>{film?.source ? 'Change' : 'Choose'}</button>} />}
      output={<Port side="out" file={outputName}
        facts={state === 'done' && editor ? saveText(editor) : undefined}
        action={inShell && output ? <button type="button" className="port-btn" onClick={() => reveal(output)}>Show in folder</button> : undefined} />}
      {...stripParts({
        state, job, quote, editor, engineCompany: engine.company, logOpen, setLogOpen, language: form.language, begin: () => void paid.begin(),
      })}
    />
  );

  const banner = staleRow && (
    <StaleBanner message="The video changed since this transcript was made." redoLabel="Transcribe again"
      onRedo={() => void paid.begin()}
      onKeep={() => {
        if (!film || !outputName) return;
        core.acceptInputs(film.dir, outputName).then(() => useApp.getState().refreshFilms(), showError);
      }} />
  );

  const left = (
    <div className="settings-panel">
      <SettingsPanel form={form} setForm={setForm} disabled={locked} keys={keys} addonInstalled={addonInstalled} />
      {quote && state !== 'no-file' && (
        <div className="cost-line">
          <span>{state === 'done' ? 'Running again costs about' : 'This run costs about'}</span>
          <span className="mono">{costValue(quote)}</span>
        </div>
      )}
    </div>
  );

  let center;
  switch (state) {
    case 'no-file':
      center = (
        <DropCard title="Drop a video or audio file" body="English or Chinese speech. You get an .srt with every speaker labelled."
          dragging={dragging} onChoose={() => void chooseFilmFile()}
          files={films.filter((f) => f.source && f.dir !== film?.dir).slice(0, 5).map((f) => ({
            key: f.dir,
            name: f.source ?? '',
            note: `${f.title} · ${f.facts ? formatDuration(f.facts.duration_s) : ''}`,
            onUse: () => useApp.getState().selectFilm(f.dir),
          }))} />
      );
      break;
    case 'key-needed':
      center = (
        <div className="center-cards">
          <KeyCard id={engine.key} saved={false} onChange={readKeys} emphasis />
          <div className="card card-panel offline-card">
            <h2>No key? Use WhisperX</h2>
            <p className="muted">Free, and the audio never leaves this computer. {ADDON_SIZE_TEXT}</p>
            {addonInstalled
              ? <Button onClick={() => setForm((f) => ({ ...f, engine: 'whisperx' }))}>Use WhisperX</Button>
              : <AddonInstallButton />}
            <p className="note">The other cloud engines may already have a key: pick one on the left.</p>
          </div>
        </div>
      );
      break;
    case 'ready':
      center = (
        <div className="center-cards">
          <div className="card ready-card">
            <h2>Ready to transcribe</h2>
            <dl className="facts">
              <div><dt>File</dt><dd className="mono">{film?.source}</dd></div>
              <div><dt>Length</dt><dd className="mono">{quote ? formatDuration(quote.duration_s) : '…'}</dd></div>
              <div><dt>Engine</dt><dd>{quote ? quote.engine : `${engine.label} · cloud`}</dd></div>
              <div><dt>Upload</dt><dd className="mono">{quote ? `audio only · ${formatBytes(quote.upload_bytes)}` : '…'}</dd></div>
            </dl>
            <p className="note">Press Transcribe to start. A paid run shows its cost and waits for you first.</p>
          </div>
        </div>
      );
      break;
    case 'job':
      center = job && (
        <RunCard job={job} stoppedTitle="Transcription stopped" workingTitle="Transcribing"
          parts={PART_NAMES(form.engine)} barLabel="Transcription"
          failedNote="Try again starts at the part that failed. Finished parts are kept, so a sound file already sent is not sent or paid for again."
          runningNote="Problems so far: none. Cues to check are counted when the cues are built. You can leave this screen; the job keeps running, and closing the app pauses it."
          paid startOver={!heardKhmer(job)} keyId={engine.key} keySaved={keys?.[engine.key] === true} onKeyChange={readKeys}
          logLines={8} logOpen={logOpen} />
      );
      break;
    case 'done':
      center = editor
        ? <CueEditor editor={editor} durationS={film?.facts?.duration_s ?? null} />
        : <p className="loading">Opening the transcript…</p>;
      break;
  }

  const right = state === 'done' && editor ? <EditorSide editor={editor} /> : (
    <section className="side-section">
      <h2>What you get</h2>
      <p className="muted">An .srt where every cue starts with its speaker, like</p>
      <pre className="srt-preview mono">{'612\n00:41:10,800 --> 00:41:14,700\n[S1] We should leave before the tide turns.'}</pre>
      <p className="muted">and a .speakers.json with a name for each speaker. Then you check the cues the engine was unsure of, rename the speakers, and send it to 3 Translate.</p>
    </section>
  );

  return (
    <>
      <ToolFrame strip={strip} banner={banner} left={left} center={center} right={right} />
      {quote && (
        <CostSheet
          open={paid.open}
          title="Start transcription?"
          rows={[
            ['File', quote.file],
            ['Length', formatDuration(quote.duration_s)],
            ['Engine', quote.engine],
            ['Upload', `audio only · ${formatBytes(quote.upload_bytes)}`],
            ['Speakers', form.speakers === null ? 'auto' : `${form.speakers} (set by you)`],
          ]}
          cost={sheetCost(quote)}
          costNote={costNote(quote)}
          notice={`The audio is uploaded to ${engine.company}'s servers. WhisperX keeps it on this computer once the offline add-on is installed.`}
          dontAsk={paid.dontAsk}
          onDontAsk={paid.setDontAsk}
          confirmLabel="Start transcription"
          onConfirm={() => void paid.confirm()}
          onCancel={paid.cancel}
        />
      )}
    </>
  );
}

function saveText(editor: Editor): string {
  switch (editor.saveState) {
    case 'saving': return 'Saving…';
    case 'failed': return 'Not saved';
    default: return '✓ Saved';
  }
}

interface StripArgs {
  state: string;
  job: Job | null;
  quote: TranscribeQuote | null;
  editor: Editor | null;
  engineCompany: string;
  logOpen: boolean;
  setLogOpen: (open: boolean) => void;
  language: Language;
  begin: () => void;
}

function stripParts(a: StripArgs) {
  const { job } = a;
  const go = useApp.getState().go;
  if (a.state === 'no-file') return {};
  if (a.state === 'job' && job) {
    const percent = Math.round(jobFraction(job) * 100);
    if (job.state === 'failed') {
      const failed = failedStrip(job, a.logOpen, a.setLogOpen);
      if (!heardKhmer(job)) return failed;
      // Started, not resumed: the start names the language chosen, and takes the kept reply.
      const auto = a.language === 'auto';
      return {
        ...failed,
        primary: (
          <Button size="strip" variant="primary" disabled={auto} title={auto ? 'Choose the spoken language first' : undefined}
            onClick={a.begin}>Try again</Button>
        ),
      };
    }
    if (job.state === 'paused') {
      return {
        status: `Paused at ${percent}% · finished parts are kept`,
        primary: <Button size="strip" variant="primary" onClick={() => void useJobs.getState().resume(job)}>Resume</Button>,
      };
    }
    return {
      status: `${job.note || 'Starting'} · ${percent}%`,
      secondary: <PauseButton job={job} />,
      primary: <Button size="strip" variant="primary" disabled title="Waiting for the transcript">Send to 3 Translate</Button>,
    };
  }
  if (a.state === 'done') {
    if (!a.editor) return { status: 'Opening the transcript…' };
    const speakers = a.editor.numbers.length;
    return {
      status: (
        <>
          Finished · {a.editor.transcript.lines.length.toLocaleString()} cues · {speakers} speaker{speakers === 1 ? '' : 's'}
          {a.editor.toCheck > 0 && <> · <span className="strip-warn">{a.editor.toCheck.toLocaleString()} to check</span></>}
        </>
      ),
      secondary: <Button size="strip" onClick={a.begin}>Run again</Button>,
      primary: (
        <Button size="strip" variant="primary" onClick={() => go('translate')}>
          Send to 3 Translate <Icon name="arrow" size={14} stroke={2.6} />
        </Button>
      ),
    };
  }
  const keyNeeded = a.state === 'key-needed';
  let status: string;
  if (keyNeeded) status = `Needs the ${a.engineCompany} key`;
  else if (a.quote) {
    status = `${formatDuration(a.quote.duration_s)} of sound · ${a.quote.estimate ? `about $${a.quote.estimate.usd.toFixed(2)}` : 'free test run'}`;
  } else status = 'Ready';
  return {
    status,
    primary: (
      <Button size="strip" variant="primary" disabled={keyNeeded} title={keyNeeded ? 'Add the key first' : undefined} onClick={a.begin}>
        Transcribe
      </Button>
    ),
  };
}

interface PanelProps {
  form: Form;
  setForm: (change: (f: Form) => Form) => void;
  disabled: boolean;
  keys: KeyStatuses | null;
  addonInstalled: boolean;
}

function SettingsPanel({ form, setForm, disabled, keys, addonInstalled }: PanelProps) {
  const set = (change: Partial<Form>) => setForm((f) => ({ ...f, ...change }));
  return (
    <>
      <div className="setting-stack">
        <span className="setting-label">Spoken language</span>
        <Segmented<Language> label="Spoken language" options={LANGUAGES} value={form.language} disabled={disabled}
          onChange={(language) => set({ language })} />
      </div>
      <fieldset className="engines" disabled={disabled}>
        <legend>Engine</legend>
        {ENGINES.map((row) => {
          const off = row.id === 'whisperx' && !addonInstalled;
          let extra = '';
          if (keys !== null) {
            if (row.id === 'whisperx') {
              if (addonInstalled && keys.huggingface !== true) extra = ' · add a Hugging Face token in Settings to tell speakers apart';
            } else if (keys[row.key] !== true) extra = ' · key needed';
          }
          return (
            <label key={row.id} className="engine" data-on={form.engine === row.id ? '' : undefined} data-off={off ? '' : undefined}>
              <input type="radio" name="engine" value={row.id} checked={form.engine === row.id} disabled={off}
                onChange={() => set({ engine: row.id })} />
              <span className="engine-text">
                <b>{row.label}</b>
                <span className="note">{row.note}{extra}</span>
                {row.id === 'whisperx' && <AddonNeeded withSize />}
              </span>
            </label>
          );
        })}
      </fieldset>
      <div className="row-setting">
        <div>
          <span className="setting-label">Speakers</span>
          <p className="note">Set the cast size, or leave on auto.</p>
        </div>
        <div className="stepper">
          <button type="button" aria-label="Fewer speakers" disabled={disabled || form.speakers === null}
            onClick={() => set({ speakers: fewerSpeakers(form.speakers) })}>−</button>
          <span className="mono" aria-live="polite">{form.speakers ?? 'Auto'}</span>
          <button type="button" aria-label="More speakers" disabled={disabled || form.speakers === MAX_SPEAKERS}
            onClick={() => set({ speakers: moreSpeakers(form.speakers) })}>+</button>
        </div>
      </div>
      <label className="row-setting" data-off={addonInstalled ? undefined : ''}>
        <div>
          <span className="setting-label">Strip music first</span>
          <p className="note">Fewer wrong words and wrong speakers in loud scenes. Runs Demucs on this computer first, which adds a few minutes per hour of film.</p>
          <AddonNeeded />
        </div>
        <input type="checkbox" checked={form.stripMusic && addonInstalled} disabled={disabled || !addonInstalled}
          onChange={(e) => set({ stripMusic: e.target.checked })} />
      </label>
      <div className="two-up">
        <LimitField label="Max characters per cue" value={form.maxChars} limit={CHARS_LIMIT} step={1}
          disabled={disabled} onChange={(maxChars) => set({ maxChars })} />
        <LimitField label="Max cue length (s)" value={form.maxSecs} limit={SECS_LIMIT} step={0.5}
          disabled={disabled} onChange={(maxSecs) => set({ maxSecs })} />
      </div>
      <p className="note">A new cue starts whenever the speaker changes, so no cue ever mixes two voices.</p>
    </>
  );
}

interface LimitProps {
  label: string;
  value: number;
  limit: Limit;
  step: number;
  disabled: boolean;
  onChange: (value: number) => void;
}

/**
 * A cue limit: typed freely; what is sent is held to the limit (see
 * limitValue), and leaving the field shows that value.
 */
function LimitField({ label, value, limit, step, disabled, onChange }: LimitProps) {
  const [text, setText] = useState(String(value));
  useEffect(() => { setText((t) => (limitValue(t, limit) === value ? t : String(value))); }, [value, limit]);
  return (
    <label className="field">
      {label}
      <input className="input mono" type="number" min={limit.min} max={limit.max} step={step} value={text} disabled={disabled}
        onChange={(e) => {
          setText(e.target.value);
          onChange(limitValue(e.target.value, limit));
        }}
        onBlur={() => setText(String(limitValue(text, limit)))} />
    </label>
  );
}
