// Measures the page's figures headless: the script's gzipped size, and the time from navigation
// to the first meaningful screen (the Live view of a signed-in shop) in Debian's Chromium,
// against a small stand-in for the window's application object. Run after `npm run build`.
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const dist = new URL('../dist/', import.meta.url).pathname;
const assets = join(dist, 'assets');
for (const f of readdirSync(assets)) {
  const bytes = readFileSync(join(assets, f));
  console.log(`${f}: ${(bytes.length / 1024).toFixed(1)} KB, gzipped ${(gzipSync(bytes, { level: 9 }).length / 1024).toFixed(1)} KB`);
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const server = createServer((req, res) => {
  const file = join(dist, normalize(new URL(req.url, 'http://x').pathname));
  try {
    const body = readFileSync(file);
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const url = `http://127.0.0.1:${server.address().port}/index.html`;

function fake() {
  const answers = {
    Session: { logged_in: true, claimed: true, site_name: 'Bench Shop', user: { email: 'a@b.c', role: 'manager' } },
    EngineStatus: { state: 'running', reachable: true, recognition_model: 'm', cameras: { door: true } },
    PipelineStatus: { claimed: true, broker_up: true, accepted: 40, queued: 0, dropped: 0 },
    Live: {
      viewing: false,
      stats: { cameras: [{ camera_id: 'door', connected: true }], gallery: { identities: 40, sightings: 400 } },
      events: Array.from({ length: 40 }, (_, i) => ({
        type: i % 3 ? 'person.seen' : 'person.new', ts: 1736937000 - i * 60, camera_id: 'door',
        data: { label: `Visitor ${i}`, similarity: 0.9 },
      })),
    },
    PlacementResult: { running: false, verdict: 'good' },
  };
  new MutationObserver((_, obs) => {
    if (document.querySelector('.arrival')) {
      window.__firstScreen = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
  window.corvaneApp = new Proxy({}, {
    get: (_, name) => async () => {
      await new Promise((r) => setTimeout(r, 2));
      return answers[name] ?? null;
    },
  });
}

const runs = Number(process.env.RUNS || 5);
const launchStart = performance.now();
const browser = await chromium.launch({
  executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const launched = performance.now() - launchStart;
const times = [];
for (let i = 0; i < runs; i++) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  await page.addInitScript(fake);
  await page.goto(url, { waitUntil: 'commit' });
  await page.locator('.arrival').first().waitFor();
  times.push(await page.evaluate(() => window.__firstScreen));
  await context.close();
}
await browser.close();
server.close();
times.sort((a, b) => a - b);
console.log(`chromium launch: ${launched.toFixed(0)} ms`);
console.log(`navigation to the Live view with arrivals: median ${times[times.length >> 1].toFixed(0)} ms, ` +
  `range ${times[0].toFixed(0)}..${times[times.length - 1].toFixed(0)} ms over ${runs} runs`);
