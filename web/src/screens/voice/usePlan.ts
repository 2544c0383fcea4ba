// The Voice screen's plan: the view of the film, the editor state (the draft
// and the texts shown) with its undo history, its save 400 ms after the last
// change through the page's one save line (kept per film outside the screen,
// so a failed save stays held for its own film), the quote 300 ms after a change,
// and the refresh of the view while a voicing job is unfinished. A paid
// answer that comes for a film goes to that film's plan, on screen or not,
// whether a Voice screen is open or not (`editFilmPlan`).
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../api';
import { useApp } from '../../stores/app';
import { newHistory, push, redo as redoStep, undo as undoStep, type History } from '../../stores/history';
import { isActive } from '../../stores/jobs';
import { getAt, mergeOnto, same, setAt, type Clash } from '../../stores/merge';
import { Autosave, inLine, settled, type SaveState } from '../../stores/saveQueue';
import { commitEdits, holdSave, writeFilm } from '../../stores/unsaved';
import type { Draft, Job, VoiceQuote, VoiceView } from '../../types';
import { useUndo } from '../../ui/useUndo';
import { useSaveState } from '../../ui/useSaveState';
import { translateApi } from '../translate/api';
import { voiceApi } from './api';
import { addClashes, clashesOf, settleClashes, voiceLater } from './clashes';
import { countCues, draftSignature, QUOTE_DELAY_MS, REFRESH_DELAY_MS, SAVE_DELAY_MS } from './logic';

export interface EditorState { draft: Draft; texts: Record<string, string> }
/** A change worked out from a film's plan and its view (its voices). */
export type FilmEdit = (s: EditorState, view: VoiceView) => EditorState;

const textsOf = (view: VoiceView) => Object.fromEntries(view.cues.map((c) => [String(c.n), c.text]));

function changedTexts(texts: Record<string, string>, saved: Record<string, string>): Record<string, string> {
  return Object.fromEntries(Object.entries(texts).filter(([n, t]) => saved[n] !== t));
}

/**
 * The user's plan (`mine`, made on `base`) put onto the plan and the texts as
 * the files hold them now (`theirs`): a line another screen changed
 * meanwhile, or a voice a guess set, is not written over; a line a run wrote
 * gives way to one the user typed during or after it; a field both changed
 * in an order the page cannot know stays as the file has it, and comes back
 * as a clash for the user to choose.
 */
async function ontoFile(dir: string, base: EditorState | undefined, mine: EditorState, theirs: EditorState) {
  const doc = (await translateApi.open(dir).catch(() => null))?.doc ?? null;
  return mergeOnto(base, mine, theirs, voiceLater(doc));
}

/**
 * Every film's plan saves, by the film's folder. Only the texts that differ
 * from the file go. A save written again after a refusal puts the user's
 * changes onto the files as they are then (`ontoFile`), and the file is
 * known to hold, of the user's changes, only what went.
 */
const planSaves = new Autosave<EditorState, { view: VoiceView | null; sent: Record<string, string>; clashes: Clash[] }>({
  write: async (target, state, { base, again }) => {
    let mine = state;
    let from = base;
    let clashes: Clash[] = [];
    if (again) {
      const v = await voiceApi.open(target);
      if (v) {
        from = { draft: v.draft, texts: textsOf(v) };
        ({ value: mine, clashes } = await ontoFile(target, base, state, from));
      }
    }
    const sent = changedTexts(mine.texts, from?.texts ?? {});
    return { view: await voiceApi.save(target, mine.draft, sent), sent, clashes };
  },
  holds: ({ clashes }, state) => clashes.reduce((s, c) => setAt(s, c.path, c.theirs), state),
  onError: (e) => useApp.getState().setError(`Could not save. ${errorText(e)}`),
  onSaved: (target, _state, { sent, clashes }) => {
    addClashes(target, clashes);
    if (Object.keys(sent).length > 0) void useApp.getState().refreshFilms();
  },
  delay: SAVE_DELAY_MS,
});
holdSave(planSaves);

type EditFilm = (target: string, edit: FilmEdit, saveAway: boolean) => void;

/**
 * Edits of films off screen whose save failed, by film: the film's next save
 * away, or its plan's next opening, takes them first, so a paid answer is
 * kept until it is written.
 */
const keptEdits = new Map<string, FilmEdit[]>();

function takeKept(target: string): FilmEdit[] {
  const kept = keptEdits.get(target) ?? [];
  keptEdits.delete(target);
  return kept;
}

/**
 * Reads film `target`'s saved draft, changes it and writes it back, in the
 * page's save line after the saves handed to it before.
 */
