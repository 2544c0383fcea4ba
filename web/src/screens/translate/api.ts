// The Translate screen's commands.
import { callCommand } from '../../api';
import type { Alternatives, TranslatePlan, TranslateProgress, TranslateQuote, TranslateView, Job } from '../../types';

export const translateApi = {
  open: (dir: string) => callCommand<TranslateView>('translate_open', { dir }),
  quote: (plan: TranslatePlan) => callCommand<TranslateQuote>('translate_quote', { plan }),
  start: (plan: TranslatePlan) => callCommand<Job>('start_translate', { plan }),
  alternatives: (plan: TranslatePlan, n: number) => callCommand<Alternatives>('translate_alternatives', { plan, n }),
  progress: (dir: string, id: string) => callCommand<TranslateProgress>('translate_progress', { dir, id }),
  save: (path: string, edits: { n: number; text: string; edited: boolean }[]) => callCommand<null>('translate_save', { path, edits }),
  keep: (path: string) => callCommand<null>('translate_keep', { path }),
  clearProposals: (path: string) => callCommand<null>('translate_clear_proposals', { path }),
  saveGlossary: (dir: string, glossary: Record<string, string>) => callCommand<null>('translate_save_glossary', { dir, glossary }),
};
