import { errorText } from '../api';
import { inShell, plugin, PluginCommand } from '../bridge';
import { useApp } from '../stores/app';

/** Opens an https page: in the system browser from the app, in a new window in a browser. */
export function openPage(url: string): void {
  if (!inShell) {
    window.open(url, '_blank', 'noopener');
    return;
  }
  plugin(PluginCommand.openUrl, { url }).catch((e) => useApp.getState().setError(errorText(e)));
}

/** Shows a file in the file manager (inside the app only). */
export function reveal(path: string): void {
  if (!inShell) return;
  plugin(PluginCommand.reveal, { paths: [path] }).catch((e) => useApp.getState().setError(errorText(e)));
}
