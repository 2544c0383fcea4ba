// The cover maker of an exported film: a thumbnail and a channel banner from a
// moment of the film (free) or designed by Gemini around the lead characters'
// faces (paid, confirmed first), with the headline and badge set in the page.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { errorText } from '../../api';
import { inShell } from '../../bridge';
import type { Film } from '../../types';
import { Button } from '../../ui/Button';
import { CostSheet } from '../../ui/CostSheet';
import { formatBytes } from '../../format';
import { tellsLoss } from '../../ui/lostAnswer';
import { reveal } from '../../ui/openPage';
import { usePaidPicture } from '../../ui/usePaidPicture';
import { coverCommands, type ArtDrawing } from './commands';
import { composeCover } from './compose';
import { beginCover, endCover, keepAndSave, keepChoice, saveAgain, slotOf, useCovers } from './covers';
import {
  ACCENTS, BADGE, clock, COVER_KINDS, coverInfo, coverTitle, designFrames, headlineAfterPlan, momentUsed, sheetCostNote,
  sheetRows, topMoments, type AccentName, type CoverKind,
} from './logic';
import './covers.css';

interface Shown { at_ms: number; score: number; top: boolean; url: string }

/** No frames chosen: one array, so the store's selector answers the same value each time. */
const NO_FRAMES: number[] = [];

/**
 * `player` is the exported view's video element, read when a moment is used;
 * `closing` is aborted when the screen closes, which stops Gemini's work in the
 * core until the drawing is asked for (from then on it is paid for, and goes on).
 */
interface Props {
  film: Film;
  video: string;
  player?: RefObject<HTMLVideoElement | null>;
  closing: RefObject<AbortController | null>;
}

