import { describe, expect, it } from 'vitest';
import {
  arrivalInitials,
  arrivalKeys,
  arrivals,
  cameraMakes,
  cameraRecord,
  customerInitials,
  dateOfBirth,
  dateParts,
  engineLine,
  eraseMatches,
  greeting,
  isSignedOutError,
  liveFigures,
  liveView,
  makeById,
  mayErase,
  parsePurchase,
  pathForMake,
  placementProgress,
  proof,
  purchaseProblem,
  qualityLine,
  safePicture,
  startForm,
  todayFigures,
  checkSummary,
  checkTone,
} from '../src/rules';

describe('engine box line', () => {
  it.each([
    ['nothing yet', undefined, 'idle', 'Stopped'],
    ['reachable while stopped', { state: 'stopped', reachable: true }, 'warn', 'Running outside the app'],
    ['failed', { state: 'failed' }, 'bad', 'Not running'],
    ['backoff', { state: 'backoff', reachable: false }, 'bad', 'Not running'],
    ['downloading', { state: 'running', progress: { what: 'models', percent: 42 } }, 'warn', 'Downloading models… 42%'],
    ['starting', { state: 'running', reachable: false }, 'warn', 'Starting…'],
    ['no cameras', { state: 'running', reachable: true }, 'warn', 'No cameras'],
    ['none connected', { state: 'running', reachable: true, cameras: { a: false, b: false } }, 'bad', 'No camera connected'],
    ['some connected', { state: 'running', reachable: true, cameras: { a: true, b: false, c: true } }, 'warn', '2 of 3 cameras'],
    ['one, connected', { state: 'running', reachable: true, cameras: { a: true } }, 'ok', 'Watching 1 camera'],
    ['two, connected', { state: 'running', reachable: true, cameras: { a: true, b: true } }, 'ok', 'Watching 2 cameras'],
    ['starting state', { state: 'starting' }, 'idle', 'Stopped'],
  ])('%s', (_, status, tone, text) => {
    expect(engineLine(status)).toEqual({ tone, text });
  });
});

describe('initials', () => {
  it.each([
    ['Visitor 17', '17'],
    ['Anna Maria Berg', 'AM'],
    ['  zoë  ', 'Z'],
    ['Unrecognised', 'U'],
    ['', '?'],
    [undefined, '?'],
    ['Visitor', 'V'],
  ])('arrival %j → %s', (name, want) => {
    expect(arrivalInitials(name)).toBe(want);
  });

  it.each([
    ['Visitor 9', 'V-42', '9'],
    ['Regular at the till', 'V-42', '42'],
    ['ann lee', '', 'AL'],
    ['', 'V-x', '?'],
    ['', undefined, '?'],
  ])('customer %j with ref %j → %s', (name, ref, want) => {
    expect(customerInitials(name, ref)).toBe(want);
  });
});

describe('camera makes', () => {
  it('lists the makes in order with their paths', () => {
    expect(cameraMakes.map((m) => [m.id, m.path])).toEqual([
      ['hikvision', '/Streaming/Channels/101'],
      ['dahua', '/cam/realmonitor?channel=1&subtype=0'],
      ['cpplus', '/cam/realmonitor?channel=1&subtype=0'],
      ['uniview', '/media/video1'],
      ['tplink', '/stream1'],
      ['reolink', '/h264Preview_01_main'],
      ['amcrest', '/cam/realmonitor?channel=1&subtype=0'],
      ['axis', '/axis-media/media.amp'],
      ['onvif', '/onvif1'],
      ['manual', ''],
    ]);
  });

  it.each([
    ['dahua', '/typed', '/cam/realmonitor?channel=1&subtype=0'],
    ['manual', '/typed', '/typed'],
    ['nosuchmake', '/typed', '/typed'],
    ['axis', '', '/axis-media/media.amp'],
  ])('choosing %s over %s gives %s', (make, current, want) => {
    expect(pathForMake(make, current)).toBe(want);
  });

  it('looks up unknown makes as the manual row', () => {
    expect(makeById('nope').id).toBe('manual');
    expect(makeById(undefined).id).toBe('manual');
  });
});

