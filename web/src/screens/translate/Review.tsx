// The review of shorter-line proposals, and the film's glossary.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { DocLine, Pace } from '../../types';
import { Button } from '../../ui/Button';
import { SpeakerTag } from '../../ui/SpeakerTag';
import { chosenOf, glossaryOf, reviewEntries, ticksFor, type GlossaryRow, type Ticks } from './logic';
import { approxText } from './measure';
import { glossarySaves } from './saves';

interface ReviewProps {
  pace: Pace;
  lines: readonly DocLine[];
  proposals: Record<string, string>;
  /** Editing waits (see the document's `locked`): the proposals can be neither used nor discarded. */
  locked: boolean;
  onUse: (chosen: Record<string, string>) => void;
  onDiscard: () => void;
}

export function ShorterReview({ pace, lines, proposals, locked, onUse, onDiscard }: ReviewProps) {
  const entries = useMemo(() => reviewEntries(pace, lines, proposals), [pace, lines, proposals]);
  const [held, setHeld] = useState<Ticks | null>(null);
  const ticked = ticksFor(held, proposals, entries);
  const chosen = chosenOf(entries, ticked);
  const count = Object.keys(chosen).length;
  const stillLong = entries.filter((e) => e.then.tooLong).length;
  const flip = (n: number) => {
    const next = new Set(ticked);
    if (next.has(n)) next.delete(n); else next.add(n);
    setHeld({ of: proposals, on: next });
  };
  return (
    <div className="review">
      <div className="review-head">
        <h2>Shorter lines to review</h2>
        <p className="note">
          {entries.length} proposals. Tick the ones to use; nothing in the file changes until you press Use. {stillLong > 0 && `${stillLong} are still too long.`}
        </p>
        <Button variant="quiet" disabled={locked} onClick={onDiscard}>Discard all</Button>
        <Button variant="primary" disabled={locked || count === 0} onClick={() => onUse(chosen)}>
          Use {count} ticked
        </Button>
      </div>
      {entries.map(({ line, proposal, now, then }) => (
        <label key={line.n} className="review-row">
          <input type="checkbox" checked={ticked.has(line.n)} onChange={() => flip(line.n)} aria-label={`Use the shorter line for cue ${line.n}`} />
          <span className="mono tr-n">{line.n}</span>
          <SpeakerTag n={line.speaker} />
          <span className="review-pair">
            <span className="khmer review-old">{line.text}</span>
            <span className="mono review-fit" data-long="">Now {approxText(now)}</span>
            <span className="khmer">{proposal}</span>
            <span className="mono review-fit" data-long={then.tooLong ? '' : undefined}>Shorter {approxText(then)}</span>
          </span>
        </label>
      ))}
    </div>
  );
}

let rowIds = 0;
const rowsOf = (value: Record<string, string>): GlossaryRow[] =>
  Object.entries(value).map(([term, km]) => ({ id: ++rowIds, term, km }));

/**
 * Film `dir`'s glossary. An edit is saved a moment after the last keystroke,
 * for that film, by the film's glossary save (see saves): one still waiting
 * when the glossary leaves the screen, its film is opened again (the open
 * writes first) or the studio ends is written then, not dropped.
 */
export function GlossaryEditor({ dir, value }: { dir: string; value: Record<string, string> }) {
  const [rows, setRows] = useState<GlossaryRow[]>(() => rowsOf(value));
  const [seen, setSeen] = useState(value);
  const [fresh, setFresh] = useState<number | null>(null);
  const changed = useRef(false);
  if (seen !== value) {
    setSeen(value);
    setRows(rowsOf(value));
    changed.current = false;
  }

  useEffect(() => {
    if (changed.current) glossarySaves.schedule(dir, glossaryOf(rows));
  }, [dir, rows]);
  useEffect(() => () => void glossarySaves.flush(dir), [dir]);

  const change = (next: GlossaryRow[]) => { changed.current = true; setRows(next); };
  const set = (id: number, field: 'term' | 'km', text: string) =>
    change(rows.map((r) => (r.id === id ? { ...r, [field]: text } : r)));

  return (
    <div className="glossary">
      <div className="side-head">
        <b>Glossary</b>
        <Button variant="quiet" onClick={() => { const id = ++rowIds; setFresh(id); change([...rows, { id, term: '', km: '' }]); }}>Add term</Button>
      </div>
      {rows.length === 0 && <p className="note">Names and words that must always come out the same, like a character&apos;s name.</p>}
      <ul>
        {rows.map((r) => {
          const name = r.term.trim() || 'this term';
          return (
            <li key={r.id}>
              <input className="input input-sm" aria-label="Term" placeholder="Term or name" value={r.term}
                autoFocus={r.id === fresh} onChange={(e) => set(r.id, 'term', e.target.value)} />
              <svg width="14" height="10" viewBox="0 0 24 12" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true"><path d="M2 6h19M16 2l5 4-5 4" /></svg>
              <input className="input input-sm khmer" aria-label={`Khmer for ${name}`} placeholder="ខ្មែរ" value={r.km}
                onChange={(e) => set(r.id, 'km', e.target.value)} />
              <button type="button" className="icon-btn" aria-label={`Remove ${name}`} onClick={() => change(rows.filter((x) => x.id !== r.id))}>
                <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.2" aria-hidden="true"><path d="M6 6l12 12M18 6L6 18" /></svg>
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
