// The demo's Split screen: any video file reads as a 25-minute video, and a
// split job cuts it into chunks of the minutes asked (ten-minute chunks of
// 1500 s by default). It builds on the base module and plugs itself in
// there (index.ts).
import type { ChunkList, Job, MediaFacts, SplitSettings } from '../types';
import { emitJob, everyTick, hash, hasTask, jobCommand, now, pauseTask, state, stepPart, stopTimer, touch } from './mock';

export const TICK_MS = 150;
export const VIDEO_S = 1500;
const KEYFRAME_S = 1.2;
const MEDIA = /\.(mp4|mkv|mov|webm|avi|m4v|ts|mts|m2ts|flv|wmv|mpg|mpeg|3gp)$/i;

const facts: MediaFacts = {
  duration_s: VIDEO_S, size_bytes: 412_000_000, container: 'mov,mp4,m4a,3gp,3g2,mj2', width: 1920, height: 1080,
  video_codec: 'h264', fps: 25, audio_codec: 'aac', audio_channels: 2, audio_sample_rate: 48000,
};

const folderOf = (path: string) => path.slice(0, Math.max(0, path.lastIndexOf('/')));
const stemOf = (path: string) => (path.split('/').pop() ?? '').replace(/\.[^.]*$/, '');

function run(job: Job): void {
  job.state = 'running';
  job.error = null;
  job.parts_done = 0;
  job.part_fraction = 0;
  job.note = 'Cutting';
  touch(job, 'Started');
  emitJob(job);
  everyTick(job, TICK_MS, () => {
    if (stepPart(job)) {
      stopTimer(job);
      job.state = 'done';
      job.note = 'Finished';
    } else {
      job.note = `Cutting chunk ${Math.ceil(job.part_fraction * chunkCount(job.settings as SplitSettings))}`;
    }
    emitJob(job);
  });
}

function chunkCount(s: SplitSettings): number {
  return Math.max(1, Math.ceil(VIDEO_S / (s.minutes * 60) - 0.000001));
}

function start(s: SplitSettings): Job {
  if (!(Number(s.minutes) * 60 >= 1)) throw new Error('Minutes per chunk must be a number above 0 (one second at least).');
  const id = `split-${hash(`${s.video}\n${s.out_dir}`)}`;
  const existing = state.jobs.get(s.out_dir, id);
  if (existing && existing.state !== 'done' && JSON.stringify(existing.settings) === JSON.stringify(s)) {
    if (!hasTask(existing)) run(existing);
    return existing;
  }
  const t = now();
  const job: Job = {
    id, tool: 'split', dir: s.out_dir, inputs: [s.video], output: `${s.out_dir}/${stemOf(s.video)}.chunks.json`,
    settings: s, state: 'queued', parts_done: 0, parts_total: 1, note: '', part_fraction: 0, problems: 0, error: null,
    log: [], created_at: t, updated_at: t,
  };
  state.jobs.put(job);
  run(job);
  return job;
}

function result(manifest: string): ChunkList {
  const job = [...state.jobs.values()].find((j) => j.tool === 'split' && j.output === manifest);
  if (!job) throw new Error(`${manifest}: No such file or directory`);
  const s = job.settings as SplitSettings;
  const each = s.minutes * 60;
  const count = chunkCount(s);
  return {
    source: s.video,
    minutes: s.minutes,
    chunks: Array.from({ length: count }, (_, i) => {
      const start_s = Math.min(VIDEO_S, i * each + (i === 0 ? 0 : KEYFRAME_S));
      const end = i === count - 1 ? VIDEO_S : Math.min(VIDEO_S, (i + 1) * each + KEYFRAME_S);
      return { path: `${s.out_dir}/${stemOf(s.video)} part-${String(i + 1).padStart(2, '0')}.mp4`, start_s, duration_s: end - start_s };
    }),
  };
}

export async function splitInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'split_source': {
      const video = String(args.video ?? '');
      if (!MEDIA.test(video)) throw new Error('ffprobe failed: Invalid data found when processing input');
      return { facts, default_out: `${folderOf(video)}/${stemOf(video)} chunks` };
    }
    case 'start_split':
      return start(args.settings as SplitSettings);
    case 'split_result':
      return result(String(args.manifest ?? ''));
    case 'pause_job':
    case 'resume_job':
    case 'discard_job':
      return jobCommand(name, args, run, (job) => pauseTask(job));
    default:
      throw new Error(`No mock for ${name}`);
  }
}
