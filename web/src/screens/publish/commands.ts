// The core's publishing commands, as the Publish screen calls them.
import { callCommand } from '../../api';
import type { SiteId } from '../../tools';
import type { FoundEpisodes, Genre, Job, PublishRequest, SiteSeries } from '../../types';
import type { LostAnswerChoice } from './logic';

export const publishCommands = {
  series: (site: SiteId) => callCommand<SiteSeries[]>('publish_series', { site }),
  genres: (site: SiteId) => callCommand<Genre[]>('publish_genres', { site }),
  found: (dir: string, stem: string) => callCommand<FoundEpisodes>('publish_found', { dir, stem }),
  tint: (poster: string) => callCommand<string>('publish_tint', { poster }),
  /** `settle`: what the user chose for the episode a stopped job names (asksToChoose). */
  start: (settings: PublishRequest, settle?: LostAnswerChoice) =>
    callCommand<Job>('start_publish', settle ? { settings, settle } : { settings }),
};
