// Browser tests of the console at fleet scale: a broker with the page (car-harness), a thousand
// vehicles from tools/heartbeat-fleet (the controller's heartbeat, every model's period), a
// stand-in for Prometheus' HTTP API on loopback serving recorded answers, a listener on the
// vehicles' command topics, and the page in Debian's Chromium. Screenshots go to
// $CAR_CONSOLE_SHOTS.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { execFileSync } = require('child_process');
const S = require('../js/support');
const { sleep, until } = S;

const root = S.ROOT;
const build_dir = S.BUILD_DIR;
const shots = S.SHOTS;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'car-console-fleet-'));
const FLEET = 1000;

const children = new S.Children();
let broker = null, fleet = null, browser = null, listener = null, prom = null;
let url = '';
const heard = [];          // [id, message] of every command the listener saw
const marks = new Map();   // a marker a page published -> heard.length when the listener had it
const prom_requests = [];  // the stand-in's requests: { path, query }
let prom_fail = false;

// Once this returns, every command the page published before has reached the listener: the page
// publishes a marker on each vehicle's command topic, and a topic keeps the order of one client's
// messages to a subscriber. Returns the length heard had when the last marker came.
let mark_seq = 0;
async function flush(page, ids) {
  const mark = 'test-mark ' + (++mark_seq);
  const topics = ids.map((id) => 'app2dev/' + id);
  assert.ok(await page.evaluate((ts, m) => ts.every((t) => CarConsole.conn.publish(t, m + ' ' + t)), topics, mark), 'a marker not sent');
  const [last] = await until('the page\'s marker on ' + topics.length + ' topics', 10000, () => {
    const at = topics.map((t) => marks.get(mark + ' ' + t));
    return at.every((k) => k !== undefined) && [Math.max(...at)];
  });
  return last;
}

