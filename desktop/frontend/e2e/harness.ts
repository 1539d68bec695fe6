import { existsSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { installFake, type FakeState } from './fake';

// CORVANE_DIST serves another build (the screenshots compare two).
const dist = process.env.CORVANE_DIST ? resolve(process.env.CORVANE_DIST) : resolve(__dirname, '..', 'dist');
const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// Playwright starts Chromium with a fresh profile of its own.
// A 1×1 PNG stands in for every camera picture the relay would serve.
export const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

export interface Harness {
  base: string;
  browser: Browser;
  pictures: string[];
  open: (state?: Partial<FakeState>, opts?: { outside?: boolean; context?: BrowserContext }) => Promise<Page>;
  close: () => Promise<void>;
}

export function chromiumPath(): string {
  return process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
}

export async function startHarness(): Promise<Harness> {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('build the page first (npm run build)');
  const pictures: string[] = [];
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname.startsWith('/s/')) {
      pictures.push(url.pathname);
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(PIXEL);
      return;
    }
    const path = normalize(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    base,
    browser,
    pictures,
    async open(state = {}, opts = {}) {
      const context = opts.context ?? (await browser.newContext({ viewport: { width: 1280, height: 820 } }));
      const page = await context.newPage();
      if (!opts.outside) await page.addInitScript(installFake, { ...state, pictureBase: base });
      await page.goto(`${base}/index.html`);
      return page;
    },
    async close() {
      await browser.close();
      server.close();
    },
  };
}

export async function calls(page: Page, name?: string): Promise<unknown[][]> {
  const all = await page.evaluate(() => (window as unknown as { __fake: { calls: unknown[][] } }).__fake.calls);
  return name ? all.filter((c) => c[0] === name).map((c) => c.slice(1)) : all;
}

export async function setFake(page: Page, patch: Partial<FakeState>): Promise<void> {
  await page.evaluate((p) => {
    const f = (window as unknown as { __fake: { state: Record<string, unknown> } }).__fake;
    Object.assign(f.state, p);
  }, patch as Record<string, unknown>);
}
