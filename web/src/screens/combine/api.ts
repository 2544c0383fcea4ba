// The Combine screen's commands, each one call of the core.
import { callCommand } from '../../api';
import type { CombineInputPaths, CombineInputs, CombineSettings, Job, Levels } from '../../types';

export const combineApi = {
  inputs: (paths: CombineInputPaths) => callCommand<CombineInputs>('combine_inputs', { paths }),
  start: (settings: CombineSettings) => callCommand<Job>('start_combine', { settings }),
  levels: (path: string) => callCommand<Levels>('combine_levels', { path }),
  episodes: (video: string, seconds: number, title: string) =>
    callCommand<string[]>('combine_episodes', { video, everyS: seconds, title }),
};
