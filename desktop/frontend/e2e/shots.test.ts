// Screenshots of the views staff meet, at the window's two usual sizes and in two locales, for
// comparing builds side by side. Runs only when CORVANE_SHOTS names a folder; CORVANE_SHOTS_TAG
// names the build in the file names, and CORVANE_DIST picks the build to serve.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, it } from 'vitest';
import type { FakeState } from './fake';
import { startHarness, type Harness } from './harness';

const out = process.env.CORVANE_SHOTS ?? '';
const tag = process.env.CORVANE_SHOTS_TAG ?? 'after';

let h: Harness;
beforeAll(async () => { if (out) h = await startHarness(); });
afterAll(async () => { await h?.close(); });

const signedIn = {
  logged_in: true, claimed: true, standalone: false, site_name: 'Demo Shop',
  user: { email: 'sam@rivers.example', full_name: 'Sam Rivers', role: 'manager', client_name: 'Rivers Retail' },
};
const now = Math.floor(Date.now() / 1000);
const events = [
  { type: 'person.seen', ts: now - 60, camera_id: 'door', data: { label: 'Visitor 2', visitor_id: 'v2', gender: 'female', age_range: '25-34', similarity: 0.61 } },
  { type: 'person.new', ts: now - 400, camera_id: 'door', data: { label: 'Visitor 9', gender: 'male', age: 41 } },
  { type: 'person.seen', ts: now - 900, camera_id: 'till', data: { label: 'Visitor 4', similarity: 0.83 } },
];
const cameras = [
  { id: 'door', label: 'Front door', host: '192.168.1.20', port: 554, path: '/Streaming/Channels/101', username: 'admin', has_password: true, connected: true },
  { id: 'till', label: 'Till', host: '192.168.1.21', port: 554, path: '/stream1', username: 'admin', has_password: true, connected: true },
];
const liveStats = {
  cameras: [
    { camera_id: 'door', connected: true, pipeline: { best_quality: { fraction_below_gate: 0.22 } } },
    { camera_id: 'till', connected: true },
  ],
  gallery: { identities: 40, sightings: 311 },
};
const customers = [
  { id: 'v2', ref: 'V-2', label: 'Visitor 2', full_name: 'Tom Reid', phone: '07700 900123', visit_count: 6, first_seen_at: '2026-11-02T10:00:00Z', last_seen_at: '2026-12-17T16:20:00Z', has_profile: true, has_consent: true },
  { id: 'v9', ref: 'V-9', label: 'Visitor 9', visit_count: 1, first_seen_at: '2026-12-17T16:10:00Z', last_seen_at: '2026-12-17T16:10:00Z', has_profile: false },
  { id: 'v4', ref: 'V-4', label: 'Visitor 4', full_name: 'Priya Shah', phone: '07700 900456', visit_count: 3, first_seen_at: '2026-10-12T10:00:00Z', last_seen_at: '2026-12-17T15:55:00Z', has_profile: true, has_consent: true },
];
const base: Partial<FakeState> = {
  session: signedIn,
  engine: { state: 'running', reachable: true, recognition_model: 'buffalo_s', cameras: { door: true, till: true } },
  cameras,
  live: { viewing: false, stats: liveStats, events },
  pipeline: { claimed: true, broker_up: true, accepted: 3, queued: 0, dropped: 0 },
  customers,
  profiles: { v4: { visitor_id: 'v4', full_name: 'Priya Shah', phone: '07700 900456', email: 'priya@example.com', gender: 'Female', date_of_birth: '1990-04-01', notes: 'Size M, likes linen', consent: true } },
  footfall: { total: 3, visits: 3, points: [{ bucket: 'today', visitors: 3, new: 1, returning: 2 }] },
  sales: { visitors: 3, purchasers: 1, revenue: 42.5, currency: 'EUR' },
  placementFinal: { running: false, verdict: 'good', headline: 'Faces recognised on a walk-past.', advice: [], seconds: 25, elapsed: 25, quality: { n: 14, p50: 0.78, fraction_below_gate: 0.1 } },
  pcReport: {
    at: '2026-12-17T16:24:00Z', failed: false,
    checks: [
      { name: 'clock', verdict: 'warning', found: 'this PC’s clock is 3 minutes behind head office’s', advice: 'Set this PC’s date and time to be set automatically.' },
      { name: 'engine', verdict: 'ok', found: 'the engine answers', advice: '' },
    ],
    text: 'Corvane check of this PC, 2026-12-17 16:24 UTC\n',
  },
};

