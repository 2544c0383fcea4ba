// The Voice screen's left panel: the source video, the speech engine (with
// VoxCPM2 on this computer), the cast with its sex guesses, previews and
// Watch, the overrun rules and the cost line.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { core, errorText } from '../../api';
import { moneyText } from '../../format';
import { useApp } from '../../stores/app';
import { changeSettings, turnOnDontAsk } from '../../stores/settingsSave';
import type { CastEntry, CueView, Draft, Estimate, LocalStatus, Overrun, VoiceQuote, VoiceView } from '../../types';
import { Button } from '../../ui/Button';
import { CostSheet } from '../../ui/CostSheet';
import { Icon } from '../../ui/Icon';
import { tellsLoss } from '../../ui/lostAnswer';
import { Segmented } from '../../ui/Segmented';
import { SpeakerTag } from '../../ui/SpeakerTag';
import type { AskId } from '../../ui/useAskId';
import { usePresses } from '../../ui/usePresses';
import { voiceApi } from './api';
import { Slider } from './CuePieces';
import { guessKey, guessSexes, setHeard, useGuesses } from './guesses';
import {
  counted, engineKey, joinTags, OVERRUN_CHOICES, pitchLabel, preview, setSex, sharedVoices, VOICE_ENGINES,
  voiceName, watchOrder, type EngineKey,
} from './logic';
import type { CuePlayer } from './player';
import type { EditorState } from './usePlan';

export interface Engine {
  setting: EngineKey;
  choose: (next: EngineKey) => void;
  local: LocalStatus | null;
  localBusy: boolean;
  localError: string | null;
  install: (update: boolean) => void;
}

/**
 * The `voice_engine` setting, read once. A switch first writes the pending
 * save (`flush`), then the settings whole, then changes the engine.
 */
export function useEngine(flush: () => Promise<boolean>): Engine {
  const [setting, setSetting] = useState<EngineKey>('azure');
  const [local, setLocal] = useState<LocalStatus | null>(null);
  const [localBusy, setLocalBusy] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  useEffect(() => { core.getSettings().then((s) => setSetting(engineKey(s.voice_engine)), () => {}); }, []);
  useEffect(() => {
    if (setting === 'voxcpm_local') voiceApi.localStatus().then(setLocal, () => {});
  }, [setting]);
  return {
    setting, local, localBusy, localError,
    choose: (next) => {
      void flush().then(() => changeSettings((s) => ({ ...s, voice_engine: next })))
        .then(() => setSetting(next), (e) => useApp.getState().setError(errorText(e)));
    },
    install: (update) => {
      setLocalBusy(true);
      setLocalError(null);
      (update ? voiceApi.localUpdate() : voiceApi.localInstall()).then(setLocal, (e) => setLocalError(errorText(e)))
        .finally(() => setLocalBusy(false));
    },
  };
}

interface Props {
  /** The visit of the film on screen: the Gemini sheet, a shown guess and Watch's places last as long as it. */
  ask: AskId;
  view: VoiceView | null;
  draft: Draft | null;
  busy: boolean;
  engine: Engine;
  dir: string | null;
  hasSource: boolean;
  sourceUrl: string | null;
  video: RefObject<HTMLVideoElement | null>;
  caption: string | null;
  quote: VoiceQuote | null;
  change: (edit: (s: EditorState) => EditorState) => void;
  player: CuePlayer;
  playing: string | null;
  onWatch: (cue: CueView, note: string) => void;
}

