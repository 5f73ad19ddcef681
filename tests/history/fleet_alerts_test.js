// The simulated fleet of tools/console --history into a real Prometheus: each controller's voltage
// arrives as its series, and the battery and offline alerts fire for the right vehicles and end.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Children, start_console } = require('../js/support');
const S = require('./support');

const children = new Children();
let state, state_file, tmp, prom, dir;
const vehicles = {};  // id -> { volts, pid }
let stopped = [];

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'car-history-fleet-'));
  state_file = path.join(tmp, 'state');
  ({ state } = await start_console(children, state_file, ['--history'], { log: path.join(tmp, 'console.log') }));
  prom = state.prometheus;
  dir = state.dir;
  for (const [id, v] of Object.entries(state.vehicles)) vehicles[id] = { volts: v.volts, pid: v.pid };
});

after(async () => {
  for (const pid of stopped) {
    try { process.kill(pid, 'SIGCONT'); } catch (e) { /* already gone */ }
  }
  await children.stop_all();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test("every simulated vehicle's battery voltage arrives as its own series", async () => {
  assert.equal(Object.keys(vehicles).length, 8);
  const rows = await S.wait_for('all eight vehicles', async () => {
    const r = await S.query(prom, 'car_battery_volts');
    return r.length === 8 && r;
  }, 60000);
  const got = Object.fromEntries(rows.map((r) => [r.metric.id, r.value]));
  assert.deepEqual(got, Object.fromEntries(Object.entries(vehicles).map(([id, v]) => [id, v.volts])));
  for (const r of rows) assert.equal(r.metric.model, r.metric.id.slice(2, 6));
  // The page's origin may read the API.
  const ws = state.ws_port;
  const res = await fetch(prom + '/api/v1/alerts', { headers: { Origin: `http://127.0.0.1:${ws}` } });
  assert.equal(res.headers.get('access-control-allow-origin'), `http://127.0.0.1:${ws}`);
  const settings = fs.readFileSync(path.join(dir, 'www', 'settings.js'), 'utf8');
  assert.match(settings, new RegExp(`prometheus: '${prom}'`));
});

test('the battery alerts fire for the low vehicles only, and end when the battery is good again', async () => {
  const low = ['AB0104DEMO0001', 'AB0206DEMO0001'];
  await S.wait_for('CarLowBattery', async () => (await S.firing(prom, 'CarLowBattery')).join() === low.join(), 120000, 1000);
  assert.deepEqual(await S.firing(prom, 'CarChangeBattery'), ['AB0206DEMO0001']);
  // A fresh battery in the 0104.
  fs.writeFileSync(path.join(dir, 'sensors-0104'), 'bus_voltage=12.20\ncurrent=0.10\nina226=present\n');
  await S.wait_for('CarLowBattery to end for the 0104', async () =>
    (await S.firing(prom, 'CarLowBattery')).join() === 'AB0206DEMO0001', 60000, 1000);
  const v = await S.query(prom, 'car_battery_volts{id="AB0104DEMO0001"}');
  assert.equal(v[0].value, 12.2);
});

test('a vehicle that stops beating is offline after 3 periods, and back when it beats again', async () => {
  const id = 'AB0101DEMO0001';
  assert.deepEqual(await S.firing(prom, 'CarOffline'), []);
  process.kill(vehicles[id].pid, 'SIGSTOP');
  stopped.push(vehicles[id].pid);
  await S.wait_for('CarOffline', async () => (await S.firing(prom, 'CarOffline')).join() === id, 60000, 500);
  await S.wait_for('the exporter to call it offline too', async () => (await S.query(prom, `car_online{id="${id}"}`))[0].value === 0, 20000, 500);
  assert.deepEqual((await S.query(prom, 'car_fleet_vehicles{state="offline"}'))[0].value, 1);
  process.kill(vehicles[id].pid, 'SIGCONT');
  stopped = [];
  await S.wait_for('CarOffline to end', async () => (await S.firing(prom, 'CarOffline')).length === 0, 60000, 500);
  await S.wait_for('no vehicle offline', async () => (await S.query(prom, 'car_fleet_vehicles{state="offline"}'))[0].value === 0, 20000, 500);
});