describe('camera record', () => {
  it.each([
    [
      'new camera from the first make',
      startForm({}),
      false,
      '0',
      { port: 554, path: '/Streaming/Channels/101', max_width: 1280 },
    ],
    [
      'edit keeps no empty password and no reported state',
      startForm({ id: 'door', host: '10.0.0.5', port: '8554', path: '/p', username: 'admin', has_password: true, connected: true }),
      false,
      '0',
      { id: 'door', host: '10.0.0.5', port: 8554, path: '/p', username: 'admin', max_width: 1280 },
    ],
    [
      'a typed password is sent',
      { ...startForm({ id: 'door', host: 'h' }), password: 's3cret' },
      false,
      '0',
      { id: 'door', host: 'h', port: 554, max_width: 1280, password: 's3cret' },
    ],
    [
      'built-in camera number 1',
      { ...startForm({}), id: 'desk', host: '1.2.3.4', username: 'u', password: 'p' },
      true,
      '1',
      { id: 'desk', port: 554, max_width: 1280, webcam: 1 },
    ],
    [
      'built-in camera with an unreadable number',
      { ...startForm({}), id: 'desk' },
      true,
      'two',
      { id: 'desk', port: 554, max_width: 1280, webcam: 0 },
    ],
    [
      'a former webcam moved to the network loses its number',
      startForm({ id: 'desk', webcam: 0, host: 'h' }),
      false,
      '0',
      { id: 'desk', host: 'h', port: 554, max_width: 1280 },
    ],
  ])('%s', (_, form, webcam, number, want) => {
    expect(cameraRecord(form, webcam, number)).toEqual(want);
  });
});

describe('placement', () => {
  it.each([
    [undefined, false, 'Not yet proven'],
    [{ running: true, verdict: 'good' }, false, 'Not yet proven'],
    [{ verdict: 'starting' }, false, 'Not yet proven'],
    [{ running: false, verdict: 'good' }, true, 'Proven'],
    [{ running: false, verdict: 'poor', headline: 'Too high' }, false, 'Not proven'],
  ])('proof of %j', (r, proven, tag) => {
    expect(proof(r)).toMatchObject({ proven, tag });
  });

  it.each([
    [{ seconds: 25, elapsed: 5 }, 20],
    [{ seconds: 25, elapsed: 40 }, 100],
    [{ elapsed: 5 }, 0],
  ])('progress of %j is %d', (r, want) => {
    expect(placementProgress(r)).toBe(want);
  });

  it.each([
    [{ quality: { n: 1, p50: 0.61, fraction_below_gate: 0.25 } }, '1 face seen · most were fair · 25% too poor to use'],
    [{ quality: { n: 7, p50: 0.7, fraction_below_gate: 0 } }, '7 faces seen · most were sharp · 0% too poor to use'],
    [{ quality: { n: 0 } }, undefined],
    [{}, undefined],
  ])('quality line of %j', (r, want) => {
    expect(qualityLine(r)).toBe(want);
  });
});

describe('pictures', () => {
  it.each([
    ['http://127.0.0.1:41234/s/abc/door/stream.mjpeg', true],
    ['http://localhost:8010/api/cameras/door/stream.mjpeg', true],
    ['data:image/jpeg;base64,/9j/4AAQ', true],
    ['https://127.0.0.1:1/x', false],
    ['http://127.0.0.1.evil.example/x', false],
    ['http://example.com/x.jpg', false],
    ['//example.com/x.jpg', false],
    ['javascript:alert(1)', false],
    ['data:text/html;base64,PGI+', false],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['data:image/jpeg;base64,"><script>', false],
    [42, false],
  ])('%j allowed: %s', (url, ok) => {
    expect(safePicture(url) !== '').toBe(ok);
  });
});

