// The voice track's timeline: a lane per speaker, a clip per cue, the
// ruler and the playhead, with the transport above it. Only the clips near
// the scroll position are drawn; the playhead and the clock follow the
// player by direct writes, never by a redraw.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { formatDuration } from '../../format';
import type { CueView } from '../../types';
import { Icon } from '../../ui/Icon';
import { speakerSlot } from '../../ui/speakers';
import { clipGeometry, cueTag, pps as ppsOf, tickLabel, ticks, visibleWindow, zoomScroll } from './logic';
import type { CuePlayer } from './player';

const LABEL_W = 130;

export const CLIP_WORDS: Record<CueView['state'], string> = {
  ready: 'ready', into_gap: 'runs into the gap', too_long: 'runs past its cue', cut: 'cut at the cue end',
  failed: 'failed', waiting: 'waiting for its voice', empty: 'no text',
};

function clockText(ms: number): string {
  const t = Math.max(0, Math.floor(ms / 100));
  const s = Math.floor(t / 10);
  const two = (v: number) => String(v).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}.${t % 10}`;
}

export function PlayheadClock({ player }: { player: CuePlayer }) {
  const el = useRef<HTMLSpanElement>(null);
  useEffect(() => player.subscribe((ms) => { if (el.current) el.current.textContent = clockText(ms); }), [player]);
  return <span ref={el} className="mono transport-clock" aria-label="Playhead time" />;
}

interface TransportProps {
  player: CuePlayer;
  playingTrack: boolean;
  hasTrack: boolean;
  totalMs: number;
  zoom: number;
  onZoom: (zoom: number) => void;
  onTrack: () => void;
}

export function Transport({ player, playingTrack, hasTrack, totalMs, zoom, onZoom, onTrack }: TransportProps) {
  return (
    <div className="transport">
      <button type="button" className="play-btn" aria-label={playingTrack ? 'Pause' : 'Play the track'}
        title={hasTrack ? 'Space plays and pauses' : 'Nothing to play yet'} onClick={onTrack}>
        <Icon name={playingTrack ? 'pause' : 'play'} size={14} stroke={2.6} />
      </button>
      <PlayheadClock player={player} />
      <span className="mono muted-12">/ {formatDuration(totalMs / 1000)}</span>
      <span className="muted-12">Audio only. No video is needed for this tool.</span>
      <label className="zoom">Zoom
        <input type="range" min={1} max={10} step={0.5} value={zoom} aria-label="Timeline zoom" onChange={(e) => onZoom(Number(e.target.value))} />
      </label>
    </div>
  );
}

interface ClipProps { cue: CueView; text: string; pps: number; selected: boolean; onSelect: (n: number) => void }

export const ClipBlock = memo(function ClipBlock({ cue, text, pps, selected, onSelect }: ClipProps) {
  const { x, width, over } = clipGeometry(cue, pps);
  const word = CLIP_WORDS[cue.state];
  const wave = cue.peaks.length > 0 && cue.state !== 'failed' && width > 12;
  return (
    <>
      <button type="button" className="clip" tabIndex={-1} data-state={cue.state} data-selected={selected ? '' : undefined}
        style={{ left: x, width }} title={`Cue ${cue.n} · ${word}\n${text}`} aria-label={`Cue ${cue.n}, ${word}`}
        onClick={() => onSelect(cue.n)}>
        {width > 24 && <span className="clip-km">{text}</span>}
        {wave && (
          <svg className="clip-wave" viewBox={`0 0 ${cue.peaks.length} 12`} preserveAspectRatio="none" aria-hidden="true">
            <path d={cue.peaks.map((p, i) => `M${i + 0.5} 12V${12 - Math.max(1.5, (p / 100) * 12)}`).join('')} />
          </svg>
        )}
      </button>
      {over > 0 && (
        <span className="clip-over" data-state={cue.state} style={{ left: x + width, width: over }}
          title={cue.state === 'into_gap' ? 'Runs into the silence after its cue' : 'Voice runs past its cue'} />
      )}
    </>
  );
}, (a, b) => a.cue === b.cue && a.text === b.text && a.pps === b.pps && a.selected === b.selected);

interface TimelineProps {
  cues: readonly CueView[];
  texts: Record<string, string>;
  tags: readonly string[];
  speakers: Record<string, { name: string }>;
  totalMs: number;
  zoom: number;
  selected: number | null;
  onSelect: (n: number) => void;
  onSeek: (ms: number) => void;
  player: CuePlayer;
}

export function VoiceTimeline({ cues, texts, tags, speakers, totalMs, zoom, selected, onSelect, onSeek, player }: TimelineProps) {
  const area = useRef<HTMLDivElement>(null);
  const head = useRef<HTMLDivElement>(null);
  const pps = ppsOf(zoom);
  const [win, setWin] = useState({ from: 0, to: 60_000 });
  const frame = useRef(0);
  const lastPps = useRef(pps);
  const ppsRef = useRef(pps);
  ppsRef.current = pps;

  // The scroll position is taken in steps of half a width: the window still
  // reaches half a width past the visible part, and scrolling redraws the
  // lanes only when it crosses a step, not on every frame.
  const recompute = () => {
    const a = area.current;
    if (!a) return;
    const half = Math.max(1, a.clientWidth / 2);
    const next = visibleWindow(Math.floor(a.scrollLeft / half) * half, a.clientWidth, ppsRef.current);
    setWin((w) => (w.from === next.from && w.to === next.to ? w : next));
  };

  // Zoom keeps the playhead where it is on screen.
  useLayoutEffect(() => {
    const a = area.current;
    if (a && lastPps.current !== pps) {
      const at = player.position / 1000;
      a.scrollLeft = zoomScroll(at, lastPps.current, pps, a.scrollLeft);
      lastPps.current = pps;
    }
    recompute();
  }, [pps, totalMs]); // eslint-disable-line react-hooks/exhaustive-deps

  const onScroll = () => {
    cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(recompute);
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // The playhead moves by a transform; while playing, the view follows it.
  useEffect(() => player.subscribe((ms) => {
    const x = (ms / 1000) * ppsRef.current;
    if (head.current) head.current.style.transform = `translateX(${x}px)`;
    const a = area.current;
    if (a && player.playing && (x > a.scrollLeft + a.clientWidth - LABEL_W - 40 || x < a.scrollLeft)) a.scrollLeft = x - 120;
  }), [player]);
  useEffect(() => {
    const x = (player.position / 1000) * pps;
    if (head.current) head.current.style.transform = `translateX(${x}px)`;
  }, [pps, player]);

  // The selected cue is brought into view.
  useEffect(() => {
    const a = area.current;
    const cue = cues.find((c) => c.n === selected);
    if (!a || !cue) return;
    const x = (cue.start_ms / 1000) * pps;
    if (x < a.scrollLeft || x > a.scrollLeft + a.clientWidth - LABEL_W - 60) a.scrollLeft = x - 160;
  }, [selected]); // eslint-disable-line react-hooks/exhaustive-deps

  const lanes = useMemo(() => {
    const byLane = new Map<string, CueView[]>(tags.map((t) => [t, []]));
    for (const c of cues) {
      if (c.end_ms + c.over_ms < win.from || c.start_ms > win.to) continue;
      byLane.get(cueTag(c))?.push(c);
    }
    return byLane;
  }, [cues, tags, win]);

  const width = Math.max(1, (totalMs / 1000) * pps);
  const step = ticks(win.from, win.to, totalMs, pps);
  const seekAt = (clientX: number, el: HTMLElement) => {
    const ms = Math.round(((clientX - el.getBoundingClientRect().left) / pps) * 1000);
    onSeek(Math.min(totalMs, Math.max(0, ms)));
  };

  return (
    <div className="tl" ref={area} onScroll={onScroll}>
      <div className="tl-grid" style={{ gridTemplateColumns: `${LABEL_W}px ${width}px`, gridTemplateRows: `22px repeat(${tags.length}, 50px)` }}>
        <div className="tl-corner" />
        <div className="tl-ruler mono" role="slider" tabIndex={0} aria-label="Playhead" aria-valuemin={0}
          aria-valuemax={Math.round(totalMs / 1000)} aria-valuenow={Math.round(player.position / 1000)}
          onPointerDown={(e) => seekAt(e.clientX, e.currentTarget)}
          onKeyDown={(e) => {
            if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
            e.preventDefault();
            const ms = player.position + (e.key === 'ArrowRight' ? 5000 : -5000);
            onSeek(Math.min(totalMs, Math.max(0, ms)));
          }}>
          {step.map((t) => <span key={t} className="tl-tick" style={{ left: t * pps }}>{tickLabel(t)}</span>)}
          <div className="tl-playhead-track" aria-hidden="true"><div ref={head} className="tl-playhead" /></div>
        </div>
        {tags.map((tag) => {
          const slot = tag === 'all' ? undefined : speakerSlot(Number(tag.slice(1)));
          return (
            <div key={tag} className="tl-row">
              <div className="tl-label" data-spk={slot}>
                <span className="tl-tag">{tag === 'all' ? 'All' : tag}</span>
                <span className="ellipsis">{tag === 'all' ? 'All lines' : speakers[tag]?.name || `Speaker ${tag.slice(1)}`}</span>
              </div>
              <div className="tl-lane" data-spk={slot}>
                {lanes.get(tag)?.map((c) => (
                  <ClipBlock key={c.n} cue={c} text={texts[c.n] ?? c.text} pps={pps} selected={c.n === selected} onSelect={onSelect} />
                ))}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function Legend() {
  return (
    <div className="legend" aria-hidden="true">
      <span className="lg-sel">Selected</span>
      <span className="lg-over">Runs past its cue</span>
      <span className="lg-failed">Failed</span>
      <span className="lg-wait">Waiting for its voice</span>
      <span className="legend-hint">Click a clip to open it on the right</span>
    </div>
  );
}
