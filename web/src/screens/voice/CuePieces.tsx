// The Voice screen's cue list, the selected cue's panel (its fit, text,
// speed limit and fixes) and the slider its settings use.
import { memo, useEffect, useState } from 'react';
import type { CueView } from '../../types';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { SpeakerTag } from '../../ui/SpeakerTag';
import { useTextEdit } from '../../ui/useOpenEdit';
import { oneDecimal } from '../translate/measure';
import { cueTime, fixOptions, playedMs, type FixOption } from './logic';

export function stateText(cue: CueView, changed: boolean): string {
  const s = oneDecimal(cue.over_ms / 1000);
  switch (cue.state) {
    case 'ready': return cue.speed > 1 ? `Ready · sped up ${cue.speed.toFixed(2)}×` : 'Ready';
    case 'too_long': return `Too long by ${s} s`;
    case 'into_gap': return `Runs ${s} s into the gap`;
    case 'cut': return `Cut ${s} s short at the cue end`;
    case 'failed': return `Failed: ${cue.reason || 'no reason given'}`;
    case 'empty': return 'No text to say';
    default: return changed ? 'Waiting: the text changed' : 'Waiting its turn';
  }
}

const Tag = ({ speaker, large }: { speaker: number | null; large?: boolean }) =>
  speaker === null ? <span className={`spk-tag${large ? ' spk-lg' : ''} spk-none`}>All</span> : <SpeakerTag n={speaker} size={large ? 'lg' : 'sm'} />;

interface ItemProps {
  cue: CueView;
  text: string;
  selected: boolean;
  playing: boolean;
  changed: boolean;
  canHearOriginal: boolean;
  onPick: (n: number, play: boolean) => void;
  onRound: (cue: CueView) => void;
}

export const CueItem = memo(function CueItem({ cue, text, selected, playing, changed, canHearOriginal, onPick, onRound }: ItemProps) {
  const voiced = Boolean(cue.clip);
  return (
    <div id={`vcue-${cue.n}`} role="option" aria-selected={selected} className="vcue" data-state={cue.state} onClick={() => onPick(cue.n, true)}>
      <button type="button" className="round-btn"
        aria-label={voiced ? `Play the Khmer voice of cue ${cue.n}` : `Play the original sound of cue ${cue.n}`}
        title={voiced ? 'Plays the Khmer voice' : 'Not voiced yet: plays the original line in the video on the left'}
        disabled={!voiced && !canHearOriginal}
        onClick={(e) => { e.stopPropagation(); onRound(cue); }}>
        <Icon name={playing ? 'pause' : 'play'} size={11} stroke={2.4} />
      </button>
      <span className="mono vcue-n">{cue.n}</span>
      <Tag speaker={cue.speaker} />
      <span className="khmer vcue-km">{text}</span>
      <span className="mono vcue-len">
        {cue.voice_ms ? `${oneDecimal(playedMs(cue) / 1000)} of ${oneDecimal((cue.end_ms - cue.start_ms) / 1000)} s` : 'original only'}
      </span>
      <span className="vcue-state">{stateText(cue, changed)}</span>
    </div>
  );
});

export function FitMeter({ cue }: { cue: CueView }) {
  const slot = cue.end_ms - cue.start_ms;
  const played = playedMs(cue);
  const scale = Math.max(slot, played, 1);
  const long = cue.state === 'too_long' || cue.state === 'into_gap' || cue.state === 'cut';
  const over = oneDecimal(cue.over_ms / 1000);
  let verdict = 'Fits';
  if (!cue.voice_ms) verdict = 'No voice yet';
  else if (cue.state === 'too_long') verdict = `${over} s too long`;
  else if (cue.state === 'into_gap') verdict = `Runs ${over} s into the gap`;
  else if (cue.state === 'cut') verdict = `${over} s cut off`;
  return (
    <div className="fit-meter" data-long={long ? '' : undefined}>
      <div className="fit-head"><span className="muted">Fit in the cue</span><span className="fit-verdict">{verdict}</span></div>
      <div className="fit-bar" aria-hidden="true" data-spk={cue.speaker ?? undefined}>
        <span className="fit-voice" style={{ width: `${(Math.min(played, slot) / scale) * 100}%` }} />
        {played > slot && <span className="fit-over" style={{ left: `${(slot / scale) * 100}%`, width: `${((played - slot) / scale) * 100}%` }} />}
        <span className="fit-end" style={{ left: `${(slot / scale) * 100}%` }} />
      </div>
      <div className="fit-foot mono">
        <span>cue {oneDecimal(slot / 1000)} s</span>
        <span>{cue.voice_ms
          ? `voice ${oneDecimal(cue.voice_ms / 1000)} s${cue.speed > 1 ? ` → ${oneDecimal(played / 1000)} s at ${cue.speed.toFixed(2)}×` : ''}`
          : 'voice —'}</span>
      </div>
    </div>
  );
}

