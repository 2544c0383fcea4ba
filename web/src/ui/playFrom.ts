// Plays a sound or a video from a time. The web view can leave playback
// stuck at the mark when a seek is asked before the file's header is read,
// or when play() is asked while a slow seek is still under way (a busy
// machine); so the seek waits for the header, and the play for the seek.
// `signal` ends the waits (a later play, a stop); `refused` hears a file
// that failed to load or a play that was refused, unless the waits ended.
export type Playable = Pick<HTMLMediaElement, 'currentTime' | 'seeking' | 'readyState' | 'play' | 'addEventListener'>
  & { error?: MediaError | null };

/** HTMLMediaElement.HAVE_METADATA: the element knows the file's length and can seek. */
export const HAVE_METADATA = 1;

/** `sought` hears the seek being asked. */
export function playFrom(el: Playable, seconds: number, signal: AbortSignal, refused: () => void,
  sought: () => void = () => {}): void {
  const refuse = () => { if (!signal.aborted) refused(); };
  const play = () => { if (!signal.aborted) el.play().catch(refuse); };
  const seek = () => {
    if (signal.aborted) return;
    el.currentTime = seconds;
    sought();
    if (el.seeking) el.addEventListener('seeked', play, { once: true, signal });
    else play();
  };
  // A file that failed to load is played at once, so that its refusal is heard.
  if (el.readyState >= HAVE_METADATA || el.error) seek();
  else {
    el.addEventListener('loadedmetadata', seek, { once: true, signal });
    el.addEventListener('error', refuse, { once: true, signal });
  }
}
