import { Button } from './Button';

interface Props {
  message: string;
  redoLabel: string;
  onRedo: () => void;
  onKeep: () => void;
}

/** Offers to make an out-of-date output again, or to keep it as it is. */
export function StaleBanner({ message, redoLabel, onRedo, onKeep }: Props) {
  return (
    <div className="stale-banner" role="status">
      <span className="stale-dot" aria-hidden="true" />
      <span className="stale-text">{message}</span>
      <Button onClick={onRedo}>{redoLabel}</Button>
      <Button variant="quiet" onClick={onKeep}>Keep as it is</Button>
    </div>
  );
}
