import { describe, expect, it } from 'vitest';
import { playFrom } from './playFrom';

/** A media element whose header and seeks end when the test says so. */
class FakeMedia extends EventTarget {
  readyState = 0;
  seeking = false;
  error: MediaError | null = null;
  played: number[] = [];  // the time at each play()
  refusing = false;
  private time = 0;
  get currentTime(): number { return this.time; }
  set currentTime(s: number) {
    this.time = s;
    if (this.readyState >= 1) this.seeking = true;
  }
  play(): Promise<void> {
    this.played.push(this.time);
    return this.refusing ? Promise.reject(new Error('refused')) : Promise.resolve();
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
});
