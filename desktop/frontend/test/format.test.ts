import { describe, expect, it } from 'vitest';
import { formatClock, formatDay, formatDayTime } from '../src/format';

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
