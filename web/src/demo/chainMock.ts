// The demo's full dub: stops at the speaker check and at each paid step,
// runs every other step for a moment, and reports each change. It builds on
// the base module and plugs itself in there (index.ts); the base module never
// reaches back into it.
import type { Chain, ChainAnswer, ChainCost, ChainStep, Film } from '../types';
import {
  addTranscript, emitChain, fileRow, findFilm, hasTranscript, now, putFile,
} from './mock';

export const STEP_MS = 1500;

export const VOICE_COST = {
  usd: 0.72,
  sends: '7,210 characters of Khmer to Azure Speech',
  basis: '7,210 characters at $100.00 per million characters',
};

const STEPS: ChainStep[] = ['transcribe', 'translate', 'voice', 'combine'];

const COSTS: Partial<Record<ChainStep, ChainCost>> = {
  transcribe: {
    usd: 0.45,
    sends: '2 hours 14 minutes of sound to ElevenLabs Scribe v2',
    basis: '2.24 audio hours at $0.20 per audio hour',
  },
  translate: {
    usd: 0.37,
    sends: '1,842 English lines to Gemini',
    basis: 'about 310,000 characters in and out at the Gemini rate',
  },
  voice: VOICE_COST,
};

const running = new Map<string, ReturnType<typeof setTimeout>>();

function report(film: Film): void {
  if (film.chain) film.chain.updated_at = now();
  emitChain({ dir: film.dir, chain: film.chain });
}

function stepOf(chain: Chain): ChainStep {
  const s = chain.state;
  return 'step' in s ? s.step : s.state === 'check_speakers' ? 'translate' : 'combine';
}

function finishStep(film: Film, step: ChainStep): void {
  const s = film.stem;
  if (step === 'transcribe') addTranscript(film);
  if (step === 'translate') putFile(film, fileRow(`${s}.km.srt`, 240_100, 'translate', [`${s}.en.srt`]));
  if (step === 'voice') putFile(film, fileRow(`${s}.km.wav`, 1_545_000_000, 'voice', [`${s}.km.srt`]));
  if (step === 'combine') putFile(film, fileRow(`${s}.km.mp4`, 4_900_000_000, 'combine', [film.source ?? '', `${s}.km.wav`]));
}

/** Moves the chain on from its step until it must wait for the user. */
export function goOn(film: Film, from?: ChainStep): void {
  const chain = film.chain;
  if (!chain || running.has(film.dir)) return;
  const step = from ?? stepOf(chain);
  if (step !== 'transcribe' && !chain.speakers_checked) {
    chain.state = { state: 'check_speakers' };
    report(film);
    return;
  }
  const cost = COSTS[step];
  if (cost && chain.confirmed_usd?.[step] === undefined) {
    chain.state = { state: 'confirm_cost', step, cost };
    report(film);
    return;
  }
  chain.state = { state: 'running', step };
  report(film);
  running.set(film.dir, setTimeout(() => {
    running.delete(film.dir);
    if (film.chain !== chain) return; // stopped meanwhile
    finishStep(film, step);
    const next = STEPS[STEPS.indexOf(step) + 1];
    if (next) goOn(film, next);
    else {
      chain.state = { state: 'done' };
      report(film);
    }
  }, STEP_MS));
}

export async function chainInvoke(_name: string, args: Record<string, unknown>): Promise<unknown> {
  const film = findFilm(args.dir);
  if (!film) throw new Error('No such film.');
  const answer = (args.answer ?? null) as ChainAnswer;
  if (answer?.answer === 'stop') {
    clearTimeout(running.get(film.dir));
    running.delete(film.dir);
    film.chain = null;
    report(film);
    return null;
  }
  if (!film.chain || film.chain.state.state === 'done') {
    film.chain = {
      state: { state: 'running', step: hasTranscript(film) ? 'translate' : 'transcribe' },
      speakers_checked: false,
      confirmed_usd: {},
      updated_at: now(),
    };
  }
  const chain = film.chain;
  if (answer?.answer === 'speakers_checked') chain.speakers_checked = true;
  if (answer?.answer === 'confirm') chain.confirmed_usd = { ...chain.confirmed_usd, [answer.step]: answer.usd };
  // A second call while a step runs only applies the answer.
  if (!running.has(film.dir)) goOn(film);
  return chain;
}

const CHAIN_SEEDS = ['running', 'speakers', 'cost', 'paused', 'failed', 'done'];

/** ?chain=<seed>: puts the first film's full dub in that state. */
export function seedChain(query: URLSearchParams, film: Film): void {
  const seed = query.get('chain');
  if (!seed || !CHAIN_SEEDS.includes(seed)) return;
  const t = now();
  const base = { speakers_checked: true, confirmed_usd: { transcribe: 0.45, translate: 0.37 }, updated_at: t };
  if (seed !== 'speakers') addTranscript(film);
  switch (seed) {
    case 'running':
      film.chain = { ...base, confirmed_usd: { ...base.confirmed_usd, voice: 0.72 }, state: { state: 'running', step: 'voice' } };
      // Once the seeding is over, as a reply would.
      queueMicrotask(() => goOn(film));
      break;
    case 'speakers':
      addTranscript(film);
      film.chain = { ...base, speakers_checked: false, confirmed_usd: { transcribe: 0.45 }, state: { state: 'check_speakers' } };
      break;
    case 'cost':
      film.chain = { ...base, state: { state: 'confirm_cost', step: 'voice', cost: VOICE_COST } };
      break;
    case 'paused':
      film.chain = { ...base, state: { state: 'paused', step: 'voice' } };
      break;
    case 'failed':
      film.chain = { ...base, confirmed_usd: { transcribe: 0.45 }, state: { state: 'failed', step: 'translate', error: 'Gemini did not accept the key (API key not valid). Save a new key, then resume.' } };
      break;
    case 'done':
      film.chain = { ...base, state: { state: 'done' } };
      break;
  }
}
