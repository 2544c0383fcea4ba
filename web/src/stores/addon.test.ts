import { describe, expect, it } from 'vitest';
import { homeOfAddon } from './addon';

describe('the add-on store', () => {
  it('reads the home folder from where the core keeps the add-on', () => {
    const cases: [string, string | null][] = [
      ['/home/ana/.varnelle/offline-addon', '/home/ana'],
      ['/Users/ana/.varnelle/offline-addon', '/Users/ana'],
      ['C:\\Users\\ana\\.varnelle\\offline-addon', 'C:\\Users\\ana'],
      // Started without a home folder, the core keeps it at a relative path.
      ['.varnelle/offline-addon', null],
      ['/opt/addon', null],
    ];
    for (const [dir, want] of cases) expect(homeOfAddon(dir), dir).toBe(want);
  });
});
