import { Button } from './Button';

interface Props {
  message: string;
  redoLabel: string;
  onRedo: () => void;
  onKeep: () => void;
  /** Both choices wait, e.g. while the output on screen is not yet the chosen film's. */
  disabled?: boolean;
}

/** Offers to make an out-of-date output again, or to keep it as it is. */
export function StaleBanner({ message, redoLabel, onRedo, onKeep, disabled = false }: Props) {
  return (
    <div className="stale-banner" role="status">
      <span className="stale-dot" aria-hidden="true" />
      <span className="stale-text">{message}</span>
      <Button disabled={disabled} onClick={onRedo}>{redoLabel}</Button>
      <Button variant="quiet" disabled={disabled} onClick={onKeep}>Keep as it is</Button>
    </div>
  );
}
