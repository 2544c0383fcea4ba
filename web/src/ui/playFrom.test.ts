import { describe, expect, it } from 'vitest';
import { playFrom } from './playFrom';

/** A media element whose header and seeks end when the test says so. */
class FakeMedia extends EventTarget {
  readyState = 0;
  seeking = false;
  paused = true;
  error: MediaError | null = null;
  played: number[] = [];  // the time at each play()
  refusing = false;
  /** Leaves each play() unsettled until the element plays or a load interrupts it. */
  slowPlays = false;
  loads = 0;
  private unsettled: (() => void)[] = [];
  private time = 0;
  get currentTime(): number { return this.time; }
  set currentTime(s: number) {
    this.time = s;
    if (this.readyState >= 1) this.seeking = true;
  }
  play(): Promise<void> {
    this.played.push(this.time);
    this.paused = false;
    if (this.slowPlays) return new Promise((_, reject) => { this.unsettled.push(() => reject(new Error('aborted'))); });
    return this.refusing ? Promise.reject(new Error('refused')) : Promise.resolve();
  }
  /** As the element's load(): it forgets the file, stops, and refuses a play not yet settled. */
  load(): void {
    this.loads += 1;
    this.readyState = 0;
    this.seeking = false;
    this.paused = true;
    this.time = 0;
    for (const reject of this.unsettled.splice(0)) reject();
  }
  /** Playing on into what it has, then waiting for data that never comes. */
  starve(at: number): void {
    this.time = at;
    this.readyState = 2;
    this.dispatchEvent(new Event('stalled'));
  }
  loaded(): void {
    this.readyState = 1;
    this.dispatchEvent(new Event('loadedmetadata'));
  }
  sought(): void {
    this.seeking = false;
    this.dispatchEvent(new Event('seeked'));
  }
}

describe('playing from a time', () => {
  it('seeks once the header is read, and plays once the seek is done', () => {
    const cases = [
      { name: 'header not read yet', ready: 0 },
      { name: 'header read', ready: 1 },
    ];
    for (const c of cases) {
      const media = new FakeMedia();
      media.readyState = c.ready;
      playFrom(media, 3.1, new AbortController().signal, () => {});
      if (c.ready === 0) {
        expect(media.currentTime, `${c.name}: sought before the header`).toBe(0);
        media.loaded();
      }
      expect(media.played, `${c.name}: played during the seek`).toEqual([]);
      media.sought();
      expect(media.played, c.name).toEqual([3.1]);
    }
  });

  it('does nothing more once its waits are ended, and tells a refusal only while they last', async () => {
    const ended = new FakeMedia();
    const waits = new AbortController();
    playFrom(ended, 2, waits.signal, () => { throw new Error('told after the end'); });
    waits.abort();
    ended.loaded();
    ended.sought();
    expect(ended.played).toEqual([]);

    const refused = new FakeMedia();
    refused.readyState = 1;
    refused.refusing = true;
    let told = 0;
    playFrom(refused, 2, new AbortController().signal, () => { told += 1; });
    refused.sought();
    await Promise.resolve();
    await Promise.resolve();
    expect(told).toBe(1);
  });

  it('loads the file again after a stall while it plays, and plays on from where it stopped', async () => {
    const media = new FakeMedia();
    media.readyState = 1;
    media.slowPlays = true;
    let told = 0;
    playFrom(media, 1.8, new AbortController().signal, () => { told += 1; });
    media.sought();
    media.starve(1.81);
    expect(media.loads).toBe(1);
    // The play the load interrupted was refused, but it is not this play's refusal.
    await new Promise((r) => setTimeout(r, 0));
    expect(told).toBe(0);
    media.loaded();
    media.sought();
    expect(media.played).toEqual([1.8, 1.81]);
  });

  it('leaves a stall alone when the element is paused, still has enough to play, or its waits are ended', () => {
    const cases: [string, (media: FakeMedia, waits: AbortController) => void][] = [
      ['paused', (media) => { media.paused = true; }],
      ['enough to play on', (media) => { media.readyState = 4; media.dispatchEvent(new Event('stalled')); }],
      ['waits ended', (_, waits) => waits.abort()],
    ];
    for (const [name, before] of cases) {
      const media = new FakeMedia();
      media.readyState = 1;
      const waits = new AbortController();
      playFrom(media, 2, waits.signal, () => {});
      media.sought();
      before(media, waits);
      if (media.readyState < 4) media.starve(2.1);
      expect(media.loads, name).toBe(0);
    }
  });
});
