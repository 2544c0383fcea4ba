import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { core, errorText } from '../../api';
import { chooseFile, inShell, plugin, PluginCommand } from '../../bridge';
import { useApp } from '../../stores/app';
import { holdSave } from '../../stores/unsaved';
import { Button } from '../../ui/Button';
import { CostSheet } from '../../ui/CostSheet';
import { reveal } from '../../ui/openPage';
import { Port, ToolFrame, ToolStrip } from '../../ui/ToolFrame';
import { useOpenEdit } from '../../ui/useOpenEdit';
import { usePaidPicture } from '../../ui/usePaidPicture';
import { posterCommands, type Drawing } from './commands';
import { cleanPicture, composePoster, type Words } from './compose';
import {
  artworkStem, backRow, COLOURS, costNote, DEMO_ARTWORK, folderOf, hasKhmer, inOrder, kindInfo, kindWords, KINDS, NewestSave,
  posterPaths, posterProblem, primaryLabel, QUALITIES, type ColourName, type PosterKind, type Quality,
} from './logic';
import './poster.css';

const showError = (text: string) => useApp.getState().setError(text);
const RETITLE_MS = 400;

/** A picture on screen; `path` is its saved titled file, or null while its save was refused. */
interface Made { clean: ImageBitmap; url: string; path: string | null; usd: number }
type MadeMap = Partial<Record<PosterKind, Made>>;

/** Where a drawing saves: the folder, the stem and the words at the time it is titled. */
interface Target { folder: string; stem: string }

/**
 * Per kind, the newest picture without words (decoded and as PNG) and its cost:
 * what its titled file is made from. Kept from the moment it is drawn, so a
 * refused save loses nothing; `art` is where its word-free file was written,
 * and `drawn` the drawing as asked, which that save spends in the core (until
 * then the core gives it back for the same ask, unpaid).
 */
type Sources = Partial<Record<PosterKind, { clean: ImageBitmap; png: Blob; usd: number; art: string | null; drawn: Drawing }>>;

/** A refused save: where, why, and what to do next. */
function notSavedText(folder: string, why: string): string {
  return `Could not save it in ${folder}: ${why.replace(/\.?$/, '.')} The picture is kept: choose another folder, or press Save again. Nothing is drawn or paid again.`;
}

/** Releases the made pictures' addresses and every decoded picture. */
function forget(made: MadeMap, sources: Sources): void {
  const cleans = new Set<ImageBitmap>();
  for (const entry of Object.values(made)) {
    if (!entry) continue;
    URL.revokeObjectURL(entry.url);
    cleans.add(entry.clean);
  }
  for (const source of Object.values(sources)) if (source) cleans.add(source.clean);
  for (const clean of cleans) clean.close();
}

