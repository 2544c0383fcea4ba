// The transcript editor's two columns: the cues in the middle (speaker map,
// filters, the list) and the speakers and the saved form on the right.
import { memo, startTransition, useDeferredValue, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { formatDuration } from '../../format';
import type { Transcript, TranscriptLine } from '../../types';
import { Button } from '../../ui/Button';
import { FilterChip } from '../../ui/FilterChip';
import { Icon } from '../../ui/Icon';
import { SpeakerTag } from '../../ui/SpeakerTag';
import { speakerKey, speakerSlot } from '../../ui/speakers';
import { useOpenEdit, useTextEdit } from '../../ui/useOpenEdit';
import {
  afterConfirm, canSplit, confirm, cueTime, FILTERS, filterCounts, FLAG_TEXTS, flagText, longestLine, mapLength,
  merge, previewLines, rename, setSpeaker, setText, shownLines, speakerLanes, split, srtBlock, toCheck,
} from './transcript';
import type { Editor } from './useEditor';

type Speakers = Transcript['speakers'];

const nameOf = (speakers: Speakers, n: number | null) => (n === null ? null : speakers[speakerKey(n)]?.name ?? null);

/** The operations a row calls; one stable object, so rows redraw only for their own changes. */
interface RowActions {
  press: (line: TranscriptLine) => void;
  edit: (n: number | null) => void;
  commit: (n: number, text: string) => void;
  splitAt: (n: number, text: string, caret: number | null) => void;
  speaker: (n: number, k: number) => void;
  confirm: (n: number) => void;
}

function useLatest<T>(value: T): { current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

/**
 * Rows go in blocks of 40: a block out of view is neither laid out nor styled,
 * and a block whose rows did not change is not drawn again.
 */
const BLOCK = 40;

function useBlocks(lines: TranscriptLine[]): TranscriptLine[][] {
  const last = useRef<TranscriptLine[][]>([]);
  return useMemo(() => {
    const blocks: TranscriptLine[][] = [];
    for (let i = 0; i < lines.length; i += BLOCK) {
      const block = lines.slice(i, i + BLOCK);
      const before = last.current[blocks.length];
      const same = before && before.length === block.length && before.every((l, k) => l === block[k]);
      blocks.push(same ? before : block);
    }
    last.current = blocks;
    return blocks;
  }, [lines]);
}

/** Rows drawn in the editor's first frame; the rest follow in the background. */
const FIRST_ROWS = 60;

export function CueEditor({ editor, durationS }: { editor: Editor; durationS: number | null }) {
  const { transcript, selected, filter, numbers, player } = editor;
  const lines = transcript.lines;
  // Typing in the search stays quick: the list follows a moment later, in the background.
  const search = useDeferredValue(editor.search);
  const counts = useMemo(() => filterCounts(lines), [lines]);
  const shown = useMemo(() => shownLines(lines, filter, search), [lines, filter, search]);
  const [allRows, setAllRows] = useState(false);
  useEffect(() => { startTransition(() => setAllRows(true)); }, []);
  const blocks = useBlocks(allRows ? shown : shown.slice(0, FIRST_ROWS));
  const length = mapLength(lines, durationS);
  const head = useRef<HTMLDivElement>(null);
  const latest = useLatest({ editor, shown });

  const moveHead = (ms: number) => head.current?.style.setProperty('--at', `${Math.min(100, (100 * ms) / length)}%`);
  const moveHeadRef = useLatest(moveHead);
  useEffect(() => {
    player.onPosition.current = (ms) => moveHeadRef.current(ms);
    return () => { player.onPosition.current = null; };
  }, [player.onPosition, moveHeadRef]);

  // The selected cue is scrolled into view, and the play head moves to it.
  useEffect(() => {
    if (selected === null) return;
    document.getElementById(`cue-${selected}`)?.scrollIntoView({ block: 'nearest' });
    const line = latest.current.editor.transcript.lines.find((l) => l.n === selected);
    if (line) moveHeadRef.current(line.start_ms);
  }, [selected, latest, moveHeadRef]);

  // A filter whose last line to check was dealt with goes back to All, unless the selection is still shown.
  const setFilter = editor.setFilter;
  useEffect(() => {
    if (filter !== 'all' && counts[filter] === 0 && !shown.some((l) => l.n === selected)) setFilter('all');
  }, [filter, counts, shown, selected, setFilter]);

  const actions = useMemo<RowActions>(() => ({
    press: (line) => {
      const e = latest.current.editor;
      e.select(line.n);
      e.player.play(line.n, line.start_ms, line.end_ms);
    },
    edit: (n) => latest.current.editor.setEditing(n),
    commit: (n, text) => {
      const e = latest.current.editor;
      const trimmed = text.trim();
      if (trimmed !== '') e.apply((t) => setText(t, n, trimmed));
      e.setEditing(null);
    },
    splitAt: (n, text, caret) => latest.current.editor.apply((t) => {
      const line = t.lines.find((l) => l.n === n);
      const base = line && line.text !== text && text.trim() !== '' ? setText(t, n, text) : t;
      return split(base, n, caret ?? undefined);
    }),
    speaker: (n, k) => latest.current.editor.apply((t) => setSpeaker(t, n, k)),
    confirm: (n) => {
      const e = latest.current.editor;
      const next = afterConfirm(latest.current.shown, n);
      e.apply((t) => confirm(t, n));
      e.select(next);
    },
  }), [latest]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    if (target !== e.currentTarget && /^(INPUT|TEXTAREA|BUTTON|SELECT)$/.test(target.tagName)) return;
    const at = selected === null ? -1 : shown.findIndex((l) => l.n === selected);
    const line = at >= 0 ? shown[at] : null;
    const key = e.key;
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      e.preventDefault();
      if (shown.length === 0) return;
      const next = at < 0 ? 0 : Math.max(0, Math.min(shown.length - 1, at + (key === 'ArrowDown' ? 1 : -1)));
      editor.select(shown[next].n);
    } else if (key === ' ') {
      e.preventDefault();
      if (!line) return;
      if (player.playing === line.n) player.stop();
      else player.play(line.n, line.start_ms, line.end_ms);
    } else if (/^[1-9]$/.test(key) && !e.metaKey && !e.ctrlKey) {
      e.preventDefault();
      if (selected !== null) actions.speaker(selected, Number(key));
    } else if (key === 'Enter') {
      e.preventDefault();
      if (selected !== null) actions.confirm(selected);
    } else if (key === 'e' || key === 'F2') {
      e.preventDefault();
      if (selected !== null) editor.setEditing(selected);
    } else if (key === 'Escape') {
      player.stop();
    }
  };

  const hintNumbers = numbers.filter((n) => n <= 9);
  return (
    <div className="transcript-editor">
      <SpeakerMap lines={lines} numbers={numbers} length={length} headRef={head} />
      <div className="filter-bar">
        <label className="cue-search">
          <Icon name="search" size={14} />
          <span className="sr-only">Search cues</span>
          <input type="search" placeholder="Search cues" value={editor.search} onChange={(e) => editor.setSearch(e.target.value)} />
        </label>
        {FILTERS.map((f) => (f.id === 'all' || counts[f.id] > 0 || filter === f.id) && (
          <FilterChip key={f.id} label={f.label} count={counts[f.id]} on={filter === f.id}
            onClick={() => editor.setFilter(f.id)} />
        ))}
        <span className="hint">
          Click a cue to play it · {hintNumbers.length > 0 ? hintNumbers.join(' ') : '1'} sets its speaker · Enter confirms
        </span>
      </div>
      {transcript.rules.length > 0 && (
        <p className="note rules-note">
          Checks run: {transcript.rules.map((r) => FLAG_TEXTS[r as keyof typeof FLAG_TEXTS]?.rule ?? r).join(', ')}.
          {!transcript.rules.includes('low_confidence') && ' The engine gave no confidence, so unsure words are not flagged.'}
        </p>
      )}
      {!player.canPlay && (
        <p className="note">The extracted sound is gone (the .work folder was cleared), so cues cannot play. Run again to hear them.</p>
      )}
      <div className="cue-scroll">
        <div className="cue-head" aria-hidden="true">
          <span>#</span><span>Start → end</span><span>Speaker</span><span>Text</span>
        </div>
        <div className="cue-list" role="listbox" aria-label="Cues" tabIndex={0}
          aria-activedescendant={selected !== null && shown.some((l) => l.n === selected) ? `cue-${selected}` : undefined}
          onKeyDown={onKeyDown}>
          {shown.length === 0 ? <div className="empty-line">No cues match.</div> : blocks.map((block) => {
            const has = (n: number | null) => (n !== null && block.some((l) => l.n === n) ? n : null);
            return (
              <CueBlock key={block[0].n} lines={block} selected={has(selected)} playing={has(player.playing)}
                editing={has(editor.editing)} speakers={transcript.speakers} numbers={numbers} actions={actions} />
            );
          })}
        </div>
      </div>
    </div>
  );
}

/**
 * Who speaks when. A lane's spans are one drawing in film time (its width is
 * the film's length), so a long film costs one element per lane, not one per span.
 */
const SpeakerMap = memo(function SpeakerMap({ lines, numbers, length, headRef }: {
  lines: TranscriptLine[]; numbers: number[]; length: number; headRef: { current: HTMLDivElement | null };
}) {
  const lanes = useMemo(() => speakerLanes(lines, numbers), [lines, numbers]);
  return (
    <div className="speaker-map" aria-hidden="true">
      <div className="map-head">
        <span>Who speaks when · whole film</span>
        <span className="mono">00:00:00 — {formatDuration(length / 1000)}</span>
      </div>
      <div className="map-lanes">
        {lanes.map((lane) => (
          <div key={lane.n} className="map-lane">
            <SpeakerTag n={lane.n === 0 ? null : lane.n} />
            <svg className="map-track" data-spk={lane.n === 0 ? undefined : speakerSlot(lane.n)}
              viewBox={`0 0 ${length} 1`} preserveAspectRatio="none">
              <path d={lane.spans.map((sp) => `M${sp.start} 0h${sp.end - sp.start}v1h${sp.start - sp.end}z`).join('')} />
            </svg>
          </div>
        ))}
        <div className="map-overlay"><div className="map-playhead" ref={headRef} /></div>
      </div>
    </div>
  );
});

interface BlockProps {
  lines: TranscriptLine[];
  selected: number | null;
  playing: number | null;
  editing: number | null;
  speakers: Speakers;
  numbers: number[];
  actions: RowActions;
}

const CueBlock = memo(function CueBlock({ lines, selected, playing, editing, speakers, numbers, actions }: BlockProps) {
  return (
    <div className="cue-block" role="presentation">
      {lines.map((line) => (
        <CueRow key={line.n} line={line} selected={line.n === selected} playing={line.n === playing}
          editing={line.n === editing} speakers={speakers} numbers={numbers} actions={actions} />
      ))}
    </div>
  );
});

interface RowProps {
  line: TranscriptLine;
  selected: boolean;
  playing: boolean;
  editing: boolean;
  speakers: Speakers;
  numbers: number[];
  actions: RowActions;
}

const CueRow = memo(function CueRow({ line, selected, playing, editing, speakers, numbers, actions }: RowProps) {
  const flagged = toCheck(line);
  const name = nameOf(speakers, line.speaker);
  return (
    <div id={`cue-${line.n}`} className="cue" role="option" aria-selected={selected}
      data-flagged={flagged ? '' : undefined} data-playing={playing ? '' : undefined}
      onClick={(e) => { if (!editing && e.button === 0) actions.press(line); }}>
      <div className="cue-main">
        <span className="mono cue-n">{line.n}</span>
        <span className="mono cue-time">{cueTime(line.start_ms)} → {cueTime(line.end_ms)}</span>
        <span className="cue-spk">
          <SpeakerTag n={line.speaker} />
          <span className="cue-spk-name">{line.speaker === null ? 'No speaker label' : name}</span>
        </span>
        {editing ? (
          <CueEdit line={line} actions={actions} />
        ) : (
          <span className="cue-text" onDoubleClick={() => actions.edit(line.n)}>
            {line.text}
            {flagged && <span className="flag-dot" role="img" aria-label="To check" title="To check" />}
          </span>
        )}
      </div>
      {selected && (
        <div className="cue-tools" onClick={(e) => e.stopPropagation()}>
          {line.flags.map((f) => (
            <span key={f} className="chip" data-tone={line.checked ? 'ok' : 'warn'}>
              {flagText(f)}
              {f === 'low_confidence' && line.confidence !== null && ` (lowest ${Math.round(line.confidence * 100)}%)`}
            </span>
          ))}
          <span className="note">Speaker</span>
          {numbers.slice(0, 9).map((k) => (
            <button key={k} type="button" className="spk-choice" aria-pressed={line.speaker === k} title={`Key ${k}`}
              onClick={() => actions.speaker(line.n, k)}>
              <SpeakerTag n={k} /> {nameOf(speakers, k) ?? `Speaker ${k}`}
            </button>
          ))}
          {!editing && (
            <>
              <Button variant="quiet" disabled={!canSplit(line.text)}
                title={canSplit(line.text) ? undefined : 'One word cannot be split'}
                onClick={() => actions.splitAt(line.n, line.text, null)}>
                Split cue
              </Button>
              <Button variant="quiet" onClick={() => actions.edit(line.n)}>Edit text</Button>
            </>
          )}
          {flagged && <Button variant="quiet" onClick={() => actions.confirm(line.n)}>Looks right ↵</Button>}
        </div>
      )}
    </div>
  );
});

function CueEdit({ line, actions }: { line: TranscriptLine; actions: RowActions }) {
  const [draft, setDraft] = useState(line.text);
  const area = useRef<HTMLTextAreaElement>(null);
  const closing = useRef(false);
  useEffect(() => { setDraft(line.text); }, [line.text]);
  useEffect(() => { area.current?.focus(); }, []);

  const commit = () => {
    if (closing.current) return;
    closing.current = true;
    actions.commit(line.n, draft);
  };
  useOpenEdit(commit);
  return (
    <span className="cue-edit-wrap">
      <textarea
        ref={area} className="cue-edit" rows={2} aria-label={`Text of cue ${line.n}`} value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onClick={(e) => e.stopPropagation()}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            commit();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            closing.current = true;
            actions.edit(null);
          }
        }}
      />
      <Button variant="quiet" className="split-caret"
        // Pressing the button must not take the focus from the text.
        onMouseDown={(e) => e.preventDefault()}
        onClick={(e) => {
          e.stopPropagation();
          actions.splitAt(line.n, draft, area.current?.selectionStart ?? null);
          area.current?.focus();
        }}>
        Split at the cursor
      </Button>
    </span>
  );
}

