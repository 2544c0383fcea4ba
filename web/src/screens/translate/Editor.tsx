// The translation editor's pieces: the time-to-say gauge, the cue table
// with its multiple selection, in-place editing and follow mode, and the
// panel of one cue. The screen owns the document and every command.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import type { Alternatives, DocLine, Pace } from '../../types';
import { Button } from '../../ui/Button';
import { SpeakerTag } from '../../ui/SpeakerTag';
import { useOpenEdit, useTextEdit } from '../../ui/useOpenEdit';
import { approxText, GAUGE_TICK, gaugePercent, measureLine, oneDecimal, plainText } from './measure';
import { all, move, one, pick, toggle, type CueSelection } from './selection';

function startTime(ms: number): string {
  const s = Math.floor(ms / 1000);
  const two = (v: number) => String(v).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

export const TimeToSay = memo(function TimeToSay({ pace, line, text }: { pace: Pace; line: DocLine; text: string }) {
  const m = measureLine(pace, line, text);
  return (
    <div className="fit" data-long={m.tooLong ? '' : undefined}>
      <div className="fit-bar" aria-hidden="true">
        <span style={{ width: `${gaugePercent(m)}%` }} />
        <i style={{ left: `${GAUGE_TICK}%` }} />
      </div>
      <span className="mono fit-label">{plainText(m)}{m.tooLong && <span className="sr-only"> (too long)</span>}</span>
    </div>
  );
});

export interface RowActions {
  pick: (n: number, how: { range?: boolean; toggle?: boolean }) => void;
  setText: (n: number, text: string) => void;
}

interface RowProps {
  pace: Pace;
  line: DocLine;
  picked: boolean;
  focused: boolean;
  pending: string | null;
  locked: boolean;
  /** Raised by Enter or F2 on the table: start editing this row. */
  editSignal: number;
  actions: RowActions;
}

/** A row's Khmer being typed in place: committed by Enter, by leaving it, or when it is taken away. */
function RowEdit({ line, setText, close }: { line: DocLine; setText: (n: number, text: string) => void; close: () => void }) {
  const area = useRef<HTMLTextAreaElement>(null);
  const typed = useRef(line.text);
  const done = useRef(false);
  useLayoutEffect(() => {
    const a = area.current;
    if (a) { a.focus(); a.setSelectionRange(a.value.length, a.value.length); }
  }, []);
  const commit = () => {
    if (done.current) return;
    done.current = true;
    close();
    if (typed.current.trim() !== line.text) setText(line.n, typed.current);
  };
  useOpenEdit(commit);
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    e.stopPropagation();
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); commit(); }
    if (e.key === 'Escape') {
      e.preventDefault();
      done.current = true;
      close();
    }
  };
  return (
    <textarea ref={area} className="tr-edit khmer" rows={2} defaultValue={line.text} aria-label={`Khmer of cue ${line.n}`}
      onChange={(e) => { typed.current = e.target.value; }}
      onKeyDown={onKey} onBlur={commit} onMouseDown={(e) => e.stopPropagation()} />
  );
}

export const CueRow = memo(function CueRow({ pace, line, picked, focused, pending, locked, editSignal, actions }: RowProps) {
  const [editing, setEditing] = useState(false);
  useEffect(() => { if (locked) setEditing(false); }, [locked]);
  useEffect(() => { if (editSignal > 0 && !locked) setEditing(true); }, [editSignal, locked]);
  const close = useCallback(() => setEditing(false), []);

  const onPress = (e: MouseEvent) => {
    if (e.button !== 0 || editing) return;
    if (e.shiftKey) e.preventDefault();
    actions.pick(line.n, { range: e.shiftKey, toggle: e.metaKey || e.ctrlKey });
  };
  return (
    <div className="tr-row" id={`tr-${line.n}`} role="option" aria-selected={picked}
      data-focus={focused ? '' : undefined} data-failed={line.failed ? '' : undefined}
      data-pending={pending ? '' : undefined} data-edit={editing ? '' : undefined} onMouseDown={onPress}>
      <span className="tr-check" aria-hidden="true"
        onMouseDown={(e) => { if (e.button !== 0) return; e.stopPropagation(); actions.pick(line.n, { toggle: true }); }} />
      <span className="mono tr-n">{line.n}</span>
      <span className="mono tr-time">{startTime(line.start_ms)}</span>
      <SpeakerTag n={line.speaker} />
      <span className="tr-src">
        {line.source ?? <span className="muted">Not in the source</span>}
        {line.stale && <span className="chip tr-chip" data-tone="warn">Changed since translated</span>}
      </span>
      <span className="tr-km-cell" title={locked ? 'Editing waits for the running translation' : 'Double-click to edit'}
        onDoubleClick={() => { if (!locked) setEditing(true); }}>
        {editing ? (
          <RowEdit line={line} setText={actions.setText} close={close} />
        ) : (
          <span className="khmer tr-km">{line.text || (pending ? <span className="tr-pending">{pending}</span> : null)}</span>
        )}
        {line.failed && <span className="tr-failed">Failed: {line.failed}</span>}
        {line.edited && <span className="sr-only"> (edited by you)</span>}
      </span>
      {line.text ? <TimeToSay pace={pace} line={line} text={line.text} /> : <span />}
    </div>
  );
});

