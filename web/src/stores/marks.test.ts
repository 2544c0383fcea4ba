import { describe, expect, it } from 'vitest';
import type { Film, FileRow, Job } from '../types';
import { toolMarks } from './marks';

const file = (name: string, tool: string | null, stale = false): FileRow => ({
  name, size_bytes: 1, record: tool ? { tool, made_at: 1, settings: {}, inputs: [] } : null, stale_inputs: stale ? ['x'] : [],
});
const film = (files: FileRow[]): Film => ({
  dir: '/f', title: 'F', stem: 'f', source: 'f.mkv', facts: null, created_at: 1, files, chain: null,
});
const job = (over: Partial<Job>): Job => ({
  id: 'j', tool: 'transcribe', dir: '/f', inputs: [], output: null, settings: {}, state: 'running',
  parts_done: 1, parts_total: 3, note: '', part_fraction: 0.9, problems: 0, error: null, log: [],
  created_at: 1, updated_at: 1, ...over,
});

describe('tool marks', () => {
  it('marks tools from files, cues to check and the newest jobs', () => {
    const f = film([
      file('f.mkv', 'imported'),
      file('f.en.srt', 'transcribe'),
      file('f.km.srt', 'translate', true),
      file('f.km.wav', 'voice'),
      file('extra.km.wav', 'voice', true),
      file('notes.txt', null),
    ]);
    expect(toolMarks(f, {}, 0)).toEqual({
      transcribe: { mark: 'done', label: 'Done' },
      translate: { mark: 'attention', label: 'Out of date' },
      voice: { mark: 'attention', label: 'Out of date' },
    });
    expect(toolMarks(f, {}, 3).transcribe).toEqual({ mark: 'attention', label: '3 cues to check' });
    expect(toolMarks(f, {}, 1).transcribe.label).toBe('1 cue to check');

    const jobs = {
      old: job({ id: 'old', state: 'failed', updated_at: 5 }),
      run: job({ id: 'run', state: 'running', updated_at: 9 }),
      tr: job({ id: 'tr', tool: 'translate', state: 'done', updated_at: 9 }),
      co: job({ id: 'co', tool: 'combine', state: 'paused', updated_at: 9 }),
      sp: job({ id: 'sp', tool: 'split', state: 'queued', parts_total: 0, parts_done: 0, updated_at: 9 }),
      other: job({ id: 'other', tool: 'voice', dir: '/g', state: 'failed', updated_at: 99 }),
    };
    const marks = toolMarks(f, jobs, 0);
    expect(marks.transcribe).toEqual({ mark: 'running', label: 'Running: 33%' });
    expect(marks.translate).toEqual({ mark: 'attention', label: 'Out of date' });
    expect(marks.combine).toEqual({ mark: 'attention', label: 'Paused' });
    expect(marks.split).toEqual({ mark: 'running', label: 'Running: 0%' });
    expect(marks.voice).toEqual({ mark: 'attention', label: 'Out of date' });
  });

  it('has no marks without a film', () => {
    expect(toolMarks(null, { j: job({}) }, 4)).toEqual({});
  });
});
