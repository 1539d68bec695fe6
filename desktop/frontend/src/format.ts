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

// Money in the shop's currency (an ISO 4217 code from head office); a code the browser does not
// know is shown after the number.
export function formatMoney(amount: unknown, currency: string | undefined, locale?: string): string {
  const n = Number(amount);
  if (amount === undefined || amount === null || amount === '' || !Number.isFinite(n)) return DASH;
  if (currency) {
    try {
      return new Intl.NumberFormat(locale, { style: 'currency', currency }).format(n);
    } catch {
      return `${n.toFixed(2)} ${currency}`;
    }
  }
  return n.toFixed(2);
}

// The sign the locale writes for a currency ("£" for GBP in en-GB), or its code.
export function currencySign(currency: string | undefined, locale?: string): string {
  if (!currency) return '';
  try {
    const parts = new Intl.NumberFormat(locale, { style: 'currency', currency }).formatToParts(0);
    return parts.find((p) => p.type === 'currency')?.value ?? currency;
  } catch {
    return currency;
  }
}

// The PC's own calendar day, as YYYY-MM-DD.
export function localDay(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export type DatePart = 'day' | 'month' | 'year';

// The order in which the locale writes day, month and year.
export function datePartOrder(locale?: string): DatePart[] {
  const order: DatePart[] = [];
  for (const p of new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'numeric', year: 'numeric' })
    .formatToParts(new Date(2000, 10, 22))) {
    if ((p.type === 'day' || p.type === 'month' || p.type === 'year') && !order.includes(p.type)) order.push(p.type);
  }
  return order.length === 3 ? order : ['day', 'month', 'year'];
}
