// The application store: screen, film list, chosen film, error banner,
// live line, the open editor's undo handle and the publishing sign-ins.
import { create } from 'zustand';
import { core, errorText } from '../api';
import { SITES, type SiteId } from '../tools';
import type { Chain, Film, Route } from '../types';
import { commitEdits } from './unsaved';

export interface HistoryHandle {
  canUndo: boolean;
  canRedo: boolean;
  undo: () => void;
  redo: () => void;
}

export interface AppState {
  route: Route;
  films: Film[];
  loaded: boolean;
  currentDir: string | null;
  announcement: string;
  error: string | null;
  history: HistoryHandle | null;
  toCheck: Record<string, number>;
  publishOn: boolean;
  publishSites: SiteId[];

  go: (route: Route) => void;
  selectFilm: (dir: string | null) => void;
  refreshFilms: () => Promise<void>;
  /** A film's full dub as the core just reported it. */
  putChain: (dir: string, chain: Chain | null) => void;
  addFilm: (path: string) => Promise<Film | null>;
  announce: (text: string) => void;
  setError: (text: string | null) => void;
  refreshPublish: () => Promise<void>;
}

// A listing may have read a film before a full-dub report that reaches the
// page while the listing is on its way; those reports are laid over it, so
// an older state never replaces a newer one.
let listings = 0;
const reported = new Map<string, Chain | null>();

export const useApp = create<AppState>()((set, get) => ({
  route: 'home',
  films: [],
  loaded: false,
  currentDir: null,
  announcement: '',
  error: null,
  history: null,
  toCheck: {},
  publishOn: false,
  publishSites: [],

  // An edit open on the screen is handed to its editor while the editor
  // still shows the film it was typed for.
  go: (route) => {
    if (route !== get().route) commitEdits();
    set({ route });
  },
  selectFilm: (dir) => {
    if (dir !== get().currentDir) commitEdits();
    set({ currentDir: dir });
  },

  refreshFilms: async () => {
    listings += 1;
    try {
      const films = await core.listFilms();
      set({ films: films.map((f) => (reported.has(f.dir) ? { ...f, chain: reported.get(f.dir) ?? null } : f)), loaded: true });
    } catch (e) {
      set({ loaded: true, error: errorText(e) });
    } finally {
      listings -= 1;
      if (listings === 0) reported.clear();
    }
  },

  putChain: (dir, chain) => {
    if (listings > 0) reported.set(dir, chain);
    if (get().films.some((f) => f.dir === dir)) set((s) => ({ films: s.films.map((f) => (f.dir === dir ? { ...f, chain } : f)) }));
  },

  addFilm: async (path) => {
    const shownBefore = get().error;
    try {
      const film = await core.createFilm(path);
      if (film.dir !== get().currentDir) commitEdits();
      // A success clears the banner it found, but not a failure raised meanwhile
      // by another import of the same drop: that one must stay readable.
      set((s) => ({
        films: [film, ...s.films.filter((f) => f.dir !== film.dir)],
        currentDir: film.dir,
        error: s.error === shownBefore ? null : s.error,
      }));
      get().announce(`${film.title} added.`);
      return film;
    } catch (e) {
      set({ error: `Could not add that file. ${errorText(e)}` });
      return null;
    }
  },

  announce: (text) => set({ announcement: text }),
  setError: (text) => set({ error: text }),

  refreshPublish: async () => {
    let sites: SiteId[] = [];
    try {
      const [keys, settings] = await Promise.all([core.keyStatuses(), core.getSettings()]);
      sites = SITES.filter((s) => keys[s.keyId] === true && String(settings[s.emailSetting] ?? '') !== '').map((s) => s.id);
    } catch {
      // Either answer missing counts as no site signed in; no banner for this.
    }
    set((s) => ({
      publishSites: sites,
      publishOn: sites.length > 0,
      route: sites.length === 0 && s.route === 'publish' ? 'home' : s.route,
    }));
  },
}));

/** The film in `films` whose folder is the chosen one, or null. */
export function currentFilm(s: Pick<AppState, 'films' | 'currentDir'>): Film | null {
  return s.currentDir === null ? null : s.films.find((f) => f.dir === s.currentDir) ?? null;
}

export function filmByDir(films: Film[], dir: string): Film | undefined {
  return films.find((f) => f.dir === dir);
}

// One-shot slot: a link handed from Home to the Download screen, taken once.
let pendingLink: string | null = null;
export function setPendingLink(url: string): void { pendingLink = url; }
export function takePendingLink(): string | null {
  const url = pendingLink;
  pendingLink = null;
  return url;
}

// The film the Download screen handed to Transcribe ("Send to 2 Transcribe"):
// Transcribe starts its quote-and-confirm flow for it once the film is ready.
let pendingStart: string | null = null;
export function setPendingStart(dir: string | null): void { pendingStart = dir; }
export function getPendingStart(): string | null { return pendingStart; }

/** Hands a film to the Transcribe screen, which then starts on it by itself. */
export function sendToTranscribe(dir: string): void {
  const app = useApp.getState();
  app.selectFilm(dir);
  setPendingStart(dir);
  app.go('transcribe');
}
