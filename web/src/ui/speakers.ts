/** The colour slot of a speaker number: twelve colours, reused from speaker 13 on. */
export function speakerSlot(n: number): number {
  return ((((n - 1) % 12) + 12) % 12) + 1;
}

/** The key of a speaker number in a speakers map: "S3". */
export function speakerKey(n: number): string {
  return `S${n}`;
}
