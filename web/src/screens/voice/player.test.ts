import { describe, expect, it } from 'vitest';
import { SpanPlayer } from './player';

/** A video that plays when told and moves only when the test says so. */
class FakeVideo extends EventTarget {
  currentTime = 0;
  seeking = false;
  paused = true;
  readyState = 4;
  play(): Promise<void> {
    this.paused = false;
    return Promise.resolve();
  }
  /** As the element's load(): it forgets the file and stops, with no pause event. */
  load(): void {
    this.readyState = 0;
    this.paused = true;
    this.currentTime = 0;
    this.dispatchEvent(new Event('timeupdate'));
  }
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }
  /** A video just handed its address: nothing known of it yet. */
  static loading(): FakeVideo {
    const video = new FakeVideo();
    video.readyState = 0;
    return video;
  }
  /** The video's length and size arriving. */
  loaded(): void {
    this.readyState = 1;
    this.dispatchEvent(new Event('loadedmetadata'));
  }
  /** Playback reaching `s`, as a time update reports it. */
  reach(s: number): void {
    this.currentTime = s;
    this.dispatchEvent(new Event('timeupdate'));
  }
  /**
   * The scrubber moving the time to `s`, with a seek's events in order. A
   * time update queued before the seek runs first and reads the new time.
   */
  seek(s: number): void {
    this.currentTime = s;
    this.seeking = true;
    this.dispatchEvent(new Event('timeupdate'));
    this.dispatchEvent(new Event('seeking'));
    this.seeking = false;
    this.dispatchEvent(new Event('timeupdate'));
    this.dispatchEvent(new Event('seeked'));
  }
}

describe('the source video span player', () => {
  it('pauses at the span\'s end', () => {
    const video = new FakeVideo();
    new SpanPlayer().play(video, 0.5, 2.5);
    expect([video.currentTime, video.paused]).toEqual([0.5, false]);
    video.reach(2.4);
    expect(video.paused).toBe(false);
    video.reach(2.5);
    expect(video.paused).toBe(true);
  });

  it('lets a second span play whole, though it starts after the first one\'s end', () => {
    const video = new FakeVideo();
    const span = new SpanPlayer();
    span.play(video, 0.5, 2.5);
    video.reach(1);
    span.play(video, 3, 4);
    video.reach(3.1);
    expect(video.paused).toBe(false);
    video.reach(4);
    expect(video.paused).toBe(true);
  });

  it('leaves later playback alone once a span was replaced, paused by the user, or stopped', () => {
    const cases: [string, (video: FakeVideo, span: SpanPlayer) => void][] = [
      ['replaced by an earlier, shorter span', (video, span) => { span.play(video, 3, 4); video.reach(3.2); span.play(video, 0.2, 1); video.reach(1); }],
      ['paused by the user', (video, span) => { span.play(video, 3, 4); video.reach(3.2); video.pause(); }],
      ['stopped', (video, span) => { span.play(video, 3, 4); span.stop(); }],
    ];
    for (const [name, before] of cases) {
      const video = new FakeVideo();
      before(video, new SpanPlayer());
      // The user plays the film on from the start, past every span's end.
      void video.play();
      video.reach(4.5);
      expect(video.paused, name).toBe(false);
    }
  });

  it('ends the span at a seek out of it without pausing, and keeps it at a seek inside it', () => {
    const cases: [string, number, boolean][] = [
      ['before its start', 0.2, false],
      ['past its end', 3.5, false],
      ['inside it', 1.5, true],
    ];
    for (const [name, to, pausesAtEnd] of cases) {
      const video = new FakeVideo();
      new SpanPlayer().play(video, 1, 3);
      video.reach(1.2);
      video.seek(to);
      expect(video.paused, `${name}: paused by the seek`).toBe(false);
      video.reach(Math.max(to, 3) + 0.5);
      expect(video.paused, name).toBe(pausesAtEnd);
    }
  });

  it('starts a span asked for before the video has its metadata once it has, and only the last one asked for', () => {
    const cases: [string, (video: FakeVideo, span: SpanPlayer) => void, [number, number] | null][] = [
      ['one press', (video, span) => span.play(video, 1, 2), [1, 2]],
      ['a second press before the metadata', (video, span) => { span.play(video, 1, 2); span.play(video, 3, 4); }, [3, 4]],
      ['stopped before the metadata (another film)', (video, span) => { span.play(video, 1, 2); span.stop(); }, null],
    ];
    for (const [name, press, plays] of cases) {
      const video = FakeVideo.loading();
      press(video, new SpanPlayer());
      expect([video.currentTime, video.paused], `${name}: untouched while loading`).toEqual([0, true]);
      video.loaded();
      if (!plays) {
        expect([video.currentTime, video.paused], name).toEqual([0, true]);
        continue;
      }
      expect([video.currentTime, video.paused], name).toEqual([plays[0], false]);
      video.reach(plays[1] - 0.1);
      expect(video.paused, name).toBe(false);
      video.reach(plays[1]);
      expect(video.paused, `${name}: paused at the end`).toBe(true);
    }
  });

  it('plays a span on to its end after a stall made the video load again', () => {
    const video = new FakeVideo();
    new SpanPlayer().play(video, 1.8, 2.8);
    video.readyState = 2;
    video.currentTime = 1.81;
    video.dispatchEvent(new Event('stalled'));
    expect([video.readyState, video.paused], 'loading again').toEqual([0, true]);
    video.loaded();
    expect([video.currentTime, video.paused], 'on from the stall').toEqual([1.81, false]);
    video.reach(2.7);
    expect(video.paused).toBe(false);
    video.reach(2.8);
    expect(video.paused, 'paused at the end').toBe(true);
  });
});
