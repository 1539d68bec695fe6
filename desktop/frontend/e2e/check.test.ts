import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => { h = await startHarness(); });
afterAll(async () => { await h?.close(); });

const session = { logged_in: true, claimed: true, standalone: false, site_name: 'Demo Shop', user: { email: 'sam@rivers.example' } };
const report = {
  at: '2026-12-16T11:30:00Z',
  failed: true,
  checks: [
    { name: 'broker sign-in', verdict: 'failed', found: 'the broker did not let this PC in: not authorised',
      advice: 'The broker no longer accepts this PC\u2019s password. Link this PC to its shop again.' },
    { name: 'clock', verdict: 'warning', found: 'this PC\u2019s clock is 3 minutes behind head office\u2019s',
      advice: 'Set this PC\u2019s date and time to be set automatically.' },
    { name: 'settings', verdict: 'ok', found: 'claimed: shop Demo Shop of acme', advice: '' },
    { name: 'cameras', verdict: 'skipped', found: 'the engine does not answer', advice: '' },
  ],
  text: 'Corvane check of this PC, 2026-12-16 11:30 UTC\nfailed   broker sign-in ...\n',
};

describe('check this PC', () => {
  it('lists the verdicts worst first with their advice, and copies the report', async () => {
    const context = await h.browser.newContext({ viewport: { width: 1280, height: 820 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.base });
    const page = await h.open({ session, pcReport: report }, { context });
    await page.getByRole('button', { name: 'Check this PC' }).click();
    await page.getByText('1 problem found, 1 warning', { exact: true }).waitFor();
    const items = page.locator('.pc-check');
    expect(await items.count()).toBe(4);
    expect(await items.nth(0).getAttribute('data-verdict')).toBe('failed');
    expect(await items.nth(0).innerText()).toContain('Link this PC to its shop again.');
    expect(await items.nth(1).getAttribute('data-verdict')).toBe('warning');
    expect(await items.nth(2).innerText()).not.toContain('Link');

    await page.getByRole('button', { name: 'Copy report' }).click();
    const said = page.getByText('Copied. Paste the report into your message to support.');
    await said.waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(report.text);
    // Plainly visible, not a small grey line.
    expect(await said.evaluate((el) => getComputedStyle(el.closest('[role=status]')!).color)).toBe('rgb(72, 199, 142)');

    // A copy that fails says so, and why.
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      document.execCommand = () => false;
    });
    await page.getByRole('button', { name: 'Copy report' }).click();
    await page.getByText('Not copied. The report could not be copied.', { exact: false }).waitFor();

    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByText('1 problem found, 1 warning', { exact: true }).waitFor();
    expect((await calls(page, 'CheckPC')).length).toBe(2);
    await context.close();
  });

  it('opens on the tray\u2019s request even before the PC is linked', async () => {
    const page = await h.open({ pcReport: { ...report, checks: [report.checks[2]], failed: false } });
    await page.getByText('Welcome to Corvane').waitFor();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('corvane-view', { detail: 'check' })));
    await page.getByText('Everything support asks about looks fine', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByText('Welcome to Corvane').waitFor();
  });
});