export function Poster() {
  const [artwork, setArtwork] = useState<string | null>(null);
  const [title, setTitle] = useState('');
  const [tagline, setTagline] = useState('');
  const [colour, setColour] = useState<ColourName>('White');
  const [ticked, setTicked] = useState<PosterKind[]>(['poster', 'banner']);
  const [quality, setQuality] = useState<Quality>('medium');
  const [folder, setFolder] = useState('');
  const [made, setMade] = useState<MadeMap>({});
  const [drawing, setDrawing] = useState<PosterKind[]>([]);
  const [hasKey, setHasKey] = useState<boolean | null>(null);

  // Async work reads the latest words, folder and pictures through these.
  const words = useRef<Words>({ title: '', tagline: '', colour: '#FFFFFF' });
  words.current = { title, tagline, colour: COLOURS.find((c) => c.name === colour)?.hex ?? '#FFFFFF' };
  const madeRef = useRef<MadeMap>({});
  const sources = useRef<Sources>({});
  const era = useRef(0);
  const saves = useMemo(() => ({ poster: new NewestSave(), banner: new NewestSave() }), []);

  useEffect(() => {
    core.keyStatuses().then((k) => setHasKey(k.openai === true), () => setHasKey(false));
  }, []);

  const putMade = useCallback((kind: PosterKind, entry: Made) => {
    const before = madeRef.current[kind];
    if (before) {
      URL.revokeObjectURL(before.url);
      if (before.clean !== entry.clean) before.clean.close();
    }
    madeRef.current = { ...madeRef.current, [kind]: entry };
    setMade(madeRef.current);
  }, []);

  /**
   * Sets the current words on the kind's newest clean picture and saves it
   * over its titled file, with its word-free file first when that is not yet
   * in the target folder. The picture is drawn before the first wait, so the
   * clean picture may be released once this has been called. A refused save
   * shows the picture unsaved and throws the reason.
   */
  const titleAndSave = useCallback(async (kind: PosterKind, target: Target, mine: number) => {
    const source = sources.current[kind];
    if (!source) return;
    const place = saves[kind].ask();
    const picture = await composePoster(source.clean, kind, words.current);
    const paths = posterPaths(target.folder, target.stem, kind);
    let saved: { value: string } | null;
    try {
      saved = await saves[kind].run(place, async () => {
        if (source.art !== paths.art) {
          await posterCommands.save(paths.art, source.png, source.drawn);
          source.art = paths.art;
        }
        return posterCommands.save(paths.titled, picture);
      });
    } catch (e) {
      if (mine === era.current) putMade(kind, { clean: source.clean, url: URL.createObjectURL(picture), path: null, usd: source.usd });
      throw new Error(notSavedText(target.folder, errorText(e)));
    }
    if (!saved || mine !== era.current) return;
    putMade(kind, { clean: source.clean, url: URL.createObjectURL(picture), path: saved.value, usd: source.usd });
  }, [putMade, saves]);

  /** Saves again each kind whose save was refused, into `where`. */
  const saveUnsaved = useCallback((where: Target, only?: PosterKind) => {
    const mine = era.current;
    for (const kind of inOrder(Object.keys(madeRef.current) as PosterKind[])) {
      if (madeRef.current[kind]?.path !== null || (only && kind !== only)) continue;
      titleAndSave(kind, where, mine).catch((e) => showError(`${kindInfo(kind).label}: ${errorText(e)}`));
    }
  }, [titleAndSave]);

  const target = useRef<Target>({ folder: '', stem: 'artwork' });
  target.current = { folder, stem: artworkStem(artwork) };

  // Re-titling: 400 ms after the last change of the words, every kind drawn
  // so far is titled again from its clean picture and saved, a drawing whose
  // titled save is still on its way included. Nothing is drawn or paid. A
  // re-title still waiting is held as an open edit, so the studio's end, a
  // screen or film change and another artwork carry it out first; its saves
  // are held with the page's, so the end waits for them.
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const retitling = useRef<Promise<boolean>>(Promise.resolve(true));
  const retitle = useCallback(() => {
    pending.current = null;
    const mine = era.current;
    const saved = inOrder(Object.keys(sources.current) as PosterKind[]).map((kind) =>
      titleAndSave(kind, target.current, mine).then(() => true, (e) => {
        showError(`${kindInfo(kind).label}: ${errorText(e)}`);
        return false;
      }));
    retitling.current = Promise.all(saved).then((all) => all.every(Boolean));
  }, [titleAndSave]);
  const retitleNow = useCallback(() => {
    if (!pending.current) return;
    clearTimeout(pending.current);
    retitle();
  }, [retitle]);
  useOpenEdit(retitleNow);
  useEffect(() => holdSave({
    flush: () => retitling.current,
    failedValues: () => Object.values(madeRef.current).filter((m) => m?.path === null),
  }), []);
  const firstWords = useRef(true);
  useEffect(() => {
    if (firstWords.current) {
      firstWords.current = false;
      return;
    }
    if (pending.current) clearTimeout(pending.current);
    pending.current = setTimeout(retitle, RETITLE_MS);
  }, [title, tagline, colour, retitle]);

  // Leaving the screen has carried out a pending re-title (useOpenEdit); the pictures' addresses go.
  useEffect(() => () => {
    // The re-title's saves finish after this; a new era keeps them from
    // showing pictures nobody will release.
    era.current += 1;
    // A re-title has drawn its pictures by the time it returns, so they can go now.
    forget(madeRef.current, sources.current);
  }, []);

  const chooseArtwork = async () => {
    try {
      const path = inShell ? await chooseFile('Picture', ['jpg', 'jpeg', 'png', 'webp']) : DEMO_ARTWORK;
      if (!path) return;
      // New words still waiting go on the pictures of the artwork they were typed for.
      retitleNow();
      era.current += 1;
      forget(madeRef.current, sources.current);
      madeRef.current = {};
      sources.current = {};
      setMade({});
      setArtwork(path);
      setFolder(folderOf(path));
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
      saveUnsaved({ folder: dir, stem: artworkStem(artwork) });
    } catch (e) {
      showError(errorText(e));
    }
  };

  const draw = async (kinds: PosterKind[], usd: number) => {
    if (!artwork) return;
    setDrawing(kinds);
    const mine = era.current;
    const where = target.current;
    await Promise.all(kinds.map(async (kind) => {
      try {
        const asked: Drawing = { image: artwork, kind, quality, title };
        const drawn = await posterCommands.draw(asked.image, kind, quality, title, usd);
        const clean = await cleanPicture(drawn.png_b64, kind);
        sources.current = { ...sources.current, [kind]: { clean: clean.picture, png: clean.png, usd: drawn.usd, art: null, drawn: asked } };
        await titleAndSave(kind, where, mine);
      } catch (e) {
        showError(`${kindInfo(kind).label}: ${errorText(e)}`);
      } finally {
        setDrawing((d) => d.filter((k) => k !== kind));
      }
    }));
  };

  const paid = usePaidPicture(
    `poster|${artwork ?? ''}`,
    (kinds: PosterKind[]) => posterCommands.quote(quality, kinds.length),
    (kinds, usd) => void draw(kinds, usd),
    showError,
  );
  const make = (kinds: PosterKind[]) => paid.begin(kinds);

  const kinds = inOrder(ticked);
  const problem = posterProblem(artwork, kinds, hasKey !== false);
  const busy = drawing.length > 0;
  const madeKinds = inOrder(Object.keys(made) as PosterKind[]);
  const total = madeKinds.reduce((sum, k) => sum + (made[k]?.usd ?? 0), 0);
  const unsaved = madeKinds.some((k) => made[k]?.path === null);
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
        const entry = made[k.kind];
        const now = drawing.includes(k.kind);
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
            {entry && (
              <div className="poster-actions">
                {inShell && entry.path !== null && <Button variant="quiet" onClick={() => reveal(entry.path!)}>Show in folder</Button>}
                {entry.path === null && (
                  <Button title="Writes the picture kept here. Nothing is drawn or paid again." onClick={() => saveUnsaved(target.current, k.kind)}>Save again</Button>
                )}
                <Button disabled={busy || paid.pressed || problem !== null} onClick={() => void make([k.kind])}>Draw again</Button>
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
