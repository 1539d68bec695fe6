// Times in the user's locale and time zone; "—" for anything missing or unreadable.
// A number is seconds since 1970-01-01 UTC; a text is a date and time.

export const DASH = '—';

function toDate(value: unknown, textsOnly = false): Date | undefined {
  let ms: number;
  if (typeof value === 'number' && !textsOnly) ms = value * 1000;
  else if (typeof value === 'string' && value.trim() !== '') ms = Date.parse(value);
  else return undefined;
  if (!Number.isFinite(ms)) return undefined;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

export function formatClock(value: unknown, locale?: string): string {
  const d = toDate(value);
  return d ? d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' }) : DASH;
}

export function formatDay(value: unknown, locale?: string): string {
  const d = toDate(value);
  return d ? d.toLocaleDateString(locale, { day: 'numeric', month: 'short' }) : DASH;
}

export function formatDayTime(value: unknown, locale?: string): string {
  const d = toDate(value, true);
  return d
    ? d.toLocaleString(locale, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' })
    : DASH;
}

export function formatDate(value: unknown, locale?: string): string {
  const d = toDate(value);
  return d ? d.toLocaleDateString(locale) : '';
}
