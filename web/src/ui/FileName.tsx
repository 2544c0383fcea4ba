import { shortName } from '../format';

export function FileName({ name, max }: { name: string; max?: number }) {
  return <span className="mono file-name" title={name}>{shortName(name, max)}</span>;
}