export interface LiveTable { working: ReadonlySet<number>; running: boolean; follow: boolean; onManualScroll: () => void }

interface TableProps {
  pace: Pace;
  lines: readonly DocLine[];
  selection: CueSelection;
  onSelect: (s: CueSelection) => void;
  locked: boolean;
  setText: (n: number, text: string) => void;
  live?: LiveTable;
}

const TABLE_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);

export function CueTable({ pace, lines, selection, onSelect, locked, setText, live }: TableProps) {
  const scroll = useRef<HTMLDivElement>(null);
  const state = useRef({ selection, lines, onSelect });
  state.current = { selection, lines, onSelect };
  const shown = () => state.current.lines.map((l) => l.n);
  const [edit, setEdit] = useState<{ n: number; signal: number }>({ n: -1, signal: 0 });

  // Made once per setText, so a new selection redraws only the rows it touches.
  const actions = useMemo<RowActions>(() => ({
    pick: (n, how) => state.current.onSelect(pick(state.current.selection, shown(), n, how)),
    setText,
  }), [setText]);

  useEffect(() => {
    if (selection.focus === null) return;
    document.getElementById(`tr-${selection.focus}`)?.scrollIntoView({ block: 'nearest' });
  }, [selection.focus]);

  // Follow: keep the batch being translated in the middle of the area.
  const followed = live?.follow ? [...live.working][0] ?? null : null;
  useEffect(() => {
    const area = scroll.current;
    if (followed === null || !area) return;
    const row = document.getElementById(`tr-${followed}`);
    if (!row) return;
    const target = row.offsetTop - area.clientHeight / 2 + row.offsetHeight / 2;
    const far = Math.abs(row.offsetTop - area.scrollTop) > 3 * area.clientHeight;
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    area.scrollTo({ top: target, behavior: far || reduced ? 'auto' : 'smooth' });
    // Rows may change height on the way: centre once more when the scroll ends.
    const again = () => area.scrollTo({ top: row.offsetTop - area.clientHeight / 2 + row.offsetHeight / 2 });
    area.addEventListener('scrollend', again, { once: true });
    return () => area.removeEventListener('scrollend', again);
  }, [followed]);

  const manual = () => { if (live?.follow) live.onManualScroll(); };

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const t = e.target as HTMLElement;
    if (t.closest('textarea, input, button') && t !== e.currentTarget) return;
    const sel = state.current.selection;
    if (TABLE_KEYS.has(e.key)) manual();
    let next: CueSelection | null = null;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') next = move(sel, shown(), e.key === 'ArrowDown' ? 1 : -1, e.shiftKey);
    else if (e.key === ' ' && sel.focus !== null) next = toggle(sel, sel.focus);
    else if (e.key.toLowerCase() === 'a' && (e.metaKey || e.ctrlKey)) next = all(sel, shown());
    else if (e.key === 'Escape' && sel.picked.size > 1 && sel.focus !== null) next = one(sel.focus);
    else if ((e.key === 'Enter' || e.key === 'F2') && sel.focus !== null && !locked) {
      e.preventDefault();
      setEdit((x) => ({ n: sel.focus!, signal: x.signal + 1 }));
      return;
    } else if (!(e.key === ' ' || e.key === 'Escape')) return;
    e.preventDefault();
    if (next) state.current.onSelect(next);
  };

  const pendingText = live ? (live.running ? 'Translating…' : 'Not translated yet') : null;
  return (
    <div className="tr-scroll" ref={scroll} data-live={live ? '' : undefined}
      onWheel={manual} onTouchMove={manual} onMouseDown={(e) => { if (e.target === e.currentTarget) manual(); }}>
      <div className="tr-head" aria-hidden="true">
        <span /><span>#</span><span>Start</span><span>Who</span><span>Source</span><span>Khmer</span><span>Time to say it</span>
      </div>
      <div className="tr-list" role="listbox" aria-label="Cues" aria-multiselectable="true" tabIndex={0}
        aria-activedescendant={selection.focus !== null ? `tr-${selection.focus}` : undefined} onKeyDown={onKey}>
        {lines.map((line) => (
          <CueRow key={line.n} pace={pace} line={line} picked={selection.picked.has(line.n)} focused={selection.focus === line.n}
            pending={pendingText && live?.working.has(line.n) && !line.text ? pendingText : null}
            locked={locked} editSignal={edit.n === line.n ? edit.signal : 0} actions={actions} />
        ))}
        {lines.length === 0 && <p className="empty-line">No cues match.</p>}
      </div>
    </div>
  );
}