// Prometheus' answers as its HTTP API gives them (recorded from Prometheus 2.42), with the
// sample times moved to the asked range.
function prom_answer(req, res) {
  const u = new URL(req.url, 'http://x');
  prom_requests.push({ path: u.pathname, query: Object.fromEntries(u.searchParams) });
  const headers = { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': req.headers.origin || '*' };
  if (prom_fail) { res.writeHead(503, headers); res.end('{"status":"error","errorType":"unavailable","error":"the store is busy"}'); return; }
  if (u.pathname === '/api/v1/query_range') {
    const start = Number(u.searchParams.get('start')), end = Number(u.searchParams.get('end')), step = Number(u.searchParams.get('step'));
    const q = u.searchParams.get('query');
    const base = /battery/.test(q) ? 11 : /current/.test(q) ? 0.5 : /temperature/.test(q) ? 50 : 3;
    const values = [];
    for (let t = start; t <= end; t += step) values.push([t, String(base + ((t - start) / (end - start || 1)))]);
    const id = (/id="([^"]*)"/.exec(q) || [])[1];
    res.writeHead(200, headers);
    res.end(JSON.stringify({ status: 'success', data: { resultType: 'matrix', result: [{ metric: { id, model: id.substr(2, 4), version: 'v1' }, values }] } }));
    return;
  }
  if (u.pathname === '/api/v1/alerts') {
    res.writeHead(200, headers);
    res.end(JSON.stringify({ status: 'success', data: { alerts: [
      { labels: { alertname: 'CarLowBattery', id: 'BC010200001017', severity: 'warning' }, annotations: { summary: 'BC010200001017 below 10.7 V for 30 s' }, state: 'firing', activeAt: '2026-12-21T10:00:00Z', value: '1.04e+01' },
      { labels: { alertname: 'CarOffline', id: 'BC040100001007' }, annotations: {}, state: 'pending', activeAt: '2026-12-21T10:01:00Z', value: '1e+00' },
      { labels: { alertname: 'CarHot', id: 'BC020300001005' }, annotations: {}, state: 'firing', activeAt: '2026-12-21T10:02:00Z', value: '8.1e+01' },
    ] } }));
    return;
  }
  res.writeHead(404, headers);
  res.end('{"status":"error","error":"not found"}');
}

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  const www = path.join(work, 'www');
  // The install step's own copy of the page, uPlot included.
  execFileSync('bash', ['-c', '. "$1/tools/deps.sh" && car_console_www "$2" "$3"', '-', root, build_dir, www]);
  prom = http.createServer(prom_answer);
  await new Promise((r) => prom.listen(0, '127.0.0.1', r));
  broker = children.start(path.join(build_dir, 'car-harness'), ['broker', '--dir', path.join(work, 'broker'), '--websockets', '--http-dir', www]);
  await until('the broker', 30000, () => /^ready$/m.test(broker.text()) || (broker.gone && Promise.reject(new Error(broker.text()))));
  const { host, port, user, password, ws_port } = S.key_values(broker.text());
  fs.writeFileSync(path.join(work, 'password'), password + '\n', { mode: 0o600 });
  fs.writeFileSync(path.join(www, 'settings.js'), 'window.CAR_CONSOLE_SETTINGS = ' + JSON.stringify({
    url: 'ws://' + host + ':' + ws_port + '/mqtt', user, password, token: 'fleet-token', token_valid_s: 3600, connect: true,
    prometheus: 'http://127.0.0.1:' + prom.address().port + '/', hot_celsius: 70 }) + ';\n');
  url = 'http://' + host + ':' + ws_port + '/';
  fleet = children.start('node', [path.join(root, 'tools/heartbeat-fleet'), '--host', host, '--port', port, '--user', user,
    '--password-file', path.join(work, 'password'), '--count', String(FLEET)]);
  await until('the stand-in fleet', 30000, () => /^ready count=/m.test(fleet.text()));
  listener = await S.mqtt_client({ host, port: Number(port), username: user, password, protocolVersion: 5 });
  await new Promise((r) => listener.subscribe('app2dev/+', r));
  listener.on('message', (topic, payload) => {
    const text = payload.toString();
    if (text.startsWith('test-mark ')) { marks.set(text, heard.length); return; }
    try { heard.push([topic.slice(8), JSON.parse(text)]); } catch (e) { heard.push([topic.slice(8), null]); }
  });
  browser = await S.launch_chromium(path.join(work, 'chromium'), { args: ['--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  if (browser) await browser.close();
  if (listener) listener.end(true);
  await children.stop_all();
  if (prom) prom.close();
  fs.rmSync(work, { recursive: true, force: true });
});

async function fleet_page(opts) {
  const page = await S.open_page(browser);
  if (opts && opts.dark) await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  if (opts && opts.before) await page.evaluateOnNewDocument(opts.before);
  await page.goto(url + (opts && opts.hash || ''));
  try {
    await until('every vehicle heard', 20000, () => page.$eval('#fleet-count', (e, n) => e.textContent.startsWith(n + ' of ' + n), FLEET).catch(() => false));
  } catch (e) {
    e.message += ': the page says "' + await page.$eval('#fleet-count', (x) => x.textContent).catch(() => '?') + '", "' +
      await page.$eval('#conn-state', (x) => x.textContent).catch(() => '?') + '"; errors ' + page.errors.join('; ') + '\n--- fleet:\n' + fleet.text().slice(-1000);
    throw e;
  }
  return page;
}

const summary = (page) => page.$$eval('#fleet-summary button', (bs) => Object.fromEntries(bs.map((b) => [b.dataset.count, b.textContent])));
const card_ids = (page) => page.$$eval('.card', (cs) => cs.map((c) => c.dataset.id));
const tell = (line) => fleet.stdin.write(line + '\n');

test('a thousand vehicles: counts by state and battery band, each a filter, search, sort, and only what is in sight in the page', async () => {
  const page = await fleet_page();
  // All live at once: on a loaded machine a tank's heartbeat (every 1.35 s) may come late for a moment.
  const want = { all: 'All 1000', ok: 'live 1000', late: 'late 0', offline: 'offline 0',
    good: 'battery good 800', low: 'low 100', critical: 'change 100', unknown: 'no reading 0' };
  let counts = null;
  try {
    await until('all live', 20000, async () => JSON.stringify(counts = await summary(page)) === JSON.stringify(want));
  } catch (e) {
    assert.deepEqual(counts, want, e.message);
  }
  // A screenful of cards, not a thousand; the first ones in ID order.
  const ids = await card_ids(page);
  assert.ok(ids.length >= 8 && ids.length <= 60, ids.length + ' cards in the page');
  assert.deepEqual(ids.slice(0, 3), ['BC010100001000', 'BC010100001008', 'BC010100001016']);
  await page.screenshot({ path: path.join(shots, 'fleet-1000-cards.png') });

  // Each count filters; a second click lets go.
  await page.click('#fleet-summary [data-count=critical]');
  assert.match(await page.$eval('#fleet-count', (e) => e.textContent), /^100 of 1000 vehicles shown/);
  const batteries = await page.$$eval('.card .battery', (bs) => bs.map((b) => b.textContent));
  assert.ok(batteries.length > 0 && batteries.every((b) => b === '9.50 V (change battery)'), batteries.join());
  assert.equal(await page.$eval('#fleet-summary [data-count=critical]', (b) => b.getAttribute('aria-pressed')), 'true');
  await page.click('#fleet-summary [data-count=critical]');
  assert.match(await page.$eval('#fleet-count', (e) => e.textContent), /^1000 of 1000/);
  // Search by a part of the ID, any case, with a model's filter.
  await page.type('#fleet-search', 'bc0202000011');
  assert.deepEqual(await card_ids(page), Array.from({ length: 13 }, (_, k) => 'BC02020000' + (1100 + k * 8)));
  await page.select('#filter-model', '0101');
  assert.deepEqual(await card_ids(page), []);
  assert.match(await page.$eval('#fleet-count', (e) => e.textContent), /^0 of 1000/);
  await page.select('#filter-model', '');
  await page.$eval('#fleet-search', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });

  // The table, sorted by battery: lowest first, the highest at the end of the scroll.
  await page.click('#view-table');
  assert.deepEqual(await card_ids(page), []);
  await page.click('#fleet-table th[data-sort=battery] button');
  const first = await page.$$eval('#fleet-table tr.vrow', (rs) => rs.slice(0, 3).map((r) => r.querySelector('.c-battery').textContent));
  assert.deepEqual(first, ['9.50 V (change battery)', '9.50 V (change battery)', '9.50 V (change battery)']);
  assert.equal(await page.$eval('#fleet-table th[data-sort=battery]', (th) => th.getAttribute('aria-sort')), 'ascending');
  const rows = await page.$$eval('#fleet-table tr.vrow', (rs) => rs.length);
  assert.ok(rows >= 20 && rows <= 120, rows + ' rows in the page');
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  const last = await until('the last rows', 3000, () => page.$$eval('#fleet-table tr.vrow', (rs) => rs.length && rs[rs.length - 1].querySelector('.c-battery').textContent === '12.40 V' ? rs.length : 0));
  assert.ok(last <= 120, last + ' rows at the end');
  await page.screenshot({ path: path.join(shots, 'fleet-1000-table-end.png') });
  // Descending puts the highest first.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.click('#fleet-table th[data-sort=battery] button');
  assert.equal(await page.$eval('#fleet-table tr.vrow .c-battery', (e) => e.textContent), '12.40 V');
  await page.screenshot({ path: path.join(shots, 'fleet-1000-table.png') });
  assert.deepEqual(page.errors, []);
  await page.close();

  const dark = await fleet_page({ dark: true });
  await dark.click('#view-table');
  await dark.screenshot({ path: path.join(shots, 'fleet-1000-table-dark.png') });
  await dark.close();
});

