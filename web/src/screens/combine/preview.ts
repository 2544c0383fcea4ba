// The live mix preview: the film's video, the Khmer voice track and the
// music file played together in the page, kept in step with one clock. The
// elements and the subscribers follow every animation frame; the screen
// itself redraws with the time at most every 100 ms.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { mediaUrl } from '../../bridge';
import type { Channel, Levels, Mix } from '../../types';

/** How far an element may drift before it is moved, in seconds. */
export const DRIFT_S = 0.08;
/** How often the stored time (and so the screen) follows the clock while playing. */
export const STORE_MS = 100;
export const BARS = 160;

export type Listen = 'mix' | 'original';

/** A channel's volume here: its gain capped at full volume, 0 when muted. */
export function channelVolume(ch: Channel): number {
  return ch.mute ? 0 : Math.min(1, 10 ** (ch.db / 20));
}

export interface Volumes {
  video: { volume: number; muted: boolean };
  voice: number;
  music: number;
}

/** The three elements' volumes for a mix and a preview sound. */
export function volumes(mix: Pick<Mix, 'voice' | 'music' | 'original'>, listen: Listen): Volumes {
  if (listen === 'original') return { video: { volume: 1, muted: false }, voice: 0, music: 0 };
  const original = channelVolume(mix.original);
  return { video: { volume: original, muted: original === 0 }, voice: channelVolume(mix.voice), music: channelVolume(mix.music) };
}

/**
 * A lane's bars: each covers its share of the strip's steps and shows the
 * loudest, as a percentage of the lane's height (at least 6 %).
 */
export function laneBars(strip: Levels | null | undefined, count = BARS): number[] {
  if (!strip || strip.db.length === 0) return [];
  const { db } = strip;
  const n = db.length;
  const bars = new Array<number>(count);
  for (let r = 0; r < count; r++) {
    const first = Math.floor((r * n) / count);
    const end = Math.max(first + 1, Math.floor(((r + 1) * n) / count));
    let loudest = -Infinity;
    for (let i = first; i < end; i++) loudest = Math.max(loudest, i < n ? db[i] : -60);
    bars[r] = Math.max(6, ((loudest + 60) / 60) * 100);
  }
  return bars;
}

export interface PreviewInputs {
  video: string;
  voice: string | null;
  music: string | null;
  offsetMs: number;
  mix: Mix;
  listen: Listen;
  durationMs: number;
}

export interface LivePreview {
  videoEl: (el: HTMLVideoElement | null) => void;
  videoSrc: string | null;
  videoOk: boolean;
  onVideoError: () => void;
  playing: boolean;
  play: () => void;
  pause: () => void;
  seek: (ms: number) => void;
  timeMs: number;
  subscribe: (listener: (ms: number) => void) => () => void;
}

function audioFor(path: string | null): HTMLAudioElement | null {
  const url = path ? mediaUrl(path) : null;
  if (!url) return null;
  const el = new Audio(url);
  el.preload = 'auto';
  return el;
}

const quietly = (p: Promise<void> | undefined) => { p?.catch(() => {}); };