function saveDraftAway(target: string, edit: FilmEdit): void {
  let edits: FilmEdit[] = [];
  inLine(async () => {
    edits = [...takeKept(target), edit];
    const v = await voiceApi.open(target);
    if (!v) return;
    // A plan save of this film not yet written (refused, or still on its
    // way) holds what the user made: the edit goes on top of it, in the
    // film's own save line.
    const held = planSaves.newest(target);
    const was = held ?? { draft: v.draft, texts: textsOf(v) };
    const next = edits.reduce((s, f) => f(s, v), was);
    if (held) {
      if (next !== held) planSaves.schedule(target, next);
      return;
    }
    if (next.draft !== was.draft) await voiceApi.save(target, next.draft, {});
  }).catch((e) => {
    keptEdits.set(target, [...edits, ...takeKept(target)]);
    useApp.getState().setError(`Could not save. ${errorText(e)}`);
  });
}

/** The editFilm of the Voice screen's plan, while a Voice screen is open. */
let openPlan: EditFilm | null = null;

/**
 * Changes film `target`'s plan whatever is on screen when it comes: through
 * the open Voice screen's plan (its editFilm), or, with no Voice screen
 * open and `saveAway` set, in the film's saved draft.
 */
export const editFilmPlan: EditFilm = (target, edit, saveAway) => {
  if (openPlan) openPlan(target, edit, saveAway);
  else if (saveAway) saveDraftAway(target, edit);
};

export interface Plan {
  /** undefined while loading; null when the film has no Khmer subtitles. */
  view: VoiceView | null | undefined;
  present: EditorState | null;
  saveState: SaveState;
  quote: VoiceQuote | null;
  change: (edit: (s: EditorState) => EditorState) => void;
  /** Writes the film's pending saves now (the plan's, and those of other screens); false when one failed. */
  flush: () => Promise<boolean>;
  /** Quotes a film's draft (by default the film and draft on screen); the quote shows while that film is on screen. */
  askQuote: (asked?: { dir: string; draft: Draft }) => Promise<VoiceQuote | null>;
  setView: (view: VoiceView | null) => void;
  reload: () => void;
}

/**
 * The plan of film `dir` on the Voice screen. `rewritten` changes whenever a
 * run ends that rewrote the film's Khmer file: the plan is read again, with
 * the user's unwritten changes kept on top of the run's lines.
 */
