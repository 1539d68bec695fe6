import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, setFake, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => { h = await startHarness(); });
afterAll(async () => { await h?.close(); });

const text = (page: Page, t: string) => page.getByText(t, { exact: true }).first().waitFor();

const signedIn = {
  logged_in: true, claimed: true, standalone: false, site_name: 'Demo Shop',
  user: { email: 'sam@rivers.example', full_name: 'Sam Rivers', role: 'manager', client_name: 'Rivers Retail' },
};

describe('first run and sign-in', () => {
  it('outside the app shows the outside box', async () => {
    const page = await h.open({}, { outside: true });
    await page.getByText('This is the Corvane window running outside the app', { exact: false }).waitFor();
    expect(await page.title()).toBe('Corvane');
    const err = await page.evaluate(() => (window as any).corvaneApp === undefined);
    expect(err).toBe(true);
    await page.context().close();
  });

  it('joins a shop with a code, then signs in', async () => {
    const page = await h.open();
    await text(page, 'Welcome to Corvane');
    await page.getByRole('button', { name: /Yes — I have an installation code/ }).click();
    await text(page, 'Join your shop');
    const code = page.getByLabel('Installation code');
    expect(await code.evaluate((el) => el === document.activeElement)).toBe(true);
    const link = page.getByRole('button', { name: 'Link this PC' });
    await code.fill('  DEMO-  ');
    expect(await link.isDisabled()).toBe(true);
    await code.fill(' WRONG1 ');
    expect(await link.isEnabled()).toBe(true);
    await link.click();
    await text(page, 'That installation code is not valid.');
    await text(page, 'Join your shop');
    await code.fill(' DEMO-SHOP-1\n'.trimEnd());
    await code.press('Enter');
    await text(page, 'Sign in to connect this PC to your store.');
    expect(await calls(page, 'Claim')).toEqual([[' WRONG1 '], [' DEMO-SHOP-1']]);

    const email = page.getByLabel('Email');
    expect(await email.evaluate((el) => el === document.activeElement)).toBe(true);
    const signIn = page.getByRole('button', { name: 'Sign in' });
    expect(await signIn.isDisabled()).toBe(true);
    await email.fill('  sam@rivers.example ');
    await page.getByLabel('Password').fill('wrong');
    await signIn.click();
    await text(page, 'Wrong e-mail or password.');
    await page.getByLabel('Password').fill('right');
    await page.getByLabel('Password').press('Enter');
    await page.getByRole('button', { name: 'Live', exact: false }).first().waitFor();
    await text(page, 'Demo Shop');
    await text(page, 'sam@rivers.example');
    expect(await calls(page, 'Login')).toEqual([
      ['sam@rivers.example', 'wrong'],
      ['sam@rivers.example', 'right'],
    ]);
    // Only the checklist flag may ever be kept by the page.
    const stored = await page.evaluate(() => [Object.keys(localStorage), Object.keys(sessionStorage), document.cookie]);
    expect(stored).toEqual([[], [], '']);

    await page.getByRole('button', { name: 'Sign out' }).click();
    await text(page, 'Sign in to connect this PC to your store.');
    await page.context().close();
  });

  it('runs on this PC only, then offers linking', async () => {
    const page = await h.open({ pipeline: { standalone: true, accepted: 0 } });
    await page.getByRole('button', { name: /No — set up on this PC only/ }).click();
    await text(page, 'On this PC only');
    await page.getByRole('button', { name: 'Back' }).click();
    await text(page, 'Welcome to Corvane');
    await page.getByRole('button', { name: /No — set up on this PC only/ }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await text(page, 'On its own');
    await text(page, 'No head office');
    await text(page, 'Running on this PC only');
    const tabs = await page.getByRole('navigation', { name: 'Views' }).getByRole('button').allInnerTexts();
    expect(tabs.map((t) => t.trim())).toEqual(['Live', 'Cameras', 'Check this PC']);

    await page.getByRole('button', { name: 'Link to head office' }).click();
    await text(page, 'Link to head office');
    await page.getByRole('button', { name: 'Not now — go back' }).click();
    await text(page, 'On its own');
    await page.context().close();
  });

  it('engine box: outside the app, start failure, downloading', async () => {
    const page = await h.open({
      session: signedIn,
      engine: { state: 'stopped', reachable: true, recognition_model: 'buffalo_s' },
    });
    await text(page, 'Running outside the app');
    const box = page.getByRole('region', { name: 'Recognition engine' });
    expect(await box.getByRole('button', { name: 'Start' }).isDisabled()).toBe(true);
    expect(await box.getByRole('button', { name: 'Stop' }).isDisabled()).toBe(true);

    await setFake(page, {
      engine: { state: 'failed', reachable: false, error: 'The recognition engine is not set up on this computer yet.' },
      fail: { StartEngine: 'could not start the engine' },
    });
    await box.getByText('Not running').waitFor({ timeout: 15_000 });
    await box.getByText('The recognition engine is not set up on this computer yet.').waitFor();
    const before = (await calls(page, 'EngineStatus')).length;
    await box.getByRole('button', { name: 'Start' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('could not start the engine').waitFor();
    await dialog.getByRole('button', { name: 'OK' }).press('Enter');
    await page.waitForFunction((n) => (window as any).__fake.calls.filter((c: unknown[]) => c[0] === 'EngineStatus').length > n, before);

    await setFake(page, { fail: {}, engine: { state: 'running', reachable: false, progress: { what: 'models', percent: 40 } } });
    await box.getByText('Downloading models… 40%').waitFor({ timeout: 15_000 });
    await page.context().close();
  });

  it('getting started: steps, hide, and hidden after a restart', async () => {
    const context = await h.browser.newContext();
    const page = await h.open({
      session: signedIn,
      engine: { state: 'running', reachable: true, recognition_model: 'buffalo_s', cameras: { door: false } },
      live: { viewing: false, stats: { cameras: [{ camera_id: 'door', connected: false }], gallery: {} }, events: [] },
    }, { context });
    await text(page, 'Getting started');
    await text(page, 'Recognition ready');
    await text(page, 'Camera added — not connecting yet');
    await text(page, 'Check its password and stream path under Cameras → Edit.');
    await text(page, 'Walk past the camera');
    await page.waitForFunction(() => (window as any).__fake.calls.some((c: unknown[]) => c[0] === 'PlacementResult' && c[1] === 'door'));
    await page.getByRole('button', { name: 'Hide' }).click();
    await page.getByText('Getting started').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => ({ ...localStorage }))).toEqual({ 'cv.gettingStarted': 'done' });

    await page.reload();
    await text(page, 'Who just walked in');
    expect(await page.getByText('Getting started').count()).toBe(0);
    await context.close();
  });
});