export function CoverMaker({ film, video, player: playerRef, closing }: Props) {
  // A frame choice Gemini made for this film, perhaps while the maker was closed, words the untouched headline.
  const [headline, setHeadline] = useState(() => {
    const kept = useCovers.getState().choices[film.dir];
    return headlineAfterPlan(coverTitle(film.title), film.title, kept?.headline ?? []);
  });
  const [badge, setBadge] = useState(BADGE);
  const [accent, setAccent] = useState<AccentName>('Yellow');
  const [enhance, setEnhance] = useState(true);
  const [moments, setMoments] = useState<'busy' | Shown[] | null>(null);
  const [chosen, setChosen] = useState<number | null>(null);
  const geminiFrames = useCovers((s) => s.choices[film.dir]?.frames ?? NO_FRAMES);
  const [error, setError] = useState<string | null>(null);
  // The covers of this film live outside the maker: one on its way, or kept unsaved, is here again on return.
  const slots = useCovers((s) => s.slots);
  const slot = (kind: CoverKind) => slotOf(slots, film.dir, kind);
  const making = COVER_KINDS.some((k) => slot(k.kind).busy);
  const urls = useRef<string[]>([]);

  // The moments' tiles live as long as the maker.
  useEffect(() => () => {
    for (const url of urls.current) URL.revokeObjectURL(url);
  }, []);

  const choose = (atMs: number) => {
    const player = playerRef?.current;
    setChosen(atMs);
    if (player) player.currentTime = atMs / 1000;
  };

  const findMoments = async (): Promise<Shown[] | null> => {
    setMoments('busy');
    setError(null);
    try {
      const found = await coverCommands.moments(video);
      const top = new Set(topMoments(found));
      const shown = await Promise.all(found.map(async (m) => {
        const bytes = await coverCommands.frame(video, m.at_ms, 320, 180, false, 0.5);
        const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'image/jpeg' }));
        urls.current.push(url);
        return { ...m, top: top.has(m.at_ms), url };
      }));
      setMoments(shown);
      keepChoice(film.dir, null);
      const best = topMoments(found)[0];
      if (best !== undefined) choose(best);
      return shown;
    } catch (e) {
      setMoments(null);
      setError(errorText(e));
      return null;
    }
  };

  // The picture is kept the moment it is composed; its save may be refused and tried again.
  const finish = async (kind: CoverKind, picture: Uint8Array, words: string, atMs: number, drawn: ArtDrawing | null) => {
    const { jpeg, small } = await composeCover(picture, { headline: words, badge, accent: ACCENTS.find((a) => a.name === accent)!.hex }, kind);
    await keepAndSave(kind, { jpeg, dir: film.dir, name: `${film.stem}.${kind}.jpg`, at_ms: atMs, small, drawn });
  };

  const makeFree = async (kind: CoverKind) => {
    if (!beginCover(film.dir, kind)) return;
    setError(null);
    let failed: string | null = null;
    try {
      const info = coverInfo(kind);
      const player = playerRef?.current;
      const at = momentUsed(chosen, player ? player.currentTime : null);
      const picture = await coverCommands.frame(video, at, info.width, info.height, enhance, kind === 'thumbnail' ? 1 : 0.5);
      await finish(kind, picture, headline, at, null);
    } catch (e) {
      failed = errorText(e);
    } finally {
      endCover(film.dir, kind, failed);
    }
  };

  const design = async (kind: CoverKind, usd: number) => {
    // One design per film and kind: a second press, or a return to the film, starts none.
    if (!beginCover(film.dir, kind)) return;
    setError(null);
    const signal = closing.current?.signal;
    let failed: string | null = null;
    try {
      let frames = designFrames(geminiFrames, chosen);
      let words = headline;
      if (frames.length === 0) {
        const list = Array.isArray(moments) ? moments : await findMoments();
        if (!list) return;
        const times = list.map((m) => m.at_ms);
        const subs = film.files.some((f) => f.name === `${film.stem}.km.srt`) ? `${film.dir}/${film.stem}.km.srt` : null;
        const plan = await coverCommands.artPlan(video, times, film.title, subs, usd, signal);
        frames = plan.frames.map((i) => times[i]).filter((t) => t !== undefined);
        // Kept for the film that asked: a choice that lands after the maker closed waits for the next press,
        // and nothing is drawn that nobody is there to see.
        keepChoice(film.dir, { frames, headline: plan.headline });
        if (signal?.aborted) return;
        if (frames[0] !== undefined) choose(frames[0]);
        words = headlineAfterPlan(headline, film.title, plan.headline);
        setHeadline(words);
      }
      const picture = await coverCommands.art(video, frames, kind, usd, signal);
      await finish(kind, picture, words, frames[0] ?? 0, { video, atMs: frames, kind });
    } catch (e) {
      // Stopped as the screen closed, before the drawing was asked for: nothing to tell.
      const text = errorText(e);
      if (!(signal?.aborted && text === 'paused')) failed = text;
    } finally {
      endCover(film.dir, kind, failed);
    }
  };

  const paid = usePaidPicture(`cover-design|${film.dir}`, (_: CoverKind) => coverCommands.artQuote(), (kind, usd) => void design(kind, usd), setError);
  const askDesign = (kind: CoverKind) => {
    setError(null);
    return paid.begin(kind);
  };
  const sheet = paid.sheet;

  let momentNote = 'Using the moment the player above shows';
  if (geminiFrames.length > 0) momentNote = `Gemini chose ${geminiFrames.map(clock).join(', ')} for the characters`;
  else if (chosen !== null) momentNote = `Using ${clock(chosen)}`;
  const busyMoments = moments === 'busy';

  return (
    <div className="covers">
      <b>Thumbnail and banner</b>
      <p className="note">Built to be clicked: a sharp, bright moment, three to five words in large type, and a badge that says it is in Khmer. Making one again replaces it.</p>
      <div className="cover-step">
        <span className="cover-step-name">1 · The moment</span>
        <Button disabled={busyMoments} title="Looks through the whole film for sharp, bright, colourful pictures and skips dark or blurred ones. Free."
          onClick={() => void findMoments()}>
          {busyMoments ? 'Looking through the film…' : Array.isArray(moments) ? 'Look again' : 'Find the best moments'}
        </Button>
        {chosen !== null && <Button variant="quiet" title="Use whatever moment the player above shows" onClick={() => setChosen(null)}>Use the player instead</Button>}
        <span className="note">{momentNote}</span>
      </div>
      {Array.isArray(moments) && (
        <>
          <div className="cover-picks" role="group" aria-label="Best moments">
            {moments.map((m) => (
              <button key={m.at_ms} type="button" className="cover-pick" aria-pressed={chosen === m.at_ms} onClick={() => choose(m.at_ms)}>
                <img src={m.url} alt="" />
                <span className="mono">{m.top ? '★ ' : ''}{clock(m.at_ms)}</span>
              </button>
            ))}
          </div>
          <p className="note">★ marks the three that scored highest. A close-up of a face with a strong expression gets the most clicks: prefer one if it is here.</p>
        </>
      )}
      <span className="cover-step-name">2 · The words</span>
      <div className="cover-fields">
        <label className="field">Headline (3 to 5 words; a new line starts a new line on the picture)
          <textarea className="input cover-title" lang="km" rows={2} placeholder="No words" value={headline} onChange={(e) => setHeadline(e.target.value)} />
        </label>
        <label className="field">Badge
          <input className="input cover-title" lang="km" placeholder="None" value={badge} onChange={(e) => setBadge(e.target.value)} />
        </label>
      </div>
      <div className="cover-step">
        <span className="note">First line in</span>
        {ACCENTS.map((a) => (
          <Button key={a.name} aria-pressed={accent === a.name} onClick={() => setAccent(a.name)}>
            <span className="cover-dot" style={{ background: a.hex }} /> {a.name}
          </Button>
        ))}
        <label className="check cover-check">
          <input type="checkbox" checked={enhance} onChange={(e) => setEnhance(e.target.checked)} /> Lift colour and sharpness
        </label>
      </div>
      <span className="cover-step-name">3 · Make</span>
      <div className="cover-row">
        {COVER_KINDS.map((info) => {
          const { busy, cover: m, error: slotError } = slot(info.kind);
          return (
            <div key={info.kind} className="cover" data-kind={info.kind}>
              <div className="cover-frame">
                {m ? <img src={m.url} alt={`${info.label} of ${film.title}, taken at ${clock(m.at_ms)}`} />
                  : <span className="frame-empty">{info.kind === 'banner' ? 'For the top of a YouTube channel' : 'For the video on YouTube'}</span>}
              </div>
              <div className="cover-foot">
                <span className="mono ellipsis">{m ? m.name : `${info.label} · ${info.width}×${info.height}`}</span>
                <span className="note">{m
                  ? `${info.width}×${info.height} · ${formatBytes(m.jpeg.size)} · ${m.drawn !== null ? 'drawn by Gemini from' : 'from'} ${clock(m.at_ms)}${m.path === null ? ' · not saved' : ''}`
                  : 'JPEG, saved beside the film'}</span>
                {m && m.path !== null && <Button disabled={!inShell} onClick={() => reveal(m.path!)}>Show</Button>}
                {m && m.path === null && (
                  <Button disabled={making} title="Writes the picture kept here. Nothing is drawn or paid again." onClick={() => void saveAgain(film.dir, info.kind)}>Save again</Button>
                )}
                <Button disabled={making} title="Uses the film's own picture. Free." onClick={() => void makeFree(info.kind)}>
                  {busy ? 'Making…' : m ? 'Make again' : `Make ${info.label.toLowerCase()}`}
                </Button>
                <Button disabled={making || paid.pressed}
                  title={tellsLoss(slotError)
                    ? 'The last design was paid for and lost. Designing it again is billed again; the cost shows first.'
                    : 'Gemini finds the lead characters\' faces in the film, writes a short Khmer hook, and draws a YouTube-style picture around those faces. Shows the cost first.'}
                  onClick={() => void askDesign(info.kind)}>{tellsLoss(slotError) ? 'Try again' : 'Design with Gemini'}</Button>
              </div>
              {m?.small && (
                <p className="cover-warn" role="status">The headline came out small and will be hard to read on a phone. Use fewer words, or break it into lines.</p>
              )}
              {slotError && <p className="cover-error" role="alert">{slotError}</p>}
            </div>
          );
        })}
      </div>
      <CostSheet
        open={sheet !== null}
        title={`Ask Gemini to design the ${sheet ? coverInfo(sheet.what).label.toLowerCase() : ''}?`}
        rows={sheet ? sheetRows(sheet.what, geminiFrames) : []}
        cost={`≈ $${(sheet?.estimate.usd ?? 0).toFixed(2)}`}
        costNote={sheet ? sheetCostNote(sheet.estimate) : undefined}
        notice="Frames of the film go to Google. The picture is drawn, so check the faces still look like the actors. It carries Google's invisible SynthID mark."
        dontAsk={paid.dontAsk}
        onDontAsk={paid.setDontAsk}
        confirmLabel="Design it"
        onConfirm={paid.confirm}
        onCancel={paid.cancel}
      />
      {error && <p className="cover-error" role="alert">{error}</p>}
    </div>
  );
}