describe('live view', () => {
  it('takes only visits as arrivals, in order', () => {
    const list = arrivals([
      { type: 'person.seen', ts: 3 },
      { type: 'camera.down', ts: 2 },
      { type: 'person.new', ts: 1 },
      { type: 'person.left', ts: 0 },
    ]);
    expect(list.map((e) => e.ts)).toEqual([3, 1]);
  });

  it.each([
    ['own engine', { stats: { cameras: [
      { connected: true, pipeline: { best_quality: { fraction_below_gate: 0.3 } } },
      { connected: false, pipeline: { best_quality: { fraction_below_gate: 0.6 } } },
      { connected: true },
    ] } }, { viewing: false, count: 3, up: 2, poor: 0.6 }],
    ['head office', { viewing: true, stats: { cameras: [], cameras_up: 4, fraction_below_gate: 0.1 } },
      { viewing: true, count: 0, up: 4, poor: 0.1 }],
    ['head office without figures', { viewing: true, stats: {} }, { viewing: true, count: 0, up: 0, poor: 0 }],
    ['nothing yet', undefined, { viewing: false, count: 0, up: 0, poor: 0 }],
  ])('%s', (_, snap, want) => {
    expect(liveFigures(snap)).toEqual(want);
  });

  it('keeps only what the view shows, so a shop where nothing happened answers the same', () => {
    const snap = (uptime: number) => ({
      viewing: false,
      stats: {
        cameras: [{ camera_id: 'door', label: 'Door', connected: true, fps: 5 + uptime % 2,
          pipeline: { faces: 3, best_quality: { n: 3, p50: 0.7, fraction_below_gate: 0.25 } } }],
        gallery: { identities: 2, sightings: 3 }, recognition_model: 'm', uptime_s: uptime,
      },
      events: [
        { type: 'person.seen', ts: 5, camera_id: 'door', data: { label: 'Visitor 1', similarity: 0.8, quality: 0.7, identity_id: 1 } },
        { type: 'camera.down', ts: 4, camera_id: 'door', data: {} },
      ],
    });
    const view = liveView(snap(10));
    expect(JSON.stringify(liveView(snap(13)))).toBe(JSON.stringify(view));
    expect(liveFigures(view)).toEqual(liveFigures(snap(10)));
    expect(arrivals(view.events)).toEqual([
      { type: 'person.seen', ts: 5, camera_id: 'door', data: { label: 'Visitor 1', similarity: 0.8, identity_id: 1 } },
    ]);
    expect(view.stats?.gallery).toEqual({ identities: 2, sightings: 3 });
    const ho = liveView({ viewing: true, stats: { cameras: [], cameras_up: 4, fraction_below_gate: 0.1 }, events: [] });
    expect(liveFigures(ho)).toEqual({ viewing: true, count: 0, up: 4, poor: 0.1 });
  });

  it('keys each arrival by itself, so older cards keep theirs when a new one arrives', () => {
    const older = [
      { type: 'person.seen', ts: 20, camera_id: 'door', data: { label: 'Visitor 3' } },
      { type: 'person.seen', ts: 20, camera_id: 'door', data: { label: 'Visitor 3' } },
      { type: 'person.new', ts: 10, camera_id: 'till', data: { label: 'Visitor 4' } },
    ];
    const before = arrivalKeys(older);
    const after = arrivalKeys([{ type: 'person.new', ts: 30, camera_id: 'door', data: { label: 'Ann' } }, ...older]);
    expect(new Set(before).size).toBe(3);
    expect(after.slice(1)).toEqual(before);
  });

  it.each([
    ['one day bucket', { total: 12, points: [{ visitors: 12, new: 4, returning: 8 }] },
      { purchasers: 3, revenue: 126.5, currency: 'GBP' }, { visitors: 12, returning: 8, purchasers: 3, revenue: 126.5, currency: 'GBP' }],
    ['a day split over two buckets', { total: 5, points: [{ new: 1 }, { new: 2 }] }, {},
      { visitors: 5, returning: 2, purchasers: 0, revenue: 0, currency: '' }],
    ['nothing yet', { total: 0, points: [] }, { purchasers: 0, revenue: 0, currency: 'EUR' },
      { visitors: 0, returning: 0, purchasers: 0, revenue: 0, currency: 'EUR' }],
    ['odd answers', { total: 'many' as unknown as number, points: [{ new: 3 }] }, undefined,
      { visitors: 0, returning: 0, purchasers: 0, revenue: 0, currency: '' }],
  ])("today's figures: %s", (_, footfall, sales, want) => {
    expect(todayFigures(footfall, sales)).toEqual(want);
  });
});

