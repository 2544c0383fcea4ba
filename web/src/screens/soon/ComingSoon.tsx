import { toolById } from '../../tools';
import type { Route } from '../../types';

/** Stands in for the screens that are not built yet. */
export function ComingSoon({ route }: { route: Route }) {
  const name = route === 'settings' ? 'Settings' : toolById(route)?.name ?? route;
  return (
    <main className="coming-soon">
      <h1>{name}</h1>
      <p className="muted">This screen is coming soon.</p>
    </main>
  );
}
