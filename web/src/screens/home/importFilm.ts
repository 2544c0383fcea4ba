// The import chooser, shared by Home and the tool screens' Choose buttons.
import { chooseFile, inShell } from '../../bridge';
import { errorText } from '../../api';
import { DEMO_FILE_PATH } from '../../demoPaths';
import { useApp } from '../../stores/app';
import type { Film } from '../../types';

export const IMPORT_FILTER = 'Video, audio or subtitles';
export const IMPORT_EXTENSIONS = [
  'mp4', 'mkv', 'mov', 'webm', 'avi', 'm4v', 'ts', 'wav', 'm4a', 'mp3', 'flac', 'ogg', 'opus', 'srt',
];

/** Lets the user pick one film file and imports it; null when nothing was added. */
export async function chooseFilmFile(): Promise<Film | null> {
  const app = useApp.getState();
  if (!inShell) return app.addFilm(DEMO_FILE_PATH);
  let path: string | null;
  try {
    path = await chooseFile(IMPORT_FILTER, IMPORT_EXTENSIONS);
  } catch (e) {
    app.setError(errorText(e));
    return null;
  }
  return path ? app.addFilm(path) : null;
}
