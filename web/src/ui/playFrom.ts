// Plays a sound or a video from a time. The web view can leave playback
// stuck at the mark when a seek is asked before the file's header is read,
// or when play() is asked while a slow seek is still under way (a busy
// machine); so the seek waits for the header, and the play for the seek.
// On a busy machine it can also stop fetching the file for good after a
// seek: the element plays on into what it has and then waits for data that
// never comes. Only a new load fetches again, so a stall while playing
// loads the file again and plays on from where it stopped.
// `signal` ends the waits (a later play, a stop); `refused` hears a file
// that failed to load or a play that was refused, unless the waits ended.
export type Playable = Pick<HTMLMediaElement,
  'currentTime' | 'seeking' | 'readyState' | 'paused' | 'play' | 'load' | 'addEventListener'>
  & { error?: MediaError | null };

/** HTMLMediaElement.HAVE_METADATA: the element knows the file's length and can seek. */
export const HAVE_METADATA = 1;
/** HTMLMediaElement.HAVE_FUTURE_DATA: the element has enough to play on. */
const HAVE_FUTURE_DATA = 3;

/** `sought` hears the seek being asked. */
export function playFrom(el: Playable, seconds: number, signal: AbortSignal, refused: () => void,
  sought: () => void = () => {}): void {
  const refuse = () => { if (!signal.aborted) refused(); };
  // A new load refuses the play it interrupts; only the newest play's refusal counts.
  let plays = 0;
  const play = () => {
    if (signal.aborted) return;
    const mine = ++plays;
    el.play().catch(() => { if (mine === plays) refuse(); });
  };
  const seekTo = (at: number) => {
    if (signal.aborted) return;
    el.currentTime = at;
    sought();
    if (el.seeking) el.addEventListener('seeked', play, { once: true, signal });
    else play();
  };
  let hearsErrors = false;
  const whenLoaded = (at: number) => {
    el.addEventListener('loadedmetadata', () => seekTo(at), { once: true, signal });
    if (!hearsErrors) el.addEventListener('error', refuse, { once: true, signal });
    hearsErrors = true;
  };
  // A file that failed to load is played at once, so that its refusal is heard.
  if (el.readyState >= HAVE_METADATA || el.error) seekTo(seconds);
  else whenLoaded(seconds);

  el.addEventListener('stalled', () => {
    if (el.paused || el.readyState >= HAVE_FUTURE_DATA) return;
    const at = el.currentTime;
    plays += 1;
    el.load();
    whenLoaded(at);
  }, { signal });
}
