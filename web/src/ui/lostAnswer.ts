// A paid answer lost after the service did the work, as the core tells it:
// "<What> was paid for, but <why>, so it is lost. Try again to ask for it
// again; it is billed again." The button that asked then offers Try again,
// which asks (and pays) once more, through the quote where its screen quotes.

const LOST_TAIL = ', so it is lost. Try again to ask for it again; it is billed again.';

/** Whether `text` (an error as shown, perhaps after a label) tells that a paid answer is lost. */
export function tellsLoss(text: string | null | undefined): boolean {
  return text != null && text.includes(LOST_TAIL);
}

/** The core's words for the loss of the answer named `what` (as "the key-art thumbnail"), lost as `why` says. */
export function lostWords(what: string, why: string): string {
  return `${what.charAt(0).toUpperCase()}${what.slice(1)} was paid for, but ${why}${LOST_TAIL}`;
}
