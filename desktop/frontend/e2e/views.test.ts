import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, setFake, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => { h = await startHarness(); });
afterAll(async () => { await h?.close(); });

const text = (page: Page, t: string) => page.getByText(t, { exact: true }).first().waitFor();
const session = (role: string) => ({
  logged_in: true, claimed: true, standalone: false, site_name: 'Demo Shop',
  user: { email: 'sam@rivers.example', full_name: 'Sam Rivers', role, client_name: 'Rivers Retail' },
});

const events = [
  { type: 'person.seen', ts: 1736937000, camera_id: 'door', data: { label: 'Visitor 17', gender: 'female', age_range: '25-34', similarity: 0.912 } },
  { type: 'camera.down', ts: 1736936990, camera_id: 'door', data: {} },
  { type: 'person.new', ts: 1736936900, camera_id: 'door', data: { label: '<script>window.__pwned=1</script>' } },
];

describe('live, customers and the assistant', () => {
  it('live: arrivals, status strip and figures', async () => {
    const page = await h.open({
      session: session('staff'),
      pipeline: { claimed: true, broker_up: false, accepted: 12, queued: 3, dropped: 2 },
      live: {
        viewing: false,
        stats: {
          cameras: [
            { camera_id: 'door', connected: true, pipeline: { best_quality: { fraction_below_gate: 0.6 } } },
            { camera_id: 'till', connected: false },
          ],
          gallery: { identities: 40, sightings: 311 },
        },
        events,
      },
    });
    await text(page, 'Who is in the shop, and whether it is reaching head office.');
    await text(page, 'Offline — saving locally');
    await text(page, '12 recorded today');
    await text(page, '3 waiting to send');
    await page.getByText('2 lost — this PC was offline too long').waitFor();
    await text(page, '1 of 2 cameras');
    await text(page, '2 today');
    const cards = page.locator('.arrival');
    expect(await cards.count()).toBe(2);
    expect(await cards.nth(0).innerText()).toContain('17');
    expect(await cards.nth(0).innerText()).toContain('door · female, 25-34 · match 0.91');
    expect(await cards.nth(0).innerText()).toContain('returning');
    expect(await cards.nth(1).getByText('<script>window.__pwned=1</script>', { exact: true }).count()).toBe(1);
    expect(await cards.nth(1).innerText()).toContain('new');
    await text(page, '1/2');
    await text(page, '60%');
    await text(page, 'Most visitors are being missed — move the camera');
    expect(await page.getByText('Getting started').count()).toBe(0);

    // A newer arrival is marked fresh for a moment.
    await setFake(page, { live: {
      viewing: false, stats: { cameras: [], gallery: {} },
      events: [{ type: 'person.new', ts: 1736937100, camera_id: 'door', data: { label: 'Ann Lee' } }, ...events],
    } });
    await page.locator('.arrival.is-fresh').getByText('Ann Lee').waitFor();
    await page.locator('.arrival.is-fresh').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    await page.context().close();
  });

  it("live: head office's view", async () => {
    const page = await h.open({
      session: session('owner'),
      pipeline: { claimed: true, broker_up: true, accepted: 0 },
      live: { viewing: true, stats: { cameras: [], gallery: { identities: 1, sightings: 3 }, cameras_up: 4, fraction_below_gate: 0.1 }, events: [] },
    });
    await text(page, 'Your shops, as head office sees them.');
    await text(page, 'Viewing your shops from here.');
    await text(page, 'Sending to head office');
    await text(page, 'Nobody yet');
    expect(await page.getByText('Getting started').count()).toBe(0);
    await page.context().close();
  });

  it('customers: search, save a profile with a purchase, erase as a manager', async () => {
    const page = await h.open({
      session: session('manager'),
      customers: [
        { id: 'v1', ref: 'V-42', label: 'Regular at the till', visit_count: 3, first_seen_at: '2025-03-01T10:00:00Z', last_seen_at: '2025-03-07T10:00:00Z', has_profile: false },
        { id: 'v2', ref: 'V-7', label: 'Visitor 7', full_name: 'Anna Berg', phone: '0401', visit_count: 1, has_profile: true, has_consent: true },
      ],
      history: [{ id: 'x', occurred_at: '2025-03-07T09:05:00Z', site: '', camera_id: 'door', is_new_visitor: true }],
      photo: { available: true, url: 'https://images.example/face.jpg' },
    });
    await page.getByRole('button', { name: 'Customers' }).click();
    await text(page, 'Everyone this business has recognised. Fill in details once and they are known at every store.');
    await text(page, 'Regular at the till');
    await text(page, 'needed');
    await text(page, '50% captured');
    await page.getByPlaceholder('Search by name or phone').fill('anna');
    await page.locator('tbody tr').filter({ hasText: 'Regular' }).waitFor({ state: 'detached' });
    expect((await calls(page, 'Customers')).at(-1)).toEqual(['anna', 200]);
    await page.getByPlaceholder('Search by name or phone').fill('');
    await page.locator('tbody tr').filter({ hasText: 'Regular' }).press('Enter');

    const sheet = page.getByRole('dialog', { name: 'Regular at the till' });
    // A picture from outside is not loaded; the initials of the ref stand in.
    await sheet.getByRole('img', { name: 'No photo of Regular at the till' }).getByText('42').waitFor();
    await sheet.getByText('first visit').waitFor();
    await sheet.getByText('this store · door').waitFor();
    expect(await sheet.getByLabel('Full name').evaluate((el) => el === document.activeElement)).toBe(true);
    await sheet.getByLabel('Full name').fill('Rita Moss');
    await sheet.getByLabel('Phone').fill('0777');
    await sheet.getByLabel('Amount').fill('12.50');
    await sheet.getByLabel('Items').fill('shirt, belt,');
    await setFake(page, { fail: { RecordPurchase: 'head office: POST /api/purchases: 500 Internal Server Error' } });
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.getByText('head office: POST /api/purchases: 500 Internal Server Error').waitFor();
    await setFake(page, { fail: {} });
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.waitFor({ state: 'detached' });
    await page.locator('tbody tr').filter({ hasText: 'Rita Moss · V-42' }).waitFor();
    expect((await calls(page, 'SaveProfile'))[0]).toEqual([{
      visitor_id: 'v1', full_name: 'Rita Moss', phone: '0777', email: '', gender: '', date_of_birth: '', notes: '', consent: false,
    }]);
    expect((await calls(page, 'RecordPurchase')).at(-1)).toEqual(['v1', 12.5, ['shirt', 'belt'], '']);

    await page.locator('tbody tr').filter({ hasText: 'Anna Berg' }).click();
    const anna = page.getByRole('dialog', { name: 'Anna Berg' });
    await anna.getByRole('button', { name: 'Erase this customer…' }).click();
    await anna.getByText('Erase Anna Berg?').waitFor();
    const erase = anna.getByRole('button', { name: 'Erase permanently' });
    await anna.getByLabel('Type Anna Berg to confirm').fill('anna');
    expect(await erase.isDisabled()).toBe(true);
    await anna.getByLabel('Type Anna Berg to confirm').fill('  ANNA berg ');
    await erase.click();
    await anna.waitFor({ state: 'detached' });
    expect(await calls(page, 'ForgetCustomer')).toEqual([['v2']]);
    await page.locator('tbody tr').filter({ hasText: 'Anna Berg' }).waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('customers: a staff user sees no erase section', async () => {
    const page = await h.open({
      session: session('staff'),
      customers: [{ id: 'v1', label: 'Visitor 3', visit_count: 1 }],
    });
    await page.getByRole('button', { name: 'Customers' }).click();
    await page.locator('tbody tr').first().click();
    const sheet = page.getByRole('dialog', { name: 'Visitor 3' });
    await sheet.getByText('No photo of this customer has been captured.', { exact: false }).waitFor();
    await sheet.getByText('No recorded visits yet.').waitFor();
    expect(await sheet.getByText("At the customer's request").count()).toBe(0);
    await sheet.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('assistant: asks, shows what it looked at, and puts a question back when signed out', async () => {
    const page = await h.open({
      session: session('manager'),
      answer: { text: 'Two cameras are up.\n<b>All</b> good.', used: ['cameras', 'visits'] },
    });
    await page.getByRole('button', { name: 'Ask Veska' }).click();
    const panel = page.getByRole('complementary', { name: 'Veska' });
    await panel.getByText('Ask me anything about Demo Shop', { exact: false }).waitFor();
    expect(await panel.innerText()).toMatch(/(Morning|Afternoon|Evening), Sam\./);
    await panel.getByRole('button', { name: 'Is my shop working right now?' }).click();
    await panel.getByText('Looked at: cameras, visits').waitFor();
    await panel.getByText('<b>All</b> good.', { exact: false }).waitFor();
    expect(await calls(page, 'Ask')).toEqual([[[{ role: 'user', text: 'Is my shop working right now?' }]]]);

    await setFake(page, { fail: { Ask: 'session expired' } });
    await panel.getByLabel('Question for Veska').fill('  Who came in?  ');
    await panel.getByRole('button', { name: 'Ask', exact: true }).click();
    await panel.getByText('You’re signed out of head office, so I can’t look anything up. Sign in again and ask me once more.').waitFor();
    expect(await panel.getByLabel('Question for Veska').inputValue()).toBe('Who came in?');
    expect((await calls(page, 'Ask'))[1]).toEqual([[
      { role: 'user', text: 'Is my shop working right now?' },
      { role: 'assistant', text: 'Two cameras are up.\n<b>All</b> good.' },
      { role: 'user', text: 'Who came in?' },
    ]]);
    expect(await panel.locator('.bubble-user').count()).toBe(1);
    await panel.getByRole('button', { name: 'Close Veska' }).click();
    await page.getByRole('button', { name: 'Ask Veska' }).waitFor();
    await page.context().close();
  });

  it('assistant: on its own, only the quick help', async () => {
    const page = await h.open({
      session: { logged_in: false, claimed: false, standalone: true, site_name: '', user: {} },
      pipeline: { standalone: true },
    });
    await page.getByRole('button', { name: 'Ask Veska' }).click();
    const panel = page.getByRole('complementary', { name: 'Veska' });
    await panel.getByText('This PC runs on its own').waitFor();
    await panel.getByText('Adding a camera').waitFor();
    await panel.getByText('Linking to head office later').waitFor();
    expect(await panel.getByPlaceholder('Link this PC to head office to talk to Veska').isDisabled()).toBe(true);
    expect(await panel.getByRole('button', { name: 'Ask', exact: true }).isDisabled()).toBe(true);
    expect(await panel.getByRole('button', { name: 'Who came in this morning?' }).isDisabled()).toBe(true);
    await page.context().close();
  });
});
