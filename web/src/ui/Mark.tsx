import type { MarkKind } from '../stores/marks';

const DEFAULT_LABEL: Record<MarkKind, string> = {
  done: 'Done',
  running: 'Running',
  attention: 'Needs attention',
  failed: 'Failed',
};

export function Mark({ mark, label }: { mark: MarkKind; label?: string }) {
  const text = label ?? DEFAULT_LABEL[mark];
  return (
    <span className={`mark mark-${mark}`} role="img" aria-label={text} title={text}>
      {mark === 'done' && (
        <svg width="10" height="10" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="3.4"
          strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path d="M5 12.5l4.5 4.5L19 7.5" />
        </svg>
      )}
    </span>
  );
}
