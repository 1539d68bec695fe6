import { describe, expect, it } from 'vitest';
import {
  arrivalName,
  arrivalsToday,
  engineControl,
  engineLine,
  engineWhere,
  headOfficeTrouble,
  liveFigures,
  matchIdentities,
  sendingState,
  steadyOrder,
  todayFigures,
  WAITING_TOO_LONG_MS,
  parseAmount,
  plainFound,
} from '../src/rules';
import type { EngineStatus } from '../src/app';

describe('what runs on this PC', () => {
  const missing = 'The recognition engine is not installed on this computer yet. Run corvane-setup from the folder you unzipped, then press Start.';
  it.each<[string, EngineStatus | undefined, string]>([
    ['not asked yet', undefined, 'loading'],
    ['stopped by staff', { state: 'stopped', reachable: false }, 'stopped'],
    ['stopped after a crash', { state: 'stopped', error: 'engine exited: signal: killed' }, 'stopped'],
    ['not installed', { state: 'stopped', error: missing }, 'missing'],
    ['running', { state: 'running', reachable: true }, 'running'],
    ['downloading its models', { state: 'running', reachable: false, progress: { what: 'models', percent: 3 } }, 'starting'],
    ['restarting', { state: 'backoff', error: 'engine exited: exit status 1' }, 'failing'],
    ['run by the service', { state: 'running', reachable: true, runner: { here: false, who: 'service', can_control: false, note: 'x' } }, 'running'],
    ['stopped by the agent that runs it', { state: 'stopped', reachable: false, runner: { here: false, who: 'agent', can_control: true } }, 'stopped'],
    ['an engine nobody here started', { state: 'stopped', reachable: true, runner: { here: true, who: 'window', can_control: true } }, 'elsewhere'],
    ['nobody runs it', { state: 'stopped', runner: { here: false, who: '', can_control: true } }, 'stopped'],
    ['this window runs it', { state: 'running', reachable: true, runner: { here: true, who: 'window', can_control: true } }, 'running'],
  ])('%s', (_, status, want) => {
    expect(engineWhere(status)).toBe(want);
  });

  it('Start and Stop are offered unless the runner says otherwise', () => {
    const note = 'Recognition on this PC is run by the Corvane service. An administrator stops it with: sudo systemctl stop corvane-agent';
    expect(engineControl({ state: 'running' })).toEqual({ can: true, note: '' });
    expect(engineControl({ state: 'running', runner: { here: false, who: 'service', can_control: false, note } })).toEqual({ can: false, note });
    expect(engineLine({ state: 'running', reachable: true, runner: { here: false, who: 'service', can_control: false } }).text)
      .toBe('Run by the Corvane service');
  });
});

describe('sending to head office', () => {
  const t0 = Date.parse('2026-12-17T17:00:00Z');
  it.each<[string, Record<string, unknown>, number | undefined, number, string]>([
    ['connected, nothing waiting', { claimed: true, broker_up: true, queued: 0 }, undefined, t0, 'sending'],
    ['a short wait is normal', { claimed: true, broker_up: true, queued: 3 }, t0, t0 + 10_000, 'sending'],
    ['waiting too long, nothing delivered', { claimed: true, broker_up: true, queued: 13 }, t0, t0 + WAITING_TOO_LONG_MS, 'waiting'],
    ['waiting, but deliveries go on', { claimed: true, broker_up: true, queued: 13, last_delivery: '2026-12-17T17:00:25Z' }, t0, t0 + WAITING_TOO_LONG_MS, 'sending'],
    ['broker down', { claimed: true, broker_up: false, queued: 1 }, t0, t0, 'offline'],
    ['not linked', { claimed: false }, undefined, t0, 'unlinked'],
  ])('%s', (_, status, since, now, want) => {
    expect(sendingState(status, since, now).state).toBe(want);
  });
});

describe('one count for today', () => {
  it('counts returning visitors as head office does', () => {
    const f = todayFigures({ total: 55, points: [{ visitors: 55, new: 55, returning: 12 }] }, undefined);
    expect(f.returning).toBe(12);
    expect(todayFigures({ total: 10, points: [{ visitors: 10, new: 4 }] }, undefined).returning).toBe(6);
  });

  it('says "today" only when the list covers the whole day', () => {
    const now = new Date(2026, 11, 17, 17, 0);
    const at = (h: number) => new Date(2026, 11, 17, h, 0).getTime() / 1000;
    const list = [{ type: 'person.new', ts: at(16) }, { type: 'person.seen', ts: at(9) }, { type: 'person.seen', ts: at(9) - 86400 }];
    expect(arrivalsToday(list, now, new Date(2026, 11, 16, 8).toISOString())).toBe(2);
    // Started this afternoon: what came before is not in its list.
    expect(arrivalsToday(list, now, new Date(2026, 11, 17, 12).toISOString())).toBeUndefined();
    expect(arrivalsToday(list, now, undefined)).toBeUndefined();
    const full = Array.from({ length: 40 }, () => ({ type: 'person.seen', ts: at(16) }));
    expect(arrivalsToday(full, now, new Date(2026, 11, 16, 8).toISOString())).toBeUndefined();
  });

  it("head office's view counts its cameras", () => {
    expect(liveFigures({ viewing: true, stats: { cameras: [], cameras_up: 2, cameras_total: 2 } })).toEqual({ viewing: true, count: 2, up: 2, poor: 0 });
  });
});

