// The Voice screen's player: the voice track, one clip, or a short list of
// clips played back to back. The position lives outside React: listeners
// (the playhead, the clock) are told on every animation frame and write to
// their elements directly, so playing redraws nothing. Outside the app
// there is no file to play, so a clock stands in for the sound.
import { useEffect, useMemo, useState } from 'react';
import { inShell, mediaUrl } from '../../bridge';
import { HAVE_METADATA, playFrom } from '../../ui/playFrom';

export interface Segment { path: string | null; at: number; from: number; dur: number }

type Listener = (ms: number) => void;

export class CuePlayer {
  playing: string | null = null;
  position = 0;
  private listeners = new Set<Listener>();
  private audio: HTMLAudioElement | null = null;
  private waits: AbortController | null = null;  // the playing clip's, for its header and its seek
  private frame = 0;
  private onChange: (playing: string | null) => void = () => {};

  constructor(private readonly urlOf: (path: string) => string | null = mediaUrl, private readonly shell = inShell) {}

  /** The screen redraws its buttons when what plays changes. */
  watch(onChange: (playing: string | null) => void): void {
    this.onChange = onChange;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.position);
    return () => this.listeners.delete(listener);
  }

  seek(ms: number): void {
    this.position = ms;
    for (const l of this.listeners) l(ms);
  }

  play(id: string, segments: readonly Segment[]): void {
    this.halt();
    if (!this.begin(segments, 0)) {
      this.set(null);
      return;
    }
    this.set(id);
  }

  stop(): void {
    this.halt();
    this.set(null);
  }

  close(): void {
    this.halt();
    this.listeners.clear();
  }

  private set(playing: string | null): void {
    this.playing = playing;
    this.onChange(playing);
  }

  private halt(): void {
    cancelAnimationFrame(this.frame);
    this.waits?.abort();
    this.waits = null;
    this.audio?.pause();
    this.audio = null;
  }

  /** Starts segment i; false when it cannot start. */
  private begin(segments: readonly Segment[], i: number): boolean {
    const seg = segments[i];
    if (!seg) return false;
    const url = seg.path ? this.urlOf(seg.path) : null;
    if (this.shell && !url) return false;
    let audio: HTMLAudioElement | null = null;
    if (url) {
      const clip = new Audio(url);
      this.waits?.abort();
      this.waits = new AbortController();
      playFrom(clip, seg.from / 1000, this.waits.signal, () => { if (this.audio === clip) this.stop(); });
      audio = clip;
    }
    this.audio = audio;
    const began = performance.now();
    const tick = () => {
      const elapsed = audio ? audio.currentTime * 1000 - seg.from : performance.now() - began;
      if (elapsed >= seg.dur || audio?.ended) {
        this.audio?.pause();
        if (!this.begin(segments, i + 1)) {
          this.audio = null;
          this.set(null);
        }
        return;
      }
      this.seek(seg.at + Math.max(0, elapsed));
      this.frame = requestAnimationFrame(tick);
    };
    this.frame = requestAnimationFrame(tick);
    return true;
  }
}

/** One player for the screen's life; `playing` redraws what shows it. */
export function useCuePlayer(): { player: CuePlayer; playing: string | null } {
  const player = useMemo(() => new CuePlayer(), []);
  const [playing, setPlaying] = useState<string | null>(null);
  useEffect(() => {
    player.watch(setPlaying);
    return () => player.close();
  }, [player]);
  return { player, playing };
}

/** What the span player needs of the source video. */
export type SpanVideo = Pick<HTMLMediaElement,
  'currentTime' | 'seeking' | 'readyState' | 'paused' | 'play' | 'pause' | 'load' | 'addEventListener' | 'removeEventListener'>;

/**
 * Plays one span of the source video ("Watch", "Hear the original") and
 * pauses it at the span's end. A new span ends the one before, and so do
 * the user pausing the video and a seek out of the span (the scrubber), so
 * no earlier span's end ever pauses later playback. A seek inside the span
 * keeps it.
 * A span asked for before the video has its metadata (the screen has just
 * opened) starts once it has: WebKitGTK keeps a seek asked earlier for when
 * the video has loaded, and a video told to play meanwhile then stays at
 * the seek's target, playing but never moving.
 */
export class SpanPlayer {
  private end: (() => void) | null = null;

  play(video: SpanVideo, fromS: number, toS: number): void {
    this.stop();
    if (video.readyState >= HAVE_METADATA) {
      this.start(video, fromS, toS);
      return;
    }
    const onMetadata = () => {
      this.stop();
      this.start(video, fromS, toS);
    };
    video.addEventListener('loadedmetadata', onMetadata);
    this.end = () => {
      video.removeEventListener('loadedmetadata', onMetadata);
      this.end = null;
    };
  }

  /** Forgets the span; the video plays on as the user leaves it. */
  stop(): void {
    this.end?.();
  }

  private start(video: SpanVideo, fromS: number, toS: number): void {
    const onTime = () => {
      // A seek's new time is for its own event to judge: past the end, it ends the span without a pause.
      if (video.seeking || video.currentTime < toS) return;
      this.stop();
      video.pause();
    };
    const onSeek = () => {
      if (video.currentTime < fromS || video.currentTime >= toS) this.stop();
    };
    const onPause = () => this.stop();
    const listeners = [['timeupdate', onTime], ['seeking', onSeek], ['pause', onPause]] as const;
    for (const [event, f] of listeners) video.addEventListener(event, f);
    const waits = new AbortController();
    this.end = () => {
      waits.abort();
      for (const [event, f] of listeners) video.removeEventListener(event, f);
      this.end = null;
    };
    playFrom(video, fromS, waits.signal, () => {});
  }
}
