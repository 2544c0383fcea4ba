// The page's side of the native shell.
//
// Before the page's own scripts run, the shell puts one object on the window:
//
//   window.__VARNELLE__ = {
//     invoke(cmd, args, signal?)
//                            → Promise of the reply, parsed from the core's JSON
//                              text. Rejected with an Error whose message is the
//                              core's error text. A command that answers raw bytes
//                              resolves with an ArrayBuffer. A top-level argument
//                              that is a typed array or an ArrayBuffer goes as
//                              bytes (base64 beside the JSON arguments), not JSON.
//                              When `signal` aborts, the core stops the command
//                              (its waits end at once; it answers "paused").
//     listen(event, handler) → Promise of an unlisten function. The handler is
//                              called with the event's payload only (parsed JSON),
//                              never with an {event, payload} envelope.
//     mediaUrl(path)         → the local-media address of a file (synchronous).
//     version                → the application's version text.
//   }
//
// `cmd` is one of the core's own command names ("list_films", …) or one of the
// plug-in commands below, named "plugin:<group>|<cmd>". The argument shapes
// and replies of the plug-in commands are given beside each name; the shell
// implements exactly these.
//
// Without the object the page runs in an ordinary browser against the demo
// back end (see api.ts).

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>, signal?: AbortSignal): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  mediaUrl(path: string): string;
  version: string;
}

declare global {
  interface Window { __VARNELLE__?: ShellBridge }
}

export const PluginCommand = {
  /** args {options: {multiple?, directory?, filters?: [{name, extensions}], defaultPath?}}
   *  → the chosen path (string), the chosen paths (string[] when multiple) or null when cancelled. */
  dialogOpen: 'plugin:dialog|open',
  /** args {url} (https addresses only; the shell refuses others) → null. */
  openUrl: 'plugin:opener|open_url',
  /** args {paths: string[]} → null. Shows the items in the file manager. */
  reveal: 'plugin:opener|reveal_item_in_dir',
  /** no args → boolean. */
  notificationGranted: 'plugin:notification|is_permission_granted',
  /** no args → "granted" | "denied" | "default". */
  notificationRequest: 'plugin:notification|request_permission',
  /** args {options: {title, body}} → null. */
  notificationShow: 'plugin:notification|notify',
  /** no args → null { version, body } of the update found, or null when up to date. */
  updaterCheck: 'plugin:updater|check',
  /** no args → null once the update found by the last check is installed. While it
   *  runs the shell emits UpdaterEvent payloads on ShellEvent.updaterProgress. */
  updaterInstall: 'plugin:updater|download_and_install',
  /** no args → never resolves: the application restarts. */
  processRestart: 'plugin:process|restart',
} as const;

export const ShellEvent = {
  /** payload: the whole job record. */
  jobProgress: 'job://progress',
  /** payload: {dir, chain} with chain null once the full dub was stopped. */
  chainState: 'chain://state',
  /** Files dragged over the window: payload {paths: string[]}. */
  dragEnter: 'drag://enter',
  /** payload {} (sent while the pointer moves over the window). */
  dragOver: 'drag://over',
  /** payload {paths: string[]}: the dropped files, in the order given. */
  dragDrop: 'drag://drop',
  /** payload {} (the drag left the window or was cancelled). */
  dragLeave: 'drag://leave',
  /** payload UpdaterEvent, during PluginCommand.updaterInstall. */
  updaterProgress: 'updater://progress',
  /** payload CloseAsk: the studio is ending (the window's close, a
   *  restart); `held` names what the core still holds only in memory, and
   *  `ids` gives the identity of each. The handler answers a promise; the
   *  shell waits until every handler's has settled, and keeps the studio
   *  open when one answers false (a save failed, or the user is to be told
   *  of what is held). It waits a few seconds at most: past them the studio
   *  ends, or, while `held` names anything, stays, and a later close asks
   *  again. With `again`, a close came while one is under way: only shown,
   *  its answer settles nothing. */
  windowClose: 'window://close',
  /** payload {}: a close the page agreed to ended with the studio kept (a
   *  restart that could not start); the page takes edits again. */
  windowKept: 'window://kept',
} as const;

/** What the shell's close tells the page (ShellEvent.windowClose). */
export interface CloseAsk {
  /** What the core holds only in memory, each named for the user. */
  held?: string[];
  /** The identity of each held answer, in the same order: another answer in the same words has another. */
  ids?: string[];
  /** A close that came while one is under way. */
  again?: boolean;
}

export type UpdaterEvent =
  | { event: 'Started'; contentLength?: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

export interface UpdateInfo { version: string; body?: string | null }

/** The shell object, decided once when the page loads. */
export const shell: ShellBridge | null =
  typeof window !== 'undefined' && window.__VARNELLE__ ? window.__VARNELLE__ : null;

export const inShell = shell !== null;

/** The local-media address of a file inside the shell, null outside it. */
export function mediaUrl(path: string): string | null {
  return shell ? shell.mediaUrl(path) : null;
}

/** Subscribes to a shell event; outside the shell nothing is ever sent. */
export async function listenShell<T>(event: string, handler: (payload: T) => unknown): Promise<() => void> {
  if (!shell) return () => {};
  return shell.listen(event, (payload) => handler(payload as T));
}

/**
 * The stop operation of a subscription that is still being made: calling it
 * before the subscription exists ends the subscription as soon as it does.
 */
export function stopper(subscribed: Promise<() => void>): () => void {
  let stopped = false;
  let off: (() => void) | null = null;
  subscribed.then((f) => {
    if (stopped) f();
    else off = f;
  }, () => {});
  return () => {
    stopped = true;
    off?.();
  };
}

/** Calls one of the shell's plug-in commands. Only meaningful inside the shell. */
export function plugin<T>(cmd: (typeof PluginCommand)[keyof typeof PluginCommand], args?: Record<string, unknown>): Promise<T> {
  if (!shell) return Promise.reject(new Error('This needs the desktop app.'));
  return shell.invoke(cmd, args) as Promise<T>;
}

/** Opens the file dialog for one file; null when cancelled or outside the shell. */
export async function chooseFile(filterName: string, extensions: string[]): Promise<string | null> {
  if (!shell) return null;
  const chosen = await plugin<string | string[] | null>(PluginCommand.dialogOpen, {
    options: { multiple: false, directory: false, filters: [{ name: filterName, extensions }] },
  });
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen;
}
