import { describe, expect, it, vi } from 'vitest';

// The core's saves, on a disk the test fills; the pictures set without a canvas.
let full = false;
const written: string[] = [];
vi.mock('./commands', () => ({
  posterCommands: {
    draw: async () => ({ png_b64: '', usd: 0.07 }),
    save: async (path: string) => {
      if (full) throw new Error('No space left on device (os error 28)');
      written.push(path);
      return path;
    },
  },
}));
vi.mock('./compose', () => ({
  cleanPicture: async () => ({ png: new Blob(['art']), picture: { close: () => {} } }),
  composePoster: async () => new Blob(['titled']),
}));
const { drawPictures, handOver } = await import('./pictures');
const { writeFiles } = await import('../../stores/unsaved');
const { useApp } = await import('../../stores/app');

describe('pictures whose save was refused, written for a step that sends their files', () => {
  it('writes only the picture a file sent is to hold, and tells when the disk still refuses it', async () => {
    const artwork = '/art/King.jpg';
    handOver(artwork, '/out', { title: 'King', tagline: '', colour: '#FFFFFF' });
    full = true;
    await drawPictures(artwork, ['poster', 'banner'], 'medium', 'King', 0.07, () => {});
    expect(written).toEqual([]);

    const steps = [
      { name: 'another file', paths: ['/art/cover.jpg'], full: false, ok: true, writes: [] },
      { name: 'the banner, the disk still full', paths: ['/out/King banner.png'], full: true, ok: false, writes: [] },
      { name: 'the banner', paths: ['/out/King banner.png'], full: false, ok: true, writes: ['/out/King banner art.png', '/out/King banner.png'] },
      { name: 'the banner again, written', paths: ['/out/King banner.png'], full: false, ok: true, writes: [] },
      { name: "the poster's word-free file", paths: ['/out/King poster art.png'], full: false, ok: true, writes: ['/out/King poster art.png', '/out/King poster.png'] },
    ];
    for (const step of steps) {
      full = step.full;
      written.length = 0;
      useApp.getState().setError(null);
      expect(await writeFiles(step.paths), step.name).toBe(step.ok);
      expect(written, step.name).toEqual(step.writes);
      if (!step.ok) expect(useApp.getState().error, step.name).toMatch(/^Banner: Could not save it in \/out: No space left on device/);
    }
  });
});
