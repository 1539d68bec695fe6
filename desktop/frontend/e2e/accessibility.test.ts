import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => { h = await startHarness(); });
afterAll(async () => { await h?.close(); });

const axeSource = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const manager = {
  logged_in: true, claimed: true, standalone: false, site_name: 'Demo Shop',
  user: { email: 'sam@rivers.example', full_name: 'Sam Rivers', role: 'manager', client_name: 'Rivers Retail' },
};
const busyShop = {
  session: manager,
  pipeline: { claimed: true, broker_up: false, accepted: 12, queued: 3, dropped: 2 },
  live: {
    viewing: false,
    stats: { cameras: [{ camera_id: 'door', connected: true, pipeline: { best_quality: { fraction_below_gate: 0.3 } } }], gallery: { identities: 4, sightings: 9 } },
    events: [
      { type: 'person.new', ts: 1736937000, camera_id: 'door', data: { label: 'Visitor 17', gender: 'female', age: 31 } },
      { type: 'person.seen', ts: 1736936900, camera_id: 'door', data: { label: 'Ann Lee', similarity: 0.9 } },
    ],
  },
  footfall: { total: 12, points: [{ new: 4 }] },
  sales: { purchasers: 3, revenue: 126.5, currency: 'GBP' },
  customers: [{ id: 'v2', ref: 'V-7', label: 'Visitor 7', full_name: 'Anna Berg', visit_count: 4, has_profile: true, has_consent: true }],
  history: [{ id: 'x', occurred_at: '2025-03-07T09:05:00Z', site: '', camera_id: 'door', is_new_visitor: true }],
  cameras: [{ id: 'door', host: '192.168.1.64', path: '/stream1', connected: true }],
  placement: { door: { running: false, verdict: 'good', headline: 'Faces recognised on a walk-past.' } },
};

// Serious and critical findings of the audit on what the page shows now.
async function findings(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axeSource });
  const result = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (c: unknown, o: unknown) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] }> } }).axe;
    return axe.run(document, { resultTypes: ['violations'] });
  });
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.map((n) => `${v.id} at ${n.target.join(' ')}: ${n.failureSummary}`));
}

describe('accessibility', () => {
  it('no serious or critical findings on any screen', async () => {
    const screens: [string, Record<string, unknown>, (p: Page) => Promise<void>][] = [
      ['welcome', {}, async (p) => { await p.getByText('Welcome to Corvane').waitFor(); }],
      ['code entry', {}, async (p) => {
        await p.getByRole('button', { name: /Yes — I have an installation code/ }).click();
        await p.getByLabel('Installation code').waitFor();
      }],
      ['sign-in with an error', { session: { claimed: true, logged_in: false }, password: 'right' }, async (p) => {
        await p.getByLabel('Email').fill('sam@rivers.example');
        await p.getByLabel('Password').fill('wrong');
        await p.getByRole('button', { name: 'Sign in' }).click();
        await p.getByRole('alert').waitFor();
      }],
      ['live', busyShop, async (p) => { await p.getByRole('group', { name: "Today's figures" }).waitFor(); }],
      ['getting started', { ...busyShop, live: { viewing: false, stats: { cameras: [] }, events: [] } }, async (p) => {
        await p.getByText('Getting started').waitFor();
      }],
      ['customers and a sheet', busyShop, async (p) => {
        await p.getByRole('button', { name: 'Customers' }).click();
        await p.locator('tbody tr').first().click();
        await p.getByRole('dialog').getByText('No recorded visits yet.', { exact: false }).or(p.getByText('first visit')).first().waitFor();
        await p.getByRole('button', { name: 'Erase this customer…' }).click();
      }],
      ['cameras and the add sheet', busyShop, async (p) => {
        await p.getByRole('button', { name: 'Cameras' }).click();
        await p.getByText('Proven', { exact: true }).waitFor();
        await p.getByRole('button', { name: 'Add camera' }).click();
        await p.getByRole('dialog').getByText('Find it').waitFor();
      }],
      ['check this PC', {
        ...busyShop,
        pcReport: {
          at: '2026-12-16T11:30:00Z', failed: true, text: 'report',
          checks: [
            { name: 'clock', verdict: 'failed', found: 'this PC\u2019s clock is 7 minutes behind', advice: 'Set the time automatically.' },
            { name: 'cameras', verdict: 'warning', found: 'no cameras', advice: 'Add the cameras.' },
            { name: 'settings', verdict: 'ok', found: 'claimed', advice: '' },
            { name: 'broker certificate', verdict: 'skipped', found: 'reached without TLS', advice: '' },
          ],
        },
      }, async (p) => {
        await p.getByRole('button', { name: 'Check this PC' }).click();
        await p.getByText('1 problem found, 1 warning').waitFor();
      }],
      ['a stopped engine, head office away', {
        ...busyShop,
        engine: { state: 'stopped', reachable: false, error: 'engine exited: ' + 'x'.repeat(120) + ' (signal: killed)' },
        live: { viewing: true, stats: { cameras: [], cameras_up: 1, cameras_total: 1 }, events: [] },
        fail: { Sales: 'cannot reach http://127.0.0.1:9: connection refused' },
      }, async (p) => {
        await p.getByRole('button', { name: 'Start recognition' }).waitFor();
        await p.getByText("Head office can't be reached", { exact: false }).waitFor();
      }],
      ['an engine run by the service', {
        ...busyShop,
        engine: { state: 'running', reachable: true, runner: { here: false, who: 'service', pid: 7, can_control: false, note: 'Recognition on this PC is run by the Corvane service.' } },
      }, async (p) => { await p.getByText('Run by the Corvane service', { exact: true }).waitFor(); }],
      ['a stored profile in the sheet', {
        ...busyShop,
        profiles: { v2: { visitor_id: 'v2', full_name: 'Anna Berg', phone: '', email: '', gender: '', date_of_birth: '1990-04-01', notes: 'Size M', consent: true } },
      }, async (p) => {
        await p.getByRole('button', { name: 'Customers' }).click();
        await p.locator('tbody tr').first().click();
        await p.getByRole('dialog').getByLabel('Notes').waitFor();
      }],
      ['the walk-past countdown', busyShop, async (p) => {
        await p.getByRole('button', { name: 'Cameras' }).click();
        await p.getByRole('button', { name: 'Check again' }).click();
        await p.getByText('Starting in', { exact: false }).waitFor();
      }],
      ['assistant', busyShop, async (p) => {
        await p.getByRole('button', { name: 'Ask Veska' }).click();
        await p.getByRole('button', { name: 'Is my shop working right now?' }).click();
        await p.getByText('All good.').waitFor();
      }],
    ];
    for (const [name, state, reach] of screens) {
      const page = await h.open(state);
      await reach(page);
      expect(await findings(page), name).toEqual([]);
      await page.context().close();
    }
  }, 180_000);

  it('the focused control shows a clear ring', async () => {
    const page = await h.open({ session: { claimed: true, logged_in: false } });
    await page.getByLabel('Email').waitFor();
    // Reached by the keyboard, as the ring is for keyboard users.
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const s = getComputedStyle(el);
      return { tag: el.tagName, style: s.outlineStyle, width: parseFloat(s.outlineWidth), color: s.outlineColor };
    });
    expect(ring.tag).toBe('INPUT');
    expect(ring.style).toBe('solid');
    expect(ring.width).toBeGreaterThanOrEqual(2);
    expect(ring.color).toBe('rgb(64, 196, 220)');
    await page.context().close();
  });
});
