import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, setFake, startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => { h = await startHarness(); });
afterAll(async () => { await h?.close(); });

const text = (page: Page, t: string) => page.getByText(t, { exact: true }).first().waitFor();
const standalone = { logged_in: false, claimed: false, standalone: true, site_name: '', user: {} };

async function openCameras(state: Record<string, unknown>) {
  const page = await h.open({ session: standalone, pipeline: { standalone: true }, ...state });
  await page.getByRole('button', { name: 'Cameras' }).click();
  return page;
}

describe('cameras', () => {
  it('adds a found camera: discover, test, save', async () => {
    const page = await openCameras({
      discovery: {
        cameras: [
          { host: '192.168.1.20', name: '', rtsp: true, make: 'dahua' },
          { host: '192.168.1.31', name: '<b>Lobby</b>', rtsp: false },
        ],
        networks: ['192.168.1.0/24'],
      },
      test: { ok: true, width: 1920, height: 1080, codec: 'h264', snapshot: 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==' },
    });
    await text(page, 'No cameras yet');
    await page.getByRole('button', { name: 'Add your first camera' }).click();
    const sheet = page.getByRole('dialog', { name: 'Add a camera' });
    await sheet.getByText('Corvane can look for cameras on this shop’s network.').waitFor();
    expect(await sheet.getByLabel('Stream path').inputValue()).toBe('/Streaming/Channels/101');
    await sheet.getByRole('button', { name: 'Find cameras on this network' }).click();
    await sheet.getByText('Streams video (RTSP)').waitFor();
    // A name from the network is text, never markup.
    await sheet.getByText('<b>Lobby</b>', { exact: true }).waitFor();
    expect(await sheet.locator('.found b').count()).toBe(0);
    await sheet.getByRole('button', { name: /192\.168\.1\.20/ }).click();
    expect(await sheet.getByLabel('Address').inputValue()).toBe('192.168.1.20');
    expect(await sheet.getByLabel('Make of camera').inputValue()).toBe('dahua');
    expect(await sheet.getByLabel('Stream path').inputValue()).toBe('/cam/realmonitor?channel=1&subtype=0');

    const save = sheet.getByRole('button', { name: 'Add camera' });
    expect(await save.isDisabled()).toBe(true);
    await sheet.getByLabel('Name', { exact: true }).fill('entrance');
    await sheet.getByLabel('Label').fill('Entrance door');
    await sheet.getByLabel('Username').fill('admin');
    await sheet.getByLabel('Password').fill('pw1');
    await sheet.getByRole('button', { name: 'Test connection' }).click();
    await sheet.getByText('Connected — the camera sends a clear picture').waitFor();
    expect(await sheet.getByAltText('Test picture from the camera').evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1);
    await save.click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.getByRole('article', { name: 'Entrance door' }).getByText('Connected').waitFor();
    const sent = await calls(page, 'SaveCamera');
    expect(sent).toEqual([['', {
      id: 'entrance', label: 'Entrance door', host: '192.168.1.20', port: 554, path: '/cam/realmonitor?channel=1&subtype=0',
      username: 'admin', password: 'pw1', max_width: 1280,
    }]]);
    // The tile shows the relay's stream.
    await page.waitForFunction(() => {
      const img = document.querySelector('article img') as HTMLImageElement | null;
      return !!img && img.complete && img.naturalWidth === 1;
    });
    expect(h.pictures).toContain(`/s/${'a'.repeat(64)}/entrance/stream.mjpeg`);
    await page.context().close();
  });

  it('finds nothing, then edits a camera without sending its password', async () => {
    const page = await openCameras({
      cameras: [{ id: 'door', host: '10.0.0.9', port: 554, path: '/typed', username: 'admin', has_password: true, connected: false }],
    });
    const card = page.getByRole('article', { name: 'door' });
    await card.getByText('Not connecting').waitFor();
    await card.getByText('10.0.0.9 · /typed').waitFor();
    await card.getByText('Not yet proven').waitFor();
    await card.getByRole('button', { name: 'Edit' }).click();
    const sheet = page.getByRole('dialog', { name: 'Edit door' });
    expect(await sheet.getByLabel('Make of camera').inputValue()).toBe('manual');
    expect(await sheet.getByLabel('Password').getAttribute('placeholder')).toBe('(unchanged)');
    expect(await sheet.getByText('Find it').count()).toBe(0);
    await sheet.getByLabel('Make of camera').selectOption('manual');
    expect(await sheet.getByLabel('Stream path').inputValue()).toBe('/typed');
    await sheet.getByLabel('Make of camera').selectOption('dahua');
    expect(await sheet.getByLabel('Stream path').inputValue()).toBe('/cam/realmonitor?channel=1&subtype=0');
    await sheet.getByLabel('Make of camera').selectOption('manual');
    await sheet.getByLabel('Stream path').fill('/typed');
    await setFake(page, { fail: { SaveCamera: 'engine PATCH /api/cameras/door: 400 Bad Request: bad port' } });
    await sheet.getByRole('button', { name: 'Save changes' }).click();
    await sheet.getByText('engine PATCH /api/cameras/door: 400 Bad Request: bad port').waitFor();
    await setFake(page, { fail: {} });
    await sheet.getByRole('button', { name: 'Save changes' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    const sent = await calls(page, 'SaveCamera');
    expect(sent[1]).toEqual(['door', { id: 'door', host: '10.0.0.9', port: 554, path: '/typed', username: 'admin', max_width: 1280 }]);

    await page.getByRole('button', { name: 'Add camera' }).click();
    const add = page.getByRole('dialog', { name: 'Add a camera' });
    await add.getByRole('button', { name: 'Find cameras on this network' }).click();
    await add.getByText('Nothing answered on this network. The camera may be on a different network', { exact: false }).waitFor();
    await add.getByRole('button', { name: 'Try again' }).waitFor();
    await add.getByLabel('Make of camera').selectOption('webcam');
    await add.getByText('0 is the built-in camera. Try 1 if a second one is plugged in.').waitFor();
    await add.getByLabel('Name', { exact: true }).fill('desk');
    await add.getByLabel('Camera number').fill('1');
    await add.getByRole('button', { name: 'Add camera' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    expect((await calls(page, 'SaveCamera'))[2]).toEqual(['', { id: 'desk', port: 554, max_width: 1280, webcam: 1 }]);
    await page.context().close();
  });

  it('proves a camera with a walk-past and removes another', async () => {
    const page = await openCameras({
      cameras: [
        { id: 'door', host: '10.0.0.9', path: '/p', connected: true },
        { id: 'back', host: '10.0.0.10', connected: true },
      ],
    });
    const card = page.getByRole('article', { name: 'door' });
    await card.getByRole('button', { name: 'Check placement' }).click();
    const sheet = page.getByRole('dialog', { name: 'Check placement · door' });
    // Time to get to the door: nothing starts before the countdown ends.
    await sheet.getByText('Starting in 3…').waitFor();
    expect(await calls(page, 'StartPlacementCheck')).toEqual([]);
    await sheet.getByText('Walk past the camera').waitFor();
    await sheet.getByRole('progressbar').waitFor();
    await sheet.getByText('Faces recognised on a walk-past.').waitFor({ timeout: 15_000 });
    await sheet.getByText('1 face seen · most were fair · 25% too poor to use').waitFor();
    expect(await calls(page, 'StartPlacementCheck')).toEqual([['door', 25]]);
    await sheet.getByText('Close', { exact: true }).click();
    // Coming back to the tab asks each card for its verdict at once.
    await page.getByRole('button', { name: 'Live' }).click();
    await page.getByRole('button', { name: 'Cameras' }).click();
    await card.getByText('Proven', { exact: true }).waitFor();
    await card.getByRole('button', { name: 'Check again' }).waitFor();

    await setFake(page, { fail: { DeleteCamera: 'engine DELETE /api/cameras/back: 500 Internal Server Error: busy' } });
    const back = page.getByRole('article', { name: 'back' });
    await back.getByRole('button', { name: 'Remove' }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('Remove back? Recognition from it stops immediately.').waitFor();
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    expect(await calls(page, 'DeleteCamera')).toEqual([]);
    await back.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('alertdialog').getByText('engine DELETE /api/cameras/back: 500 Internal Server Error: busy').waitFor();
    await page.getByRole('alertdialog').getByRole('button', { name: 'OK' }).click();
    await setFake(page, { fail: {} });
    await back.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
    await back.waitFor({ state: 'detached' });
    expect(await calls(page, 'DeleteCamera')).toEqual([['back'], ['back']]);
    await page.context().close();
  });

  it("shows head office's cameras with live watching and only safe pictures", async () => {
    const page = await openCameras({
      session: { logged_in: true, claimed: true, site_name: 'HQ', user: { email: 'a@b.c', role: 'owner' } },
      engine: { state: 'stopped', reachable: false, error: 'The recognition engine is not installed on this computer yet.' },
      remoteStream: 'http://127.0.0.1:1/s/' + 'b'.repeat(64) + '/cam-1/live.mjpeg',
      cameras: [
        { id: 'cam-1', camera_id: 'front', label: 'Front <img src=x onerror="window.__pwned=1">', site: 'Mall shop', remote: true, state: 'connected',
          snapshot: { available: true, url: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==' } },
        { id: 'cam-2', camera_id: 'till', site: 'Station shop', remote: true, state: 'stale',
          snapshot: { available: true, url: 'https://tracker.example/pixel.jpg' } },
        { id: 'cam-3', camera_id: 'yard', remote: true, state: 'odd', state_note: 'Camera unplugged at 09:12', snapshot: { available: false } },
      ],
    });
    await text(page, 'The cameras across your shops, as the shop computers last reported them.');
    expect(await page.getByRole('button', { name: 'Add camera' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Edit' }).count()).toBe(0);
    const front = page.getByRole('article').filter({ hasText: 'Mall shop' });
    await front.getByText('Front <img src=x onerror="window.__pwned=1">', { exact: true }).waitFor();
    await front.getByText('Last picture from the shop computer. Watch live to see it now.').waitFor();
    const till = page.getByRole('article', { name: 'till' });
    await till.getByText('Not reporting').waitFor();
    expect(await till.locator('img').count()).toBe(0);
    await page.getByRole('article', { name: 'yard' }).getByText('Waiting for the shop computer').waitFor();
    await page.getByRole('article', { name: 'yard' }).getByText('Camera unplugged at 09:12').waitFor();

    await front.getByRole('button', { name: 'Watch live' }).click();
    await front.getByText('Live from the shop computer. It uploads only while you watch.').waitFor();
    await front.getByRole('button', { name: 'Stop watching' }).click();
    await front.getByRole('button', { name: 'Watch live' }).waitFor();
    expect(await calls(page, 'RemoteStreamURL')).toEqual([['cam-1']]);
    expect(await calls(page, 'StreamURL')).toEqual([]);
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    await page.context().close();
  });

  it('marks cameras already added, explains a refused password in view, and lets a walk-past be cancelled', async () => {
    const page = await openCameras({
      cameras: [{ id: 'door', label: 'Front door', host: '192.168.1.20', path: '/p', connected: true }],
      discovery: { cameras: [{ host: '192.168.1.20', rtsp: true }, { host: '192.168.1.40', rtsp: true }], networks: [] },
      test: { ok: false, error: 'could not open stream' },
    });
    const card = page.getByRole('article', { name: 'Front door' });
    await card.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('dialog', { name: 'Edit Front door' }).getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Add camera' }).click();
    const sheet = page.getByRole('dialog', { name: 'Add a camera' });
    for (const [label, example] of [['Label', 'e.g. Front door'], ['Name', 'e.g. entrance'], ['Address', 'e.g. 192.168.1.20'], ['Username', 'e.g. admin']]) {
      expect(await sheet.getByLabel(label, { exact: true }).getAttribute('placeholder')).toBe(example);
    }
    await sheet.getByRole('button', { name: 'Find cameras on this network' }).click();
    await sheet.getByRole('button', { name: /192\.168\.1\.20/ }).getByText('Already added as Front door').waitFor();
    expect(await sheet.getByRole('button', { name: /192\.168\.1\.40/ }).getByText('Already added', { exact: false }).count()).toBe(0);
    await sheet.getByRole('button', { name: /192\.168\.1\.40/ }).click();
    await sheet.getByRole('button', { name: 'Test connection' }).click();
    const result = sheet.getByText('This is usually the stream path or the camera’s username and password', { exact: false });
    await result.waitFor();
    // In view, not under the button bar.
    await expect.poll(async () => {
      const [box, bar] = await Promise.all([result.boundingBox(), sheet.locator('.sheet-actions').boundingBox()]);
      return box!.y + box!.height <= bar!.y + 1;
    }).toBe(true);
    await sheet.press('Escape');
    await page.waitForTimeout(200);
    const ask = page.getByRole('alertdialog');
    if (await ask.count()) await ask.getByRole('button', { name: 'Close without saving' }).click();
    await sheet.waitFor({ state: 'detached' });

    await card.getByRole('button', { name: 'Check placement' }).click();
    const check = page.getByRole('dialog', { name: 'Check placement · Front door' });
    await check.getByText('Starting in 3…').waitFor();
    await check.getByRole('button', { name: 'Cancel' }).click();
    await check.getByText('Cancelled').waitFor();
    await page.waitForTimeout(3500);
    expect(await calls(page, 'StartPlacementCheck')).toEqual([]);
    await page.context().close();
  });

  it('keeps the head and the actions in view, and asks before a stray click drops what was typed', async () => {
    // The smallest window the program allows, where the sheet scrolls most.
    const context = await h.browser.newContext({ viewport: { width: 1024, height: 640 } });
    const page = await h.open({ session: standalone, pipeline: { standalone: true } }, { context });
    await page.getByRole('button', { name: 'Cameras' }).click();
    await page.getByRole('button', { name: 'Add camera' }).click();
    const sheet = page.getByRole('dialog', { name: 'Add a camera' });
    const inView = async (name: string) => {
      const box = await sheet.getByRole('button', { name, exact: true }).boundingBox();
      return !!box && box.y >= 0 && box.y + box.height <= 640;
    };
    for (const to of [0, 300, 1e6]) {
      await sheet.evaluate((el, y) => el.scrollTo(0, y), to);
      expect(await sheet.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
      for (const name of ['Close', 'Test connection', 'Add camera']) expect(await inView(name), `${name} at ${to}`).toBe(true);
      expect(await sheet.getByRole('heading', { name: 'Add a camera' }).isVisible()).toBe(true);
    }

    // Nothing typed: a click beside the sheet closes it.
    await page.mouse.click(100, 300);
    await sheet.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Add camera' }).click();
    await sheet.getByLabel('Name', { exact: true }).fill('entrance');
    // Typed: it asks, and staying keeps the typing.
    await page.mouse.click(100, 300);
    const ask = page.getByRole('alertdialog');
    await ask.getByText('Close without saving? What you typed here will be lost.').waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    expect(await sheet.getByLabel('Name', { exact: true }).inputValue()).toBe('entrance');
    await sheet.press('Escape');
    await ask.getByRole('button', { name: 'Close without saving' }).click();
    await sheet.waitFor({ state: 'detached' });
    expect(await calls(page, 'SaveCamera')).toEqual([]);
    await context.close();
  });
});
