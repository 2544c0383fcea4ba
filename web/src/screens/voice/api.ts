// The Voice screen's commands.
import { callCommand } from '../../api';
import type { Draft, Estimate, Job, LocalStatus, SexGuess, VoiceQuote, VoiceView } from '../../types';

export const voiceApi = {
  open: (dir: string) => callCommand<VoiceView | null>('voice_open', { dir }),
  save: (dir: string, draft: Draft, texts: Record<string, string>) => callCommand<VoiceView | null>('voice_save', { dir, draft, texts }),
  guessSex: (dir: string, way: 'pitch' | 'gemini' = 'pitch', confirmedUsd: number | null = null) =>
    callCommand<Record<string, SexGuess>>('voice_guess_sex', { dir, with: way, confirmedUsd }),
  sexQuote: (dir: string) => callCommand<Estimate | null>('voice_sex_quote', { dir }),
  keep: (dir: string) => callCommand<null>('voice_keep', { dir }),
  quote: (dir: string, draft: Draft) => callCommand<VoiceQuote>('voice_quote', { dir, draft }),
  start: (dir: string, draft: Draft, confirmedUsd: number | null) =>
    callCommand<Job>('start_voice', { req: { dir, draft, confirmed_usd: confirmedUsd } }),
  localStatus: () => callCommand<LocalStatus>('voxcpm_local_status'),
  localInstall: () => callCommand<LocalStatus>('voxcpm_local_install'),
  localUpdate: () => callCommand<LocalStatus>('voxcpm_local_update'),
};
