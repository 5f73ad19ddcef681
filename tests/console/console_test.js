// Browser tests of the operator console: tools/console's broker, simulated fleet and bridge,
// and the page in Debian's Chromium driven by puppeteer-core. Screenshots of the fleet view and
// of vehicle views go to $CAR_CONSOLE_SHOTS.
//   CAR_BUILD_DIR=build NODE_PATH=build/console/npm/node_modules node --test tests/console/
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const S = require('../js/support');
const { sleep } = S;

const root = S.ROOT;
const shots = S.SHOTS;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'car-console-test-'));
const state_file = path.join(work, 'state');

const children = new S.Children();
let con = null;       // tools/console
let browser = null;
let state = null;     // url, vehicles: { ID: { trace } }

// Waits as S.until does; on a time-out it shows what tools/console said last.
const until = S.waiter({ detail: () => '--- tools/console:\n' + (con ? con.text().slice(-2000) : '') });

// The trace lines "<ns> <call> <args...>" as [BigInt ns, call, ...numbers].
function trace_lines(id) {
  return fs.readFileSync(state.vehicles[id].trace, 'utf8').split('\n').filter(Boolean).map((l) => {
    const f = l.split(' ');
    return [BigInt(f[0]), f[1], ...f.slice(2).map(Number)];
  });
}

const mono_ns = () => process.hrtime.bigint();   // CLOCK_MONOTONIC, as the trace's times
// The monotonic time in ns of a wall-clock time in milliseconds (the page's Date.now()).
function mono_of_wall(ms) { return mono_ns() - BigInt(Date.now() - ms) * 1000000n; }

const new_page = (context) => S.open_page(context || browser);

// Records in the page every text the given element shows, with the time it appeared.
async function record_texts(page, selector, name) {
  await page.evaluate((sel, key) => {
    const el = document.querySelector(sel);
    window[key] = [[Date.now(), el.textContent]];
    new MutationObserver(() => window[key].push([Date.now(), el.textContent])).observe(el, { childList: true, characterData: true, subtree: true });
  }, selector, name);
}

// An MQTT client on the demo's broker, with the account tools/console made.
function broker_client() {
  const kv = S.key_values(fs.readFileSync(path.join(state.dir, 'broker.out'), 'utf8'));
  return S.mqtt_client({ host: '127.0.0.1', port: Number(state.port), protocolVersion: 5,
    username: kv.user, password: kv.password, reconnectPeriod: 0 });
}

const publish = (c, topic, text) => new Promise((resolve) => c.publish(topic, text, { qos: 1 }, resolve));

async function open_vehicle(page, id) {
  await page.evaluate((v) => { location.hash = '#/v/' + v; }, id);
  await until('the view of ' + id, 10000, () => page.$eval('#v-title', (e) => e.textContent).then((t) => t.includes(id)));
  await until('the board outputs of ' + id, 10000, () => page.$('[data-out=pwm-21] .out-value'));
  await until(id + ' heard', 10000, () => page.$eval('#v-state', (e) => e.textContent === 'live'));
}

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  ({ child: con, state } = await S.start_console(children, state_file));
  browser = await S.launch_chromium(path.join(work, 'chromium'));
});

after(async () => {
  if (browser) await browser.close();
  await children.stop_all();
  fs.rmSync(work, { recursive: true, force: true });
});

