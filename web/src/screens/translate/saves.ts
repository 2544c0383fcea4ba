// The Translate screen's saves, kept per film outside the screen: each
// film's Khmer lines (by the path of its file) and each film's glossary (by
// its folder). A save that failed stays here, for its own film, until it is
// written; the screen shows it again when the film comes back. A save sends
// the user's changes only, and one written again after a refusal puts them
// onto the file as it is by then, so a run's lines or another screen's edit
// made meanwhile are not written over.
import { errorText } from '../../api';
import { useApp } from '../../stores/app';
import { onto } from '../../stores/merge';
import { Autosave } from '../../stores/saveQueue';
import { holdSave } from '../../stores/unsaved';
import type { Doc } from '../../types';
import { translateApi } from './api';
import { edits, GLOSSARY_DELAY_MS, mergeDoc, SAVE_DELAY_MS } from './logic';

const filmOf = (path: string) => path.slice(0, path.lastIndexOf('/'));

export const lineSaves = new Autosave<Doc>({
  write: async (path, doc, { base, again }) => {
    let from = base;
    let mine = doc;
    if (again) {
      const now = await translateApi.open(filmOf(path));
      if (now.out === path && now.doc) {
        mine = mergeDoc(base, doc, now.doc);
        from = now.doc;
      }
    }
    const changed = edits(from, mine);
    if (changed.length > 0) await translateApi.save(path, changed);
  },
  onError: (e) => useApp.getState().setError(`Could not save the translation. ${errorText(e)}`),
  delay: SAVE_DELAY_MS,
});

export const glossarySaves = new Autosave<Record<string, string>>({
  write: async (dir, glossary, { base, again }) => {
    await translateApi.saveGlossary(dir, again ? onto(base, glossary, (await translateApi.open(dir)).glossary) : glossary);
  },
  onError: (e) => useApp.getState().setError(errorText(e)),
  delay: GLOSSARY_DELAY_MS,
});

holdSave(lineSaves);
holdSave(glossarySaves);
