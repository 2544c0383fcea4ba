// The Translate screen's saves, kept per film outside the screen: each
// film's Khmer lines (by the path of its file) and each film's glossary (by
// its folder). A save that failed stays here, for its own film, until it is
// written; the screen shows it again when the film comes back.
import { errorText } from '../../api';
import { useApp } from '../../stores/app';
import { Autosave } from '../../stores/saveQueue';
import { holdSave } from '../../stores/unsaved';
import type { Doc } from '../../types';
import { translateApi } from './api';
import { edits, GLOSSARY_DELAY_MS, SAVE_DELAY_MS } from './logic';

export const lineSaves = new Autosave<Doc>({
  write: (path, doc) => translateApi.save(path, edits(doc)),
  onError: (e) => useApp.getState().setError(`Could not save the translation. ${errorText(e)}`),
  delay: SAVE_DELAY_MS,
});

export const glossarySaves = new Autosave<Record<string, string>>({
  write: (dir, glossary) => translateApi.saveGlossary(dir, glossary),
  onError: (e) => useApp.getState().setError(errorText(e)),
  delay: GLOSSARY_DELAY_MS,
});

holdSave(lineSaves);
holdSave(glossarySaves);