describe('names on Live', () => {
  it("puts head office's names to the engine's visitors", () => {
    const ts = Date.parse('2026-12-17T16:20:00Z') / 1000;
    const events = [
      { type: 'person.seen', ts, camera_id: 'door', data: { label: 'Visitor 2', identity_id: 2 } },
      { type: 'person.new', ts: ts + 60, camera_id: 'door', data: { label: 'Visitor 9', identity_id: 9 } },
      { type: 'person.seen', ts: ts + 90, camera_id: 'till', data: { label: 'Visitor 4', identity_id: 4 } },
    ];
    const arrivals = [
      { visitor_id: 'vis-2', camera_id: 'door', occurred_at: '2026-12-17T16:20:00.4Z' },
      { visitor_id: 'vis-9', camera_id: 'door', occurred_at: '2026-12-17T16:21:00Z' },
      // Somebody at the same door half a minute later is not the till's visitor.
      { visitor_id: 'vis-7', camera_id: 'door', occurred_at: '2026-12-17T16:21:30Z' },
    ];
    const visitors = matchIdentities(events, arrivals, new Map());
    expect([...visitors]).toEqual([['2', 'vis-2'], ['9', 'vis-9']]);
    const names = new Map([['vis-2', 'Tom Reid']]);
    expect(events.map((e) => arrivalName(e, visitors, names))).toEqual(['Tom Reid', 'Visitor 9', 'Visitor 4']);
  });
});

describe('head office down, in plain words', () => {
  it.each([
    ['cannot reach http://127.0.0.1:40953: GET "/api/visitors": context deadline exceeded', '17:20', "Head office can't be reached — showing what was last loaded at 17:20."],
    ['cannot reach http://127.0.0.1:40953: connection refused', undefined, "Head office can't be reached."],
    ['head office: GET /api/visitors: 500 Internal Server Error', '09:05', 'Head office could not answer just now — showing what was last loaded at 09:05.'],
  ])('%s', (error, at, want) => {
    expect(headOfficeTrouble(error, at)).toBe(want);
  });
});

describe('steady lists', () => {
  it('keeps places, puts newcomers on top and drops the gone', () => {
    const a = steadyOrder([], [{ id: 'b' }, { id: 'a' }]);
    expect(a.order).toEqual(['b', 'a']);
    expect(a.added).toBe(0);
    // Head office now sorts a before b and has a newcomer c.
    const b = steadyOrder(a.order, [{ id: 'a' }, { id: 'c' }, { id: 'b' }]);
    expect(b.order).toEqual(['c', 'b', 'a']);
    expect(b.added).toBe(1);
    expect(steadyOrder(b.order, [{ id: 'a' }]).order).toEqual(['a']);
  });
});

describe("the PC's locale", () => {
  it.each<[string, string, number | undefined]>([
    ['de-DE', '12,50', 12.5],
    ['de-DE', '1.234,50', 1234.5],
    ['de-DE', '12.50', 12.5],
    ['de-DE', '€ 12,50', 12.5],
    ['en-GB', '12.50', 12.5],
    ['en-GB', '£1,234.50', 1234.5],
    ['en-GB', '12,50', undefined],
    ['en-GB', '12.5.0', undefined],
    ['de-DE', 'zwölf', undefined],
  ])('%s reads %s', (locale, text, want) => {
    expect(parseAmount(text, locale)).toBe(want);
  });

  it('Check this PC shows times as the PC writes them, and no process numbers', () => {
    expect(plainFound('this Corvane window (process 27441) since 2026-12-17 16:23 UTC (1 hour ago), as root', 'de-DE'))
      .toBe(`this Corvane window since ${new Date('2026-12-17T16:23:00Z').toLocaleString('de-DE', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' })} (1 hour ago)`);
    expect(plainFound('the broker let this PC in (as acme.demo-doctor)')).toBe('the broker let this PC in');
  });
});