test('the fleet view lists the eight simulated models with their voltages, and the token stays out of sight', async () => {
  // The state file holds the demo's secrets' places: readable by its owner only.
  assert.equal(fs.statSync(state_file).mode & 0o777, 0o600);
  const page = await new_page();
  const t0 = Date.now();
  await page.goto(state.url);
  const cards = await until('eight live cards', 10000, async () => {
    const c = await page.$$eval('.card', (els) => els.map((e) => ({
      id: e.dataset.id, state: e.dataset.state, model: e.querySelector('.model').textContent,
      battery: e.querySelector('.battery').textContent })));
    return c.length === 8 && c.every((x) => x.state === 'ok' && x.battery !== '-') ? c : null;
  });
  console.log('fleet view: eight vehicles listed ' + (Date.now() - t0) + ' ms after the page was opened');
  assert.deepEqual(cards.map((c) => c.id), Object.keys(state.vehicles).sort());
  assert.deepEqual(cards.map((c) => c.model), ['Car 0101', 'Car 0102', 'Excavator 0103', 'Bulldozer 0104',
    'Tank 0202', 'Tank 0203', 'Tank 0206', 'Pan-tilt head 0401']);
  // The voltages tools/console gave the simulated power monitors, with the low-battery band.
  for (const c of cards) {
    const v = parseFloat(state.vehicles[c.id].volts);
    assert.equal(c.battery, v.toFixed(2) + ' V' + (v < 9.7 ? ' (change battery)' : v < 10.7 ? ' (low)' : ''), c.id);
  }
  assert.ok(cards.some((c) => c.battery.endsWith('(low)')) && cards.some((c) => c.battery.endsWith('(change battery)')));
  // Filters: one model; the live ones; none offline.
  await page.select('#filter-model', '0202');
  assert.deepEqual(await page.$$eval('.card', (els) => els.map((e) => e.dataset.id)), ['AB0202DEMO0001']);
  await page.select('#filter-model', '');
  await page.select('#filter-state', 'offline');
  assert.equal((await page.$$('.card')).length, 0);
  await page.select('#filter-state', '');
  // The token is masked on screen and kept nowhere but in memory.
  const seen = await page.evaluate(() => ({ href: location.href, storage: JSON.stringify(localStorage) + JSON.stringify(sessionStorage),
    text: document.body.innerText, inputs: Array.from(document.querySelectorAll('input')).map((i) => i.value).join(' ') }));
  for (const where of ['href', 'storage', 'text', 'inputs']) assert.ok(!seen[where].includes('demo-token'), 'token shown in ' + where);
  assert.match(seen.text, /token \u2022+ \(10 characters\)/);
  await page.screenshot({ path: path.join(shots, 'fleet.png'), fullPage: true });
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('a vehicle that falls silent turns late after 1.5 heartbeat periods and offline after 3', async () => {
  const id = 'AB0401DEMO0001';
  const page = await new_page();
  await page.goto(state.url);
  const card = '.card[data-id="' + id + '"]';
  await until('the card live', 10000, () => page.$eval(card, (c) => c.dataset.state === 'ok').catch(() => false));
  const pid = state.vehicles[id].pid;
  assert.ok(pid > 0);
  // The card's states as the page shows them, with the page's own times.
  await S.record_in_page(page, 'states', (sel) => document.querySelector(sel).dataset.state, card);
  // The controller stops (SIGSTOP) and so do its heartbeats, every 3 s on this model.
  process.kill(pid, 'SIGSTOP');
  try {
    await until('late', 10000, () => page.evaluate(() => window.states.some((s) => s[1] === 'late')));
    await until('offline', 12000, () => page.evaluate(() => window.states.some((s) => s[1] === 'offline')));
    const seen = await page.evaluate((v) => ({ states: window.states, heard: CarConsole.fleet.vehicle(v).heard_ms }), id);
    assert.deepEqual(seen.states.map((s) => s[1]), ['ok', 'late', 'offline']);
    const after_beat = (st) => seen.states.find((s) => s[1] === st)[0] - seen.heard;
    const late_ms = after_beat('late'), offline_ms = after_beat('offline');
    console.log(`silent 0401: late ${late_ms} ms, offline ${offline_ms} ms after its last heartbeat (every 3 s)`);
    // Never before its time; the page looks again every second, later on a loaded machine.
    assert.ok(late_ms > 4500 && late_ms < 7000, 'late ' + late_ms + ' ms after the last heartbeat');
    assert.ok(offline_ms > 9000 && offline_ms < 11500, 'offline ' + offline_ms + ' ms after the last heartbeat');
    await page.select('#filter-state', 'offline');
    assert.deepEqual(await page.$$eval('.card', (els) => els.map((e) => e.dataset.id)), [id]);
    assert.equal(await page.$eval(card + ' .state', (e) => e.textContent), 'offline');
    await page.select('#filter-state', '');
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  await until('live again', 10000, () => page.$eval(card, (c) => c.dataset.state === 'ok').catch(() => false));
  await page.close();
});

test('holding W drives the 0101 at about 10 commands a second; after release trace and page are back at 75 within 600 ms', async () => {
  const id = 'AB0101DEMO0001';
  const page = await new_page();
  await page.goto(state.url + '#/v/' + id);
  await open_vehicle(page, id);
  await until('the motor at rest on the page', 10000, () => page.$eval('[data-out=pwm-21] .out-value', (e) => e.textContent.startsWith('75 ')));
  await record_texts(page, '[data-out=pwm-21] .out-value', 'pin21');
  // The release as the page's handlers see it, not as the test asks for it.
  await page.evaluate(() => window.addEventListener('keyup', (e) => { if (e.code === 'KeyW') window.w_up = Date.now(); }, true));
  const from = trace_lines(id).length;
  await page.keyboard.down('w');
  // Forward at the key speed 150 is 60 on the motor (1.20 ms).
  await until('pin 21 leaving 75 in the trace', 5000, () => trace_lines(id).slice(from).some((l) => l[1] === 'pwmWrite' && l[2] === 21 && l[3] !== 75));
  await until('the page showing the new pulse width', 5000, () => page.$eval('[data-out=pwm-21] .out-value', (e) => e.textContent === '60 = 1.20 ms'));
  await sleep(1500);
  await page.screenshot({ path: path.join(shots, 'vehicle-0101-driving.png'), fullPage: true });
  const rate_text = await page.$eval('#drive-state', (e) => e.textContent);
  await page.keyboard.up('w');
  const up_wall = await until('the key-up in the page', 3000, () => page.evaluate(() => window.w_up));
  const t_up = mono_of_wall(up_wall);
  const rest = await until('pin 21 back at 75 in the trace', 3000, () => trace_lines(id).slice(from).find((l) => l[0] > t_up && l[1] === 'pwmWrite' && l[2] === 21 && l[3] === 75));
  await until('the page back at 75', 3000, () => page.evaluate(() => window.pin21[window.pin21.length - 1][1].startsWith('75 ')));
  // The motor commands the vehicle took while W was held, and their rate from the first to the last.
  const held = trace_lines(id).slice(from).filter((l) => l[0] <= t_up && l[1] === 'pwmWrite' && l[2] === 21 && l[3] === 60);
  const hold_s = Number(held[held.length - 1][0] - held[0][0]) / 1e9;
  const trace_rate = (held.length - 1) / hold_s;
  const page_log = await page.evaluate(() => window.pin21);
  const page_rest = page_log.find(([t, text]) => t >= up_wall && text.startsWith('75 '));
  const trace_ms = Number(rest[0] - t_up) / 1e6;
  const page_ms = page_rest[0] - up_wall;
  console.log(`held W: ${held.length} motor commands in the trace over ${hold_s.toFixed(2)} s (${trace_rate.toFixed(1)} per second); page: "${rate_text}"`);
  console.log(`released: trace at 75 after ${trace_ms.toFixed(0)} ms, page after ${page_ms} ms`);
  // What reached the vehicle, confirmed by its board's outputs.
  assert.match(rate_text, /^forward 150 \u2014 \d+ commands, \d+\.\d per second \u2014 board confirms$/);
  const rate = parseFloat(/([\d.]+) per second/.exec(rate_text)[1]);
  assert.ok(rate >= 7 && rate <= 12, 'commands per second: ' + rate);
  assert.ok(trace_rate >= 7 && trace_rate <= 12, 'motor writes per second: ' + trace_rate);
  assert.ok(trace_ms < 600, 'trace back at 75 after ' + trace_ms + ' ms');
  assert.ok(page_ms < 600, 'page back at 75 after ' + page_ms + ' ms');
  // Nothing was sent after the release: no drive write after the rest value but the watchdog's.
  await sleep(700);
  const after_rest = trace_lines(id).filter((l) => l[0] > rest[0] && l[1] === 'pwmWrite' && l[2] === 21);
  assert.ok(after_rest.every((l) => l[3] === 75), 'pin 21 moved after the release');
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

// Every way the keys or the broker can be lost while W is held lets the control go: the page
// says why, and the motor is back at rest 600 ms later with nothing more sent.
test('a held control is released whatever takes the keys away', async () => {
  const id = 'AB0101DEMO0001';
  const page = await new_page();
  // Lets a case keep the window's blur, or the page's hiding, from the page, so that the other is
  // seen alone: Chromium fires both when another tab comes to the front, in either order.
  await page.evaluateOnNewDocument(() => {
    window.addEventListener('blur', (e) => { if (window.block_blur) e.stopImmediatePropagation(); }, true);
    window.addEventListener('visibilitychange', (e) => { if (window.block_hidden) e.stopImmediatePropagation(); }, true);
  });
  await page.goto(state.url + '#/v/' + id);
  await open_vehicle(page, id);
  const other = await new_page();
  const ways = [
    ['the key-up lands on a text field', 'focus moved to a text field', async () => {
      await page.click('#audio-link');
      await page.keyboard.up('w');
    }],
    ['a key-up sent to a field that has no focus', null, async () => {
      await page.$eval('#raw-body', (e) => e.dispatchEvent(new KeyboardEvent('keyup', { code: 'KeyW', key: 'w', bubbles: true })));
    }],
    ['focus moves into a field by Tab', 'focus moved to a text field', async () => {
      await page.focus('#raw-type');
    }],
    ['another tab comes to the front', 'the window lost focus', async () => {
      await page.evaluate(() => { window.block_hidden = true; });
      await other.bringToFront();
    }],
    ['the page is hidden', 'the page was hidden', async () => {
      await page.evaluate(() => { window.block_blur = true; });
      await other.bringToFront();
    }],
  ];
  for (const [name, why, action] of ways) {
    await page.bringToFront();
    await page.evaluate(() => { window.block_blur = window.block_hidden = false; document.activeElement.blur(); });
    await page.keyboard.down('w');
    await until(name + ': driving', 5000, () => page.$eval('#drive-state', (e) => e.textContent.startsWith('forward')));
    await action();
    const want = why ? 'released: ' + why : 'idle';
    let shown = '';
    await S.until(name + ': the page to say "' + want + '"', 3000, async () => {
      shown = await page.$eval('#drive-state', (e) => e.textContent);
      return shown === want;
    }, { detail: () => 'the page says "' + shown + '"' });
    // Commands still in flight when the control let go arrive within 600 ms; after that the
    // motor stays at rest.
    await sleep(600);
    const t_quiet = mono_ns();
    await sleep(1200);
    const late = trace_lines(id).filter((l) => l[0] > t_quiet && l[1] === 'pwmWrite' && l[2] === 21 && l[3] !== 75);
    assert.deepEqual(late, [], name + ': the motor moved after the release');
    await page.bringToFront();
    await page.keyboard.up('w');
  }
  assert.match(await page.$eval('#log', (e) => e.innerText), /every control released: the page was hidden/);
  assert.deepEqual(page.errors || [], []);
  await other.close();
  await page.close();
});

test('hostile messages on every topic the page reads cost only themselves', async () => {
  const id = 'AB0202HOSTILE1';   // nothing but this test publishes on its topics
  const page = await new_page();
  await page.goto(state.url + '#/v/' + id);
  await until('the view of ' + id, 10000, () => page.$eval('#v-title', (e, v) => e.textContent.includes(v), id));
  const fleet = await new_page();
  await fleet.goto(state.url);
  await until('eight live cards', 10000, () => fleet.$$eval('.card[data-state=ok]', (c) => c.length >= 8));
  const c = await broker_client();
  const env = (type, body) => JSON.stringify({ head: { message_type: type }, body });
  const evil = { toString: 1, valueOf: 1 };
  const shapes = [
    'not json', '', 'null', '[]', '0', '"text"', '{"head":null,"body":null}', '{"head":{"message_type":{"toString":1}}}',
    env(1, { V: evil, I: [1], Tem: evil, ip: evil, version: evil }),
    '{"head":{"message_type":1},"body":{"__proto__":{"beat":1},"V":"12"}}',
    env(1, []), env(3001, { status: evil }), env(3003, { available_wifi: evil, current_connected: evil }),
    env(3003, { available_wifi: [null, 1, { ssid: evil, strength: evil }] }), env(3004, { wifi_status: evil, wifi_ssid: evil }),
    env(3006, { data: evil, only_id: evil }), env(2006, { status: evil, only_id: [] }),
    JSON.stringify({ pwm: { 21: evil }, pwm_range: { 21: 'x' }, soft: { 27: evil }, digital: { 5: {} } }),
    JSON.stringify({ pwm: [1, 2], soft: null, digital: 'x', __proto__: { x: 1 } }),
    JSON.stringify({ type: 'tank_angle', angle: evil }), JSON.stringify({ type: 'tank_angle', angle: '12' }),
  ];
  const topics = ['dev2app/' + id, 'dev2app/__proto__', 'dev2app/constructor', id, '__proto__', 'app2dev/' + id,
    'ser2dev/' + id, 'dev_rtinfo/' + id, 'sim/' + id + '/outputs', 'sim/__proto__/outputs', 'sim/' + id + '/outputs/x'];
  for (const topic of topics) for (const text of shapes) await publish(c, topic, text);
  // Then good messages of each kind: every one shows.
  await publish(c, 'dev2app/' + id, env(1, { V: '12.34', I: '0.20', Tem: '41.0', ip: '192.0.2.7', version: 'v1 ', ID: 'app2dev/' + id }));
  await publish(c, id, env(3003, { available_wifi: [{ ssid: 'yard', strength: 70 }], current_connected: 'yard' }));
  await publish(c, 'sim/' + id + '/outputs', JSON.stringify({ pwm: { 21: 60, 2: 75 }, pwm_range: { 21: 1000, 2: 1000 }, soft: {}, digital: {} }));
  await publish(c, 'dev_rtinfo/' + id, JSON.stringify({ type: 'tank_angle', angle: 12.5 }));
  await until('the good heartbeat on the card', 5000, () => fleet.$eval('.card[data-id="' + id + '"] .battery', (e) => e.textContent === '12.34 V').catch(() => false));
  await until('the good heartbeat in the view', 5000, () => page.$eval('#v-facts', (e) => e.textContent.includes('12.34 V')));
  await until('the good scan', 5000, () => page.$eval('#wifi-table tbody', (e) => e.textContent.includes('yard70 %')));
  await until('the good outputs', 5000, () => page.$eval('[data-out=pwm-21] .out-value', (e) => e.textContent === '60 = 1.20 ms').catch(() => false));
  await page.bringToFront();   // the dial is drawn on the next frame, only in a visible page
  await until('the good angle', 5000, () => page.$eval('#turret-angle', (e) => e.textContent === '12.50\u00b0'));
  c.end(true);
  for (const p of [page, fleet]) {
    assert.deepEqual(p.errors || [], []);
    assert.equal(await p.$eval('#conn-state', (e) => e.textContent), 'connected');
    assert.equal(await p.evaluate(() => ({}).beat), undefined);
  }
  // The real vehicles kept being heard through it all: a heartbeat of each after the flood shows.
  const t_flood = await fleet.evaluate(() => Date.now());
  await until('every real vehicle heard after the flood', 10000, () => fleet.evaluate((ids, t) => ids.every((v) => {
    const f = CarConsole.fleet.vehicle(v), card = document.querySelector('.card[data-id="' + v + '"]');
    return f && f.heard_ms > t && card && card.dataset.state === 'ok';
  }), Object.keys(state.vehicles), t_flood));
  assert.equal(await fleet.$$eval('.card[data-id^=AB][data-id$=DEMO0001]', (cs) => cs.length), 8);
  assert.deepEqual(await fleet.$$eval('.card', (cs) => cs.map((e) => e.dataset.id).filter((x) => !/^AB\d{4}DEMO0001$/.test(x))).then((x) => x.sort()),
    ['AB0202HOSTILE1', '__proto__', 'constructor'].sort());
  await fleet.close();
  await page.close();
});

test('the stick drives the 0104 with the value from its travel, and a toggle switches an output', async () => {
  const id = 'AB0104DEMO0001';
  const page = await new_page();
  await page.goto(state.url + '#/v/' + id);
  await open_vehicle(page, id);
  const box = await (await page.$('#stick')).boundingBox();
  const cx = box.x + box.width / 2, cy = box.y + box.height / 2, r = box.width / 2;
  const from = trace_lines(id).length;
  const motor = () => trace_lines(id).slice(from).filter((l) => l[1] === 'pwmWrite' && l[2] === 21).map((l) => l[3]);
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  // Full travel forward is the bulldozer's largest value, 235: 52 on the motor; half travel is
  // 97 (the travel past the dead zone, scaled): 66.
  await page.mouse.move(cx, cy - r, { steps: 4 });
  await until('52 on the motor', 5000, () => motor().includes(52));
  await page.mouse.move(cx, cy - r / 2, { steps: 2 });
  await until('66 on the motor', 5000, () => motor().includes(66));
  const t_up = mono_ns();
  await page.mouse.up();
  await until('the motor back at 75', 3000, () => trace_lines(id).some((l) => l[0] > t_up && l[1] === 'pwmWrite' && l[2] === 21 && l[3] === 75));
  assert.equal(await page.$eval('#drive-state', (e) => e.textContent), 'idle');

  const t0 = mono_ns();
  await page.click('#toggles [data-pin="7"]');
  await until('pin 7 on in the trace', 5000, () => trace_lines(id).some((l) => l[0] > t0 && l[1] === 'digitalWrite' && l[2] === 7 && l[3] === 1));
  // The vehicle's watchdog switches it off again, and the toggle follows.
  await until('the toggle back off', 5000, () => page.$eval('#toggles [data-pin="7"]', (b) => b.getAttribute('aria-pressed') === 'false'));
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('fire on the 0202 shows on its pin 27, and a Wi-Fi scan fills the table from the fakes', async () => {
  const id = 'AB0202DEMO0001';
  const page = await new_page();
  await page.goto(state.url + '#/v/' + id);
  await open_vehicle(page, id);
  await until('the fire output listed', 10000, () => page.$('[data-out=soft-27] .out-value'));
  await record_texts(page, '[data-out=soft-27] .out-value', 'fire');
  const t0 = mono_ns();
  await page.keyboard.down('f');
  await until('pin 27 at 50 % on the page', 5000, () => page.evaluate(() => window.fire.some(([, t]) => t === '50 %')));
  await page.screenshot({ path: path.join(shots, 'vehicle-0202-fire.png'), fullPage: true });
  await page.keyboard.up('f');
  // The tank's duty for its fire output is 50 %; the idle watchdog writes 0 every 100 ms.
  const fired = trace_lines(id).find((l) => l[0] > t0 && l[1] === 'softPwmWrite' && l[2] === 27 && l[3] === 50);
  assert.ok(fired, 'no fire in the trace');
  await until('the fire off sent', 5000, () => page.$eval('#log', (e) => /\u2192 fire off/.test(e.innerText)));

  await page.click('#scan-btn');
  const rows = await until('the Wi-Fi table', 10000, () => page.$$eval('#wifi-table tbody tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])).then((r) => r.length ? r : null));
  // The scenario: workshop at 82 and 64, yard-ap 71, cafe-guest 55, neighbour 49 (too weak),
  // and a hidden network.
  assert.deepEqual(rows, [['workshop', '82 %'], ['yard-ap', '71 %'], ['cafe-guest', '55 %']]);
  assert.equal(await page.$eval('#wifi-current', (e) => e.textContent), 'Connected to: workshop');
  const log = await page.$eval('#log', (e) => e.innerText);
  assert.match(log, /Wi-Fi scan 3003: 3 networks, connected to "workshop"/);
  assert.match(log, /\u2192 fire/);
  assert.ok(!log.includes('demo-token'), 'the token reached the log panel');
  await page.screenshot({ path: path.join(shots, 'vehicle-0202.png'), fullPage: true });
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('a drive command refused by the server shows as refused and moves nothing', async () => {
  const id = 'AB0203DEMO0001';
  const page = await new_page();
  await page.goto(state.url + '#/v/' + id);
  await open_vehicle(page, id);
  // The server's refusing answer 2006 on the server's topic (the demo account may write it; the
  // vehicle takes the answer from nowhere else).
  const c = await broker_client();
  await publish(c, 'ser2dev/' + id, JSON.stringify({ head: { message_type: 2006 }, body: { status: '0', only_id: 'xxxxxxxxxx' } }));
  c.end(true);
  await until('the refusal in the log', 5000, () => page.$eval('#log', (e) => e.innerText.includes('verification answer 2006: refused')));
  const from = trace_lines(id).length;
  await page.keyboard.down('w');
  await until('the drive shown as refused', 5000, () => page.$eval('#drive-state', (e) => e.textContent.startsWith('REFUSED (the server refused the token)')));
  await sleep(500);
  await page.keyboard.up('w');
  const moved = trace_lines(id).slice(from).filter((l) => l[1] === 'pwmWrite' && l[3] !== 75);
  assert.deepEqual(moved, []);
  assert.match(await page.$eval('#log', (e) => e.innerText), /drive .*REFUSED \(the server refused the token\)/);
  // The refusal stays in the drive panel after the release, until the next command.
  await sleep(600);
  assert.equal(await page.$eval('#drive-state', (e) => e.textContent), 'REFUSED (the server refused the token): the last drive, released');
  await page.click('#stop-btn');
  assert.equal(await page.$eval('#drive-state', (e) => e.textContent), 'REFUSED (the server refused the token): stop');
  await page.close();
});

test('a wrong broker password and an unreachable broker show their messages', async () => {
  const context = await browser.createBrowserContext();
  const page = await new_page(context);
  await page.goto(state.url);
  await until('connected', 10000, () => page.$eval('#conn-state', (e) => e.textContent === 'connected'));
  await until('eight cards', 10000, () => page.$$('.card').then((c) => c.length === 8));
  await page.click('#show-login');
  await page.type('#f-password', 'not-the-password');
  await page.click('#f-connect');
  await until('the login refusal', 10000, () => page.$eval('#banner', (e) => /refused the user name or password/.test(e.textContent)));
  assert.equal(await page.$eval('#conn-state', (e) => e.textContent), 'login refused');
  // The cards stay on screen; without a connection nothing is known of the vehicles, and
  // they do not turn late or offline for it.
  const unknown = await page.$$eval('.card', (cs) => cs.map((c) => c.dataset.state + ' ' + c.querySelector('.state').textContent));
  assert.equal(unknown.length, 8);
  for (const u of unknown) assert.match(u, /^unknown unknown since \d\d:\d\d:\d\d$/);
  await sleep(9500);   // past the 0101's offline time (3 heartbeat periods of 3 s)
  assert.ok(await page.$$eval('.card', (cs) => cs.every((c) => c.dataset.state === 'unknown')));
  await page.screenshot({ path: path.join(shots, 'wrong-password.png'), fullPage: true });
  // A control held now says at once that nothing is sent.
  await page.evaluate(() => { location.hash = '#/v/AB0101DEMO0001'; });
  await until('the vehicle view', 5000, () => page.$eval('#v-title', (e) => e.textContent.includes('AB0101DEMO0001')));
  assert.match(await page.$eval('#v-state', (e) => e.textContent), /^unknown since \d\d:\d\d:\d\d$/);
  // At once: the first thing the readout shows for the hold (the next try comes 100 ms later).
  await record_texts(page, '#drive-state', 'drive_texts');
  await page.keyboard.down('w');
  const first = await until('the readout of the hold', 3000, () => page.evaluate(() => (window.drive_texts.find((t) => t[1] !== window.drive_texts[0][1]) || [])[1]));
  assert.match(first, /^not sent \u2014 no broker connection: forward 150 \u2014 0 commands, 0\.0 per second, 1 not sent$/);
  // Held past the page's next login retry (every 5 s): a retry that fails lets nothing go.
  await sleep(5500);
  assert.match(await page.$eval('#drive-state', (e) => e.textContent), /^not sent \u2014 no broker connection: forward 150 \u2014 \d+ commands/);
  await page.keyboard.up('w');
  assert.match(await page.$eval('#log', (e) => e.innerText), /drive forward 150, 0 commands sent, \d+ not sent \(no broker connection\) over \d\.\d s, released/);
  await page.evaluate(() => { location.hash = '#/'; });

  await page.click('#show-login');
  await page.$eval('#f-url', (e) => { e.value = 'ws://127.0.0.1:1/mqtt'; });
  await page.click('#f-connect');
  await until('the unreachable broker', 10000, () => page.$eval('#banner', (e) => /Cannot reach the broker at ws:\/\/127\.0\.0\.1:1\/mqtt/.test(e.textContent)));
  assert.deepEqual(page.errors || [], []);
  await context.close();
});

test('another operator driving and a vehicle that stopped answering show in the drive readout', async () => {
  const id = 'AB0206DEMO0001';
  const page = await new_page();
  await page.goto(state.url + '#/v/' + id);
  await open_vehicle(page, id);
  // The other operator: a client sending back-150 commands ten times a second.
  const c = await broker_client();
  const back = JSON.stringify({ head: { message_type: 3 }, body: { token: 'demo-token', token_time: String(Math.floor(Date.now() / 1000) + 3600), pwm_ctrl: { type: 1, mode: 2, val: 150 }, pin_setctrl: {} } });
  const other = setInterval(() => c.publish('app2dev/' + id, back), 100);
  try {
    await until('the other operator seen', 5000, () => page.$eval('#drive-state', (e) => e.textContent === 'another operator is driving (back 150)'));
    await page.keyboard.down('w');
    await until('the hold overridden', 5000, () => page.$eval('#drive-state', (e) => /^overridden: another operator is driving \(back 150\): forward 150 \u2014 \d+ commands/.test(e.textContent)));
    await page.screenshot({ path: path.join(shots, 'vehicle-0206-overridden.png') });
    await page.keyboard.up('w');
  } finally {
    clearInterval(other);
  }
  await until('idle once the other stopped', 5000, () => page.$eval('#drive-state', (e) => e.textContent === 'idle'));
  assert.match(await page.$eval('#log', (e) => e.innerText), /another operator is driving \(back 150\)/);
  // This page's own commands never count as another operator's: confirmed by the board, and
  // never called another's while they keep coming back to the page.
  await record_texts(page, '#drive-state', 'own_drive');
  await page.keyboard.down('w');
  await until('the own drive confirmed', 5000, () => page.$eval('#drive-state', (e) => /^forward 150 \u2014 \d+ commands, [\d.]+ per second \u2014 board confirms$/.test(e.textContent)));
  await sleep(800);
  await page.keyboard.up('w');
  assert.deepEqual((await page.evaluate(() => window.own_drive.map((x) => x[1]))).filter((t) => /another operator|overridden/.test(t)), []);
  c.end(true);

  // A vehicle that stopped answering: its controller stopped (SIGSTOP).
  const pid = state.vehicles[id].pid;
  process.kill(pid, 'SIGSTOP');
  try {
    await until('late', 10000, () => page.$eval('#v-state', (e) => e.textContent === 'late'));
    await page.keyboard.down('w');
    await until('not answering', 3000, () => page.$eval('#drive-state', (e) => /^vehicle not answering \(late\): forward 150 \u2014 \d+ commands/.test(e.textContent)));
    await page.keyboard.up('w');
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  await until('live again', 10000, () => page.$eval('#v-state', (e) => e.textContent === 'live'));
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('keys: shortcuts stay out of form controls, focus moves with the views, every control is reached by Tab', async () => {
  const id = 'AB0202DEMO0001';
  const page = await new_page();
  await page.goto(state.url);
  const card = '.card[data-id="' + id + '"]';
  await until('the card', 10000, () => page.$(card));
  await page.focus(card);
  await page.keyboard.press('Enter');
  await until('the vehicle view with focus in it', 5000, () => page.evaluate(() => document.activeElement.id === 'v-title'));
  await until('the board outputs', 10000, () => page.$('[data-out=pwm-21] .out-value'));
  const log_lines = () => page.$$eval('#log li .what', (ls) => ls.map((l) => l.textContent));
  // Space on a focused button presses it, and stops nothing.
  await page.focus('#scan-btn');
  await page.keyboard.press('Space');
  await until('the scan sent', 3000, () => log_lines().then((l) => l.some((t) => t === '\u2192 Wi-Fi scan')));
  assert.ok(!(await log_lines()).some((t) => t.startsWith('\u2192 stop')));
  // Space ticks a focused box.
  await page.focus('#raw-token');
  await page.keyboard.press('Space');
  assert.equal(await page.$eval('#raw-token', (e) => e.checked), false);
  await page.keyboard.press('Space');
  // The arrows move a focused slider and drive nothing.
  await page.focus('#key-speed');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.$eval('#key-speed', (e) => e.value), '152');
  assert.equal(await page.$eval('#drive-state', (e) => e.textContent), 'idle');
  // Letters typed into a field stay there.
  await page.focus('#new-id');
  await page.keyboard.type('wasd');
  assert.equal(await page.$eval('#new-id', (e) => e.value), 'wasd');
  assert.equal(await page.$eval('#drive-state', (e) => e.textContent), 'idle');
  await page.$eval('#new-id', (e) => { e.value = ''; e.blur(); });
  // "?" lists the keys in the model's terms; Escape closes the list.
  await page.keyboard.press('?');
  assert.ok(await page.$eval('#help', (d) => d.open));
  assert.match(await page.$eval('#help-keys', (e) => e.innerText), /turn left[\s\S]*F \(hold\)\s*fire/);
  await page.screenshot({ path: path.join(shots, 'help.png') });
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#help', (d) => d.open), false);
  // Tab from the top reaches every visible control of the view.
  await page.$eval('#v-title', (e) => e.focus());
  const want = await page.$$eval('#vehicle-view a[href], #vehicle-view button, #vehicle-view input, #vehicle-view textarea, #vehicle-view [tabindex="0"]',
    (els) => els.filter((e) => e.offsetParent !== null && !e.disabled).map((e) => e.id || e.textContent.trim()));
  const seen = new Set();
  for (let i = 0; i < want.length + 10; i++) {
    await page.keyboard.press('Tab');
    seen.add(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim()));
  }
  assert.deepEqual(want.filter((w) => !seen.has(w)), []);
  // Back to the fleet: focus returns to the vehicle's card.
  await page.click('#vehicle-view .back');
  await until('the card focused', 5000, () => page.evaluate((v) => document.activeElement.dataset && document.activeElement.dataset.id === v, id));
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('per model: readouts in its terms, only its controls, its outputs named, one dial mapping, an arena with walls kept across views', async () => {
  const page = await new_page();
  // The pan-tilt head: tilt and pan, no speed, nothing to fire.
  await page.goto(state.url + '#/v/AB0401DEMO0001');
  await open_vehicle(page, 'AB0401DEMO0001');
  const visible = (sel) => page.$eval(sel, (e) => e.offsetParent !== null);
  assert.equal(await visible('#key-speed'), false);
  assert.equal(await visible('#fire-btn'), false);
  assert.doesNotMatch(await page.$eval('#drive-hint', (e) => e.textContent), /fire/i);
  assert.match(await page.$eval('#drive-hint', (e) => e.textContent), /^W\/S tilt up and tilt down, A\/D pan left and pan right, space stops/);
  for (const [key, text] of [['w', 'tilt up'], ['s', 'tilt down'], ['a', 'pan left'], ['d', 'pan right']]) {
    await page.keyboard.down(key);
    await until(text, 3000, () => page.$eval('#drive-state', (e, t) => e.textContent.startsWith(t + ' \u2014 '), text));
    await page.keyboard.up(key);
  }
  // Each dial's needle stands at the angle its label gives (135 degrees per ms on 270).
  const gauges = await until('the dials', 5000, () => page.$eval('#sim-canvas', (e) => e.dataset.gauges || null));
  for (const axis of ['pan (pin 2)', 'tilt (pin 21)']) {
    const label = new RegExp(axis.replace(/[()]/g, '\\$&') + ' label ([\\d.]+) ms, (\\d+)\u00b0').exec(gauges);
    const needle = new RegExp(axis.replace(/[()]/g, '\\$&') + ' needle (\\d+)').exec(gauges);
    assert.ok(label && needle, gauges);
    assert.ok(Math.abs(Number(label[2]) - (Number(label[1]) - 0.5) * 135) <= 1, gauges);
    assert.ok(Math.abs(Number(needle[1]) - Number(label[2])) <= 1, gauges);
  }
  await page.screenshot({ path: path.join(shots, 'vehicle-0401.png') });
  // Outputs: names where the protocol document gives them, and what "on" does.
  const toggles = async () => page.$$eval('#toggles button', (bs) => bs.map((b) => b.innerText.replace(/\s+/g, ' ')));
  assert.ok((await toggles()).includes('pin 27 PWM 50 %'));
  await page.evaluate(() => { location.hash = '#/v/AB0202DEMO0001'; });
  await open_vehicle(page, 'AB0202DEMO0001');
  assert.deepEqual(await toggles(), ['pin 5 (turret left) PWM 35 %', 'pin 7 (turret right) PWM 35 %', 'pin 6 switch', 'pin 23 switch', 'pin 24 PWM 35 %', 'pin 26 PWM 35 %']);
  assert.match(await page.$eval('#drive-hint', (e) => e.textContent), /turn left and turn right, space stops, F fires/);
  assert.equal(await visible('#fire-btn'), true);
  // The car drives up to the wall and stays there; the view keeps its place when re-opened.
  const id = 'AB0101DEMO0001';
  await page.evaluate((v) => { location.hash = '#/v/' + v; }, id);
  await open_vehicle(page, id);
  const at_wall = (p) => { const [x, y] = p.split(',').map(Number); return y === 24 || y === 236 || x === 24 || x === 396; };
  await page.keyboard.down('w');
  // The arena moves the car frame by frame: slower frames on a loaded machine, a later arrival.
  try {
    await until('the car against a wall', 20000, () => page.$eval('#sim-canvas', (e) => e.dataset.pose).then(at_wall));
  } finally {
    await page.keyboard.up('w');
  }
  await until('the motor at rest on the page', 5000, () => page.$eval('[data-out=pwm-21] .out-value', (e) => e.textContent.startsWith('75 ')));
  const pose = await page.$eval('#sim-canvas', (e) => e.dataset.pose);
  assert.ok(at_wall(pose), 'not against a wall: ' + pose);
  await page.evaluate(() => { location.hash = '#/'; });
  await sleep(300);
  await page.evaluate((v) => { location.hash = '#/v/' + v; }, id);
  await open_vehicle(page, id);
  await sleep(300);
  assert.equal(await page.$eval('#sim-canvas', (e) => e.dataset.pose), pose);
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('errors show beside the control that caused them', async () => {
  const id = 'AB0102DEMO0001';
  const page = await new_page();
  await page.goto(state.url + '#/v/' + id);
  await open_vehicle(page, id);
  const cases = [
    // what to do, the error line, its text, the control it belongs to
    [async () => { await page.$eval('#raw-body', (e) => { e.value = '{broken'; }); await page.click('#raw-form button[type=submit]'); }, '#err-raw', /^raw message: the body is not JSON/, '#raw-body'],
    [async () => { await page.click('#audio-form button[type=submit]'); }, '#err-audio', /^audio: give a link first$/, '#audio-link'],
    [async () => { await page.$eval('#new-id', (e) => { e.value = 'short'; }); await page.click('#id-btn'); }, '#err-danger', /^ID change: the new ID has 14 letters and digits$/, '#new-id'],
    [async () => { await page.click('#wifi-form button[type=submit]'); }, '#err-wifi', /^Wi-Fi change: give a network first$/, '#wifi-ssid'],
  ];
  for (const [act, line, text, control] of cases) {
    await act();
    assert.match(await page.$eval(line, (e) => (e.hidden ? '' : e.textContent)), text);
    // Beside it: the line sits within 80 px below the control, and both are on screen.
    const [a, b] = [await (await page.$(control)).boundingBox(), await (await page.$(line)).boundingBox()];
    assert.ok(b.y >= a.y && b.y - (a.y + a.height) < 80, line + ' is ' + (b.y - a.y) + ' px from ' + control);
    assert.ok(await page.$eval(line, (e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; }), line + ' off screen');
  }
  await page.screenshot({ path: path.join(shots, 'errors.png') });
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('the token field: emptied, it clears the token', async () => {
  const context = await browser.createBrowserContext();
  const page = await new_page(context);
  await page.goto(state.url + '#/v/AB0103DEMO0001');
  await open_vehicle(page, 'AB0103DEMO0001');
  assert.match(await page.$eval('#token-state', (e) => e.textContent), /^token \u2022+ \(10 characters\)/);
  await page.click('#show-login');
  assert.ok(!(await page.$eval('#f-token', (e) => e.value)).includes('demo-token'));
  await page.$eval('#f-token', (e) => { e.focus(); e.select(); });
  await page.keyboard.press('Backspace');
  await page.click('#f-connect');
  await until('no token', 5000, () => page.$eval('#token-state', (e) => e.textContent === 'no token'));
  await until('connected', 10000, () => page.$eval('#conn-state', (e) => e.textContent === 'connected'));
  await page.$eval('#v-title', (e) => e.focus());
  await page.keyboard.down('w');
  await until('refused for want of a token', 3000, () => page.$eval('#drive-state', (e) => e.textContent.startsWith('REFUSED (no token)')));
  await page.keyboard.up('w');
  // Left as it is, the field keeps the token: a new one typed in counts.
  await page.click('#show-login');
  await page.type('#f-token', 'another-token');
  await page.click('#f-connect');
  await until('the new token', 5000, () => page.$eval('#token-state', (e) => /\(13 characters\)/.test(e.textContent)));
  await page.click('#show-login');
  await page.click('#f-connect');
  await until('kept', 5000, () => page.$eval('#token-state', (e) => /\(13 characters\)/.test(e.textContent)));
  assert.deepEqual(page.errors || [], []);
  await context.close();
});

const axe_source = path.join(path.dirname(require.resolve('axe-core')), 'axe.min.js');

// axe-core's violations in the page as it stands, as "rule: nodes" lines.
async function axe_violations(page) {
  if (!(await page.evaluate(() => typeof axe !== 'undefined'))) await page.addScriptTag({ path: axe_source });
  return page.evaluate(async () => (await axe.run(document, { resultTypes: ['violations'] })).violations
    .map((v) => v.id + ': ' + v.nodes.slice(0, 4).map((n) => n.target.join(' ') + ' ' + (n.failureSummary || '').split('\n')[1]).join(' | ')));
}

test('accessibility: no axe-core violation in the fleet, a vehicle, the dialogs, dark mode and on a phone', async () => {
  // Every badge colour the page uses, on cards and in the header, whatever the fleet does now.
  const every_state = async (p) => {
    await p.$$eval('.card .state', (els) => ['late', 'offline', 'unknown'].forEach((st, i) => { els[i].className = 'state st-' + st; els[i].textContent = st; }));
    await p.$eval('#token-state', (e) => { e.className = 'token-state expired'; });
  };
  const views = [
    // name, viewport, colour scheme, address, what to do first
    ['fleet', [1280, 900], 'light', '', every_state],
    ['fleet, connection lost', [1280, 900], 'light', '', async (p) => { await p.$eval('#conn-state', (e) => { e.className = 'conn conn-lost'; }); }],
    ['fleet, connecting, dark', [1280, 900], 'dark', '', async (p) => { await p.$eval('#conn-state', (e) => { e.className = 'conn conn-connecting'; }); }],
    ['vehicle', [1280, 900], 'light', '#/v/AB0202DEMO0001', null],
    ['keys dialog', [1280, 900], 'light', '#/v/AB0202DEMO0001', async (p) => { await p.keyboard.press('?'); }],
    ['confirm dialog', [1280, 900], 'light', '#/v/AB0202DEMO0001', async (p) => { await p.click('#reboot-btn'); }],
    ['fleet, dark', [1280, 900], 'dark', '', every_state],
    ['vehicle, dark', [1280, 900], 'dark', '#/v/AB0206DEMO0001', null],
    ['login, dark', [1280, 900], 'dark', '', async (p) => { await p.click('#show-login'); }],
    ['vehicle, phone', [390, 844], 'light', '#/v/AB0101DEMO0001', null],
    ['fleet, phone, dark', [390, 844], 'dark', '', null],
  ];
  const page = await new_page();
  await page.goto(state.url);
  await until('eight live cards', 10000, () => page.$$eval('.card[data-state=ok]', (c) => c.length >= 8));
  for (const [name, [w, h], scheme, hash, act] of views) {
    await page.setViewport({ width: w, height: h });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    // The page as a view opens it: no dialog, the connection form folded, the address's view.
    await page.evaluate((hh) => {
      document.querySelectorAll('dialog[open]').forEach((d) => d.close());
      document.getElementById('login').classList.add('collapsed');
      location.hash = hh || '#/';
    }, hash);
    if (hash) await until(name + ': the board', 10000, () => page.$eval('#v-title', (e, hh) => e.textContent.includes(hh.slice(4)), hash).then((ok) => ok && page.$('[data-out=pwm-21] .out-value')));
    else await until(name + ': the fleet', 5000, () => page.$eval('#fleet-view', (e) => !e.classList.contains('hidden')));
    if (act) await act(page);
    await sleep(300);
    assert.deepEqual(await axe_violations(page), [], name);
    if (scheme === 'dark') await page.screenshot({ path: path.join(shots, name.replace(/[, ]+/g, '-') + '.png') });
  }
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('phone: a one-line header, the picture and the stick in sight while driving, the danger controls a group of their own', async () => {
  const id = 'AB0202DEMO0001';
  const page = await new_page();
  for (const [w, h, name] of [[390, 844, 'portrait'], [844, 390, 'landscape']]) {
    await page.setViewport({ width: w, height: h, isMobile: true, hasTouch: true });
    await page.goto(state.url + '#/v/' + id);
    await open_vehicle(page, id);
    assert.ok((await (await page.$('header')).boundingBox()).height <= 48, name + ': header height');
    await page.keyboard.down('w');
    await until(name + ': driving', 5000, () => page.$eval('#drive-state', (e) => e.textContent.startsWith('forward')));
    for (const sel of ['#sim-canvas', '#stick', '#drive-state', '#stop-btn']) {
      const r = await page.$eval(sel, (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; });
      assert.ok(r[0] >= 0 && r[1] >= 0 && r[2] <= w && r[3] <= h, name + ': ' + sel + ' out of sight: ' + r.join(','));
    }
    await page.screenshot({ path: path.join(shots, 'phone-' + name + '.png') });
    await page.keyboard.up('w');
    // Reboot and ID change in a panel of their own, the ID field and its button on one line.
    const [input, button] = [await (await page.$('#new-id')).boundingBox(), await (await page.$('#id-btn')).boundingBox()];
    assert.ok(Math.abs(input.y + input.height / 2 - (button.y + button.height / 2)) < 4, name + ': the ID row splits');
    assert.equal(await page.$eval('#reboot-btn', (b) => b.closest('section').id), 'danger-panel');
    assert.equal(await page.$eval('#id-btn', (b) => b.closest('section').id), 'danger-panel');
  }
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

test('a page opened with stale settings (tools/console restarted with a new password) reads them again and connects', async () => {
  const context = await browser.createBrowserContext();
  const page = await new_page(context);
  await page.setRequestInterception(true);
  let served = 0;
  page.on('request', (r) => {
    if (!/\/settings\.js(\?|$)/.test(r.url()) || served++ > 0) { r.continue(); return; }
    // The settings of the tools/console that ran before, on the same port.
    r.respond({ status: 200, body: "window.CAR_CONSOLE_SETTINGS = { url: 'ws://" + new URL(state.url).host + "/mqtt', user: 'car-test', password: 'the-old-password', token: 'demo-token', token_valid_s: 86400, connect: true };" });
  });
  await page.goto(state.url);
  await until('connected after a second look at the settings', 20000, () => page.$eval('#conn-state', (e) => e.textContent === 'connected'));
  assert.ok(served >= 2, 'settings.js read ' + served + ' times');
  await until('eight live cards', 10000, () => page.$$eval('.card[data-state=ok]', (c) => c.length === 8));
  assert.deepEqual(page.errors || [], []);
  await context.close();
});

// The console's own account as tools/broker-accounts makes it: no bare IDs, no app2dev reads.
test('with the operator account the page shows the fleet and drives, and what it may not read is left out quietly', async () => {
  const dir = fs.mkdtempSync(path.join(work, 'acl-'));
  const account = (args, password) => execFileSync(path.join(root, 'tools/broker-accounts'), ['--dir', dir, '--password-stdin', ...args], { input: password + '\n' });
  const id = 'AB0101ACLTEST1';
  account(['operator', 'console-op'], 'op-secret-1');
  account(['vehicle', id], 'vehicle-secret-1');
  const port = await S.free_port();
  const plain_port = await S.free_port();   // mosquitto starts no websockets listener alone
  fs.writeFileSync(path.join(dir, 'mosquitto.conf'), ['per_listener_settings false', 'allow_anonymous false', 'user root', 'persistence false',
    'log_dest none', 'password_file ' + path.join(dir, 'passwd'), 'acl_file ' + path.join(dir, 'acl'),
    'listener ' + plain_port + ' 127.0.0.1', 'listener ' + port + ' 127.0.0.1', 'protocol websockets', 'http_dir ' + path.join(state.dir, 'www'), ''].join('\n'));
  const broker = children.start('mosquitto', ['-c', path.join(dir, 'mosquitto.conf')]);
  const context = await browser.createBrowserContext();
  let vehicle = null;
  try {
    await until('the operator broker', 10000, () => S.port_open(port));
    vehicle = await S.mqtt_client('ws://127.0.0.1:' + port + '/mqtt', { protocolVersion: 5, username: id, password: 'vehicle-secret-1', reconnectPeriod: 0 });
    const commands = [];
    await new Promise((r) => vehicle.subscribe('app2dev/' + id, { qos: 0 }, r));
    vehicle.on('message', (topic, payload) => commands.push(JSON.parse(payload.toString())));
    const beat = (volts) => JSON.stringify({ head: { message_type: 1 }, body: { V: volts, I: '0.10', Tem: '40.00', ip: '192.0.2.9', version: 'v1', ID: 'app2dev/' + id } });
    let volts = '11.80';
    const beats = setInterval(() => vehicle.publish('dev2app/' + id, beat(volts)), 1000);
    try {
      const page = await new_page(context);
      await page.goto('http://127.0.0.1:' + port + '/');
      await page.click('#show-login');
      await page.$eval('#f-url', (e, u) => { e.value = u; }, 'ws://127.0.0.1:' + port + '/mqtt');
      await page.$eval('#f-user', (e) => { e.value = 'console-op'; });
      await page.type('#f-password', 'op-secret-1');
      await page.click('#f-connect');
      await until('the card from the heartbeat', 10000, () => page.$eval('.card[data-id="' + id + '"]', (c) => c.dataset.state === 'ok').catch(() => false));
      await page.evaluate((v) => { location.hash = '#/v/' + v; }, id);
      await until('the view', 5000, () => page.$eval('#v-state', (e) => e.textContent === 'live'));
      // The vehicle's replies and the others' commands never reach this account (mosquitto 2.0
      // grants the subscriptions and delivers nothing on them): the page carries on without them.
      await publish(vehicle, id, JSON.stringify({ head: { message_type: 3003 }, body: { available_wifi: [{ ssid: 'unseen', strength: 80 }], current_connected: 'unseen' } }));
      // What the vehicle sends after it comes to the page after it: a page that could read the
      // reply would have it by the time it shows the new voltage.
      volts = '11.81';
      await publish(vehicle, 'dev2app/' + id, beat(volts));
      await page.keyboard.down('w');
      await until('drive commands at the vehicle', 5000, () => commands.some((m) => m.head.message_type === 3 && m.body.pwm_ctrl.mode === 1));
      await page.keyboard.up('w');
      await until('the heartbeat sent after the reply', 5000, () => page.$eval('#v-facts', (e) => e.textContent.includes('11.81 V')));
      assert.doesNotMatch(await page.$eval('#log', (e) => e.innerText), /3003/);
      assert.equal(await page.$eval('#conn-state', (e) => e.textContent), 'connected');
      assert.deepEqual(page.errors || [], []);
    } finally {
      clearInterval(beats);
    }
  } finally {
    if (vehicle) vehicle.end(true);
    await context.close();
    await children.stop(broker);
  }
});

test('the settings file with the demo password is readable by the broker (root) only', () => {
  const mode = fs.statSync(path.join(state.dir, 'www/settings.js')).mode & 0o777;
  assert.equal(mode.toString(8), '600');
});

// Last: it kills the broker; tools/console starts it again on the same ports.
test('a broker that dies releases the held controls, is started again, and the open page comes back by itself', async () => {
  const id = 'AB0101DEMO0001';
  const page = await new_page();
  await page.goto(state.url + '#/v/' + id);
  await open_vehicle(page, id);
  const pgrep = () => { try { return execFileSync('pgrep', ['-f', 'mosquitto -c ' + state.dir + '/broker/'], { encoding: 'utf8' }).trim().split('\n')[0]; } catch (e) { return ''; } };
  const broker = pgrep();
  assert.match(broker, /^\d+$/);
  await page.keyboard.down('w');
  await until('driving', 5000, () => page.$eval('#drive-state', (e) => e.textContent.startsWith('forward')));
  // What the page shows when it says the connection is lost: the banner gives way to the next
  // attempt's words two seconds later, however long the test takes to look.
  await page.evaluate(() => {
    const b = document.getElementById('banner'), text = (id) => document.getElementById(id).textContent;
    new MutationObserver(() => {
      if (!window.at_lost && b.textContent === 'Connection to the broker lost; reconnecting\u2026') {
        window.at_lost = { t: Date.now(), conn: text('conn-state'), drive: text('drive-state') };
      }
    }).observe(b, { childList: true, characterData: true, subtree: true });
  });
  process.kill(Number(broker), 'SIGKILL');
  const t_kill = Date.now();
  const at_lost = await until('the lost connection', 10000, () => page.evaluate(() => window.at_lost));
  assert.equal(at_lost.conn, 'connection lost');
  assert.equal(at_lost.drive, 'released: the connection to the broker dropped');
  const t_lost = mono_of_wall(at_lost.t);
  await until('tools/console saying it restarted the broker', 15000, () => /the broker died and was started again on 127\.0\.0\.1:/.test(con.text()));
  await until('a new broker process', 5000, () => /^\d+$/.test(pgrep()) && pgrep() !== broker);
  await until('the page connected again', 15000, () => page.$eval('#conn-state', (e) => e.textContent === 'connected'));
  console.log('broker killed: the page connected again after ' + (Date.now() - t_kill) + ' ms');
  await until('the board outputs again', 10000, () => page.$('[data-out=pwm-21] .out-value'));
  await until('eight live vehicles', 15000, async () => {
    await page.evaluate(() => { location.hash = '#/'; });
    return page.$$eval('.card[data-state=ok]', (c) => c.length >= 8);
  });
  // W is still down on the keyboard, but nothing drives after the reconnection.
  const moved = trace_lines(id).filter((l) => l[0] > t_lost + 600000000n && l[1] === 'pwmWrite' && l[2] === 21 && l[3] !== 75);
  assert.deepEqual(moved.slice(0, 3), []);
  await page.keyboard.up('w');
  assert.equal(con.exitCode, null);
  assert.deepEqual(page.errors || [], []);
  await page.close();
});
