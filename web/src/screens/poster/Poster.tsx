import { useCallback, useEffect, useRef, useState } from 'react';
import { core, errorText } from '../../api';
import { chooseFile, inShell, plugin, PluginCommand } from '../../bridge';
import { useApp } from '../../stores/app';
import { Button } from '../../ui/Button';
import { CostSheet } from '../../ui/CostSheet';
import { reveal } from '../../ui/openPage';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import { useOpenEdit } from '../../ui/useOpenEdit';
import { usePaidPicture } from '../../ui/usePaidPicture';
import { posterCommands } from './commands';
import type { Words } from './compose';
import {
  artworkStem, backRow, COLOURS, costNote, DEMO_ARTWORK, folderOf, hasKhmer, inOrder, kindWords, KINDS,
  posterProblem, primaryLabel, QUALITIES, type ColourName, type PosterKind, type Quality,
} from './logic';
import {
  artworkOf, drawPictures, handOver, keptArtwork, leavePoster, retitle as retitleAll, saveUnsaved, showArtwork, usePosters,
} from './pictures';
import './poster.css';

const showError = (text: string) => useApp.getState().setError(text);
const RETITLE_MS = 400;

export function Poster() {
  // The pictures of an artwork live outside the screen (pictures.ts): one kept
  // unsaved, or on its way, is here again with its artwork, folder and words.
  const [kept] = useState(keptArtwork);
  const [artwork, setArtwork] = useState<string | null>(kept?.path ?? null);
  const [title, setTitle] = useState(kept?.words.title ?? '');
  const [tagline, setTagline] = useState(kept?.words.tagline ?? '');
  const [colour, setColour] = useState<ColourName>(COLOURS.find((c) => c.hex === kept?.words.colour)?.name ?? 'White');
  const [ticked, setTicked] = useState<PosterKind[]>(['poster', 'banner']);
  const [quality, setQuality] = useState<Quality>('medium');
  const [folder, setFolder] = useState(kept?.folder ?? '');
  const [hasKey, setHasKey] = useState<boolean | null>(null);
  usePosters((s) => s.changes);
  const pictures = artwork ? artworkOf(artwork) : undefined;

  // The artwork's pictures take the words and the folder as they change.
  const words = useRef<Words>({ title: '', tagline: '', colour: '#FFFFFF' });
  words.current = { title, tagline, colour: COLOURS.find((c) => c.name === colour)?.hex ?? '#FFFFFF' };
  if (artwork) handOver(artwork, folder, words.current);
  const shown = useRef(artwork);
  shown.current = artwork;
  useEffect(() => { showArtwork(artwork); }, [artwork]);

  useEffect(() => {
    core.keyStatuses().then((k) => setHasKey(k.openai === true), () => setHasKey(false));
  }, []);

  // Re-titling: 400 ms after the last change of the words, every kind drawn
  // so far is titled again from its clean picture and saved, a drawing whose
  // titled save is still on its way included. Nothing is drawn or paid. A
  // re-title still waiting is held as an open edit, so the studio's end, a
  // screen or film change and another artwork carry it out first; its saves
  // are held with the page's (pictures.ts), so the end waits for them.
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const retitle = useCallback(() => {
    pending.current = null;
    if (shown.current) retitleAll(shown.current, showError);
  }, []);
  const retitleNow = useCallback(() => {
    if (!pending.current) return;
    clearTimeout(pending.current);
    retitle();
  }, [retitle]);
  useOpenEdit(retitleNow);
  const firstWords = useRef(true);
  useEffect(() => {
    if (firstWords.current) {
      firstWords.current = false;
      return;
    }
    if (pending.current) clearTimeout(pending.current);
    pending.current = setTimeout(retitle, RETITLE_MS);
  }, [title, tagline, colour, retitle]);

  // Leaving the screen has carried out a pending re-title (useOpenEdit); the
  // pictures go once their saves are through, unless one is kept unsaved.
  useEffect(() => () => {
    retitleNow();
    leavePoster();
  }, [retitleNow]);

  const chooseArtwork = async () => {
    try {
      const path = inShell ? await chooseFile('Picture', ['jpg', 'jpeg', 'png', 'webp']) : DEMO_ARTWORK;
      if (!path) return;
      // New words still waiting go on the pictures of the artwork they were typed for.
      retitleNow();
      setArtwork(path);
      // Pictures of that artwork still kept come back, with the folder they are to be saved in.
      setFolder(artworkOf(path)?.folder ?? folderOf(path));
    } catch (e) {
      showError(errorText(e));
    }
  };

  const chooseFolder = async () => {
    try {
      const chosen = await plugin<string | string[] | null>(PluginCommand.dialogOpen, {
        options: { directory: true, multiple: false, defaultPath: folder || undefined },
      });
      const dir = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!dir) return;
      setFolder(dir);
      // A picture whose save was refused goes to the new folder.
      if (artwork) {
        handOver(artwork, dir, words.current);
        void saveUnsaved(artwork, showError);
      }
    } catch (e) {
      showError(errorText(e));
    }
  };

  const paid = usePaidPicture(
    `poster|${artwork ?? ''}`,
    (kinds: PosterKind[]) => posterCommands.quote(quality, kinds.length),
    (kinds, usd) => { if (artwork) void drawPictures(artwork, kinds, quality, title, usd, showError); },
    showError,
  );
  const make = (kinds: PosterKind[]) => paid.begin(kinds);

  const kinds = inOrder(ticked);
  const problem = posterProblem(artwork, kinds, hasKey !== false);
  const drawing = pictures?.drawing ?? [];
  const busy = drawing.length > 0;
  const made = (kind: PosterKind) => {
    const p = pictures?.pictures[kind];
    return p?.titled ? { ...p.titled, usd: p.usd } : undefined;
  };
  const madeKinds = KINDS.map((k) => k.kind).filter((k) => made(k) !== undefined);
  const total = madeKinds.reduce((sum, k) => sum + (made(k)?.usd ?? 0), 0);
  const unsaved = madeKinds.some((k) => made(k)?.path === null);
  let status = null;
  if (busy) status = `Drawing the ${kindWords(drawing)} · this takes up to a minute`;
  else if (unsaved) status = <span className="strip-warn">Not saved · cost ${total.toFixed(3)}</span>;
  else if (madeKinds.length > 0) status = <span className="done-text">✓ Saved · cost ${total.toFixed(3)}</span>;
  else if (problem) status = <span className="strip-warn">{problem}</span>;

  const strip = (
    <ToolStrip
      title="Poster and banner"
      input={<Port side="in" file={artwork ? artwork.slice(Math.max(artwork.lastIndexOf('/'), artwork.lastIndexOf('\\')) + 1) : null}
        action={<button type="button" className="port-btn" disabled={busy} onClick={() => void chooseArtwork()}>{artwork ? 'Change' : 'Choose'}</button>} />}
      output={<Port side="out" file={madeKinds.length > 0 ? `${madeKinds.length} PNG` : null} facts={madeKinds.length > 0 ? (unsaved ? 'Not saved' : '✓ Saved') : undefined} />}
      status={status}
      primary={
        <Button size="strip" variant="primary" disabled={problem !== null || busy || paid.pressed} title={problem ?? undefined} onClick={() => void make(kinds)}>
          {primaryLabel(kinds)}
        </Button>
      }
    />
  );

  const stem = artworkStem(artwork);
  const left = (
    <>
      <section className="side-section">
        <h2>Words</h2>
        <label className="field">Title, exactly as it should read
          <input className={`input${hasKhmer(title) ? ' khmer' : ''}`} lang={hasKhmer(title) ? 'km' : undefined} value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label className="field">Tagline (optional)
          <input className={`input${hasKhmer(tagline) ? ' khmer' : ''}`} value={tagline} onChange={(e) => setTagline(e.target.value)} />
        </label>
        <p className="note">The app sets these words itself, letter for letter, in Noto Sans Khmer. The image model is asked for no text, so Khmer is never misdrawn. Changing them later re-titles the pictures for free.</p>
        <div className="poster-colours" role="group" aria-label="Title colour">
          {COLOURS.map((c) => (
            <button key={c.name} type="button" className="btn btn-secondary btn-md" aria-pressed={colour === c.name} onClick={() => setColour(c.name)}>
              <span className="poster-swatch" aria-hidden="true" style={{ background: c.hex }} /> {c.name}
            </button>
          ))}
        </div>
      </section>
      <section className="side-section">
        <h2>Make</h2>
        {KINDS.map((k) => (
          <label key={k.kind} className="check">
            <input type="checkbox" disabled={busy} checked={ticked.includes(k.kind)}
              onChange={(e) => { const on = e.target.checked; setTicked((t) => (on ? [...t.filter((x) => x !== k.kind), k.kind] : t.filter((x) => x !== k.kind))); }} />
            {k.label} <span className="mono muted">{k.width} × {k.height}</span>
          </label>
        ))}
        <label className="field">Quality
          <select className="select" value={quality} disabled={busy} onChange={(e) => setQuality(e.target.value as Quality)}>
            {QUALITIES.map((q) => <option key={q.value} value={q.value}>{q.label}</option>)}
          </select>
        </label>
      </section>
      <section className="side-section">
        <h2>Save to</h2>
        {folder ? <span className="mono poster-path" title={folder}>{folder}</span> : <span className="muted">Next to the artwork</span>}
        <Button disabled={!artwork || !inShell} onClick={() => void chooseFolder()}>Choose another folder</Button>
        {artwork && (
          <p className="note">Saved as “{stem} poster.png” and “… banner.png”, with “… art.png” beside each: the same picture without words.</p>
        )}
      </section>
    </>
  );

  const center = (
    <div className="poster-work">
      {KINDS.map((k) => {
        const entry = made(k.kind);
        const now = drawing.includes(k.kind);
        const lost = pictures?.lost.includes(k.kind) ?? false;
        return (
          <figure key={k.kind} className="poster-card" data-asset={k.kind}>
            <figcaption>
              <strong>{k.label}</strong> <span className="mono muted">{k.width} × {k.height} PNG</span>
              {entry && <span className="note"> · cost ${entry.usd.toFixed(3)}</span>}
            </figcaption>
            <div className="poster-frame" aria-busy={now ? true : undefined} style={{ aspectRatio: `${k.width} / ${k.height}` }}>
              {entry ? <img src={entry.url} alt={`${k.label} for ${title.trim() || 'the film'}`} />
                : <span className="note">{now ? 'Drawing…' : ticked.includes(k.kind) ? 'Not made yet' : 'Not chosen'}</span>}
            </div>
            {(entry || lost) && (
              <div className="poster-actions">
                {inShell && entry && entry.path !== null && <Button variant="quiet" onClick={() => reveal(entry.path!)}>Show in folder</Button>}
                {entry && entry.path === null && (
                  <Button title="Writes the picture kept here. Nothing is drawn or paid again." onClick={() => artwork && void saveUnsaved(artwork, showError, k.kind)}>Save again</Button>
                )}
                <Button disabled={busy || paid.pressed || problem !== null}
                  title={lost ? 'Its last drawing was paid for and lost. Drawing it again is billed again; the cost shows first.' : undefined}
                  onClick={() => void make([k.kind])}>{lost ? 'Try again' : 'Draw again'}</Button>
              </div>
            )}
          </figure>
        );
      })}
    </div>
  );

  const right = (
    <section className="side-section">
      <h2>How it works</h2>
      <p className="note">OpenAI&apos;s image model (gpt-image-2.6-sunburst) redesigns your artwork for each shape, keeping its characters, costumes and mood, and leaves a calm space for the title: the lower third of the poster, the left of the banner.</p>
      <p className="note">The banner is drawn at 1920 × 640, the nearest size OpenAI takes, and 20 px come off the top and the bottom. Nothing is stretched.</p>
      <p className="note">Check the faces: the picture is redrawn, not edited. Your artwork goes to OpenAI.</p>
    </section>
  );

  const sheet = paid.sheet;
  const sheetKinds = sheet?.what ?? [];
  return (
    <>
      <ToolFrame strip={strip} left={left} center={center} right={right} />
      <CostSheet
        open={sheet !== null}
        title={`Ask OpenAI to draw the ${kindWords(sheetKinds)}?`}
        rows={[
          ['Sent', 'Your artwork, at most 2048 px a side, and a brief for each picture'],
          ['Back', backRow(sheetKinds)],
          ['Engine', `OpenAI gpt-image-2.6-sunburst · ${quality} quality · cloud`],
        ]}
        cost={`≈ $${(sheet?.estimate.usd ?? 0).toFixed(2)}`}
        costNote={sheet ? costNote(sheetKinds.length, sheet.estimate) : undefined}
        notice="Your artwork goes to OpenAI. The pictures are redrawn, so check that the faces still look like the film's actors."
        dontAsk={paid.dontAsk}
        onDontAsk={paid.setDontAsk}
        confirmLabel="Draw it"
        onConfirm={paid.confirm}
        onCancel={paid.cancel}
      />
    </>
  );
}