export function usePlan(dir: string | null, engine: string, job: Job | null, rewritten = 0): Plan {
  const [view, setView] = useState<VoiceView | null | undefined>(undefined);
  // The editor state with the film it was opened for: an edit goes to that film.
  const [opened, setOpened] = useState<{ dir: string; history: History<EditorState> } | null>(null);
  const history = opened?.history ?? null;
  const saveState = useSaveState(planSaves, opened?.dir ?? null);
  const [quote, setQuote] = useState<VoiceQuote | null>(null);
  const [reloads, setReloads] = useState(0);
  const current = useRef(opened);
  current.current = opened;
  const dirRef = useRef(dir);
  dirRef.current = dir;
  const viewRef = useRef(view);
  viewRef.current = view;
  /** The film whose plan the history holds, once it is read. */
  const loadedFor = useRef<string | null>(null);
  /** Edits for the film on screen that came while its plan was being read. */
  const waiting = useRef<{ dir: string; edit: FilmEdit; saveAway: boolean }[]>([]);

  useEffect(() => planSaves.whenSaved((target, _state, { view: v, clashes }) => {
    if (v && target === dirRef.current) setView(v);
    // A clash leaves the file's value on screen; the user's is offered beside it.
    const o = current.current;
    if (clashes.length === 0 || o?.dir !== target) return;
    const shown = clashes.reduce((s, c) => (same(getAt(s, c.path), c.mine) ? setAt(s, c.path, c.theirs) : s), o.history.present);
    if (shown === o.history.present) return;
    current.current = { dir: target, history: { ...o.history, present: shown } };
    setOpened(current.current);
  }), []);

  // Read, changed and written in the save line, after the edits still pending:
  // a read of the film on screen waits for it.
  const saveAway = useCallback((target: string, edit: FilmEdit) => {
    void planSaves.flush();
    saveDraftAway(target, edit);
  }, []);

  const doneStamp = job?.state === 'done' ? job.updated_at : 0;
  const asked = useRef(0);
  useEffect(() => {
    const ask = ++asked.current;
    setView(undefined);
    setOpened(null);
    loadedFor.current = null;
    const away = waiting.current.filter((w) => w.dir !== dir);
    waiting.current = waiting.current.filter((w) => w.dir === dir);
    for (const w of away) if (w.saveAway) saveAway(w.dir, w.edit);
    if (dir === null) { setView(null); return; }
    void planSaves.flush().then(settled).then(async () => {
      const v = await voiceApi.open(dir);
      // Held changes go onto the file as it is now, which may hold a run's lines.
      const doc = v && planSaves.unwritten(dir) ? (await translateApi.open(dir).catch(() => null))?.doc ?? null : null;
      return { v, doc };
    }).then(({ v, doc }) => {
      if (ask !== asked.current) return;
      setView(v);
      if (!v) return;
      // A save of this film that still cannot be written is what the user made: shown, and held until written.
      let clashes: Clash[] = [];
      const state = planSaves.openedAs(dir, { draft: v.draft, texts: textsOf(v) }, (base, mine, theirs) => {
        const merged = mergeOnto(base, mine, theirs, voiceLater(doc));
        clashes = merged.clashes;
        return merged.value;
      });
      addClashes(dir, clashes);
      let h = newHistory(state);
      for (const f of takeKept(dir)) h = push(h, f(h.present, v));
      for (const w of waiting.current) h = push(h, w.edit(h.present, v));
      waiting.current = [];
      loadedFor.current = dir;
      current.current = { dir, history: h };
      setOpened(current.current);
      if (h.present !== state) planSaves.schedule(dir, h.present);
    }, (e) => {
      if (ask !== asked.current) return;
      setView(null);
      useApp.getState().setError(`Could not open the Khmer subtitles. ${errorText(e)}`);
    });
    // A text being typed goes with the rest of what is still to be saved.
    return () => {
      commitEdits();
      void planSaves.flush();
    };
  }, [dir, engine, doneStamp, rewritten, reloads, saveAway]);
  // Once the screen has gone no film is on screen: an answer still to come is saved from the file.
  useEffect(() => () => {
    dirRef.current = null;
    loadedFor.current = null;
    for (const w of waiting.current) if (w.saveAway) saveAway(w.dir, w.edit);
    waiting.current = [];
  }, [saveAway]);

  // While the job is unfinished, the cue states follow it; while it runs, the plan is locked.
  const unfinished = job !== null && job.state !== 'done';
  const busy = job !== null && isActive(job.state);
  useEffect(() => {
    if (!unfinished || dir === null) return;
    const timer = setTimeout(() => {
      void planSaves.flush(dir).then(() => voiceApi.open(dir)).then((v) => { if (dirRef.current === dir && v) setView(v); }, () => {});
    }, REFRESH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [unfinished, job?.parts_done, job?.state, dir]);

  const change = useCallback((step: (h: History<EditorState>) => History<EditorState>) => {
    const o = current.current;
    if (!o) return;
    const { dir: target, history: h } = o;
    const next = step(h);
    if (next === h) return;
    // A field the user changes again is chosen.
    settleClashes(target, clashesOf(target).filter((c) => !same(getAt(next.present, c.path), getAt(h.present, c.path))).map((c) => c.path));
    current.current = { dir: target, history: next };
    setOpened(current.current);
    if (planSaves.needsSave(target, next.present)) planSaves.schedule(target, next.present);
  }, []);

  const edit = useCallback((f: (s: EditorState) => EditorState) => change((h) => push(h, f(h.present))), [change]);
  // Changes film `target`'s plan: on screen, as an edit of its own (once the
  // plan is read); when it is not on screen and `saveAway` is set, its saved
  // draft, in the page's save line; otherwise not at all.
  const editFilm = useCallback((target: string, f: FilmEdit, away: boolean) => {
    const v = viewRef.current;
    if (loadedFor.current === target && dirRef.current === target && v) change((h) => push(h, f(h.present, v)));
    else if (dirRef.current === target) waiting.current.push({ dir: target, edit: f, saveAway: away });
    else if (away) saveAway(target, f);
  }, [change, saveAway]);
  // An answer that comes while this screen is open goes through its plan.
  useEffect(() => {
    openPlan = editFilm;
    return () => { if (openPlan === editFilm) openPlan = null; };
  }, [editFilm]);
  const undo = useCallback(() => change(undoStep), [change]);
  const redo = useCallback(() => change(redoStep), [change]);
  useUndo(history, undo, redo, { fields: 'input, textarea, select, dialog', locked: busy });

  const present = history?.present ?? null;
  const draft = present?.draft ?? (view ? view.draft : null);
  const signature = draft ? draftSignature(draft) : '';
  const toVoice = view ? countCues(view.cues).toVoice : 0;
  const viewEngine = view?.engine ?? '';
  const draftRef = useRef(draft);
  draftRef.current = draft;

  const askQuote = useCallback(async (asked?: { dir: string; draft: Draft }) => {
    const d = asked ? asked.draft : draftRef.current;
    const target = asked ? asked.dir : dirRef.current;
    if (!d || !target) return null;
    const q = await voiceApi.quote(target, d);
    if (dirRef.current === target) setQuote(q);
    return q;
  }, []);

  useEffect(() => { setQuote(null); }, [dir]);
  useEffect(() => {
    if (!dir || !signature) return;
    const timer = setTimeout(() => { void settled().then(() => askQuote()).catch(() => {}); }, QUOTE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [dir, signature, toVoice, viewEngine, askQuote]);

  return {
    view, present, saveState, quote, change: edit,
    flush: () => (current.current ? writeFilm(current.current.dir) : Promise.resolve(true)), askQuote,
    setView: (v) => setView(v),
    reload: () => setReloads((r) => r + 1),
  };
}