export function EditorSide({ editor }: { editor: Editor }) {
  const { transcript, numbers } = editor;
  const lines = transcript.lines;
  const counts = useMemo(() => {
    const c = new Map<number, number>();
    for (const l of lines) if (l.speaker !== null) c.set(l.speaker, (c.get(l.speaker) ?? 0) + 1);
    return c;
  }, [lines]);
  const preview = previewLines(lines, editor.selected);
  const selectedLine = editor.selected === null ? null : lines.find((l) => l.n === editor.selected) ?? null;
  return (
    <>
      <section className="side-section">
        {numbers.length === 0 ? (
          <>
            <h2>Speakers</h2>
            <p className="note">This file has no speaker labels, so every line counts as one voice. Transcribe the film here to label each speaker.</p>
          </>
        ) : (
          <SpeakerList editor={editor} counts={counts} />
        )}
      </section>
      <section className="side-section">
        <h2>Output file</h2>
        <p className="note">Each cue starts with its speaker tag. Tools 3 and 4 keep the tags, numbers and timecodes exactly.</p>
        <pre className="srt-preview mono" aria-label="The selected cue as it is saved">{preview.map(srtBlock).join('\n\n')}</pre>
        {selectedLine && selectedLine.flags.length > 0 && (
          <ul className="flag-list">{selectedLine.flags.map((f) => <li key={f}>{flagText(f)}</li>)}</ul>
        )}
      </section>
    </>
  );
}

