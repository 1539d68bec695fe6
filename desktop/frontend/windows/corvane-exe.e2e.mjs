// Corvane.exe under Wine as a shop meets it: the real program with the engine simulator (a
// Linux program, through wine_shim) as its engine, the head-office simulator and a real broker;
// its browser command replaced by one that hands the page's address to this test, and the page
// driven in Debian's Chromium in app mode on a private X display. Then a second copy, the
// tray's items through the tray window's messages, and Quit.
//
//   node corvane-exe.e2e.mjs <build dir of the windows preset> [<folder for screenshots>]
//
// Prints "figure: ..." lines; exits non-zero on the first failed step.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { deflateSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const source = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const build = resolve(process.argv[2] ?? join(source, 'build', 'windows'));
const shots = process.argv[3] ? resolve(process.argv[3]) : '';
const program = join(build, 'desktop', 'shell', 'Corvane.exe');
const helper = join(build, 'desktop', 'shell', 'corvane_window_helper.exe');
const shim = join(build, 'agent', 'pkg', 'testutil', 'wine_shim.exe');
const agentExe = join(build, 'agent', 'corvane-agent.exe');
const wine = '/usr/lib/wine/wine64';
const win = (p) => 'Z:' + p.replaceAll('/', '\\');
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const started = [];
const dir = mkdtempSync(join(tmpdir(), 'corvane-exe-e2e-'));
const urlFile = join(dir, 'urls.txt');
let step = 'setting up';
let chromiumOpen = null;  // closed before the folder it writes to is removed

function freePort() {
  return new Promise((done, failed) => {
    const s = createServer();
    s.once('error', failed);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(port));
    });
  });
}

async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// A child in a process group of its own, its output kept in a file and in memory.
function start(name, argv, env = {}) {
  const out = { text: '' };
  const child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const keep = (b) => { out.text += b.toString(); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((done) => child.on('exit', (code) => done(code)));
  child.out = out;
  child.label = name;
  started.push(child);
  return child;
}

function urls() {
  return existsSync(urlFile) ? readFileSync(urlFile, 'utf8').split('\n').filter(Boolean) : [];
}

// Every process whose environment carries this run's mark: Wine's processes and the engine's.
function ours() {
  const pids = [];
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (readFileSync(`/proc/${p}/environ`, 'latin1').includes(`CORVANE_TEST_URL_FILE=${win(urlFile)}\0`)) pids.push(Number(p));
    } catch { /* gone, or not ours to read */ }
  }
  return pids;
}

async function cleanUp() {
  if (chromiumOpen) await chromiumOpen.close().catch(() => {});
  for (const c of started) {
    try { process.kill(-c.pid, 'SIGKILL'); } catch { /* already ended */ }
  }
  for (const pid of ours()) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already ended */ }
  }
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.error(`could not remove ${dir}: ${e.message}`);
  }
}