export function useLivePreview(inputs: PreviewInputs): LivePreview {
  const { video, voice, music, offsetMs, mix, listen, durationMs } = inputs;
  const videoSrc = useMemo(() => (video ? mediaUrl(video) : null), [video]);
  const [videoOk, setVideoOk] = useState(true);
  const [playing, setPlaying] = useState(false);
  const [timeMs, setTimeMs] = useState(0);

  // What the frame loop reads; refs, so a frame never waits for a redraw.
  const videoRef = useRef<HTMLVideoElement | null>(null);
  const voiceRef = useRef<HTMLAudioElement | null>(null);
  const musicRef = useRef<HTMLAudioElement | null>(null);
  const base = useRef(0);
  const began = useRef<number | null>(null);
  const frame = useRef<number | null>(null);
  const stored = useRef(0);
  const subscribers = useRef(new Set<(ms: number) => void>());
  const live = useRef({ offsetMs, durationMs, videoSrc, videoOk, volumes: volumes(mix, listen) });
  live.current = { offsetMs, durationMs, videoSrc, videoOk, volumes: volumes(mix, listen) };

  useEffect(() => { setVideoOk(true); }, [videoSrc]);

  const videoIsClock = () => videoRef.current !== null && live.current.videoSrc !== null && live.current.videoOk;

  const clock = useCallback((): number => {
    if (videoIsClock()) return videoRef.current!.currentTime * 1000;
    if (voiceRef.current) return voiceRef.current.currentTime * 1000 + live.current.offsetMs;
    return base.current + (began.current === null ? 0 : performance.now() - began.current);
  }, []);

  const inStep = useCallback((force: boolean) => {
    const t = clock();
    const move = (el: HTMLMediaElement | null, targetMs: number) => {
      if (!el) return;
      const target = targetMs / 1000;
      if (force || Math.abs(el.currentTime - target) > DRIFT_S) el.currentTime = Math.max(0, target);
    };
    move(musicRef.current, t);
    if (videoIsClock()) move(voiceRef.current, t - live.current.offsetMs);
  }, [clock]);

  const applyVolumes = useCallback(() => {
    const v = live.current.volumes;
    if (videoRef.current) {
      videoRef.current.volume = v.video.volume;
      videoRef.current.muted = v.video.muted;
    }
    if (voiceRef.current) voiceRef.current.volume = v.voice;
    if (musicRef.current) musicRef.current.volume = v.music;
  }, []);

  const tell = (ms: number) => { for (const s of subscribers.current) s(ms); };

  const stopLoop = () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
  };

  const pause = useCallback(() => {
    stopLoop();
    base.current = clock();
    began.current = null;
    videoRef.current?.pause();
    voiceRef.current?.pause();
    musicRef.current?.pause();
    setPlaying(false);
    setTimeMs(base.current);
  }, [clock]);

  const seek = useCallback((ms: number) => {
    const t = Math.min(Math.max(0, ms), live.current.durationMs);
    base.current = t;
    if (began.current !== null) began.current = performance.now();
    if (videoIsClock()) videoRef.current!.currentTime = t / 1000;
    else if (voiceRef.current) voiceRef.current.currentTime = Math.max(0, t - live.current.offsetMs) / 1000;
    inStep(true);
    tell(t);
    stored.current = performance.now();
    setTimeMs(t);
  }, [inStep]);

  const loop = useCallback(() => {
    const t = clock();
    inStep(false);
    tell(t);
    const now = performance.now();
    if (now - stored.current > STORE_MS) {
      stored.current = now;
      setTimeMs(t);
    }
    if (t >= live.current.durationMs) pause();
    else frame.current = requestAnimationFrame(loop);
  }, [clock, inStep, pause]);

  const play = useCallback(() => {
    if (clock() >= live.current.durationMs) seek(0);
    base.current = clock();
    began.current = performance.now();
    inStep(true);
    if (videoIsClock()) quietly(videoRef.current!.play());
    quietly(voiceRef.current?.play());
    quietly(musicRef.current?.play());
    setPlaying(true);
    stopLoop();
    frame.current = requestAnimationFrame(loop);
  }, [clock, inStep, loop, seek]);

  // The audio elements, made afresh whenever either path changes.
  useEffect(() => {
    voiceRef.current = audioFor(voice);
    musicRef.current = audioFor(music);
    applyVolumes();
    return () => {
      voiceRef.current?.pause();
      musicRef.current?.pause();
      voiceRef.current = null;
      musicRef.current = null;
    };
  }, [voice, music, applyVolumes]);

  useEffect(applyVolumes, [mix, listen, voice, music, videoOk, videoSrc, applyVolumes]);
  useEffect(() => stopLoop, []);

  const videoEl = useCallback((el: HTMLVideoElement | null) => {
    videoRef.current = el;
    applyVolumes();
  }, [applyVolumes]);

  const subscribe = useCallback((listener: (ms: number) => void) => {
    subscribers.current.add(listener);
    return () => { subscribers.current.delete(listener); };
  }, []);

  return {
    videoEl, videoSrc, videoOk, onVideoError: useCallback(() => setVideoOk(false), []),
    playing, play, pause, seek, timeMs, subscribe,
  };
}