function SpeakerList({ editor, counts }: { editor: Editor; counts: Map<number, number> }) {
  const { transcript, numbers, player } = editor;
  const [merging, setMerging] = useState<{ from: number; into: number } | null>(null);
  const label = (n: number) => `S${n} · ${nameOf(transcript.speakers, n) ?? `Speaker ${n}`}`;
  const toggleMerge = () => setMerging((m) => (m ? null : { from: numbers[1], into: numbers[0] }));

  return (
    <>
      <div className="side-head">
        <h2>Speakers</h2>
        {numbers.length >= 2 && <Button variant="quiet" onClick={toggleMerge}>Merge two</Button>}
      </div>
      {merging && (
        <form className="merge-form" onSubmit={(e) => {
          e.preventDefault();
          if (merging.from === merging.into) return;
          editor.apply((t) => merge(t, merging.from, merging.into));
          setMerging(null);
        }}>
          <label className="field">Move every line of
            <select className="select" value={merging.from} onChange={(e) => setMerging({ ...merging, from: Number(e.target.value) })}>
              {numbers.map((n) => <option key={n} value={n}>{label(n)}</option>)}
            </select>
          </label>
          <label className="field">to
            <select className="select" value={merging.into} onChange={(e) => setMerging({ ...merging, into: Number(e.target.value) })}>
              {numbers.map((n) => <option key={n} value={n}>{label(n)}</option>)}
            </select>
          </label>
          <Button type="submit" disabled={merging.from === merging.into}>Merge S{merging.from} into S{merging.into}</Button>
        </form>
      )}
      <ul className="speaker-rows">
        {numbers.map((n) => {
          const key = speakerKey(n);
          const name = transcript.speakers[key]?.name ?? '';
          const sample = longestLine(transcript.lines, n);
          const playing = player.playing === -n;
          return (
            <li key={n} className="speaker-row">
              <SpeakerTag n={n} size="lg" />
              <SpeakerName n={n} name={name} onName={(next) => editor.apply((t) => rename(t, key, next))} />
              <span className="mono note" title="Lines">{(counts.get(n) ?? 0).toLocaleString()}</span>
              <button type="button" className="round-btn" disabled={!player.canPlay || !sample}
                aria-label={playing ? `Stop S${n}` : `Play a sample of S${n}`}
                onClick={() => {
                  if (playing) player.stop();
                  else if (sample) player.play(-n, sample.start_ms, sample.end_ms);
                }}>
                <Icon name={playing ? 'pause' : 'play'} size={14} />
              </button>
            </li>
          );
        })}
      </ul>
    </>
  );
}

/** A speaker's name field: a name typed in it is kept when the field is left or taken away. */
function SpeakerName({ n, name, onName }: { n: number; name: string; onName: (name: string) => void }) {
  const [text, type, commit] = useTextEdit(name, (typed) => {
    const next = typed.trim();
    if (next !== name) onName(next);
  });
  return (
    <input
      className="input" value={text} aria-label={`Name for S${n}`}
      onChange={(e) => type(e.target.value)}
      onKeyDown={(e) => { if (e.key === 'Enter') e.currentTarget.blur(); }}
      onBlur={commit}
    />
  );
}
