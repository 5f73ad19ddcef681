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
const { spawn, execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');

const root = path.resolve(__dirname, '../..');
const build_dir = path.resolve(process.env.CAR_BUILD_DIR || path.join(root, 'build'));
const shots = path.resolve(process.env.CAR_CONSOLE_SHOTS || path.join(build_dir, 'console/screenshots'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'car-console-test-'));
const state_file = path.join(work, 'state');

let con = null;       // tools/console
let con_output = '';
let browser = null;
let state = null;     // url, vehicles: { ID: { trace } }

function chromium_path() {
  if (process.env.CAR_CHROMIUM) return process.env.CAR_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a true value; fails with what() after limit_ms.
async function until(what, limit_ms, fn) {
  const end = Date.now() + limit_ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out after ' + limit_ms + ' ms waiting for ' + what + '\n--- tools/console:\n' + con_output.slice(-2000));
    await sleep(50);
  }
}

function read_state() {
  let text;
  try { text = fs.readFileSync(state_file, 'utf8'); } catch (e) { return null; }
  const s = { vehicles: {} };
  for (const line of text.split('\n')) {
    const m = /^([a-z_]+)=(.*)$/.exec(line);
    if (!m) continue;
    if (m[1] === 'vehicle') {
      const [id, trace, volts, pid] = m[2].split(' ');
      s.vehicles[id] = { trace, volts, pid: Number(pid) };
    } else s[m[1]] = m[2];
  }
  return Object.keys(s.vehicles).length === 8 ? s : null;
}

// The trace lines "<ns> <call> <args...>" as [BigInt ns, call, ...numbers].
function trace_lines(id) {
  return fs.readFileSync(state.vehicles[id].trace, 'utf8').split('\n').filter(Boolean).map((l) => {
    const f = l.split(' ');
    return [BigInt(f[0]), f[1], ...f.slice(2).map(Number)];
  });
}

const mono_ns = () => process.hrtime.bigint();   // CLOCK_MONOTONIC, as the trace's times
// Wall-clock milliseconds (the page's Date.now()) of a monotonic time in ns.
function wall_ms_of(ns) { return Date.now() - Number((mono_ns() - ns) / 1000000n); }

async function new_page(context) {
  const page = await (context || browser).newPage();
  await page.setViewport({ width: 1280, height: 900 });
  page.on('pageerror', (e) => { page.errors = (page.errors || []).concat(e.message); });
  return page;
}

// Records in the page every text the given element shows, with the time it appeared.
async function record_texts(page, selector, name) {
  await page.evaluate((sel, key) => {
    const el = document.querySelector(sel);
    window[key] = [[Date.now(), el.textContent]];
    new MutationObserver(() => window[key].push([Date.now(), el.textContent])).observe(el, { childList: true, characterData: true, subtree: true });
  }, selector, name);
}

async function open_vehicle(page, id) {
  await page.evaluate((v) => { location.hash = '#/v/' + v; }, id);
  await until('the view of ' + id, 10000, () => page.$eval('#v-title', (e) => e.textContent).then((t) => t.includes(id)));
  await until('the board outputs of ' + id, 10000, () => page.$('[data-out=pwm-21] .out-value'));
}

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  con = spawn(path.join(root, 'tools/console'), ['--no-build', '--state', state_file],
    { env: { ...process.env, CAR_BUILD_DIR: build_dir }, stdio: ['pipe', 'pipe', 'pipe'], detached: false });
  con.stdout.on('data', (d) => { con_output += d; });
  con.stderr.on('data', (d) => { con_output += d; });
  state = await until('tools/console to start', 120000, () => {
    if (con.exitCode !== null) throw new Error('tools/console ended: ' + con_output);
    return read_state();
  });
  browser = await puppeteer.launch({
    executablePath: chromium_path(),
    headless: true,
    userDataDir: path.join(work, 'chromium'),
    args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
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
  // The controller stops (SIGSTOP) and so do its heartbeats, every 3 s on this model.
  process.kill(pid, 'SIGSTOP');
  try {
    const t0 = Date.now();
    await until('late', 10000, () => page.$eval(card, (c) => c.dataset.state === 'late'));
    const late_ms = Date.now() - t0;
    await until('offline', 12000, () => page.$eval(card, (c) => c.dataset.state === 'offline'));
    const offline_ms = Date.now() - t0;
    console.log(`silent 0401: late after ${late_ms} ms, offline after ${offline_ms} ms (heartbeat every 3 s)`);
    assert.ok(offline_ms - late_ms >= 3000, 'late lasted ' + (offline_ms - late_ms) + ' ms');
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
  const from = trace_lines(id).length;
  const t_down = mono_ns();
  await page.keyboard.down('w');
  // Forward at the key speed 150 is 60 on the motor (1.20 ms).
  await until('pin 21 leaving 75 in the trace', 5000, () => trace_lines(id).slice(from).some((l) => l[1] === 'pwmWrite' && l[2] === 21 && l[3] !== 75));
  await until('the page showing the new pulse width', 5000, () => page.$eval('[data-out=pwm-21] .out-value', (e) => e.textContent === '60 = 1.20 ms'));
  await sleep(1500);
  await page.screenshot({ path: path.join(shots, 'vehicle-0101-driving.png'), fullPage: true });
  const rate_text = await page.$eval('#drive-state', (e) => e.textContent);
  const t_up = mono_ns();
  await page.keyboard.up('w');
  const rest = await until('pin 21 back at 75 in the trace', 3000, () => trace_lines(id).slice(from).find((l) => l[0] > t_up && l[1] === 'pwmWrite' && l[2] === 21 && l[3] === 75));
  await until('the page back at 75', 3000, () => page.evaluate(() => window.pin21[window.pin21.length - 1][1].startsWith('75 ')));
  const held = trace_lines(id).slice(from).filter((l) => l[0] >= t_down && l[0] <= t_up && l[1] === 'pwmWrite' && l[2] === 21 && l[3] === 60).length;
  const hold_s = Number(t_up - t_down) / 1e9;
  const page_log = await page.evaluate(() => window.pin21);
  const up_wall = wall_ms_of(t_up);
  const page_rest = page_log.find(([t, text]) => t >= up_wall && text.startsWith('75 '));
  const trace_ms = Number(rest[0] - t_up) / 1e6;
  const page_ms = page_rest[0] - up_wall;
  console.log(`held W ${hold_s.toFixed(2)} s: ${held} motor commands in the trace (${(held / hold_s).toFixed(1)} per second); page: "${rate_text}"`);
  console.log(`released: trace at 75 after ${trace_ms.toFixed(0)} ms, page after ${page_ms} ms`);
  assert.match(rate_text, /^forward 150 \u2014 \d+ commands, \d+\.\d per second$/);
  const rate = parseFloat(/([\d.]+) per second/.exec(rate_text)[1]);
  assert.ok(rate >= 7 && rate <= 12, 'commands per second: ' + rate);
  assert.ok(held / hold_s >= 7 && held / hold_s <= 12, 'motor writes per second: ' + held / hold_s);
  assert.ok(trace_ms < 600, 'trace back at 75 after ' + trace_ms + ' ms');
  assert.ok(page_ms < 600, 'page back at 75 after ' + page_ms + ' ms');
  // Nothing was sent after the release: no drive write after the rest value but the watchdog's.
  await sleep(700);
  const after_rest = trace_lines(id).filter((l) => l[0] > rest[0] && l[1] === 'pwmWrite' && l[2] === 21);
  assert.ok(after_rest.every((l) => l[3] === 75), 'pin 21 moved after the release');
  assert.deepEqual(page.errors || [], []);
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
  await page.mouse.up();
  const t_up = mono_ns();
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
  await page.evaluate((topic) => CarConsole.conn.publish(topic, JSON.stringify({ head: { message_type: 2006 }, body: { status: '0', only_id: 'xxxxxxxxxx' } })), 'ser2dev/' + id);
  await until('the refusal in the log', 5000, () => page.$eval('#log', (e) => e.innerText.includes('verification answer 2006: refused')));
  const from = trace_lines(id).length;
  await page.keyboard.down('w');
  await until('the drive shown as refused', 5000, () => page.$eval('#drive-state', (e) => e.textContent.startsWith('REFUSED (the server refused the token)')));
  await sleep(500);
  await page.keyboard.up('w');
  const moved = trace_lines(id).slice(from).filter((l) => l[1] === 'pwmWrite' && l[3] !== 75);
  assert.deepEqual(moved, []);
  assert.match(await page.$eval('#log', (e) => e.innerText), /drive .*REFUSED \(the server refused the token\)/);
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
  // The cards stay on screen, marked by their ages.
  assert.equal((await page.$$('.card')).length, 8);
  await page.screenshot({ path: path.join(shots, 'wrong-password.png'), fullPage: true });

  await page.click('#show-login');
  await page.$eval('#f-url', (e) => { e.value = 'ws://127.0.0.1:1/mqtt'; });
  await page.click('#f-connect');
  await until('the unreachable broker', 10000, () => page.$eval('#banner', (e) => /Cannot reach the broker at ws:\/\/127\.0\.0\.1:1\/mqtt/.test(e.textContent)));
  assert.deepEqual(page.errors || [], []);
  await context.close();
});

// Last: it ends the broker, and with it tools/console.
test('a lost connection says so and keeps retrying', async () => {
  const page = await new_page();
  await page.goto(state.url);
  await until('eight cards', 10000, () => page.$$('.card').then((c) => c.length === 8));
  const broker = execFileSync('pgrep', ['-f', 'mosquitto -c ' + state.dir + '/broker/'], { encoding: 'utf8' }).trim().split('\n')[0];
  assert.match(broker, /^\d+$/);
  process.kill(Number(broker), 'SIGKILL');
  await until('the lost connection', 10000, () => page.$eval('#banner', (e) => e.textContent === 'Connection to the broker lost; reconnecting\u2026'));
  assert.equal(await page.$eval('#conn-state', (e) => e.textContent), 'connection lost');
  // The retries find no broker, and say so; the cards stay.
  await until('the retry', 10000, () => page.$eval('#banner', (e) => /^Cannot reach the broker at ws:.*; retrying\.$/.test(e.textContent)));
  assert.equal((await page.$$('.card')).length, 8);
  assert.deepEqual(page.errors || [], []);
  await page.close();
});