export function CastPanel(p: Props) {
  const { view, draft, busy, engine } = p;
  const testTones = view?.engine === 'fixture';
  // The guesses and their presses are each film's, outside the screen (guesses.ts).
  const heardNow = useGuesses((s) => (p.dir === null ? undefined : s.heard[p.dir]));
  const guessing = usePresses();
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => { open.current = false; };
  }, []);
  const [sexQuote, setSexQuote] = useState<Estimate | null>(null);
  const [dontAsk, setDontAsk] = useState(false);
  const [watched, setWatched] = useState<Record<string, number>>({});
  // The Gemini sheet and the places Watch has reached are one film's: another
  // film starts without them. (No key on the panel: the source video keeps its element.)
  const [stateOf, setStateOf] = useState(p.ask.id);
  if (stateOf !== p.ask.id) {
    setStateOf(p.ask.id);
    setSexQuote(null);
    setWatched({});
  }

  const engineBlock = (
    <div className="field-block">
      <span className="label">Speech engine</span>
      <Segmented label="Speech engine" value={engine.setting === 'voxcpm_local' ? 'voxcpm' : engine.setting} disabled={busy || testTones}
        options={(['azure', 'kiri', 'voxcpm'] as const).map((k) => ({ value: k, label: VOICE_ENGINES[k].option }))}
        onChange={engine.choose} />
      {engine.setting.startsWith('voxcpm') && (
        <>
          <span className="label">Runs on</span>
          <Segmented label="VoxCPM2 runs on" value={engine.setting} disabled={busy || testTones}
            options={[{ value: 'voxcpm', label: 'The free demo' }, { value: 'voxcpm_local', label: 'This computer' }]}
            onChange={engine.choose} />
        </>
      )}
      {engine.setting === 'voxcpm_local' && engine.local && !engine.local.installed && (
        <>
          <p className="note">VoxCPM2 is not on this computer yet. Installing downloads about 7 GB (Python, PyTorch and the model) into {engine.local.dir} and takes 10 to 40 minutes. Delete that folder to remove it.</p>
          <Button disabled={engine.localBusy} onClick={() => engine.install(false)}>{engine.localBusy ? 'Installing… keep the app open' : 'Install VoxCPM2'}</Button>
          {engine.localError && <p className="note error">{engine.localError}</p>}
        </>
      )}
      {engine.setting === 'voxcpm_local' && engine.local?.installed && (
        <>
          <Button variant="quiet" disabled={engine.localBusy || busy} onClick={() => engine.install(true)}>{engine.localBusy ? 'Updating VoxCPM2…' : 'Update VoxCPM2'}</Button>
          {engine.localError && <p className="note error">{engine.localError}</p>}
        </>
      )}
      {testTones && <p className="note">Test tones: this app was started for a dry run, so no engine is called.</p>}
    </div>
  );

  if (!view || !draft) {
    return (
      <div className="settings-panel vsettings">
        {engineBlock}
        <section className="side-section">
          <h2>Voices</h2>
          <p className="muted">One Khmer voice per speaker, chosen from the speaker labels and the .speakers.json that 2 Transcribe writes.</p>
        </section>
      </div>
    );
  }

  const pitch = view.pitch_st[0] < view.pitch_st[1];
  const labelled = !view.tags.includes('all');
  const setCast = (f: (cast: Record<string, CastEntry>) => Record<string, CastEntry>) =>
    p.change((s) => {
      const cast = f(s.draft.cast);
      return cast === s.draft.cast ? s : { ...s, draft: { ...s.draft, cast } };
    });
  const setEntry = (tag: string, patch: Partial<CastEntry>) => setCast((c) => ({ ...c, [tag]: { ...c[tag], ...patch } }));
  const setDraft = (patch: Partial<Draft>) => p.change((s) => ({ ...s, draft: { ...s.draft, ...patch } }));

  // A film's guess is asked once at a time, whatever screen asks.
  const guessFree = (dir: string) => guessing.run(guessKey(dir), () => guessSexes(dir, 'pitch', null));
  const askGemini = (dir: string) => guessing.run(guessKey(dir), async () => {
    const asked = p.ask.id;
    try {
      const est = await voiceApi.sexQuote(dir);
      // Nothing is paid for a film, or a screen, left while its price was asked.
      if (!p.ask.current(asked) || !open.current) return;
      if (est && !est.under_dont_ask) { setDontAsk(false); setSexQuote(est); return; }
      await guessSexes(dir, 'gemini', est?.usd ?? null);
    } catch (e) {
      setHeard(dir, errorText(e));
    }
  });
  const confirmGemini = (dir: string, usd: number) => {
    setSexQuote(null);
    return guessing.run(guessKey(dir), () => guessSexes(dir, 'gemini', usd));
  };

  const previewOf = (tag: string) => preview(view.cues, tag);
  const playPreview = (id: string, tags: string[]) => {
    if (p.player.playing === id) { p.player.stop(); return; }
    const segs = tags.map(previewOf).filter((c): c is CueView => c !== null)
      .map((c) => ({ path: c.clip ?? null, at: c.start_ms, from: 0, dur: (c.voice_ms ?? 0) / (c.speed || 1) }));
    p.player.play(id, segs);
  };
  const watch = (tag: string) => {
    const lines = watchOrder(view.cues, tag);
    if (lines.length === 0) return;
    const place = ((watched[tag] ?? -1) + 1) % lines.length;
    setWatched((w) => ({ ...w, [tag]: place }));
    p.onWatch(lines[place], `line ${place + 1} of ${lines.length}`);
  };
  const hz = typeof heardNow === 'object' ? heardNow : {};
  const guessError = typeof heardNow === 'string' ? heardNow : null;
  const guessBusy = p.dir !== null && guessing.held(guessKey(p.dir));

  return (
    <div className="settings-panel vsettings">
      <div className="source-preview">
        {p.sourceUrl
          ? <video ref={p.video} className="source-video" controls preload="metadata" aria-label="Source video" src={p.sourceUrl} />
          : <div className="source-video source-none note">{p.hasSource ? 'The source video plays here in the app.' : 'This film has no video file to watch.'}</div>}
        <p className="note" aria-live="polite">{p.caption ?? 'Press Watch on a speaker to see one of their lines.'}</p>
      </div>
      {engineBlock}
      <section className="side-section">
        <h3 className="vsub">One voice per speaker <span className="note">{labelled ? 'from the [S1] labels' : 'no speaker labels'}</span></h3>
        <div className="sex-detect">
          <Button disabled={busy || guessBusy || !p.hasSource} onClick={() => p.dir && void guessFree(p.dir)}
            title="Listens to each speaker's lines in the film and picks a male or female voice from the pitch. A guess: check with Watch. Costs nothing.">
            {guessBusy ? 'Listening…' : 'Detect male / female'}</Button>
          <Button disabled={busy || guessBusy || sexQuote !== null || !p.hasSource} onClick={() => p.dir && void askGemini(p.dir)}
            title={tellsLoss(guessError)
              ? 'Gemini\'s last guess was paid for and lost. Asking again is billed again; the cost shows first.'
              : 'Sends three short lines per speaker to Gemini, which judges the voice by ear. More reliable than pitch. Shows the cost first.'}>
            {tellsLoss(guessError) ? 'Try again' : 'Ask Gemini'}</Button>
        </div>
        {guessError && <p className="note" role="alert">{guessError}</p>}
        <ul className="cast">
          {view.tags.filter((t) => draft.cast[t]).map((tag) => {
            const entry = draft.cast[tag];
            const all = tag === 'all';
            const n = all ? null : Number(tag.slice(1));
            const gender = view.voices.find((v) => v.id === entry.voice)?.gender;
            const pv = previewOf(tag);
            const previewId = `cast-${tag}`;
            return (
              <li key={tag} className="cast-row">
                <div className="cast-top">
                  {n === null ? <span className="spk-tag spk-lg spk-none">All</span> : <SpeakerTag n={n} size="lg" />}
                  <select className="select input-sm" aria-label={`Voice for ${all ? 'all lines' : tag}`} value={entry.voice} disabled={busy}
                    onChange={(e) => setEntry(tag, { voice: e.target.value })}>
                    {view.voices.map((v) => <option key={v.id} value={v.id}>{v.label}</option>)}
                  </select>
                  <button type="button" className="round-btn" aria-label={all ? 'Preview the voice' : `Preview ${tag}'s voice`} disabled={!pv}
                    title={pv ? 'Plays this speaker\'s longest voiced line' : 'Voice some lines first. Previews play this speaker\'s own lines, so they cost nothing.'}
                    onClick={() => playPreview(previewId, [tag])}>
                    <Icon name={p.playing === previewId ? 'pause' : 'play'} size={11} stroke={2.4} />
                  </button>
                </div>
                <div className="cast-sex">
                  <Segmented label={all ? 'The voice is' : `${tag}'s voice is`} value={gender ?? ''} disabled={busy}
                    options={[{ value: 'male', label: 'Male' }, { value: 'female', label: 'Female' }]}
                    onChange={(g) => setCast((c) => setSex(c, view.voices, tag, g))} />
                  <Button disabled={!p.hasSource} title="Plays one of this speaker's lines in the source video. Press again for the next line." onClick={() => watch(tag)}>Watch</Button>
                </div>
                <p className="note cast-name ellipsis">
                  {all ? 'All lines · tool 2 adds speakers' : view.speakers[tag]?.name || `Speaker ${n}`}
                  {(hz[tag] ?? 0) > 0 && ` · about ${hz[tag]} Hz`}
                </p>
                {pitch && <Slider label="Pitch" value={entry.pitch_st} min={view.pitch_st[0]} max={view.pitch_st[1]} step={1} format={pitchLabel}
                  disabled={busy} onCommit={(v) => setEntry(tag, { pitch_st: v })} />}
                <Slider label="Pace" value={Math.min(entry.pace, view.pace[1])} min={view.pace[0]} max={view.pace[1]} step={0.05}
                  format={(v) => `${v.toFixed(2)}×`} disabled={busy} onCommit={(v) => setEntry(tag, { pace: v })} />
              </li>
            );
          })}
        </ul>
        {sharedVoices(draft.cast).map(({ voice, tags }) => {
          const id = `compare-${tags.join('')}`;
          const both = previewOf(tags[0]) && previewOf(tags[1]);
          return (
            <div key={voice} className="shared-warn">
              {joinTags(tags)} use the same voice ({voiceName(view.voices, voice)}). {pitch ? 'Pitch is the only difference.' : 'This engine has no pitch control, so only pace sets them apart.'}
              <button type="button" className="warn-btn" disabled={!both} title={both ? 'Plays one line of each, back to back' : 'Voice some lines first'}
                onClick={() => playPreview(id, tags.slice(0, 2))}>{p.playing === id ? 'Stop' : 'Compare them'}</button>
            </div>
          );
        })}
        <p className="note">Changing a speaker&apos;s voice{pitch ? ', pitch' : ''} or pace voices that speaker&apos;s lines again.</p>
      </section>
      <section className="side-section">
        <h3 className="vsub">When a line is longer than its cue</h3>
        <Slider label="Speed up to" value={draft.max_speed} min={1} max={1.3} step={0.01} format={(v) => `${v.toFixed(2)}×`} disabled={busy}
          onCommit={(v) => setDraft({ max_speed: v })} />
        <label className="field"><span>If it still does not fit</span>
          <select className="select" value={draft.overrun} disabled={busy} onChange={(e) => setDraft({ overrun: e.target.value as Overrun })}>
            {OVERRUN_CHOICES.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
          </select>
        </label>
        <p className="note">Speeding up keeps the pitch and costs nothing: the clip is time-stretched here, not voiced again.</p>
      </section>
      {p.quote && (
        <div className="cost-line">
          <span>{view.out_exists ? 'The next run costs about' : 'This run costs about'}</span>
          <span className="mono">{p.quote.estimate
            ? `${moneyText(p.quote.estimate.usd)} · ${counted(p.quote.cues, 'line')}`
            : p.quote.cues > 0 ? 'nothing (test run)' : 'nothing: every line is voiced'}</span>
        </div>
      )}
      {sexQuote && (
        <CostSheet open title="Ask Gemini who is male or female?"
          rows={[
            ['Speakers', String(view.tags.length)],
            ['Sent', `${Math.round(sexQuote.quantity * 3600)} s of the film's sound: up to three lines per speaker`],
            ['Engine', 'Gemini · cloud'],
          ]}
          cost={sexQuote.usd < 0.01 ? 'under $0.01' : `≈ ${moneyText(sexQuote.usd)}`}
          costNote={`${Math.round(sexQuote.quantity * 3600)} seconds at ${sexQuote.rate.listed_on ? `the listed $${sexQuote.rate.usd.toFixed(2)} per audio hour (${sexQuote.rate.listed_on})` : `your rate of $${sexQuote.rate.usd.toFixed(2)} per audio hour`}.`}
          notice="Short clips of the film's sound go to Google. The answer is a guess: check it with Watch."
          dontAsk={dontAsk} onDontAsk={setDontAsk} confirmLabel="Ask Gemini"
          onConfirm={() => {
            if (dontAsk) turnOnDontAsk().catch((e) => useApp.getState().setError(errorText(e)));
            if (p.dir) void confirmGemini(p.dir, sexQuote.usd);
          }}
          onCancel={() => setSexQuote(null)} />
      )}
    </div>
  );
}