interface SpeakProps { n: number; value: string; srtName: string; disabled: boolean; onCommit: (text: string) => void }

export function SpeakText({ n, value, srtName, disabled, onCommit }: SpeakProps) {
  // An empty text is not a line to say: the field shows the line again.
  const [text, setText, commit] = useTextEdit(value, (typed) => {
    const t = typed.trim();
    if (!t) setText(value);
    else if (t !== value) onCommit(t);
  });
  return (
    <label className="field">
      <span>Text to speak · edits are saved back to {srtName}</span>
      <textarea className="khmer vtext" rows={2} value={text} disabled={disabled} aria-describedby={`vtext-${n}`}
        onChange={(e) => setText(e.target.value)} onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); commit(); }
          if (e.key === 'Escape') setText(value);
        }} />
      <span className="note" id={`vtext-${n}`}>Enter saves. The line is voiced again on the next run.</span>
    </label>
  );
}

interface SliderProps {
  label: string; value: number; min: number; max: number; step: number;
  format: (v: number) => string; disabled?: boolean; onCommit: (v: number) => void;
}

export function Slider({ label, value, min, max, step, format, disabled, onCommit }: SliderProps) {
  const [local, setLocal] = useState(value);
  useEffect(() => setLocal(value), [value]);
  const commit = () => { if (local !== value) onCommit(local); };
  return (
    <label className="slider">
      <span className="slider-label">{label}</span>
      <input type="range" min={min} max={max} step={step} value={local} disabled={disabled}
        onChange={(e) => setLocal(Number(e.target.value))} onPointerUp={commit} onKeyUp={commit} onBlur={commit} />
      <span className="slider-value mono">{format(local)}</span>
    </label>
  );
}

interface PanelProps {
  cue: CueView;
  text: string;
  changed: boolean;
  srtName: string;
  busy: boolean;
  canHearOriginal: boolean;
  playing: boolean;
  inShell: boolean;
  onHear: () => void;
  onPlay: () => void;
  onText: (text: string) => void;
  onFix: (fix: { max_speed?: number; rule?: 'gap'; take?: 'next' }) => void;
  onShorter: () => void;
}

export function SelectedCue(p: PanelProps) {
  const { cue } = p;
  const options = cue.state === 'too_long' ? fixOptions(cue) : [];
  const press = (o: FixOption) => {
    if (o.id === 'shorter') p.onShorter();
    else if (o.id === 'speed') p.onFix({ max_speed: o.need });
    else if (o.id === 'gap') p.onFix({ rule: 'gap' });
    else p.onFix({ take: 'next' });
  };
  return (
    <section className="side-section vsel">
      <div className="vsel-head">
        <Tag speaker={cue.speaker} />
        <h2>Cue {cue.n}</h2>
        <span className="mono vsel-time">{cueTime(cue.start_ms)} → {cueTime(cue.end_ms).slice(6)}</span>
      </div>
      <FitMeter cue={cue} />
      <Button disabled={!p.canHearOriginal} title="Plays this line's original sound in the video on the left" onClick={p.onHear}>Hear the original</Button>
      <Button disabled={p.inShell && !cue.clip} onClick={p.onPlay}>
        <Icon name={p.playing ? 'pause' : 'play'} size={12} stroke={2.4} /> {p.playing ? 'Stop' : 'Play this cue'}
      </Button>
      <SpeakText key={cue.n} n={cue.n} value={p.text} srtName={p.srtName} disabled={p.busy} onCommit={p.onText} />
      <Slider label="Speed limit" value={cue.max_speed} min={1} max={1.3} step={0.01} format={(v) => `${v.toFixed(2)}×`}
        disabled={p.busy} onCommit={(v) => p.onFix({ max_speed: v })} />
      {options.length > 0 && (
        <div className="fixes">
          <p className="note">Fix it, best option first</p>
          {options.map((o, i) => (
            <Button key={o.id} className="fix" data-best={i === 0 ? '' : undefined} disabled={o.disabled || p.busy} onClick={() => press(o)}>
              {o.id === 'regenerate' ? o.label : `${i + 1} · ${o.label}`}
              {i === 0 && <span className="fix-badge">Recommended</span>}
            </Button>
          ))}
          <p className="note">Speeding up and running into the gap take effect when the track is updated, without voicing anything again.</p>
        </div>
      )}
      {cue.state === 'failed' && (
        <div className="vfail"><p>Failed: {cue.reason}</p><p className="note">The next run tries this line again.</p></div>
      )}
      {cue.state === 'waiting' && (
        <p className="note">{p.changed ? 'The text changed, so this line is voiced again on the next run.' : 'Waiting for its voice.'}</p>
      )}
    </section>
  );
}
