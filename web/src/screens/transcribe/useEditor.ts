// The transcript editor's state: the opened transcript with its undo history,
// the save after each change, the selection and what the list shows, and the
// player. The Transcribe screen holds it and draws the editor's columns.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { core, errorText } from '../../api';
import { useApp } from '../../stores/app';
import type { Transcript } from '../../types';
import { settled } from '../../stores/saveQueue';
import { commitEdits, holdSave } from '../../stores/unsaved';
import { useSaveState } from '../../ui/useSaveState';
import { Autosave, type SaveState } from './autosave';
import { usePlayer, type Player } from './player';
import {
  countToCheck, mergeTranscript, newHistory, push, redo as redoStep, speakerNumbers, undo as undoStep, type FilterId, type History,
} from './transcript';

export interface Editor {
  path: string;
  transcript: Transcript;
  saveState: SaveState;
  /** Speaker numbers of the map and the lines, ascending (kept identical while unchanged). */
  numbers: number[];
  toCheck: number;
  /** Applies one edit; an edit that changes nothing adds no step and saves nothing. */
  apply: (edit: (t: Transcript) => Transcript) => void;
  selected: number | null;
  select: (n: number | null) => void;
  editing: number | null;
  setEditing: (n: number | null) => void;
  filter: FilterId;
  setFilter: (f: FilterId) => void;
  search: string;
  setSearch: (text: string) => void;
  player: Player;
}

/**
 * Every film's transcript saves, by the transcript's path, kept outside the
 * screen: a save that failed stays held for its own transcript until it is
 * written, and the editor shows it again when the transcript comes back.
 * Written again after a refusal, it is put onto the transcript as the file
 * holds it then: a new transcription made meanwhile is not written over.
 */
const transcriptSaves = new Autosave(
  async (p, t, { base, again }) => core.saveTranscript(p, again ? mergeTranscript(base, t, await core.openTranscript(p)) : t),
  () => {},
  (text) => useApp.getState().setError(text),
);
holdSave(transcriptSaves);

function sameNumbers(a: number[], b: number[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

/**
 * Opens `path` whenever it or `reopen` changes (a newer finished job), and
 * closes when `path` is null. `dir` is the film whose cues-to-check count
 * the header shows.
 */
export function useTranscriptEditor(path: string | null, reopen: number, dir: string | null): Editor | null {
  const [opened, setOpened] = useState<{ path: string; history: History } | null>(null);
  const saveState = useSaveState(transcriptSaves, opened?.path ?? null);
  const [selected, setSelected] = useState<number | null>(null);
  const [editing, setEditing] = useState<number | null>(null);
  const [filter, setFilter] = useState<FilterId>('all');
  const [search, setSearch] = useState('');
  const current = useRef(opened);
  current.current = opened;
  const asked = useRef(0);

  // Open on a new path or a newer job; first send what is still to be saved,
  // and wait for saves another editor left on their way.
  useEffect(() => {
    const ask = ++asked.current;
    setOpened(null);
    setSelected(null);
    setEditing(null);
    setFilter('all');
    setSearch('');
    if (path === null) return;
    void transcriptSaves.flush().then(settled).then(() => core.openTranscript(path)).then(
      (transcript) => {
        if (ask !== asked.current) return;
        // scripts/measure-editor.mjs times the editor's first paint from here.
        performance.mark('transcript-arrived');
        // A save of this transcript that still cannot be written is what the user made: shown, and held until written.
        setOpened({ path, history: newHistory(transcriptSaves.openedAs(path, transcript, mergeTranscript)) });
      },
      (e) => {
        if (ask === asked.current) useApp.getState().setError(`Could not open the transcript. ${errorText(e)}`);
      },
    );
    // Another film, a newer run or another screen: a cue being typed is kept and saved with the rest.
    return () => {
      commitEdits();
      void transcriptSaves.flush();
    };
  }, [path, reopen]);

  const change = useCallback((step: (h: History) => History) => {
    const o = current.current;
    if (!o) return;
    const history = step(o.history);
    if (history === o.history || history.present === o.history.present) return;
    const next = { path: o.path, history };
    current.current = next;
    setOpened(next);
    transcriptSaves.schedule(o.path, history.present);
  }, []);

  const apply = useCallback((edit: (t: Transcript) => Transcript) => {
    change((h) => push(h, edit(h.present)));
  }, [change]);
  const undo = useCallback(() => change(undoStep), [change]);
  const redo = useCallback(() => change(redoStep), [change]);

  const history = opened?.history ?? null;

  // The header's undo and redo, and the keys for them anywhere on the page.
  useEffect(() => {
    if (!history) {
      useApp.setState({ history: null });
      return;
    }
    useApp.setState({ history: { canUndo: history.past.length > 0, canRedo: history.future.length > 0, undo, redo } });
  }, [history, undo, redo]);
  useEffect(() => () => useApp.setState({ history: null }), []);
  const isOpen = opened !== null;
  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key.toLowerCase() !== 'z' || !(e.metaKey || e.ctrlKey)) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
      e.preventDefault();
      if (e.shiftKey) redo(); else undo();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isOpen, undo, redo]);

  const transcript = history?.present ?? null;
  const numbersRef = useRef<number[]>([]);
  const numbers = useMemo(() => {
    if (!transcript) return numbersRef.current;
    const next = speakerNumbers(transcript);
    if (!sameNumbers(next, numbersRef.current)) numbersRef.current = next;
    return numbersRef.current;
  }, [transcript]);
  const toCheck = useMemo(() => (transcript ? countToCheck(transcript.lines) : 0), [transcript]);

  useEffect(() => {
    if (!transcript || dir === null) return;
    useApp.setState((s) => (s.toCheck[dir] === toCheck ? s : { toCheck: { ...s.toCheck, [dir]: toCheck } }));
  }, [transcript, dir, toCheck]);

  const player = usePlayer(transcript?.audio ?? null);

  const select = useCallback((n: number | null) => {
    setSelected(n);
    setEditing((e) => (e === n ? e : null));
  }, []);

  if (!opened || !transcript) return null;
  return {
    path: opened.path, transcript, saveState, numbers, toCheck, apply,
    selected, select, editing, setEditing, filter, setFilter, search, setSearch, player,
  };
}
