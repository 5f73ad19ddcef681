// The page against a real Prometheus: tools/console --history (the simulated fleet, car-exporter
// and Prometheus scraping it every second), the page in Debian's Chromium reading Prometheus'
// HTTP API for a vehicle's longer ranges and for the firing alerts.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const S = require('../js/support');
const { sleep } = S;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'car-console-history-'));
const state_file = path.join(work, 'state');
const children = new S.Children();
let con = null, browser = null, state = null;

const until = S.waiter({ every_ms: 100, detail: () => '--- tools/console:\n' + (con ? con.text().slice(-2000) : '') });

before(async () => {
  fs.mkdirSync(S.SHOTS, { recursive: true });
  ({ child: con, state } = await S.start_console(children, state_file, ['--history']));
  browser = await S.launch_chromium(path.join(work, 'chromium'));
});

after(async () => {
  if (browser) await browser.close();
  await children.stop_all();
  fs.rmSync(work, { recursive: true, force: true });
});

test("a vehicle's 15 minutes come from Prometheus, and its firing alerts are in the alarm list", async () => {
  const id = 'AB0206DEMO0001';   // the simulated fleet's battery to be changed: 9.50 V
  const page = await S.open_page(browser);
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
  // Asked again until Prometheus has three of them; each answer is waited for, however slow.
  await until('points from Prometheus', 30000, async () => {
    await page.click('.h-range[data-range="15m"]');
    const src = await until('Prometheus\' answer', 15000, () => page.$eval('#h-source', (e) => !e.textContent.startsWith('Reading') && e.textContent));
    if (!src.startsWith('From Prometheus at ' + state.prometheus)) return false;
    if (Number(await page.$eval('.h-plot[data-plot=volts]', (f) => f.dataset.points)) >= 3) return true;
    await sleep(1000);
    return false;
  });
  assert.match(await page.$eval('.h-plot[data-plot=volts] .h-stat', (e) => e.textContent), /^last 9\.50 V, 9\.50 to 9\.50 V, \d+ points$/);
  assert.match(await page.$eval('.h-plot[data-plot=amps] .h-stat', (e) => e.textContent), /^last 0\.10 A, /);
  assert.match(await page.$eval('#h-source', (e) => e.textContent), /a point every 4 s/);
  await page.evaluate(() => document.getElementById('history-panel').scrollIntoView());
  await page.screenshot({ path: path.join(S.SHOTS, 'vehicle-history-real-prometheus.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});
