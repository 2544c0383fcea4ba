// Small media for the preview tests, made with the real ffmpeg, and a server
// for them on 127.0.0.1 that answers byte ranges, as the app's media server does.
import { execFileSync } from 'node:child_process';
import { createReadStream } from 'node:fs';
import { mkdtemp, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { after, before } from 'node:test';

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);

/** A folder with a 4 s film (picture and sound), a 4 s voice track and a 4 s music bed. */
export async function makeMedia(seconds = 4) {
  const dir = await mkdtemp(join(tmpdir(), 'varnelle-preview-'));
  const t = String(seconds);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=330', '-t', t,
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', join(dir, 'Clip.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=550', '-t', t, join(dir, 'Clip.km.wav'));
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=110', '-t', t, join(dir, 'bed.wav'));
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

const TYPES = { '.mp4': 'video/mp4', '.wav': 'audio/wav' };

/**
 * Serves the files of `dir` by name, with byte ranges; anything else is 404.
 * `slow(ms)` makes every later answer wait that long first, as a loaded disk
 * would; `hold()` keeps every answer back until the function it returns is called.
 */
export async function startMediaServer(dir) {
  let delay = 0;
  let held = null;
  const server = createServer(async (req, res) => {
    if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    if (held) await held;
    const name = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname.slice(1));
    if (name !== basename(name)) { res.writeHead(404).end(); return; }
    const file = join(dir, name);
    let size;
    try {
      size = (await stat(file)).size;
    } catch {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[name.slice(name.lastIndexOf('.'))] ?? 'application/octet-stream';
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
    if (!range) {
      res.writeHead(200, { 'content-type': type, 'content-length': size, 'accept-ranges': 'bytes' });
      createReadStream(file).pipe(res);
      return;
    }
    const start = range[1] === '' ? Math.max(0, size - Number(range[2])) : Number(range[1]);
    const end = range[1] !== '' && range[2] !== '' ? Math.min(size - 1, Number(range[2])) : size - 1;
    res.writeHead(206, {
      'content-type': type, 'content-length': end - start + 1, 'accept-ranges': 'bytes', 'content-range': `bytes ${start}-${end}/${size}`,
    });
    createReadStream(file, { start, end }).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    slow: (ms) => { delay = ms; },
    hold: () => {
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      held = gate;
      return () => { if (held === gate) held = null; release(); };
    },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

/**
 * For a test file or block: the media of makeMedia, served as above while its
 * tests run. `served.server` is the running server.
 */
export function servedMedia(seconds = 4) {
  const served = { media: null, server: null };
  before(async () => {
    served.media = await makeMedia(seconds);
    served.server = await startMediaServer(served.media.dir);
  });
  after(async () => {
    await served.server?.close();
    await served.media?.remove();
  });
  return served;
}
