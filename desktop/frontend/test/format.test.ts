import { describe, expect, it } from 'vitest';
import { currencySign, datePartOrder, formatClock, formatDay, formatDayTime, formatMoney, localDay } from '../src/format';

// The test run pins the time zone to UTC.
describe('time formats', () => {
  it.each([
    [formatClock, 0, '00:00'],
    [formatClock, 1736937000, '10:30'],
    [formatClock, '2025-01-15T10:30:59Z', '10:30'],
    [formatClock, 'yesterday-ish', '—'],
    [formatClock, undefined, '—'],
    [formatClock, '', '—'],
    [formatClock, Number.NaN, '—'],
    [formatDay, '2025-03-07T23:00:00Z', '7 Mar'],
    [formatDay, 1741388400, '7 Mar'],
    [formatDay, null, '—'],
    [formatDayTime, '2025-03-07T09:05:00Z', '7 Mar, 09:05'],
    [formatDayTime, 1741338300, '—'],
    [formatDayTime, 'not a date', '—'],
  ])('%o(%j) → %s', (fn, value, want) => {
    expect(fn(value, 'en-GB')).toBe(want);
  });
});

describe('money and dates in the locale', () => {
  it.each([
    [126.5, 'GBP', 'en-GB', '£126.50'],
    [1234.5, 'EUR', 'de-DE', '1.234,50 €'],
    [0, 'GBP', 'en-GB', '£0.00'],
    [12, 'XYZ1', 'en-GB', '12.00 XYZ1'],
    [12, '', 'en-GB', '12.00'],
    [undefined, 'GBP', 'en-GB', '—'],
    ['lots', 'GBP', 'en-GB', '—'],
  ])('%j %s in %s', (amount, currency, locale, want) => {
    expect(formatMoney(amount, currency, locale).replace(/\u00a0/g, ' ')).toBe(want);
  });

  it.each([
    ['GBP', 'en-GB', '£'],
    ['EUR', 'de-DE', '€'],
    ['', 'en-GB', ''],
  ])('the sign of %j in %s', (currency, locale, want) => {
    expect(currencySign(currency, locale)).toBe(want);
  });

  it.each([
    ['en-GB', ['day', 'month', 'year']],
    ['en-US', ['month', 'day', 'year']],
    ['ja-JP', ['year', 'month', 'day']],
  ])('%s writes dates in the order %j', (locale, want) => {
    expect(datePartOrder(locale)).toEqual(want);
  });

  it('names the local day', () => {
    expect(localDay(new Date(2026, 0, 5, 23, 59))).toBe('2026-01-05');
  });
});
