// Bytes between the page and the core: a command that answers raw bytes gives
// an ArrayBuffer inside the shell (and in the demo); bytes the page sends go
// as a JSON list of numbers.

/** The bytes of a reply: an ArrayBuffer, a typed array or a list of numbers. */
export function toBytes(reply: ArrayBuffer | ArrayBufferView | number[]): Uint8Array {
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  return new Uint8Array(reply);
}

/** Bytes as the JSON list of numbers the core reads. */
export function toNumbers(bytes: Uint8Array): number[] {
  // A plain loop: Array.from walks a typed array through its iterator, some
  // twenty times slower for the megabytes of a picture.
  const numbers = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) numbers[i] = bytes[i];
  return numbers;
}
