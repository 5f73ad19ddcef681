// The console's fleet view under a fleet's heartbeats, in headless Chromium: time until every
// vehicle is counted live, the page's main-thread busy share, long tasks, frame rate, how long a
// filter change, a summary filter, a search, a sort (cards and table), stopping all shown and
// the switch to a vehicle view take, and the frame rate while the table scrolls. Run by
// bench/console.
//   node bench/console_bench.js URL USER FLEET_SIZE OUT.json   (password: $CAR_BENCH_PASSWORD_FILE)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { launch_chromium, sleep } = require('../tests/js/support');

const [url, user, fleet_text, out_file] = process.argv.slice(2);
const fleet = parseInt(fleet_text, 10);
const password = fs.readFileSync(process.env.CAR_BENCH_PASSWORD_FILE, 'utf8').trim();

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'car-bench-chromium-'));
  const browser = await launch_chromium(profile);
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
    // Every vehicle counted live in the summary (the cards in sight only are in the page).
    await page.waitForFunction((n) => { const b = document.querySelector('#fleet-summary [data-count=ok]'); return b && b.textContent === 'live ' + n; },
      { timeout: 120000, polling: 100 }, fleet);
    r.all_shown_ms = Date.now() - t0;
    r.cards_in_page = await page.$$eval('.card', (c) => c.length);

    // 30 s of heartbeats: main-thread time, long tasks, frames.
    const cdp = await page.createCDPSession();
    await cdp.send('Performance.enable');
    const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const beats = () => page.evaluate(() => CarConsole.fleet.all().reduce((s, v) => s + v.beats, 0));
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

    // The summary's counts as filters, a search, the sort orders, each to the next painted frame.
    const timed = (fn_text, arg) => page.evaluate((f, a) => new Promise((done) => {
      const t = performance.now();
      (new Function('a', f))(a);
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - t), 0));
    }), fn_text, arg);
    const stats = (xs) => ({ max: +Math.max(...xs).toFixed(1), median: +xs.slice().sort((a, b) => a - b)[xs.length >> 1].toFixed(1) });
    const summary = [];
    for (const k of ['late', 'low', 'critical', 'ok', 'all']) summary.push(await timed("document.querySelector('#fleet-summary [data-count=' + a + ']').click()", k));
    Object.assign(r, { summary_filter_ms_max: stats(summary).max, summary_filter_ms_median: stats(summary).median });
    const search = [];
    for (const q of ['BC02', 'BC0202000011', '', 'BC04', '']) {
      search.push(await timed("const e = document.getElementById('fleet-search'); e.value = a; e.dispatchEvent(new Event('input'))", q));
    }
    Object.assign(r, { search_ms_max: stats(search).max, search_ms_median: stats(search).median });
    const sort_cards = [], sort_table = [];
    const sort_once = "const s = document.getElementById('sort-key'); s.value = a; s.dispatchEvent(new Event('change'))";
    for (const k of ['battery', 'heard', 'state', 'link', 'id']) sort_cards.push(await timed(sort_once, k));
    r.table_view_ms = +(await timed("document.getElementById('view-table').click()")).toFixed(1);
    for (const k of ['battery', 'heard', 'state', 'link', 'id']) sort_table.push(await timed(sort_once, k));
    Object.assign(r, { sort_cards_ms_max: stats(sort_cards).max, sort_cards_ms_median: stats(sort_cards).median,
      sort_table_ms_max: stats(sort_table).max, sort_table_ms_median: stats(sort_table).median });
    r.rows_in_page = await page.$$eval('#fleet-table tr.vrow', (x) => x.length);
    // Scrolling the table through the fleet, 40 px a frame for 3 s: frames and long tasks.
    const scroll = await page.evaluate(() => new Promise((done) => {
      window.__long = [];
      let frames = 0;
      const t0 = performance.now();
      (function f() {
        frames++;
        window.scrollBy(0, 40);
        if (performance.now() - t0 < 3000) requestAnimationFrame(f);
        else done({ fps: frames / ((performance.now() - t0) / 1000), long: window.__long.length, rows: document.querySelectorAll('#fleet-table tr.vrow').length });
      })();
    }));
    r.table_scroll_frames_per_s = +scroll.fps.toFixed(1);
    r.table_scroll_long_tasks = scroll.long;
    r.rows_in_page_scrolling = scroll.rows;
    await page.evaluate(() => { window.scrollTo(0, 0); document.getElementById('view-cards').click(); });
    // Stopping every shown vehicle: the time the page takes to send them all.
    r.stop_all_shown_ms = +(await timed('CarConsole.stopmany.stop_shown()')).toFixed(1);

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
