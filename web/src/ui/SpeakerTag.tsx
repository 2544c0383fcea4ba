import { memo } from 'react';
import { speakerSlot } from './speakers';

export const SpeakerTag = memo(function SpeakerTag({ n, size = 'sm' }: { n: number | null; size?: 'sm' | 'lg' }) {
  if (n === null) return <span className="spk-tag spk-none">—</span>;
  return <span className={`spk-tag spk-${size}`} data-spk={speakerSlot(n)}>S{n}</span>;
});
