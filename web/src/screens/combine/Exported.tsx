// The dubbed film, once exported and up to date: where it was saved, a
// player, the files written, what went into it, the places worth a look,
// the episode cutter and the cover maker.
import { useRef, useState, type RefObject } from 'react';
import { errorText } from '../../api';
import { inShell, mediaUrl } from '../../bridge';
import { homeShort } from '../../format';
import { useHomeFolder } from '../../stores/addon';
import { useApp } from '../../stores/app';
import type { Film, FileRow } from '../../types';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { reveal } from '../../ui/openPage';
import { playFrom } from '../../ui/playFrom';
import { Port, ToolStrip } from '../../ui/ToolFrame';
import { CoverMaker } from '../covers/CoverMaker';
import { combineApi } from './api';
import {
  episodeCount, episodesLine, EPISODE_PRESETS, filesWritten, formatTook, summary, validMinutes,
} from './exported';
import { fileNameOf, formatClock, recordOf } from './logic';

interface Props {
  film: Film;
  file: FileRow;
  /** Aborted when the screen closes, to stop Gemini's work for the cover maker. */
  closing: RefObject<AbortController | null>;
  onBack: () => void;
}

export function ExportedView({ film, file, closing, onBack }: Props) {
  const record = recordOf(file);
  const player = useRef<HTMLVideoElement>(null);
  const waits = useRef<AbortController | null>(null);  // of the last "Play from here", for its seek
  const home = useHomeFolder();
  if (!record) return null;
  const exportPath = `${film.dir}/${file.name}`;
  const src = mediaUrl(exportPath);
  const go = useApp.getState().go;
  const took = formatTook(record.report.took_s);

  const playAt = (ms: number) => {
    const v = player.current;
    if (!v) return;
    waits.current?.abort();
    waits.current = new AbortController();
    playFrom(v, ms / 1000, waits.current.signal, () => {});
  };

  return (
    <main className="tool">
      <ToolStrip title="Combine and export"
        input={<Port side="in" file={film.source} film={film.title}
          facts={<span className="mono">+ {fileNameOf(record.settings.voice)}</span>} />}
        output={<Port side="out" file={file.name} facts="✓ Saved" />}
        status={<span className="done-text">✓ Exported · took {took}</span>}
        secondary={<Button size="strip" onClick={onBack}>Export another version</Button>}
        primary={<Button size="strip" variant="primary" onClick={() => reveal(exportPath)}>Show in folder</Button>} />
      <div className="exported">
        <div className="exported-main">
          <div className="exported-head">
            <span className="done-badge"><Icon name="check" size={22} stroke={3} /></span>
            <div>
              <h1>{film.title} is dubbed</h1>
              <p className="lead">Saved to <span className="mono">{homeShort(film.dir, home)}</span></p>
            </div>
          </div>
          <div className="exported-row">
            <div className="exported-player">
              {src
                ? <video ref={player} src={src} controls preload="metadata" />
                : <div className="frame-empty">The dubbed film plays here in the app.</div>}
            </div>
            <div className="exported-files">
              <b>Files written</b>
              {filesWritten(film, file, record).map((f) => (
                <div key={`${f.type}-${f.path}`} className="file-row">
                  <span className="file-type mono">{f.type}</span>
                  <div className="file-text">
                    <span className="mono ellipsis" title={f.path}>{fileNameOf(f.path)}</span>
                    <span className="note">{f.note}</span>
                  </div>
                  <Button disabled={!inShell} onClick={() => reveal(f.path)}>Show</Button>
                </div>
              ))}
            </div>
          </div>
          <EpisodeCutter video={exportPath} title={film.title} durationS={record.report.length.video_s} />
          <CoverMaker film={film} video={film.source ? `${film.dir}/${film.source}` : exportPath} player={player} closing={closing} />
          {record.report.look.length > 0 && (
            <div className="look">
              <b>Worth a look before you publish</b>
              {record.report.look.map((place, i) => (
                <div key={`${place.at_ms}-${i}`} className="look-row">
                  <span className="mono">{formatClock(place.at_ms)}</span>
                  <span className="muted">{place.note}</span>
                  <Button disabled={!src} onClick={() => playAt(place.at_ms)}>Play from here</Button>
                </div>
              ))}
            </div>
          )}
          <p className="note rights">Only publish dubs of films you have the rights to distribute.</p>
        </div>
        <div className="exported-side">
          <div className="card card-panel">
            <h2>What went into it</h2>
            <dl className="summary">
              {summary(record).map((row) => (
                <div key={row.label}>
                  <dt>{row.label}</dt>
                  <dd className="mono" data-warn={row.warn ? '' : undefined}>{row.value}</dd>
                </div>
              ))}
            </dl>
          </div>
          <div className="card card-panel next">
            <h2>Next</h2>
            <button type="button" className="next-link" onClick={() => go('home')}>Dub another film <Icon name="arrow" size={14} stroke={2.6} /></button>
            <button type="button" className="next-link" onClick={onBack}>Back to the mix <Icon name="arrow" size={14} stroke={2.6} /></button>
            <button type="button" className="next-link" onClick={() => go('voice')}>Fix a line in 4 Voice <Icon name="arrow" size={14} stroke={2.6} /></button>
            <p className="note">If you change a voice or a translation later, this screen marks the export as out of date and offers to export again.</p>
          </div>
        </div>
      </div>
    </main>
  );
}

export function EpisodeCutter({ video, title, durationS }: { video: string; title: string; durationS: number }) {
  const [minutes, setMinutes] = useState(10);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const valid = validMinutes(minutes);
  const expected = episodeCount(durationS, minutes);

  const split = async () => {
    setBusy(true);
    setError(null);
    try {
      setResult(await combineApi.episodes(video, Math.round(minutes * 60), title));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  let label = 'Split';
  if (busy) label = 'Splitting…';
  else if (expected > 1) label = `Split into ${expected} episodes`;

  return (
    <div className="episodes">
      <b>Episodes</b>
      <p className="note">
        Cuts the dubbed film into parts of the length you set, with the sound and subtitle tracks kept. Nothing is re-encoded, so a cut lands on the picture's next keyframe, up to a few seconds after the mark. The files are named after the film: "{title} ep-01.mp4", ep-02, and so on. Splitting again replaces them.
      </p>
      <div className="episodes-row">
        <label className="field">Minutes per episode
          <input className="input episodes-minutes mono" type="number" min={1} max={360}
            value={Number.isNaN(minutes) ? '' : minutes}
            onChange={(e) => setMinutes(e.target.value === '' ? NaN : Number(e.target.value))} />
        </label>
        {EPISODE_PRESETS.map((m) => (
          <Button key={m} aria-pressed={minutes === m} onClick={() => setMinutes(m)}>{m} min</Button>
        ))}
        <Button variant="primary" disabled={busy || !valid} title={valid ? undefined : 'Between 1 and 360 minutes'}
          onClick={() => void split()}>{label}</Button>
      </div>
      {expected === 1 && <p className="note">The film is shorter than one episode of that length, so there would be a single file.</p>}
      {result && (
        <div className="file-row" role="status">
          <span className="file-type mono">MP4</span>
          <div className="file-text">
            <span className="mono ellipsis" title={result[0]}>{episodesLine(result)}</span>
            <span className="note">In the film's episodes folder</span>
          </div>
          <Button disabled={!inShell || result.length === 0} onClick={() => reveal(result[0])}>Show</Button>
        </div>
      )}
      {error && <p className="cover-error" role="alert">{error}</p>}
    </div>
  );
}
