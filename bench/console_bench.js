// The console's fleet view under a fleet's heartbeats, in headless Chromium: time until every
// vehicle has a card, the page's main-thread busy share, long tasks, frame rate, and how long a
// filter change and the switch to a vehicle view take. Run by bench/console.
//   node bench/console_bench.js URL USER FLEET_SIZE OUT.json   (password: $CAR_BENCH_PASSWORD_FILE)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');

const [url, user, fleet_text, out_file] = process.argv.slice(2);
const fleet = parseInt(fleet_text, 10);
const password = fs.readFileSync(process.env.CAR_BENCH_PASSWORD_FILE, 'utf8').trim();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'car-bench-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.CAR_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
    headless: true, userDataDir: profile,
    args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), '--headless=new', '--disable-gpu',
      '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const r = {};
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    await page.evaluateOnNewDocument(() => {
      window.__long = [];
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ entryTypes: ['longtask'] });
    });
    await page.goto(url);
    await page.type('#f-user', user);
    await page.type('#f-password', password);
    await page.type('#f-token', 'bench-token');
    const t0 = Date.now();
    await page.click('#f-connect');
    await page.waitForFunction((n) => document.querySelectorAll('.card[data-state=ok]').length === n, { timeout: 120000, polling: 100 }, fleet);
    r.all_cards_ms = Date.now() - t0;

    // 30 s of heartbeats: main-thread time, long tasks, frames.
    const cdp = await page.createCDPSession();
    await cdp.send('Performance.enable');
    const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const beats = () => page.evaluate(() => Array.from(document.querySelectorAll('.card')).reduce((s, c) => s + CarConsole.fleet.vehicle(c.dataset.id).beats, 0));
    await page.evaluate(() => { window.__long = []; window.__frames = 0; (function f() { window.__frames++; requestAnimationFrame(f); })(); });
    const m0 = await metric(), b0 = await beats(), w0 = Date.now();
    await sleep(30000);
    const m1 = await metric(), b1 = await beats(), secs = (Date.now() - w0) / 1000;
    const long = await page.evaluate(() => window.__long);
    r.window_s = +secs.toFixed(1);
    r.heartbeats_per_s = +((b1 - b0) / secs).toFixed(1);
    r.main_thread_busy_pct = +((m1.TaskDuration - m0.TaskDuration) / secs * 100).toFixed(2);
    r.script_pct = +((m1.ScriptDuration - m0.ScriptDuration) / secs * 100).toFixed(2);
    r.layout_pct = +((m1.LayoutDuration - m0.LayoutDuration) / secs * 100).toFixed(2);
    r.long_tasks = long.length;
    r.long_task_max_ms = long.length ? +Math.max(...long).toFixed(1) : 0;
    r.frames_per_s = +((await page.evaluate(() => window.__frames)) / secs).toFixed(1);
    r.js_heap_mb = +((m1.JSHeapUsedSize || 0) / 1048576).toFixed(1);

    // A filter change as the operator makes it, to the next painted frame.
    const filter = [];
    for (const model of ['0202', '0101', '', '0401', '']) {
      filter.push(await page.evaluate((m) => new Promise((done) => {
        const t = performance.now();
        const s = document.getElementById('filter-model');
        s.value = m;
        s.dispatchEvent(new Event('change'));
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - t), 0));
      }), model));
    }
    r.filter_change_ms = filter.map((x) => +x.toFixed(1)).join(' ');
    r.filter_change_ms_max = +Math.max(...filter).toFixed(1);
    r.filter_change_ms_median = +filter.slice().sort((a, b) => a - b)[2].toFixed(1);

    // Opening a vehicle and going back to the fleet.
    const id = await page.$eval('.card', (c) => c.dataset.id);
    r.open_vehicle_ms = +(await page.evaluate((v) => new Promise((done) => {
      const t = performance.now();
      location.hash = '#/v/' + v;
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - t), 0));
    }), id)).toFixed(1);
    r.back_to_fleet_ms = +(await page.evaluate(() => new Promise((done) => {
      const t = performance.now();
      location.hash = '#/';
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - t), 0));
    }))).toFixed(1);
    r.fleet = fleet;
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  fs.writeFileSync(out_file, JSON.stringify(r, null, 2) + '\n');
  for (const [k, v] of Object.entries(r)) console.log(k.padEnd(24) + ' ' + v);
}

main().catch((e) => { console.error(e); process.exit(1); });
