// The Translate screen's document: the view of the film, the document's
// undo history, its save 500 ms after the last change (kept per film, in the
// page's one save line, so every action can first write what the user
// sees), the proposals to review and a cue handed over by another screen.
import { useCallback, useEffect, useRef, useState } from 'react';
import { core, errorText } from '../../api';
import { useApp } from '../../stores/app';
import { newHistory, push, redo as redoStep, undo as undoStep, type History } from '../../stores/history';
import { onto } from '../../stores/merge';
import { settled, type SaveState } from '../../stores/saveQueue';
import { commitEdits, holdSave, writeFilm } from '../../stores/unsaved';
import type { Doc, TranslateView } from '../../types';
import { useUndo } from '../../ui/useUndo';
import { useAskId, type AskId } from '../../ui/useAskId';
import { useSaveState } from '../../ui/useSaveState';
import { translateApi } from './api';
import { FOCUS_KEY, focusRequest, mergeDoc, setLineText, setLineTexts } from './logic';
import { glossarySaves, lineSaves } from './saves';

const showError = (e: unknown) => useApp.getState().setError(errorText(e));

export interface DocState {
  view: TranslateView | null;
  /** The film `view` was opened for: it lags behind `dir` until the new film's view arrives. */
  viewDir: string | null;
  history: History<Doc> | null;
  /**
   * Editing waits: a job is writing the file, or the document on screen is not
   * yet the one on disk (a finished job's file, a reload or another film on its
   * way, or an open that failed), so an edit, an undo or Use now would be
   * written over lines the user has not seen.
   */
  locked: boolean;
  /**
   * The ask the document on screen is read for: the film, its newest finished
   * run and the reloads. A reply to an action is applied only while its ask is current.
   */
  ask: AskId;
  /** Why the last open failed; editing waits until `reload` opens the file. */
  openError: string | null;
  saveState: SaveState;
  proposals: Record<string, string>;
  keySaved: boolean | null;
  /** A cue another screen asked to open, once per view. */
  focusAsked: number | null;
  setText: (n: number, text: string) => void;
  applyProposals: (chosen: Record<string, string>) => void;
  discardProposals: () => void;
  /** Writes the film's pending saves now (its lines, its glossary, and those of other screens); false when one failed (the action must not start). */
  flush: () => Promise<boolean>;
  /** Opens the film's file again: after Keep, a change of engine or key, or a failed open. */
  reload: () => void;
  readKeys: () => void;
}

/**
 * `dir` is the film; `reopen` changes when the film's newest translation job
 * becomes done; `running` while a job of the film is queued or running.
 */
export function useDocument(dir: string | null, reopen: number, running: boolean): DocState {
  const [view, setView] = useState<TranslateView | null>(null);
  const [viewDir, setViewDir] = useState<string | null>(null);
  const [history, setHistory] = useState<History<Doc> | null>(null);
  const [proposals, setProposals] = useState<Record<string, string>>({});
  const [keySaved, setKeySaved] = useState<boolean | null>(null);
  const [focusAsked, setFocusAsked] = useState<number | null>(null);
  const [reloads, setReloads] = useState(0);
  // By number, not by film: film A, then B, then A again waits for A's new
  // view, and does not take the first one for an answer.
  const ask = useAskId([dir, reopen, reloads]);
  /** The ask the shown view answers. */
  const [openedFor, setOpenedFor] = useState<number | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  const current = useRef<{ history: History<Doc> | null; out: string | null; dir: string | null }>({ history: null, out: null, dir: null });
  current.current = { history, out: view?.out ?? null, dir: viewDir };
  const saveState = useSaveState(lineSaves, view?.out ?? null);

  const readKeys = useCallback(() => {
    core.keyStatuses().then((k) => setKeySaved(k.gemini), showError);
  }, []);

  useEffect(() => {
    const wanted = ask.id;
    setOpenError(null);
    if (dir === null) {
      setOpenedFor(wanted);
      setView(null);
      setViewDir(null);
      setHistory(null);
      return;
    }
    // Whatever is still to be saved goes first, this screen's and the screen left's.
    void lineSaves.flush().then(() => glossarySaves.flush()).then(settled).then(() => translateApi.open(dir)).then((v) => {
      if (!ask.current(wanted)) return;
      // scripts/measure-dub.mjs times the editor's first paint from here.
      performance.mark('translation-arrived');
      setOpenedFor(wanted);
      // What still waits to be saved for this film is shown over its files, as it stays held until written.
      const doc = v.doc ? lineSaves.openedAs(v.out, v.doc, mergeDoc) : null;
      const glossary = glossarySaves.openedAs(dir, v.glossary, onto);
      setView(glossary === v.glossary ? v : { ...v, glossary });
      setViewDir(dir);
      setHistory(doc ? newHistory(doc) : null);
      setProposals(v.doc?.proposals ?? {});
      setFocusAsked(null);
      if (v.doc) {
        const n = focusRequest(sessionStorage.getItem(FOCUS_KEY), v.out, v.doc);
        if (n !== null) {
          sessionStorage.removeItem(FOCUS_KEY);
          setFocusAsked(n);
        }
      }
      readKeys();
    }, (e) => {
      if (!ask.current(wanted)) return;
      setOpenError(errorText(e));
    });
    // A line being typed goes with the rest of what is still to be saved.
    return () => {
      commitEdits();
      void lineSaves.flush();
      void glossarySaves.flush();
    };
  }, [ask, dir, readKeys]);

  // An edit of a view that does not answer the newest ask (the file before a
  // run or a reload, a failed reopen, an earlier visit of the film) would be
  // typed over lines the user has not seen.
  const locked = running || openedFor !== ask.id;
  const lockedNow = useRef(locked);
  lockedNow.current = locked;

  const change = useCallback((step: (h: History<Doc>) => History<Doc>) => {
    const { history: h, out, dir: film } = current.current;
    if (!h || !out || lockedNow.current) return;
    const next = step(h);
    if (next === h) return;
    current.current = { history: next, out, dir: film };
    setHistory(next);
    if (lineSaves.needsSave(out, next.present)) lineSaves.schedule(out, next.present);
  }, []);

  const setText = useCallback((n: number, text: string) => change((h) => push(h, setLineText(h.present, n, text))), [change]);
  const undo = useCallback(() => change(undoStep), [change]);
  const redo = useCallback(() => change(redoStep), [change]);
  useUndo(history, undo, redo, { locked });

  // While editing waits, the proposals stay, on screen and on disk: using
  // them changes nothing then (see change), so they must not be cleared.
  // Paid proposals that were used leave the file only once their lines are
  // saved: a save that fails keeps them to use again.
  const clearProposals = (used: boolean) => {
    const out = current.current.out;
    if (lockedNow.current || !out) return;
    const asked = ask.id;
    const clearing = (async () => {
      if (used && !(await lineSaves.flush(out))) return;
      if (ask.current(asked)) setProposals({});
      await translateApi.clearProposals(out).catch(showError);
    })();
    // The window's close waits for it as for a save.
    const release = holdSave({ flush: () => clearing });
    void clearing.finally(release);
  };

  return {
    view, viewDir, history, locked, ask, openError, saveState, proposals, keySaved, focusAsked, setText,
    applyProposals: (chosen) => {
      change((h) => push(h, setLineTexts(h.present, chosen)));
      clearProposals(true);
    },
    discardProposals: () => clearProposals(false),
    flush: () => {
      const film = current.current.dir;
      return film ? writeFilm(film) : Promise.resolve(true);
    },
    reload: () => setReloads((r) => r + 1),
    readKeys,
  };
}
