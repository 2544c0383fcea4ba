/** The file the demo back end imports when a film is chosen in the browser. */
export const DEMO_FILE_PATH = '/demo/Sample Film A.mkv';
