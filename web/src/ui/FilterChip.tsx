interface Props {
  label: string;
  count: number;
  on: boolean;
  onClick: () => void;
}

export function FilterChip({ label, count, on, onClick }: Props) {
  return (
    <button type="button" className="filter-chip" aria-pressed={on} onClick={onClick}>
      {label} <span className="mono">{count.toLocaleString()}</span>
    </button>
  );
}
