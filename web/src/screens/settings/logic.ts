// The Settings screen's rules that need no browser.
import type { PriceRow, ToolStatus } from '../../types';

export const PRICE_ERROR = 'Enter a price of 0 or more, in dollars.';

const UNIT_WORDS: Record<PriceRow['unit'], [long: string, short: string]> = {
  audio_hour: ['hour of audio', 'hour'],
  picture: ['picture', 'picture'],
  million_chars: ['million characters', 'million characters'],
};

export function unitWords(unit: PriceRow['unit']): { long: string; short: string } {
  const [long, short] = UNIT_WORDS[unit] ?? [unit, unit];
  return { long, short };
}

export type RateEdit = { rates: Record<string, number> } | { error: string };

/**
 * The user's own prices after one price field was left: an empty field or
 * the listed price removes the own price, any other number of 0 or more
 * becomes it. Anything else is refused: a negative price would count every
 * quote as under the no-ask limit. `unreadable` is true when the field holds
 * text it cannot read as a number (it then reports an empty value).
 */
export function editRate(
  rates: Record<string, number>, row: PriceRow, text: string, unreadable = false,
): RateEdit {
  if (unreadable) return { error: PRICE_ERROR };
  const trimmed = text.trim();
  const { [row.engine]: _old, ...without } = rates;
  if (trimmed === '') return { rates: without };
  const value = Number(trimmed);
  if (!Number.isFinite(value) || value < 0) return { error: PRICE_ERROR };
  if (value === row.usd) return { rates: without };
  return { rates: { ...without, [row.engine]: value } };
}

/** The detail line of a helper program. */
export function toolDetail(tool: ToolStatus, busy: 'install' | 'update' | null, lastUpdate: string | undefined): string {
  if (busy === 'update') return 'Updating. This can take a few minutes…';
  if (busy === 'install') return 'Installing. This can take a few minutes…';
  const base = tool.version ?? 'Not found on this computer';
  return lastUpdate ? `${base} · ${lastUpdate}` : base;
}

/** "Already the newest" when an update left the version as it was shown, else "Updated". */
export function updateResult(before: string | null, after: ToolStatus): string {
  return after.version === before ? 'Already the newest' : 'Updated';
}

/** An address without its scheme and "://", as a signed-in site's row shows it. */
export function withoutScheme(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
}