interface Screen {
  name: string;
  state: Partial<FakeState>;
  go: (page: Page) => Promise<void>;
}

const tab = (name: string) => async (page: Page) => {
  await page.getByRole('button', { name, exact: true }).click();
};
const screens: Screen[] = [
  { name: 'live', state: {}, go: async (page) => { await page.locator('.arrival').first().waitFor(); } },
  {
    name: 'live-stopped',
    state: { engine: { state: 'stopped', reachable: false }, live: { viewing: true, stats: { cameras: [], gallery: { identities: 2, sightings: 3 }, cameras_up: 2 }, events: [] } },
    go: async (page) => { await page.getByText('Stopped', { exact: false }).first().waitFor(); },
  },
  {
    name: 'live-engine-error',
    state: { engine: { state: 'running', reachable: true, recognition_model: 'buffalo_s', cameras: { door: true, till: true }, error: 'The engine stopped unexpectedly and was started again: engine exited: a very long message from the engine about its models and memory (signal: killed)' } },
    go: async (page) => { await page.locator('.arrival').first().waitFor(); },
  },
  {
    name: 'live-broker-down',
    state: { pipeline: { claimed: true, broker_up: false, accepted: 3, queued: 13, dropped: 0 } },
    go: async (page) => { await page.locator('.arrival').first().waitFor(); },
  },
  {
    name: 'customers', state: {},
    go: async (page) => { await tab('Customers')(page); await page.locator('tbody tr').first().waitFor(); },
  },
  {
    name: 'customer-sheet', state: {},
    go: async (page) => {
      await tab('Customers')(page);
      await page.locator('tbody tr').filter({ hasText: 'Priya Shah' }).click();
      await page.getByRole('dialog').getByLabel('Notes').waitFor();
      await page.waitForTimeout(300);
    },
  },
  {
    name: 'customers-ho-down', state: {},
    go: async (page) => {
      await tab('Customers')(page);
      await page.locator('tbody tr').first().waitFor();
      await page.evaluate(() => {
        const f = (window as unknown as { __fake: { state: { fail: Record<string, string> } } }).__fake;
        f.state.fail.Customers = 'cannot reach http://127.0.0.1:40953: GET "/api/visitors": context deadline exceeded';
      });
      await page.getByRole('searchbox').fill('a');
      await page.waitForTimeout(800);
    },
  },
  {
    name: 'cameras', state: {},
    go: async (page) => { await tab('Cameras')(page); await page.getByRole('article').first().waitFor(); },
  },
  {
    name: 'camera-add', state: { discovery: { cameras: [{ host: '192.168.1.20', name: 'Front door', rtsp: true, make: 'hikvision' }, { host: '192.168.1.40', name: '', rtsp: true }], networks: ['192.168.1.0/24'] } },
    go: async (page) => {
      await tab('Cameras')(page);
      await page.getByRole('button', { name: 'Add camera' }).first().click();
      const sheet = page.getByRole('dialog');
      await sheet.getByRole('button', { name: 'Find cameras on this network' }).click();
      await sheet.getByText('192.168.1.40', { exact: false }).first().waitFor();
    },
  },
  {
    name: 'check', state: {},
    go: async (page) => { await tab('Check this PC')(page); await page.locator('.pc-check').first().waitFor(); },
  },
];

describe.skipIf(!out)('screenshots', () => {
  it('takes each screen at both sizes in English and German', async () => {
    mkdirSync(out, { recursive: true });
    for (const [w, hgt] of [[1400, 900], [1024, 700]]) {
      for (const locale of ['en-GB', 'de-DE']) {
        for (const s of screens) {
          const context = await h.browser.newContext({ viewport: { width: w, height: hgt }, locale, timezoneId: 'Europe/Berlin' });
          const page = await h.open({ ...base, ...s.state }, { context });
          try {
            await s.go(page);
            await page.waitForTimeout(250);
          } catch (err) {
            console.warn(`${s.name} ${w}x${hgt} ${locale}: ${String(err).split('\n')[0]}`);
          }
          await page.screenshot({ path: join(out, `${s.name}-${w}x${hgt}-${locale.slice(0, 2)}-${tag}.png`) });
          await context.close();
        }
      }
    }
  }, 600_000);
});