test('stop many: the rest command to each selected or shown vehicle at once, and each says sent or not sent', async () => {
  const page = await fleet_page();
  const picks = ['BC010100001000', 'BC010100001008', 'BC040100001007'];
  await page.click('.card[data-id="' + picks[0] + '"] .pick');
  await page.click('.card[data-id="' + picks[1] + '"] .pick');
  // The selection holds across a search: the third one is found by its ID.
  await page.type('#fleet-search', picks[2]);
  await page.click('.card[data-id="' + picks[2] + '"] .pick');
  await page.$eval('#fleet-search', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
  assert.match(await page.$eval('#fleet-count', (e) => e.textContent), /3 selected$/);
  // Ticking the box opened nothing.
  assert.equal(await page.evaluate(() => location.hash), '');
  const from = heard.length;
  await page.click('#stop-selected');
  await until('three stops', 5000, () => new Set(heard.slice(from).map((h) => h[0])).size === 3 && heard.length - from >= 5);
  const got = heard.slice(from, await flush(page, picks));
  const by = (id) => got.filter((h) => h[0] === id).map((h) => [h[1].head.message_type, h[1].body.pwm_ctrl.mode, h[1].body.pwm_ctrl.val, h[1].body.token]);
  // Drive forward 0 and turn left 0; the pan-tilt head gets the first only, as its STOP sends.
  assert.deepEqual(by(picks[0]), [[3, 1, 0, 'fleet-token'], [3, 3, 0, 'fleet-token']]);
  assert.deepEqual(by(picks[1]), [[3, 1, 0, 'fleet-token'], [3, 3, 0, 'fleet-token']]);
  assert.deepEqual(by(picks[2]), [[3, 1, 0, 'fleet-token']]);
  assert.equal(got.length, 5);
  assert.match(await page.$eval('#stop-summary', (e) => e.textContent), /^Stop of 3 vehicles at \d\d:\d\d:\d\d: 3 sent$/);
  assert.match(await page.$eval('.card[data-id="' + picks[0] + '"] .stop-result', (e) => e.textContent), /^stop sent \d\d:\d\d:\d\d$/);

  // X stops every shown vehicle: here the 125 pan-tilt heads.
  await page.select('#filter-model', '0401');
  const from2 = heard.length;
  const t0 = Date.now();
  await page.keyboard.press('x');
  await until('125 stops', 5000, () => heard.length - from2 >= 125);
  console.log('stop all shown: 125 vehicles\' rest commands heard within ' + (Date.now() - t0) + ' ms of the key');
  const heads = await page.evaluate(() => CarConsole.fleet.shown().map((v) => v.id));
  const ids2 = heard.slice(from2, await flush(page, heads)).map((h) => h[0]);
  assert.equal(ids2.length, 125);
  assert.equal(new Set(ids2).size, 125);
  assert.ok(ids2.every((id) => id.substr(2, 4) === '0401'));
  // X typed into the search field is a letter, not a stop.
  const from3 = heard.length;
  await page.focus('#fleet-search');
  await page.keyboard.press('x');
  assert.equal(await flush(page, heads), from3);
  await page.$eval('#fleet-search', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
  await page.select('#filter-model', '');
  await page.screenshot({ path: path.join(shots, 'fleet-stop-sent.png') });

  // Without a broker connection nothing is sent, and each vehicle says so.
  await page.evaluate(() => CarConsole.conn.connect('ws://127.0.0.1:1/mqtt', '', ''));
  await until('disconnected', 5000, () => page.evaluate(() => !CarConsole.conn.connected()));
  const from4 = heard.length;
  await page.click('#stop-selected');
  assert.match(await page.$eval('#stop-summary', (e) => e.textContent), /: 0 sent, 3 NOT sent \(no broker connection\)$/);
  for (const id of picks) {
    await page.$eval('#fleet-search', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, id);
    assert.match(await page.$eval('.card[data-id="' + id + '"] .stop-result', (e) => e.textContent), /^stop NOT sent \d\d:\d\d:\d\d: no broker connection$/);
  }
  await page.screenshot({ path: path.join(shots, 'fleet-stop-not-sent.png') });
  await sleep(300);
  assert.equal(heard.length, from4);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('alarms: raised once per change of state, cleared, acknowledged, with a sound and a desktop notification', async () => {
  const context = await browser.createBrowserContext();
  await context.overridePermissions(url, ['notifications']);
  const page = await context.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  // Counts the notifications and the tones the page makes.
  await page.evaluateOnNewDocument(() => {
    window.__shown = [];
    const N = window.Notification;
    window.Notification = class extends N { constructor(title, o) { super(title, o); window.__shown.push(title); } };
    window.__tones = 0;
    const make = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function () { window.__tones++; return make.call(this); };
  });
  await page.goto(url);
  await until('every vehicle heard', 20000, () => page.$eval('#fleet-count', (e, n) => e.textContent.startsWith(n + ' of'), FLEET).catch(() => false));
  await page.click('#alarm-sound');
  await page.click('#alarm-notify');
  await until('notifications on', 5000, () => page.$eval('#alarm-notify-state', (e) => e.textContent === 'on'));
  const rows = (id) => page.$$eval('#alarm-table tbody tr[data-id="' + id + '"]', (rs) => rs.map((r) => [r.dataset.type, r.cells[3].textContent]));
  // The fleet's low batteries are there from the start, one alarm each.
  await until('200 battery alarms', 10000, () => page.$$eval('#alarm-table tbody tr', (rs) => rs.length === 200));
  const good = 'BC020200001004';   // a tank: heartbeats every 1.35 s
  // The counts the page must show: the fleet's battery alarms and the tank's below, and any
  // vehicle of the thousand that a loaded machine kept silent for three periods (said, not failed).
  const counts_are = (active, unacked) => until('the alarm counts', 3000, () => page.evaluate((g, a, u) => {
    const stray = CarConsole.alarms.book().entries.filter((e) => e.id !== g && e.type === 'offline');
    const want = (a + stray.filter((e) => e.cleared_ms === null).length) + ' active, ' +
      (u + stray.filter((e) => e.acked_ms === null).length) + ' not acknowledged';
    return document.getElementById('alarm-count').textContent === want && stray.map((e) => e.id + ' ' + e.text);
  }, good, active, unacked)).then((stray) => { if (stray.length) console.log('offline for a moment: ' + stray.join(', ')); });
  assert.deepEqual(await rows(good), []);
  tell('set ' + good + ' V=10.50');
  await until('the low battery alarm', 5000, async () => (await rows(good)).length === 1);
  const tones = await page.evaluate(() => window.__tones);
  assert.ok(tones > 0, 'no tone');
  await until('its notification', 5000, () => page.evaluate((id) => window.__shown.some((t) => t.startsWith(id + ': low battery')), good));
  // More heartbeats in the same state add nothing.
  await sleep(3500);
  assert.deepEqual(await rows(good), [['low', 'active']]);
  tell('set ' + good + ' V=9.40 Tem=82');
  await until('change battery and hot', 5000, async () => (await rows(good)).length === 3);
  assert.deepEqual((await rows(good)).map((r) => r[0]).sort(), ['change', 'hot', 'low']);
  tell('set ' + good + ' V=12.00 Tem=45');
  await until('all cleared', 5000, async () => (await rows(good)).every((r) => /^cleared \d\d:\d\d:\d\d$/.test(r[1])));
  // Offline after three periods of silence, once; live again clears it.
  tell('silence ' + good);
  await until('offline', 10000, async () => (await rows(good)).some((r) => r[0] === 'offline'));
  assert.match(await page.$eval('#alarm-table tr[data-id="' + good + '"][data-type=offline] .a-text', (e) => e.textContent), /^offline: no heartbeat for [4-9] s$/);
  await sleep(2000);
  assert.equal((await rows(good)).filter((r) => r[0] === 'offline').length, 1);
  tell('resume ' + good);
  await until('back', 5000, async () => (await rows(good)).find((r) => r[0] === 'offline')[1].startsWith('cleared'));
  // Acknowledged: the button gives way to the time.
  await page.click('#alarm-table tr[data-id="' + good + '"][data-type=offline] button.ack');
  assert.match(await page.$eval('#alarm-table tr[data-id="' + good + '"][data-type=offline]', (r) => r.cells[4].textContent), /^\d\d:\d\d:\d\d$/);
  await counts_are(200, 203);
  // Prometheus' firing alerts (not the pending one) beside the page's own.
  await until('the firing alerts', 5000, () => page.$$eval('#prom-alert-list li', (ls) => ls.length === 2));
  assert.deepEqual(await page.$$eval('#prom-alert-list li', (ls) => ls.map((l) => l.dataset.alert + ' ' + l.dataset.id)),
    ['CarLowBattery BC010200001017', 'CarHot BC020300001005']);
  assert.match(await page.$eval('#prom-alert-list li', (e) => e.textContent), /BC010200001017 below 10\.7 V for 30 s/);
  await page.screenshot({ path: path.join(shots, 'fleet-alarms.png') });
  await page.click('#alarm-ack-all');
  await counts_are(200, 0);
  assert.deepEqual(page.errors, []);
  await context.close();
});

test('history: the page\'s own plots, Prometheus for the longer ranges, and the page\'s memory when Prometheus fails', async () => {
  const id = 'BC020200001012';
  // A vehicle heard once (one the stand-in fleet does not have): the time axis is the last
  // minutes up to now, not years, and the interval plot says it waits for a second heartbeat.
  const lone = 'BC020200099999';
  const page = await fleet_page({ hash: '#/v/' + lone });
  const sent_s = Date.now() / 1000;
  listener.publish('dev2app/' + lone, JSON.stringify({ body: { ip: '127.0.0.1', ID: 'app2dev/' + lone, V: '12.00', I: '0.10', Tem: '45.00°C', version: 'test\n' }, head: { message_type: 1 } }));
  await until('the one heartbeat in the plots', 10000, () => page.$$eval('.h-plot', (fs) => fs.length === 4 && fs[0].dataset.points === '1' && fs.every((f) => f.dataset.xTo)));
  const minutes_to_now = async (beat_s) => {
    for (const [plot, from, to] of await page.$$eval('.h-plot', (fs) => fs.map((f) => [f.dataset.plot, Number(f.dataset.xFrom), Number(f.dataset.xTo)]))) {
      assert.ok(to - from >= 60 && to - from <= 900 && Math.abs(to - beat_s) < 120, plot + ' plot spans ' + from + ' to ' + to + ', the last heartbeat came at ' + beat_s);
    }
  };
  await minutes_to_now(sent_s);
  assert.match(await page.$eval('.h-plot[data-plot=interval] .h-stat', (e) => e.textContent), /^waiting for a second heartbeat/);
  await page.evaluate(() => document.getElementById('history-panel').scrollIntoView());
  await page.screenshot({ path: path.join(shots, 'vehicle-history-one-heartbeat.png') });

  await page.evaluate((h) => { location.hash = h; }, '#/v/' + id);
  await until('points in the plots', 10000, () => page.$$eval('.h-plot', (fs) => fs.length === 4 && fs.every((f) => Number(f.dataset.points) >= 2)));
  await minutes_to_now(Date.now() / 1000);
  assert.deepEqual(await page.$$eval('.h-plot figcaption b', (bs) => bs.map((b) => b.textContent)), ['Battery voltage', 'Current', 'Temperature', 'Heartbeat interval']);
  assert.match(await page.$eval('.h-plot[data-plot=volts] .h-stat', (e) => e.textContent), /^last 12\.20 V, 12\.20 to 12\.20 V, \d+ points$/);
  // The tank's period is 1.35 s; on a loaded machine one gap may be longer or shorter.
  const last_gap = await page.$eval('.h-plot[data-plot=interval] .h-stat', (e) => e.textContent);
  assert.match(last_gap, /^last \d+\.\d\d s, /);
  assert.ok(parseFloat(last_gap.slice(5)) > 0 && parseFloat(last_gap.slice(5)) < 5, last_gap);
  assert.match(await page.$eval('#h-source', (e) => e.textContent), /^From this page’s memory: \d+ heartbeats since \d\d:\d\d:\d\d/);
  assert.match(await page.$eval('#h-link', (e) => e.textContent), /^Link: \d+ % of the expected heartbeats came over the last 20/);
  assert.ok(await page.$$eval('.h-plot canvas', (cs) => cs.length === 4 && cs.every((c) => c.width > 100)));
  await page.evaluate(() => document.getElementById('history-panel').scrollIntoView());
  await page.screenshot({ path: path.join(shots, 'vehicle-history.png') });

  const from = prom_requests.length;
  await page.click('.h-range[data-range="1h"]');
  await until('the Prometheus range', 5000, () => page.$eval('#h-source', (e) => e.textContent.startsWith('From Prometheus')));
  const asked = prom_requests.slice(from).filter((r) => r.path === '/api/v1/query_range');
  assert.deepEqual(asked.map((r) => r.query.query).sort(), ['1 / rate(car_heartbeats_total{id="' + id + '"}[60s])',
    'car_battery_volts{id="' + id + '"}', 'car_current_amperes{id="' + id + '"}', 'car_temperature_celsius{id="' + id + '"}']);
  for (const r of asked) {
    assert.equal(Number(r.query.end) - Number(r.query.start), 3600);
    assert.equal(r.query.step, '15');
  }
  // The stand-in's 241 points, 11 V rising to 12 V.
  assert.equal(await page.$eval('.h-plot[data-plot=volts]', (f) => f.dataset.points), '241');
  assert.match(await page.$eval('.h-plot[data-plot=volts] .h-stat', (e) => e.textContent), /^last 12\.00 V, 11\.00 to 12\.00 V, 241 points$/);
  await page.screenshot({ path: path.join(shots, 'vehicle-history-prometheus.png') });

  prom_fail = true;
  try {
    await page.click('.h-range[data-range="24h"]');
    await until('the fallback', 5000, () => page.$eval('#h-source', (e) => /did not answer \(HTTP 503/.test(e.textContent)));
    assert.ok(Number(await page.$eval('.h-plot[data-plot=volts]', (f) => f.dataset.points)) < 241);
  } finally { prom_fail = false; }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('gamepad: the left stick drives past its dead zone, A stops and holds off until the stick is back, the trigger fires', async () => {
  const id = 'BC020200001020';   // a tank 0202: it fires; drive values up to 200, turn up to 180
  const page = await fleet_page({
    hash: '#/v/' + id,
    before: () => {
      const b = () => ({ pressed: false, touched: false, value: 0 });
      window.__pad = { id: 'test pad', index: 0, connected: true, mapping: 'standard', timestamp: 0, axes: [0, 0, 0, 0], buttons: Array.from({ length: 17 }, b) };
      navigator.getGamepads = () => [window.__pad, null, null, null];
    },
  });
  const pad = (axes, buttons) => page.evaluate((a, bs) => {
    window.__pad.axes = a;
    window.__pad.buttons.forEach((b, k) => { b.value = bs[k] || 0; b.pressed = b.value > 0.5; });
  }, axes, buttons || {});
  await page.evaluate(() => window.dispatchEvent(new Event('gamepadconnected')));
  const drives = (from, to) => heard.slice(from, to).filter((h) => h[0] === id && h[1].head.message_type === 3).map((h) => [h[1].body.pwm_ctrl.mode, h[1].body.pwm_ctrl.val]);
  const pins = (from) => heard.slice(from).filter((h) => h[0] === id && h[1].head.message_type === 4).map((h) => [h[1].body.pin_setctrl.pin, h[1].body.pin_setctrl.val]);

  // Inside the dead zone: nothing goes out.
  let from = heard.length;
  await pad([0.12, -0.1, 0, 0]);
  await sleep(600);
  assert.deepEqual(drives(from), []);
  // Full forward: the model's largest drive value, about ten times a second.
  from = heard.length;
  await pad([0, -1, 0, 0]);
  await until('drive commands', 3000, () => drives(from).length >= 5);
  assert.ok(drives(from).every((d) => d[0] === 1 && d[1] === 200), JSON.stringify(drives(from)));
  assert.match(await page.$eval('#pad-state', (e) => e.textContent), /^gamepad: driving/);
  // Forward and right together.
  from = heard.length;
  await pad([1, -1, 0, 0]);
  await until('a turn', 3000, () => drives(from).some((d) => d[0] === 4 && d[1] === 180));
  // A: the rest values at once; the stick still pushed drives nothing more. The stop may reach
  // the listener before the page's answer to the press does, so the count starts before the
  // press and the stick's last commands may come ahead of the stop.
  from = heard.length;
  await pad([0, -1, 0, 0], { 0: 1 });
  const stop_at = (d) => d.findIndex((c) => c[1] === 0);
  await until('the stop', 3000, () => { const d = drives(from), k = stop_at(d); return k >= 0 && d.length >= k + 2; });
  await sleep(600);
  const around_stop = drives(from, await flush(page, [id])), k = stop_at(around_stop);
  assert.deepEqual(around_stop.slice(k), [[1, 0], [3, 0]], JSON.stringify(around_stop));
  assert.ok(around_stop.slice(0, k).every((c) => c[1] !== 0), JSON.stringify(around_stop));
  assert.match(await page.$eval('#pad-state', (e) => e.textContent), /stopped, bring the stick back to the middle/);
  await page.screenshot({ path: path.join(shots, 'vehicle-gamepad-stopped.png') });
  // Back to the middle (the page reads the pad once a frame: it says so once it has seen it) and
  // pushed again: it drives again; let go, it stops sending.
  const ready = (what) => until(what, 3000, () => page.$eval('#pad-state', (e) => e.textContent.startsWith('gamepad: ready')));
  await pad([0, 0, 0, 0]);
  await ready('the stick seen in the middle');
  from = heard.length;
  await pad([0, 1, 0, 0]);
  await until('driving back', 3000, () => drives(from).some((d) => d[0] === 2 && d[1] === 200));
  await pad([0, 0, 0, 0]);
  await ready('the stick seen let go');
  from = await flush(page, [id]);
  await sleep(800);
  assert.deepEqual(drives(from, await flush(page, [id])), []);
  // The right trigger fires: pin 27 on, and off on release.
  from = heard.length;
  await pad([0, 0, 0, 0], { 7: 1 });
  await until('fire', 3000, () => pins(from).some((p) => p[0] === 27 && p[1] === 1));
  await pad([0, 0, 0, 0], { 7: 0 });
  await until('fire off', 3000, () => pins(from).some((p) => p[0] === 27 && p[1] === 0));
  assert.deepEqual(page.errors, []);
  await page.close();
});
