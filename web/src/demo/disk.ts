// The demo's disk. The demo keeps its files in memory, but a browser test
// can fill its disk (`globalThis.varnelleDemo.disk.full = true`): every
// write the core makes on disk is then refused with the core's own text,
// the saves of every editor and the output a job writes at its end alike,
// until the test makes room again.
export const disk = { full: false };

export const DISK_FULL = 'No space left on device (os error 28)';

/** Throws the core's refusal when the disk is full: call it before a write changes anything. */
export function write(): void {
  if (disk.full) throw new Error(DISK_FULL);
}

/** The pictures the demo's saves wrote, by path: what an upload of one sends. */
export const pictures = new Map<string, Uint8Array>();
