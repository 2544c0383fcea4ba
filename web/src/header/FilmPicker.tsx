import { useEffect, useRef, useState } from 'react';
import { formatDuration } from '../format';
import { currentFilm, useApp } from '../stores/app';
import { Icon } from '../ui/Icon';

/** Chooses the film every screen works on. */
export function FilmPicker() {
  const films = useApp((s) => s.films);
  const current = useApp(currentFilm);
  const selectFilm = useApp((s) => s.selectFilm);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') setOpen(false); };
    const onPointer = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('pointerdown', onPointer);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('pointerdown', onPointer);
    };
  }, [open]);

  const choose = (dir: string | null) => {
    selectFilm(dir);
    setOpen(false);
  };

  return (
    <div className="film-select" ref={box}>
      <button
        type="button" className="film-select-btn" aria-haspopup="listbox" aria-expanded={open}
        title={current?.title} onClick={() => setOpen(!open)}
      >
        <span className="film-select-label">Film</span>
        <span className="film-select-value">{current?.title ?? 'All films'}</span>
        <Icon name="chevron" size={13} stroke={2.2} />
      </button>
      {open && (
        <div className="menu" role="listbox" aria-label="Film">
          <button type="button" role="option" aria-selected={current === null} onClick={() => choose(null)}>
            <span className="menu-main">All films</span>
          </button>
          {films.map((f) => (
            <button key={f.dir} type="button" role="option" aria-selected={current?.dir === f.dir} onClick={() => choose(f.dir)}>
              <span className="menu-main">{f.title}</span>
              {f.facts && <span className="menu-side mono">{formatDuration(f.facts.duration_s)}</span>}
            </button>
          ))}
          {films.length === 0 && <p className="menu-empty">No films yet. Drop a video on the window.</p>}
        </div>
      )}
    </div>
  );
}