describe('customers', () => {
  it.each([
    ['12.50', 'shirt, belt,', { amount: 12.5, items: ['shirt', 'belt'] }],
    ['0', 'shirt', undefined],
    ['', 'shirt', undefined],
    ['abc', '', undefined],
    ['-3', '', undefined],
    ['  7 ', '', { amount: 7, items: [] }],
    ['12,50', '', undefined],
  ])('amount %j items %j', (amount, items, want) => {
    expect(parsePurchase(amount, items)).toEqual(want);
    // Something typed that records nothing is said, never passed over.
    expect(purchaseProblem(amount) !== undefined).toBe(amount.trim() !== '' && want === undefined);
  });

  const today = new Date(2026, 11, 16);
  it.each([
    [{ day: '', month: '', year: '' }, { value: '' }],
    [{ day: '7', month: '3', year: '1985' }, { value: '1985-03-07' }],
    [{ day: ' 07 ', month: '03', year: '1985' }, { value: '1985-03-07' }],
    [{ day: '29', month: '2', year: '2024' }, { value: '2024-02-29' }],
    [{ day: '29', month: '2', year: '2023' }, 'error'],
    [{ day: '31', month: '4', year: '1990' }, 'error'],
    [{ day: '7', month: '', year: '' }, 'error'],
    [{ day: '7', month: '13', year: '1985' }, 'error'],
    [{ day: '7', month: '3', year: '85' }, 'error'],
    [{ day: '17', month: '12', year: '2026' }, 'error'],
    [{ day: '1', month: '1', year: '1850' }, 'error'],
    [{ day: 'x', month: '3', year: '1985' }, 'error'],
  ])('date of birth %j', (parts, want) => {
    const got = dateOfBirth(parts, today);
    if (want === 'error') expect(got).toHaveProperty('error');
    else expect(got).toEqual(want);
  });

  it.each([
    ['1985-03-07', { day: '7', month: '3', year: '1985' }],
    ['', { day: '', month: '', year: '' }],
    ['07/03/1985', { day: '', month: '', year: '' }],
    [undefined, { day: '', month: '', year: '' }],
  ])('a stored date of birth %j reads as %j', (text, want) => {
    expect(dateParts(text)).toEqual(want);
  });

  it.each([
    ['  ANNA berg ', 'Anna Berg', true],
    ['anna', 'Anna Berg', false],
    ['', '', false],
    ['   ', '  ', false],
    ['Visitor 3', 'Visitor 3', true],
  ])('typed %j for %j matches: %s', (typed, name, want) => {
    expect(eraseMatches(typed, name)).toBe(want);
  });

  it.each([
    ['admin', true],
    ['owner', true],
    ['manager', true],
    ['staff', false],
    ['', false],
    [undefined, false],
  ])('role %j may erase: %s', (role, want) => {
    expect(mayErase(role)).toBe(want);
  });
});

describe('assistant', () => {
  it.each([
    [9, 'Sam Rivers', 'Morning, Sam.'],
    [12, 'Sam', 'Afternoon, Sam.'],
    [16, undefined, 'Afternoon.'],
    [17, '', 'Evening.'],
    [23, '  Li  Wei ', 'Evening, Li.'],
  ])('at %d with %j: %s', (hour, name, want) => {
    expect(greeting(new Date(2025, 0, 1, hour, 30), name)).toBe(want);
  });

  it.each([
    ['session expired', true],
    ['head office: Session Expired', true],
    ['401 Unauthorized', true],
    ['unauthorised request', true],
    ['cannot reach https://ho: timeout', false],
  ])('%j means signed out: %s', (text, want) => {
    expect(isSignedOutError(text)).toBe(want);
  });
});

describe('check this PC', () => {
  it.each([
    ['nothing yet', [], 'idle', 'Not checked yet'],
    ['all fine', ['ok', 'skipped'], 'ok', 'Everything support asks about looks fine'],
    ['warnings only', ['ok', 'warning', 'warning'], 'warn', 'No problems, 2 warnings'],
    ['one failure', ['failed', 'ok'], 'bad', '1 problem found'],
    ['failures and a warning', ['failed', 'warning', 'failed'], 'bad', '2 problems found, 1 warning'],
  ])('%s', (_, verdicts, tone, text) => {
    expect(checkSummary(verdicts.map((verdict) => ({ verdict })))).toEqual({ tone, text });
  });

  it('gives each verdict its tone', () => {
    expect(['ok', 'warning', 'failed', 'skipped', 'other'].map(checkTone)).toEqual(['ok', 'warn', 'bad', 'idle', 'idle']);
  });
});
