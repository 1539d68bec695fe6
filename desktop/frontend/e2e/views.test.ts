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
    // The bridge's count since it started is not today's: it is not shown as such.
    expect(await page.getByText('recorded today', { exact: false }).count()).toBe(0);
    await text(page, '3 waiting to send');
    await page.getByText('2 lost — this PC was offline too long').waitFor();
    await text(page, '1 of 2 cameras');
    // The engine's latest events, not a count for today: said as such.
    await text(page, 'latest 2');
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
      engine: { state: 'stopped', reachable: false, error: 'The recognition engine is not installed on this computer yet. Run corvane-setup from the folder you unzipped, then press Start.' },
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
    // The profile went once: the retry after the failed purchase sent only the purchase.
    expect(await calls(page, 'SaveProfile')).toEqual([[{
      visitor_id: 'v1', full_name: 'Rita Moss', phone: '0777', email: '', gender: '', date_of_birth: '', notes: '', consent: false,
    }]]);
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

  it('live: a new arrival adds one card and changes nothing else; an unchanged poll changes nothing', async () => {
    const many = Array.from({ length: 30 }, (_, i) => ({
      type: 'person.seen', ts: 1736937000 - i * 60, camera_id: i % 2 ? 'till' : 'door', data: { label: `Visitor ${i}` },
    }));
    const stats = { cameras: [{ camera_id: 'door', connected: true }, { camera_id: 'till', connected: true }], gallery: { identities: 9, sightings: 30 } };
    const page = await h.open({ session: session('manager'), live: { viewing: false, stats, events: many } });
    await page.locator('.arrival').nth(29).waitFor();
    // Every change below the page's root, as it happens.
    await page.evaluate(() => {
      const w = window as unknown as { __changed: string[] };
      w.__changed = [];
      const name = (n: Node | null) => (n instanceof Element ? `${n.tagName.toLowerCase()}.${n.className}` : n?.parentElement?.className ?? '');
      new MutationObserver((list) => {
        for (const m of list) w.__changed.push(`${m.type} ${name(m.target)}`);
      }).observe(document.getElementById('root')!, { subtree: true, childList: true, characterData: true, attributes: true });
      document.querySelectorAll('.arrival').forEach((el, i) => { (el as unknown as { __was: number }).__was = i; });
    });
    // Three live polls and two status polls with the same answers.
    await page.waitForTimeout(7000);
    expect(await page.evaluate(() => (window as unknown as { __changed: string[] }).__changed)).toEqual([]);

    await setFake(page, { live: { viewing: false, stats: { ...stats, gallery: { identities: 9, sightings: 31 } },
      events: [{ type: 'person.new', ts: 1736937100, camera_id: 'door', data: { label: 'Ann Lee' } }, ...many] } });
    await page.locator('.arrival.is-fresh').getByText('Ann Lee').waitFor();
    await page.locator('.arrival.is-fresh').waitFor({ state: 'detached' });
    const after = await page.evaluate(() => ({
      was: [...document.querySelectorAll('.arrival')].map((el) => (el as unknown as { __was?: number }).__was ?? null),
      changed: (window as unknown as { __changed: string[] }).__changed,
    }));
    // The 29 newest older cards are the same elements, one place down; the oldest left.
    expect(after.was).toEqual([null, ...Array.from({ length: 29 }, (_, i) => i)]);
    // The new card was drawn highlighted at once: its class changed once, when the highlight ended.
    expect(after.changed.filter((c) => c.startsWith('attributes li.arrival'))).toHaveLength(1);
    const outsideList = after.changed.filter((c) => !/arrival|ul\.arrivals/.test(c));
    // Outside the list only the count over it and the sightings figure changed.
    expect(outsideList).toEqual(['characterData tile-value']);
    await page.context().close();
  });

  it("live: today's figures from head office, and a plain sentence with Retry when it does not answer", async () => {
    const page = await h.open({
      session: session('manager'),
      footfall: { total: 12, visits: 19, points: [{ bucket: 'today', visitors: 12, new: 4, returning: 8 }] },
      sales: { visitors: 10, purchasers: 3, conversion: 0.3, revenue: 126.5, average_basket: 42.17, currency: 'GBP' },
    });
    const line = page.getByRole('group', { name: "Today's figures" });
    await line.getByText('£126.50 revenue').waitFor();
    expect(await line.innerText()).toMatch(/Today\s+12 visitors\s+8 returning\s+3 purchasers\s+£126\.50 revenue/);
    const now = new Date();
    const day = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
    expect(await calls(page, 'Footfall')).toEqual([[day, day, 'day']]);
    expect(await calls(page, 'Sales')).toEqual([[day, day]]);
    // Asked again only once a minute, not with every live poll.
    await page.waitForTimeout(3500);
    expect((await calls(page, 'Footfall')).length).toBe(1);
    await page.context().close();

    // Head office away: a plain sentence with Retry instead of the figures, nothing hidden unseen.
    const away = await h.open({ session: session('manager'), fail: { Sales: 'head office: cannot reach https://ho.example: timeout' } });
    await away.getByText("Head office can't be reached.", { exact: true }).waitFor();
    await setFake(away, { fail: {} });
    await away.getByRole('button', { name: 'Retry' }).click();
    await away.getByRole('group', { name: "Today's figures" }).waitFor();
    await away.context().close();

    for (const state of [
      { session: session('manager'), engine: { state: 'stopped', error: 'The recognition engine is not installed on this computer yet.' },
        live: { viewing: true, stats: { cameras: [] }, events: [] } },
      { session: { logged_in: false, claimed: false, standalone: true, site_name: '', user: {} }, pipeline: { standalone: true } },
    ]) {
      const p = await h.open(state);
      await p.getByText('Who just walked in').waitFor();
      await p.waitForTimeout(500);
      expect(await p.getByRole('group', { name: "Today's figures" }).count(), JSON.stringify(state)).toBe(0);
      await p.context().close();
    }
  });

  it('the assistant button never covers the figure tiles', async () => {
    for (const [width, height, cards] of [[1280, 820, 6], [1024, 640, 3], [1024, 640, 30]]) {
      const context = await h.browser.newContext({ viewport: { width, height } });
      const page = await h.open({ session: session('manager'), live: { viewing: false, stats: { cameras: [], gallery: {} },
        events: events.slice(0, 1).flatMap(() => Array.from({ length: cards }, (_, i) => ({ ...events[0], ts: events[0].ts - i }))) } },
      { context });
      await page.locator('.arrival').nth(cards - 1).waitFor();
      const fab = (await page.getByRole('button', { name: 'Ask Veska' }).boundingBox())!;
      const view = (await page.locator('.main-scroll').boundingBox())!;
      for (const scroll of [0, 1e6]) {
        await page.locator('.main-scroll').evaluate((el, y) => el.scrollTo(0, y), scroll);
        for (const tile of await page.locator('.tile').all()) {
          const b = (await tile.boundingBox())!;
          // The part of the tile one can see: what the view shows of it.
          const t = { x: b.x, width: b.width, y: Math.max(b.y, view.y), bottom: Math.min(b.y + b.height, view.y + view.height) };
          if (t.bottom <= t.y) continue;
          const overlap = t.x < fab.x + fab.width && fab.x < t.x + t.width && t.y < fab.y + fab.height && fab.y < t.bottom;
          expect(overlap, `${width}×${height}, ${cards} cards, scrolled to ${scroll}`).toBe(false);
        }
      }
      await context.close();
    }
  });

  it('customers: the sheet shows what head office stored, and a save sends it back unchanged', async () => {
    const page = await h.open({
      session: session('manager'),
      customers: [{ id: 'v2', ref: 'V-7', label: 'Visitor 7', full_name: 'Priya Shah', phone: '0401', visit_count: 4, has_profile: true, has_consent: true }],
      profiles: { v2: {
        visitor_id: 'v2', full_name: 'Priya Shah', phone: '0401', email: 'priya@example.com', gender: '',
        date_of_birth: '1990-04-01', notes: 'Size M, likes linen', consent: true,
      } },
    });
    await page.getByRole('button', { name: 'Customers' }).click();
    await page.locator('tbody tr').filter({ hasText: 'Priya Shah' }).click();
    const sheet = page.getByRole('dialog', { name: 'Priya Shah' });
    await sheet.getByLabel('Notes').waitFor();
    expect(await sheet.getByLabel('Notes').inputValue()).toBe('Size M, likes linen');
    expect(await sheet.getByLabel('Email').inputValue()).toBe('priya@example.com');
    const birth = sheet.getByRole('group', { name: 'Date of birth' });
    expect(await birth.locator('input').evaluateAll((l) => l.map((i) => (i as HTMLInputElement).value).sort()))
      .toEqual(['1', '1990', '4']);
    // Nothing stored as gender: the choice reads as an empty field, not as a value.
    const gender = sheet.getByLabel('Gender');
    expect(await gender.evaluate((el) => getComputedStyle(el).fontStyle)).toBe('italic');
    expect(await sheet.getByText('saved for this customer stay at head office', { exact: false }).count()).toBe(0);

    // Only the phone is corrected: no warning, and the stored details go back as they were.
    await sheet.getByLabel('Phone').fill('0402');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await page.locator('.saved-note').getByText('Saved Priya Shah’s details').waitFor();
    expect(await page.getByRole('alertdialog').count()).toBe(0);
    expect(await calls(page, 'SaveProfile')).toEqual([[{
      visitor_id: 'v2', full_name: 'Priya Shah', phone: '0402', email: 'priya@example.com', gender: '',
      date_of_birth: '1990-04-01', notes: 'Size M, likes linen', consent: true,
    }]]);
    await page.context().close();
  });

  it('customers: a purchase alone keeps the saved profile; a changed profile says what it replaces', async () => {
    const context = await h.browser.newContext({ viewport: { width: 1280, height: 820 }, locale: 'en-GB' });
    const page = await h.open({
      session: session('manager'),
      // Anna has a saved profile; this head office cannot hand back her gender, date of birth or notes.
      customers: [{ id: 'v2', ref: 'V-7', label: 'Visitor 7', full_name: 'Anna Berg', phone: '0401', visit_count: 4, has_profile: true, has_consent: true }],
      profiles: { v2: null },
    }, { context });
    await page.getByRole('button', { name: 'Customers' }).click();
    const openAnna = async () => {
      await page.locator('tbody tr').filter({ hasText: 'Anna Berg' }).click();
      const sheet = page.getByRole('dialog', { name: 'Anna Berg' });
      await sheet.getByText('No recorded visits yet.').waitFor();
      return sheet;
    };
    let sheet = await openAnna();
    await sheet.getByText('The gender, date of birth and notes saved for this customer stay at head office', { exact: false }).waitFor();
    // An empty date of birth shows nothing, in the order the locale writes dates.
    expect(await sheet.locator('input[type="date"]').count()).toBe(0);
    const birth = sheet.getByRole('group', { name: 'Date of birth' });
    expect(await birth.locator('input').evaluateAll((l) => l.map((i) => [i.closest('label')!.textContent, (i as HTMLInputElement).value])))
      .toEqual([['Day', ''], ['Month', ''], ['Year', '']]);
    // Examples read as examples, and the amount carries the shop's currency.
    for (const [label, example] of [['Amount', 'e.g. 12.50'], ['Items', 'e.g. shirt, belt']]) {
      const field = sheet.getByLabel(label, { exact: true });
      expect(await field.getAttribute('placeholder')).toBe(example);
      expect(await field.evaluate((el) => getComputedStyle(el, '::placeholder').fontStyle)).toBe('italic');
    }
    expect(await sheet.locator('.money-sign').innerText()).toBe('£');

    // Only a purchase: no profile is sent, so nothing head office keeps is replaced.
    await sheet.getByLabel('Amount', { exact: true }).fill('12.50');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.waitFor({ state: 'detached' });
    expect(await calls(page, 'SaveProfile')).toEqual([]);
    expect(await calls(page, 'RecordPurchase')).toEqual([['v2', 12.5, [], '']]);

    // An amount that would record nothing is said, not dropped.
    sheet = await openAnna();
    await sheet.getByLabel('Amount', { exact: true }).fill('£12,50');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.getByText('Type the amount as a number above 0', { exact: false }).waitFor();
    await sheet.getByLabel('Amount', { exact: true }).fill('');

    // A changed phone would replace the unseen details: it asks first, and going back sends nothing.
    await sheet.getByLabel('Phone').fill('0402');
    await sheet.getByRole('button', { name: 'Save' }).click();
    const ask = page.getByRole('alertdialog');
    await ask.getByText('The gender, date of birth and notes saved earlier cannot be shown here', { exact: false }).waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    expect(await calls(page, 'SaveProfile')).toEqual([]);

    // Half a date is refused; typed in full, only the gender is left to warn about.
    await birth.getByLabel('Day').fill('7');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.getByText('Type the date of birth as day, month and year', { exact: false }).waitFor();
    await birth.getByLabel('Month').fill('3');
    await birth.getByLabel('Year').fill('1985');
    await sheet.getByLabel('Notes').fill('Size M');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await ask.getByText('The gender saved earlier cannot be shown here, so it will be cleared', { exact: false }).waitFor();
    await ask.getByRole('button', { name: 'Save and replace' }).click();
    await sheet.waitFor({ state: 'detached' });
    expect(await calls(page, 'SaveProfile')).toEqual([[{
      visitor_id: 'v2', full_name: 'Anna Berg', phone: '0402', email: '', gender: '', date_of_birth: '1985-03-07', notes: 'Size M', consent: true,
    }]]);

    // Typing, then a click beside the sheet: it asks before dropping it.
    sheet = await openAnna();
    await sheet.getByLabel('Items').fill('scarf');
    await page.mouse.click(300, 400);
    await ask.getByText('Close without saving?', { exact: false }).waitFor();
    await ask.getByRole('button', { name: 'Close without saving' }).click();
    await sheet.waitFor({ state: 'detached' });
    expect((await calls(page, 'RecordPurchase')).length).toBe(1);
    await context.close();
  });

  it("dates and times in the browser's locale", async () => {
    for (const [locale, clock, day] of [['en-GB', '10:30', '7 Mar'], ['en-US', '10:30 AM', 'Mar 7']]) {
      const context = await h.browser.newContext({ viewport: { width: 1280, height: 820 }, locale, timezoneId: 'UTC' });
      const page = await h.open({
        session: session('manager'),
        live: { viewing: false, stats: { cameras: [], gallery: {} }, events: events.slice(0, 1) },
        customers: [{ id: 'v1', label: 'Visitor 3', visit_count: 1, first_seen_at: '2025-03-07T10:00:00Z', last_seen_at: '2025-03-07T10:00:00Z' }],
      }, { context });
      await page.locator('.arrival').first().waitFor();
      expect((await page.locator('.arrival .arrival-side').innerText()).replace(/\s+/g, ' ')).toContain(clock);
      await page.getByRole('button', { name: 'Customers' }).click();
      await page.locator('tbody td').nth(3).getByText(day, { exact: true }).waitFor();
      await context.close();
    }
  });
});