/** Suggestions for cue `n`: on their way (`busy`), come, or failed. */
export interface AltState { n: number; busy: boolean; alts: Alternatives | null; error: string | null }

interface PanelProps {
  /** The film the line belongs to: what is typed goes to its cue of this film. */
  film: string | null;
  pace: Pace;
  line: DocLine;
  locked: boolean;
  alt: AltState | null;
  /** A press of "Ask for a shorter and a closer line" is at work for this cue. */
  asking?: boolean;
  onText?: (text: string) => void;
  onAsk?: () => void;
  onRetranslate?: () => void;
}

export function CuePanel({ film, pace, line, locked, alt, asking = false, onText, onAsk, onRetranslate }: PanelProps) {
  const [text, setTextLocal, commit] = useTextEdit(line.text, (typed) => {
    if (typed.trim() !== line.text) onText?.(typed);
  }, `${film}|${line.n}`);
  const m = measureLine(pace, line, text.trim());
  const mine = alt && alt.n === line.n ? alt : null;
  return (
    <section className="side-section cue-panel">
      <div className="cue-panel-head">
        <SpeakerTag n={line.speaker} />
        <h2>Cue {line.n}</h2>
        <span className="mono note">{oneDecimal(Math.max(0, line.end_ms - line.start_ms) / 1000)} s available</span>
      </div>
      {line.source && <p className="muted tr-quote">“{line.source}”</p>}
      {line.failed && <div className="fail-box" role="alert">Failed: {line.failed}. Retranslate this cue, or type the Khmer yourself.</div>}
      <label className="field">
        <span>Khmer</span>
        <textarea className="tr-panel-edit khmer" rows={3} value={text} disabled={locked}
          onChange={(e) => setTextLocal(e.target.value)} onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); commit(); }
            if (e.key === 'Escape') setTextLocal(line.text);
          }} />
      </label>
      <p className="fit-line" data-long={m.tooLong ? '' : undefined}>
        {text.trim() ? 'Spoken at a normal pace' : 'No Khmer yet'}
        {text.trim() && <span className="mono"> {approxText(m)}</span>}
      </p>
      {onAsk && (
        <>
          <p className="label">Other ways to say it</p>
          {mine?.alts ? (
            <div className="alts">
              {([['Shorter', mine.alts.shorter], ['Closer to the source', mine.alts.closer]] as const).map(([name, km]) => {
                const am = measureLine(pace, line, km);
                return (
                  <div key={name} className="alt-card">
                    <p className="khmer alt-km">{km}</p>
                    <div className="alt-foot">
                      <span>{name}</span>
                      <span className="mono" data-long={am.tooLong ? '' : undefined}>{approxText(am)}</span>
                      <Button disabled={locked || km === line.text} onClick={() => onText?.(km)}>Use</Button>
                    </div>
                  </div>
                );
              })}
            </div>
          ) : (
            <Button disabled={locked || asking || mine?.busy === true || !line.text} title={!line.text ? 'Translate the cue first' : undefined}
              onClick={onAsk}>{asking || mine?.busy ? 'Asking…' : 'Ask for a shorter and a closer line'}</Button>
          )}
          {mine?.error && <p className="field-error" role="alert">{mine.error}</p>}
        </>
      )}
      {onRetranslate && <Button disabled={locked} onClick={onRetranslate}>Retranslate this cue</Button>}
    </section>
  );
}
