// Bytes between the page and the core: a command that answers raw bytes gives
// an ArrayBuffer inside the shell (and in the demo); bytes the page sends go
// as a Uint8Array argument, which the bridge carries as base64.

/** The bytes of a reply: an ArrayBuffer, a typed array or a list of numbers. */
export function toBytes(reply: ArrayBuffer | ArrayBufferView | number[]): Uint8Array {
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  return new Uint8Array(reply);
}
