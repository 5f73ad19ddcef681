// The page against a real Prometheus: tools/console --history (the simulated fleet, car-exporter
// and Prometheus scraping it every second), the page in Debian's Chromium reading Prometheus'
// HTTP API for a vehicle's longer ranges and for the firing alerts.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');

const root = path.resolve(__dirname, '../..');
const build_dir = path.resolve(process.env.CAR_BUILD_DIR || path.join(root, 'build'));
const shots = path.resolve(process.env.CAR_CONSOLE_SHOTS || path.join(build_dir, 'console/screenshots'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'car-console-history-'));
const state_file = path.join(work, 'state');
let con = null, out = '', browser = null, state = null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, limit_ms, fn) {
  const end = Date.now() + limit_ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out after ' + limit_ms + ' ms waiting for ' + what + '\n--- tools/console:\n' + out.slice(-2000));
    await sleep(100);
  }
}

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  con = spawn(path.join(root, 'tools/console'), ['--no-build', '--history', '--state', state_file],
    { env: { ...process.env, CAR_BUILD_DIR: build_dir }, stdio: ['pipe', 'pipe', 'pipe'] });
  con.stdout.on('data', (d) => { out += d; });
  con.stderr.on('data', (d) => { out += d; });
  state = await until('tools/console --history', 180000, () => {
    if (con.exitCode !== null) throw new Error('tools/console ended: ' + out);
    let text;
    try { text = fs.readFileSync(state_file, 'utf8'); } catch (e) { return null; }
    const s = Object.fromEntries(text.split('\n').map((l) => /^(url|prometheus)=(.*)$/.exec(l)).filter(Boolean).map((m) => [m[1], m[2]]));
    return s.url && s.prometheus ? s : null;
  });
  browser = await puppeteer.launch({
    executablePath: process.env.CAR_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
    headless: true, userDataDir: path.join(work, 'chromium'),
    args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), '--headless=new', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (con && con.exitCode === null) {
    con.kill('SIGTERM');
    await until('tools/console to end', 30000, () => con.exitCode !== null || con.signalCode !== null);
  }
  fs.rmSync(work, { recursive: true, force: true });
});

test("a vehicle's 15 minutes come from Prometheus, and its firing alerts are in the alarm list", async () => {
  const id = 'AB0206DEMO0001';   // the simulated fleet's battery to be changed: 9.50 V
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(state.url);
  // Prometheus' change-battery alert for that vehicle, read by the page from /api/v1/alerts.
  await until('the firing alert in the page', 60000, async () => {
    await page.evaluate(() => CarConsole.alarms.poll());
    await sleep(500);
    return page.$$eval('#prom-alert-list li', (ls, v) => ls.some((l) => l.dataset.alert === 'CarChangeBattery' && l.dataset.id === v), id);
  });
  const firing = await page.$$eval('#prom-alert-list li', (ls) => ls.map((l) => l.dataset.alert + ' ' + l.dataset.id));
  assert.ok(!firing.some((f) => f.startsWith('CarChangeBattery') && !f.endsWith(id)), firing.join(', '));
  assert.match(await page.$eval('#prom-alerts-state', (e) => e.textContent), /^\d+ firing at http:\/\/127\.0\.0\.1:\d+, read /);

  await page.evaluate((v) => { location.hash = '#/v/' + v; }, id);
  await until('the vehicle view', 10000, () => page.$eval('#v-title', (e, v) => e.textContent.includes(v), id));
  // The scrapes of the last seconds, a point a second over 15 minutes: the latest ones hold 9.50 V.
  await until('points from Prometheus', 30000, async () => {
    await page.click('.h-range[data-range="15m"]');
    await sleep(700);
    const src = await page.$eval('#h-source', (e) => e.textContent);
    return src.startsWith('From Prometheus at ' + state.prometheus) && Number(await page.$eval('.h-plot[data-plot=volts]', (f) => f.dataset.points)) >= 3;
  });
  assert.match(await page.$eval('.h-plot[data-plot=volts] .h-stat', (e) => e.textContent), /^last 9\.50 V, 9\.50 to 9\.50 V, \d+ points$/);
  assert.match(await page.$eval('.h-plot[data-plot=amps] .h-stat', (e) => e.textContent), /^last 0\.10 A, /);
  assert.match(await page.$eval('#h-source', (e) => e.textContent), /a point every 4 s/);
  await page.evaluate(() => document.getElementById('history-panel').scrollIntoView());
  await page.screenshot({ path: path.join(shots, 'vehicle-history-real-prometheus.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
