import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, setFake, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => { h = await startHarness(); });
afterAll(async () => { await h?.close(); });

const signedIn = {
  logged_in: true, claimed: true, standalone: false, site_name: 'Demo Shop',
  user: { email: 'sam@rivers.example', full_name: 'Sam Rivers', role: 'manager', client_name: 'Rivers Retail' },
};
const running = { state: 'running', reachable: true, recognition_model: 'buffalo_s', cameras: { door: true } };
const engineBox = (page: Page) => page.getByRole('region', { name: 'Recognition engine' });
// What Live and Cameras answer once this PC's engine is down: head office's data.
const fromHeadOffice = { viewing: true, stats: { cameras: [], gallery: { identities: 2, sightings: 3 }, cameras_up: 2, cameras_total: 2 }, events: [] };
const remoteCameras = [
  { id: 'c1', camera_id: 'door', label: 'Front door', site: 'Demo Shop', remote: true, state: 'connected', connected: true, snapshot: { available: false, reason: 'No picture yet from the shop computer.' } },
];

describe('what staff meet', () => {
  it('Stop asks first, and a stopped shop PC says so with Start, never as head office', async () => {
    const page = await h.open({ session: signedIn, engine: running });
    await engineBox(page).getByText('Watching 1 camera').waitFor();
    // No model names in the sidebar.
    expect(await engineBox(page).getByText('buffalo_s').count()).toBe(0);
    await engineBox(page).getByRole('button', { name: 'Stop' }).click();
    const ask = page.getByRole('alertdialog');
    await ask.getByText('Stop recognition on this PC?', { exact: false }).waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    expect(await calls(page, 'StopEngine')).toEqual([]);
    await engineBox(page).getByRole('button', { name: 'Stop' }).click();
    await ask.getByRole('button', { name: 'Stop recognition' }).click();
    await engineBox(page).getByText('Stopped').waitFor();
    expect((await calls(page, 'StopEngine')).length).toBe(1);

    // The window's Live and Cameras now answer from head office.
    await setFake(page, { live: fromHeadOffice, cameras: remoteCameras });
    await page.getByText('Recognition is stopped on this PC.', { exact: false }).waitFor();
    expect(await page.getByText('Viewing your shops from here.').count()).toBe(0);
    expect(await page.getByText('Your shops, as head office sees them.').count()).toBe(0);
    await page.getByText('2 of 2 cameras', { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Cameras', exact: true }).click();
    await page.getByText('Recognition is stopped on this PC, so its cameras', { exact: false }).waitFor();
    expect(await page.getByText('set up and checked there', { exact: false }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Watch live' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Add camera' }).isDisabled()).toBe(true);

    await page.getByRole('button', { name: 'Start recognition' }).click();
    await engineBox(page).getByText('Starting…').waitFor();
    expect((await calls(page, 'StartEngine')).length).toBe(1);
    await page.context().close();
  });

  it('an engine error wraps inside its box; a runner that cannot be controlled says why', async () => {
    const long = 'engine exited: ' + 'x'.repeat(200) + ' (signal: killed)';
    const page = await h.open({ session: signedIn, engine: { ...running, state: 'backoff', reachable: false, error: long } });
    const box = engineBox(page);
    const err = box.getByText(long);
    await err.waitFor();
    const [boxRight, errRight] = await Promise.all([
      box.evaluate((el) => el.getBoundingClientRect().right),
      err.evaluate((el) => el.getBoundingClientRect().right),
    ]);
    expect(errRight).toBeLessThanOrEqual(boxRight);

    const note = 'Recognition on this PC is run by the Corvane service. An administrator stops it with: sudo systemctl stop corvane-agent';
    await setFake(page, { engine: { ...running, runner: { here: false, who: 'service', pid: 4242, can_control: false, note } } });
    await box.getByText(note).waitFor();
    await box.getByText('Run by the Corvane service', { exact: true }).waitFor();
    expect(await box.getByRole('button', { name: 'Start' }).isDisabled()).toBe(true);
    expect(await box.getByRole('button', { name: 'Stop' }).isDisabled()).toBe(true);
    expect(await box.getByText('4242').count()).toBe(0);
    await page.context().close();
  });

  it("Live names the customers head office knows", async () => {
    const ts = Math.floor(Date.now() / 1000) - 60;
    const iso = new Date(ts * 1000).toISOString();
    const page = await h.open({
      session: signedIn, engine: running,
      live: { viewing: false, stats: { cameras: [{ camera_id: 'door', connected: true }], gallery: {} }, events: [
        { type: 'person.seen', ts, camera_id: 'door', data: { label: 'Visitor 2', identity_id: 2, similarity: 0.61 } },
        { type: 'person.new', ts: ts - 30, camera_id: 'door', data: { label: 'Visitor 9', identity_id: 9 } },
      ] },
      arrivals: [{ visitor_id: 'vis-2', camera_id: 'door', occurred_at: iso, label: 'Visitor 2' }],
      customers: [{ id: 'vis-2', label: 'Visitor 2', full_name: 'Tom Reid', visit_count: 6 }],
      cameras: [{ id: 'door', label: 'Front door', host: '192.168.1.20', connected: true }],
    });
    const cards = page.locator('.arrival');
    await cards.nth(0).getByText('Tom Reid').waitFor();
    await cards.nth(0).getByText('Front door', { exact: false }).waitFor();
    expect(await cards.nth(0).innerText()).toContain('good likeness');
    expect(await cards.nth(1).innerText()).toContain('Visitor 9');
    await page.context().close();
  });

  it('visits waiting while nothing reaches head office turn the strip amber', async () => {
    const page = await h.open({ session: signedIn, engine: running, pipeline: { claimed: true, broker_up: true, accepted: 5, queued: 4 } });
    await page.getByText('Sending to head office').waitFor();
    // The broker stops taking visits but the connection has not noticed yet.
    await page.clock.install();
    await setFake(page, { pipeline: { claimed: true, broker_up: true, accepted: 5, queued: 13 } });
    await page.clock.fastForward(40_000);
    await page.getByText('Not reaching head office — visits are kept here').waitFor();
    // Face pictures head office's storage refused are counted where staff look, not only logged.
    await setFake(page, { pipeline: { claimed: true, broker_up: true, accepted: 5, queued: 13, images_not_sent: 2 } });
    await page.clock.fastForward(6_000);
    await page.getByText('2 visits sent without a photo').waitFor();
    await page.context().close();
  });

  it('an amount typed the German way is taken', async () => {
    const context = await h.browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE' });
    const page = await h.open({ session: signedIn, customers: [{ id: 'v1', label: 'Visitor 1', full_name: 'Tom Reid', visit_count: 2 }] }, { context });
    await page.getByRole('button', { name: 'Customers', exact: true }).click();
    await page.locator('tbody tr').filter({ hasText: 'Tom Reid' }).click();
    const sheet = page.getByRole('dialog', { name: 'Tom Reid' });
    expect(await sheet.getByLabel('Amount', { exact: true }).getAttribute('placeholder')).toBe('e.g. 12,50');
    await sheet.getByLabel('Amount', { exact: true }).fill('12,50');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.waitFor({ state: 'detached' });
    expect(await calls(page, 'RecordPurchase')).toEqual([['v1', 12.5, [], '']]);
    await page.locator('.saved-note').getByText('Saved Tom Reid’s purchase').waitFor();
    await context.close();
  });

  it('head office away: Customers keeps the list with a plain sentence and Retry', async () => {
    const page = await h.open({
      session: signedIn,
      customers: [{ id: 'v1', label: 'Visitor 1', full_name: 'Tom Reid', visit_count: 2 }],
    });
    await page.getByRole('button', { name: 'Customers', exact: true }).click();
    await page.locator('tbody tr').filter({ hasText: 'Tom Reid' }).waitFor();
    await setFake(page, { fail: { Customers: 'cannot reach http://127.0.0.1:40953: GET "/api/visitors": context deadline exceeded' } });
    await page.getByPlaceholder('Search by name or phone').fill('t');
    await page.getByText(/^Head office can't be reached — showing what was last loaded at \d/).waitFor();
    expect(await page.getByText('context deadline exceeded', { exact: false }).isVisible()).toBe(false);
    expect(await page.locator('tbody tr').filter({ hasText: 'Tom Reid' }).count()).toBe(1);
    await setFake(page, { fail: {} });
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText("Head office can't be reached", { exact: false }).waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('the customer list keeps its order under the pointer and announces newcomers', async () => {
    const page = await h.open({
      session: signedIn,
      customers: [{ id: 'a', label: 'Visitor 1', full_name: 'Ann Lee', visit_count: 2 }, { id: 'b', label: 'Visitor 2', full_name: 'Bob Ray', visit_count: 1 }],
    });
    await page.getByRole('button', { name: 'Customers', exact: true }).click();
    await page.locator('tbody tr').filter({ hasText: 'Bob Ray' }).waitFor();
    await setFake(page, { customers: [
      { id: 'c', label: 'Visitor 3', full_name: 'Cy Moe', visit_count: 1 },
      { id: 'b', label: 'Visitor 2', full_name: 'Bob Ray', visit_count: 3 },
      { id: 'a', label: 'Visitor 1', full_name: 'Ann Lee', visit_count: 2 },
    ] });
    await page.getByPlaceholder('Search by name or phone').fill(' ');
    await page.locator('tbody tr').filter({ hasText: 'Cy Moe' }).waitFor();
    expect(await page.locator('tbody tr td:first-child').allInnerTexts()).toEqual(['Cy Moe', 'Ann Lee', 'Bob Ray']);
    await page.getByText('1 new customer added at the top of the list').waitFor();
    await page.context().close();
  });
});
