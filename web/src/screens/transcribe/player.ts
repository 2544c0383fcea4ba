// Plays one span of the transcript's sound at a time: a cue (its number as
// the id) or a speaker's sample (minus the speaker's number). Outside the app
// there is no sound file, so a clock stands in for it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { inShell, mediaUrl } from '../../bridge';
import { playFrom } from '../../ui/playFrom';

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
    // Only the header: a cue is sought once the sound's length is known (see play).
    a.preload = 'metadata';
    a.src = url;
    return a;
  }, [url]);
  const [playing, setPlaying] = useState<number | null>(null);
  const frame = useRef(0);
  /** Counts plays and stops: a late answer to an older call (a refused play(), the sound's header) is ignored. */
  const calls = useRef(0);
  const onPosition = useRef<((ms: number) => void) | null>(null);
  /** Ends the waits of a play for the sound's header or its seek. */
  const waiting = useRef<AbortController | null>(null);

  const halt = useCallback(() => {
    cancelAnimationFrame(frame.current);
    waiting.current?.abort();
    waiting.current = null;
    element?.pause();
  }, [element]);

  const stop = useCallback(() => {
    halt();
    calls.current += 1;
    setPlaying(null);
  }, [halt]);

  const play = useCallback((id: number, startMs: number, endMs: number) => {
    if (!canPlay) return;
    halt();
    setPlaying(id);
    const call = ++calls.current;
    const mine = () => call === calls.current;
    const began = performance.now();
    let sought = false;
    if (element) {
      const listening = new AbortController();
      waiting.current = listening;
      // A play still loading is refused when the next cue's halt pauses it.
      playFrom(element, startMs / 1000, listening.signal, () => { if (mine()) stop(); }, () => { sought = true; });
    }
    const tick = () => {
      const ms = !element ? startMs + (performance.now() - began) : sought ? element.currentTime * 1000 : startMs;
      onPosition.current?.(Math.min(ms, endMs));
      if (ms >= endMs || (element && element.ended)) {
        stop();
        return;
      }
      frame.current = requestAnimationFrame(tick);
    };
    frame.current = requestAnimationFrame(tick);
  }, [canPlay, element, halt, stop]);

  // Leaving ends a play still waiting for the header, its listeners and the
  // load: load() without src stops the fetch, so no header comes later to
  // start a sound that no control is left to stop.
  useEffect(() => () => {
    stop();
    if (element) {
      element.removeAttribute('src');
      element.load();
    }
  }, [element, stop]);

  return { canPlay, playing, play, stop, onPosition };
}
