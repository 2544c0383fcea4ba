// The one road from the page to the core. Inside the shell a command goes
// over the bridge; in an ordinary browser the demo back end answers it.
import { shell } from './bridge';
import type {
  AddonStatus, CheckResult, Film, Job, KeyId, KeyStatuses, PriceRow, SearchHit, Settings, ToolStatus,
  TranscribeQuote, TranscribeRequest, Transcript,
} from './types';

type DemoModule = typeof import('./demo/index');
let demo: Promise<DemoModule> | null = null;

/** The demo back end, loaded on first use and shared by later calls. */
export function loadDemo(): Promise<DemoModule> {
  if (!demo) demo = import('./demo/index');
  return demo;
}

/** `signal`: aborting it stops the command in the core (or in the demo back end). */
export async function callCommand<T = unknown>(
  name: string, args: Record<string, unknown> = {}, signal?: AbortSignal,
): Promise<T> {
  if (shell) return (await (signal ? shell.invoke(name, args, signal) : shell.invoke(name, args))) as T;
  const mock = await loadDemo();
  return (await mock.mockInvoke(name, args, signal)) as T;
}

/** A rejection as the text the user reads. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

export const core = {
  listFilms: () => callCommand<Film[]>('list_films'),
  createFilm: (path: string) => callCommand<Film>('create_film', { path }),
  toolStatuses: () => callCommand<ToolStatus[]>('tool_statuses'),
  installTool: (name: string) => callCommand<ToolStatus>('install_tool', { name }),
  updateTool: (name: string) => callCommand<ToolStatus>('update_tool', { name }),
  sorellaSignIn: (site: string, url: string, email: string, password: string) =>
    callCommand<null>('sorella_sign_in', { site, url, email, password }),
  sorellaSignOut: (site: string) => callCommand<null>('sorella_sign_out', { site }),
  searchLibrary: (query: string) => callCommand<SearchHit[]>('search_library', { query }),
  getSettings: () => callCommand<Settings>('get_settings'),
  setSettings: (settings: Settings) => callCommand<null>('set_settings', { settings }),
  keyStatuses: () => callCommand<KeyStatuses>('key_statuses'),
  setKey: (id: KeyId, key: string) => callCommand<null>('set_key', { id, key }),
  deleteKey: (id: KeyId) => callCommand<null>('delete_key', { id }),
  acceptInputs: (dir: string, name: string) => callCommand<null>('accept_inputs', { dir, name }),
  checkKey: (id: KeyId) => callCommand<CheckResult>('check_key', { id }),
  priceTable: () => callCommand<PriceRow[]>('price_table'),
  addonStatus: () => callCommand<AddonStatus>('addon_status'),
  addonInstall: () => callCommand<AddonStatus>('addon_install'),
  addonUpdate: () => callCommand<AddonStatus>('addon_update'),
  listJobs: () => callCommand<Job[]>('list_jobs'),
  pauseJob: (dir: string, id: string) => callCommand<null>('pause_job', { dir, id }),
  discardJob: (dir: string, id: string) => callCommand<null>('discard_job', { dir, id }),
  resumeJob: (dir: string, id: string) => callCommand<Job>('resume_job', { dir, id }),
  transcribeQuote: (dir: string, engine: string) => callCommand<TranscribeQuote>('transcribe_quote', { dir, engine }),
  startTranscribe: (req: TranscribeRequest) => callCommand<Job>('start_transcribe', { req }),
  openTranscript: (path: string) => callCommand<Transcript>('open_transcript', { path }),
  saveTranscript: (path: string, transcript: Transcript) => callCommand<null>('save_transcript', { path, transcript }),
};
