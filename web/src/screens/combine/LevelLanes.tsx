// The loudness of the three sources over the whole film, with a playhead
// that follows the preview on every frame without redrawing the bars.
import { memo, useEffect, useMemo, useRef, type KeyboardEvent, type PointerEvent } from 'react';
import type { Levels } from '../../types';
import { laneBars, type LivePreview } from './preview';

export interface Lane {
  key: 'voice' | 'music' | 'original';
  label: string;
  levels: Levels | null;
  off: boolean;
}

interface Props {
  lanes: Lane[];
  durationMs: number;
  preview: LivePreview;
}

const Tracks = memo(function Tracks({ lanes }: { lanes: Lane[] }) {
  const bars = useMemo(() => lanes.map((lane) => laneBars(lane.levels)), [lanes]);
  return (
    <>
      {lanes.map((lane, i) => (
        <div key={lane.key} className="lane-track" data-lane={lane.key} data-off={lane.off ? '' : undefined} aria-hidden="true">
          {bars[i].length > 0
            ? bars[i].map((h, r) => <span key={r} style={{ height: `${h}%` }} />)
            : <span className="lane-empty">{lane.levels ? 'No sound' : ''}</span>}
        </div>
      ))}
    </>
  );
});

export function LevelLanes({ lanes, durationMs, preview }: Props) {
  const tracks = useRef<HTMLDivElement>(null);
  const at = useRef(preview.timeMs);
  const { subscribe, seek } = preview;

  useEffect(() => {
    const place = (ms: number) => {
      at.current = ms;
      tracks.current?.style.setProperty('--at', `${(100 * ms) / Math.max(1, durationMs)}%`);
    };
    place(at.current);
    return subscribe(place);
  }, [subscribe, durationMs]);

  const seekAt = (e: PointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const fraction = Math.min(1, Math.max(0, (e.clientX - box.left) / Math.max(1, box.width)));
    seek(fraction * durationMs);
  };

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    e.preventDefault();
    const step = (e.shiftKey ? 10_000 : 1000) * (e.key === 'ArrowRight' ? 1 : -1);
    seek(at.current + step);
  };

  return (
    <div className="lanes">
      <div className="lane-labels">
        {lanes.map((lane) => (
          <span key={lane.key} className="lane-label" data-off={lane.off ? '' : undefined}>{lane.label}</span>
        ))}
      </div>
      <div ref={tracks} className="lane-tracks" role="slider" tabIndex={0} aria-label="Playhead"
        aria-valuemin={0} aria-valuemax={Math.floor(durationMs / 1000)} aria-valuenow={Math.floor(preview.timeMs / 1000)}
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture(e.pointerId);
          seekAt(e);
        }}
        onPointerMove={(e) => { if (e.currentTarget.hasPointerCapture(e.pointerId)) seekAt(e); }}
        onKeyDown={onKey}>
        <Tracks lanes={lanes} />
        <span className="playhead" aria-hidden="true" />
      </div>
    </div>
  );
}