// The screen as xwd writes it (24 or 32 bits a pixel, TrueColor) to PNG, for the screenshots.
function xwdToPNG(x) {
  const u = (i) => x.readUInt32BE(i * 4);
  const [headerSize, w, h, byteOrder, bpl, ncolors] = [u(0), u(4), u(5), u(7), u(12), u(19)];
  const bytes = u(11) / 8;
  if (bytes !== 3 && bytes !== 4) throw new Error(`only 24- and 32-bit screens are converted, not ${u(11)}`);
  const pixels = headerSize + ncolors * 12;
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let px = 0; px < w; px++) {
      const at = pixels + y * bpl + px * bytes;
      const v = byteOrder === 0 ? x.readUIntLE(at, bytes) : x.readUIntBE(at, bytes);
      const o = y * (w * 3 + 1) + 1 + px * 3;
      raw[o] = (v >> 16) & 255;
      raw[o + 1] = (v >> 8) & 255;
      raw[o + 2] = v & 255;
    }
  }
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const byte of b) c = table[(c ^ byte) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Resident and proportional memory (KiB) of the processes `pick` chooses and everything below
// them, leaving out what `leave` chooses and everything below that.
function memory(pick, leave = () => false) {
  const parent = new Map();
  const field = (text, key) => Number(new RegExp(`^${key}\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      parent.set(Number(p), field(readFileSync(`/proc/${p}/status`, 'utf8'), 'PPid:'));
    } catch { /* gone */ }
  }
  const chosen = (f) => new Set([...parent.keys()].filter((pid) => {
    try {
      return f(readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' '));
    } catch {
      return false;
    }
  }));
  const roots = chosen(pick);
  const left = chosen(leave);
  let rss = 0, pss = 0;
  for (const pid of parent.keys()) {
    let p = pid;
    while (p > 1 && !roots.has(p) && !left.has(p)) p = parent.get(p) ?? 0;
    if (!roots.has(p)) continue;
    try {
      rss += field(readFileSync(`/proc/${pid}/status`, 'utf8'), 'VmRSS:');
      pss += field(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'), 'Pss:');
    } catch { /* gone */ }
  }
  return { rss, pss };
}

async function main() {
  // A private X display: Wine draws its windows and tray there, and Chromium its app window.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], detached: true });
  started.push(xvfb);
  const display = ':' + (await new Promise((done) => xvfb.stdio[3].once('data', (b) => done(b.toString().trim()))));

  step = 'starting the broker';
  const mqttPort = await freePort();
  writeFileSync(join(dir, 'mosquitto.conf'), `listener ${mqttPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  const broker = start('mosquitto', ['/usr/sbin/mosquitto', '-c', join(dir, 'mosquitto.conf')]);
  await until('the broker', () => broker.out.text.includes('running') || broker.out.text.includes('Opening ipv4 listen socket'), 10000)
    .catch(() => sleep(500));

  step = 'starting head office';
  const ho = start('headoffice-sim', ['/usr/bin/python3', join(source, 'tools', 'headoffice-sim'), '--port', '0', '--no-seed',
    '--mqtt-url', `tcp://127.0.0.1:${mqttPort}`, '--mqtt-subscribe']);
  const hoURL = await until('head office', () => /headoffice-sim listening on (\S+)/.exec(ho.out.text)?.[1]);
  const hoCall = async (method, path, body) => {
    const r = await fetch(hoURL + path, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status}`);
  };
  await hoCall('POST', '/_sim/reset', { seed: true });
  await hoCall('PUT', '/_sim/sites/demo-shop/cameras', { cameras: [{ camera_id: 'door', label: 'Door', host: '10.0.0.5' }] });

  // The shop PC's state: the engine simulator as its engine, one camera.
  const enginePort = await freePort();
  const state = join(dir, 'state');
  mkdirSync(join(state, 'data'), { recursive: true });
  writeFileSync(join(state, 'agent.json'), JSON.stringify({
    engine_exe: win(shim),
    engine_args: ['/usr/bin/python3', '-m', 'corvane', 'run'],
    engine_dir: win(join(source, 'tools', 'engine-sim')),
    api_base: `http://127.0.0.1:${enginePort}`,
  }));
  writeFileSync(join(state, 'data', 'cameras.json'), JSON.stringify([{ id: 'door', label: 'Door', host: '10.0.0.5' }]));
  const env = {
    DISPLAY: display,
    WINEPREFIX: process.env.WINEPREFIX ?? join(build, 'wine'),
    WINEDEBUG: '-all',
    CORVANE_DATA_DIR: win(state),
    CORVANE_CLOUD: hoURL,
    CORVANE_BROWSER: win(helper),
    CORVANE_TEST_URL_FILE: win(urlFile),
    CORVANE_SIM_PORT: String(enginePort),
    CORVANE_SIM_VISIT_SECONDS: '2',
    CORVANE_SIM_CHECK_SECONDS: '3',
    PYTHONPATH: join(source, 'tools', 'engine-sim'),
  };
  const run = (name, args = []) => start(name, [wine, program, ...args], env);

  step = 'starting Corvane.exe';
  const t0 = Date.now();
  const corvane = run('Corvane.exe');
  const url = (await until('the window to be opened', () => urls()[0], 60000));
  const tURL = Date.now() - t0;
  if (!/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/.test(url)) throw new Error(`the window's address is ${url}`);

  step = 'opening the page in Chromium';
  // A shop's window offers to keep no password: the pictures show the page, not the offer.
  mkdirSync(join(dir, 'chromium', 'Default'), { recursive: true });
  writeFileSync(join(dir, 'chromium', 'Default', 'Preferences'),
    JSON.stringify({ credentials_enable_service: false, profile: { password_manager_enabled: false } }));
  const browser = await chromium.launchPersistentContext(join(dir, 'chromium'), {
    executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
    headless: false,
    viewport: null,
    env: { ...process.env, DISPLAY: display },
    args: [`--app=${url}`, '--window-size=1280,820', '--window-position=0,0', '--no-sandbox', '--test-type', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  chromiumOpen = browser;
  const page = await until('the app window', () => browser.pages().find((p) => p.url().startsWith(url)), 30000);
  await page.getByText('Welcome to Corvane').waitFor({ timeout: 60000 });
  const tPaint = Date.now() - t0;
  console.log(`figure: Corvane.exe start to the browser being asked to open the page ${tURL} ms`);
  console.log(`figure: Corvane.exe start to the first-run screen painted in Chromium ${tPaint} ms`);
  const shot = async (name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    // A picture that can't be made is told, never a failure of the test.
    const xwd = spawnSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 1 << 26 });
    try {
      writeFileSync(`${join(shots, name)}.png`, xwdToPNG(xwd.stdout));
    } catch (e) {
      console.log(`no screenshot ${name}: ${e.message} (xwd: ${xwd.status} ${xwd.stderr})`);
    }
  };
  await shot('windows-first-run');

  step = 'linking the PC with an installation code';
  await page.getByRole('button', { name: 'Yes — I have an installation code' }).click();
  await page.getByLabel('Installation code').fill('DEMO-SHOP-1');
  await page.getByRole('button', { name: 'Link this PC' }).click();

  step = 'signing in';
  await page.getByText('Sign in to connect this PC to your store.').waitFor({ timeout: 30000 });
  await page.getByLabel('Email').fill('manager@example.com');
  await page.getByLabel('Password').fill('corvane');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('Signed in').first().waitFor({ timeout: 30000 });
  await page.getByText('Demo Shop').first().waitFor({ timeout: 30000 });

  step = 'seeing visits arrive on Live';
  await page.locator('nav').getByRole('button', { name: 'Live' }).click();
  await until('two arrivals', async () => (await page.locator('.arrival').count()) >= 2, 90000);
  await page.getByText('Who just walked in').first().waitFor();
  await shot('windows-live');
  const mine = ours();
  // The engine (wine_shim and the simulator below it) is not the window's.
  const exe = memory((cmd) => /Corvane\.exe/.test(cmd), (cmd) => /wine_shim|-m corvane run/.test(cmd));
  const chrome = memory((cmd) => cmd.includes(`--user-data-dir=${join(dir, 'chromium')}`) && !cmd.includes('--type='));
  const mb = (k) => (k / 1024).toFixed(0);
  console.log(`figure: memory on Live: Corvane.exe ${mb(exe.rss)} MB RSS, ${mb(exe.pss)} MB PSS; Chromium's app window with all its `
    + `processes ${mb(chrome.rss)} MB RSS, ${mb(chrome.pss)} MB PSS; together ${mb(exe.rss + chrome.rss)} MB RSS, `
    + `${mb(exe.pss + chrome.pss)} MB PSS (${mine.length} processes carry this run's mark)`);

  step = "seeing a camera's live picture through the stream proxy";
  await page.locator('nav').getByRole('button', { name: 'Cameras' }).click();
  await until('a camera picture from the relay', () => page.evaluate(() => [...document.querySelectorAll('main img')]
    .some((i) => /^http:\/\/127\.0\.0\.1:\d+\/s\/[0-9a-f]+\/door\//.test(i.src) && i.complete && i.naturalWidth > 0)), 60000);
  await shot('windows-cameras');

  // Another page in the same browser (head office's simulator stands for any web site or
  // loopback service): it can neither read the page's files nor make an operation run.
  step = 'another origin trying the page server';
  const engineStateOf = (p) => p.evaluate(() => window.corvaneApp.EngineStatus().then((s) => s.state, (e) => e.message));
  await until('the engine running', async () => (await engineStateOf(page)) === 'running', 60000);
  const other = await browser.newPage();
  await other.goto(hoURL + '/_sim/visits');
  const tried = await other.evaluate(async (base) => {
    const out = {};
    const stop = JSON.stringify({ op: 'StopEngine', args: [] });
    const attempt = async (name, f) => {
      try {
        const r = await f();
        out[name] = r.type === 'opaque' ? 'opaque' : `${r.status} ${await r.text()}`;
      } catch (e) {
        out[name] = 'refused';
      }
    };
    await attempt('read the page', () => fetch(base));
    await attempt('read the bridge', () => fetch(base + 'bridge.js'));
    await attempt('call as JSON', () => fetch(base + 'call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: stop }));
    await attempt('call as a form', () => fetch(base + 'call', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: stop }));
    await attempt('call without the key', () => fetch(base.replace(/[0-9a-f]{32}\/$/, '') + 'call', { method: 'POST', mode: 'no-cors', body: stop }));
    return out;
  }, url);
  for (const [what, got] of Object.entries(tried)) {
    if (got !== 'refused' && got !== 'opaque') throw new Error(`another origin could ${what}: ${got}`);
  }
  await other.close();
  await sleep(1000);
  if ((await engineStateOf(page)) !== 'running') throw new Error('a call from another origin stopped the engine');

  step = "opening Check this PC from the tray";
  const tray = (id) => {
    const r = spawnSync(wine, [helper, 'tray', ...(id ? [String(id)] : [])], { env: { ...process.env, ...env }, encoding: 'utf8' });
    return r.status;
  };
  await until('the tray window', () => tray() === 0, 30000);
  if (tray(102) !== 0) throw new Error('the tray took no click on Check this PC');
  await page.getByRole('heading', { name: 'Check this PC' }).waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: 'Copy report' }).waitFor({ timeout: 90000 });
  await shot('windows-check');

  step = 'a second Corvane.exe';
  const before = urls().length;
  const second = run('second Corvane.exe');
  const code = await Promise.race([second.exited, sleep(60000).then(() => 'still running')]);
  if (code !== 0) throw new Error(`the second copy ended with ${code}`);
  // The test's browser stand-in ends at once, so the first copy opens a new window.
  await until('the first copy to open its window', () => urls().length > before, 20000);
  if (urls().at(-1) !== url) throw new Error('the new window shows another address');

  step = "the tray's Open, Stop and Start";
  const opened = urls().length;
  if (tray(101) !== 0) throw new Error('the tray took no click on Open dashboard');
  await until('Open dashboard to open the window', () => urls().length > opened, 20000);
  const engineState = () => page.evaluate(() => window.corvaneApp.EngineStatus().then((s) => s.state, (e) => e.message));
  await until('the engine running', async () => (await engineState()) === 'running', 60000);
  if (tray(104) !== 0) throw new Error('the tray took no click on Stop recognition');
  await until('the engine stopped', async () => (await engineState()) === 'stopped', 60000);
  if (tray(103) !== 0) throw new Error('the tray took no click on Start recognition');
  await until('the engine running again', async () => (await engineState()) === 'running', 60000);
  if (shots) {
    tray('menu');
    await sleep(1000);
    await shot('windows-tray');
    tray('close-menu');
  }

  step = "the tray's Quit";
  if (tray(106) !== 0) throw new Error('the tray took no click on Quit Corvane');
  const quitCode = await Promise.race([corvane.exited, sleep(60000).then(() => 'still running')]);
  if (quitCode !== 0) throw new Error(`Corvane.exe ended with ${quitCode} after Quit\n${corvane.out.text}`);
  const engineGone = await until('the engine to end', async () => {
    try {
      await fetch(`http://127.0.0.1:${enginePort}/api/health`, { signal: AbortSignal.timeout(1000) });
      return false;
    } catch {
      return true;
    }
  }, 30000);
  if (!engineGone) throw new Error('the engine still answers');

  // One pipeline per PC: a window opened beside a running agent attaches to it.
  step = 'Corvane.exe beside a running corvane-agent.exe';
  const agent = start('corvane-agent.exe', [wine, agentExe, 'run'], env);
  await until('the agent to run recognition', () => agent.out.text.includes('broker pump running'), 90000);
  const known = urls().length;
  const beside = run('Corvane.exe beside the agent');
  const besideURL = await until('the window beside the agent', () => urls().length > known && urls().at(-1), 60000);
  const page2 = await browser.newPage();
  await page2.goto(besideURL);
  const runner = () => page2.evaluate(() => window.corvaneApp.EngineStatus().then((s) => s.runner, () => null));
  await until('the window to show the agent runs recognition', async () => {
    const r = await runner();
    return r && r.here === false && r.who === 'agent';
  }, 60000);
  const engines = () => readdirSync('/proc').filter((p) => {
    try {
      // The simulator itself, not the Wine programs and shells that carry its command line.
      return /^\d+$/.test(p) && readFileSync(`/proc/${p}/cmdline`, 'latin1').startsWith('/usr/bin/python3\0-m\0corvane\0run')
        && readFileSync(`/proc/${p}/environ`, 'latin1').includes(`CORVANE_TEST_URL_FILE=${win(urlFile)}\0`);
    } catch {
      return false;
    }
  }).length;
  if (engines() !== 1) throw new Error(`${engines()} engines run for this PC`);
  await until('the tray of the window beside the agent', () => tray() === 0, 30000);
  if (tray(106) !== 0) throw new Error('the tray took no click on Quit Corvane');
  const besideCode = await Promise.race([beside.exited, sleep(60000).then(() => 'still running')]);
  if (besideCode !== 0) throw new Error(`Corvane.exe beside the agent ended with ${besideCode}`);
  if (agent.exitCode !== null) throw new Error('the agent ended with the window');
  await browser.close();
  console.log('Corvane.exe under Wine: linked, signed in, Live, camera picture, Check this PC, second copy, tray Open/Stop/Start/Quit, attached beside the agent: passed');
}

try {
  await main();
  await cleanUp();
} catch (e) {
  console.error(`FAILED while ${step}: ${e.stack ?? e}`);
  for (const c of started) if (c.out) console.error(`--- ${c.label} ---\n${c.out.text.slice(-4000)}`);
  await cleanUp();
  process.exit(1);
}
