// Plays one span of the transcript's sound at a time: a cue (its number as
// the id) or a speaker's sample (minus the speaker's number). Outside the app
// there is no sound file, so a clock stands in for it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { inShell, mediaUrl } from '../../bridge';

export interface Player {
  canPlay: boolean;
  playing: number | null;
  play: (id: number, startMs: number, endMs: number) => void;
  stop: () => void;
  /** Called with the position in ms on every animation frame while playing. */
  onPosition: { current: ((ms: number) => void) | null };
}

export function usePlayer(audio: string | null): Player {
  const url = audio ? mediaUrl(audio) : null;
  const canPlay = !inShell || url !== null;
  const element = useMemo(() => {
    if (!url) return null;
    const a = new Audio();
    a.preload = 'none';
    a.src = url;
    return a;
  }, [url]);
  const [playing, setPlaying] = useState<number | null>(null);
  const frame = useRef(0);
  /** Counts the plays, so a refused play() stops only its own call, not a newer one. */
  const calls = useRef(0);
  const onPosition = useRef<((ms: number) => void) | null>(null);

  const halt = useCallback(() => {
    cancelAnimationFrame(frame.current);
    element?.pause();
  }, [element]);

  const stop = useCallback(() => {
    halt();
    setPlaying(null);
  }, [halt]);

  const play = useCallback((id: number, startMs: number, endMs: number) => {
    if (!canPlay) return;
    halt();
    setPlaying(id);
    const call = ++calls.current;
    const began = performance.now();
    if (element) {
      element.currentTime = startMs / 1000;
      // A play still loading is refused when the next cue's halt pauses it.
      element.play().catch(() => { if (call === calls.current) stop(); });
    }
    const tick = () => {
      const ms = element ? element.currentTime * 1000 : startMs + (performance.now() - began);
      onPosition.current?.(Math.min(ms, endMs));
      if (ms >= endMs || (element && element.ended)) {
        stop();
        return;
      }
      frame.current = requestAnimationFrame(tick);
    };
    frame.current = requestAnimationFrame(tick);
  }, [canPlay, element, halt, stop]);

  useEffect(() => () => {
    cancelAnimationFrame(frame.current);
    if (element) {
      element.pause();
      element.removeAttribute('src');
    }
  }, [element]);

  return { canPlay, playing, play, stop, onPosition };
}
