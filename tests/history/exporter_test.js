// car-exporter against a real broker and a real Prometheus on loopback (1 s scrape): the read-only
// account is enough, a broker restart is survived, hostile heartbeats neither crash it nor grow
// the series past its bound, and silent vehicles drop out.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const mqtt = require('mqtt');
const { mqtt_client } = require('../js/support');
const S = require('./support');

const MAX_VEHICLES = 200;
const FORGET_S = 8;
const REAL = 'AB0101HIST0001';

let scene, broker, exporter, prom, fleet, beating;
const clients = [];

// The publishing account's client; connects again by itself after a broker restart.
async function publisher() {
  const c = await mqtt_client(broker.url(), {
    protocolVersion: 5, username: 'fleet', password: broker.accounts.fleet, reconnectPeriod: 300, clean: true,
  });
  clients.push(c);
  return c;
}

before(async () => {
  scene = new S.Scene('history-exporter');
  broker = new S.Broker(scene);
  await broker.start();
  exporter = await S.start_exporter(scene, broker, ['--max-vehicles', String(MAX_VEHICLES), '--forget-after', String(FORGET_S)]);
  prom = await S.start_prometheus(scene, [`127.0.0.1:${exporter.port}`]);
  fleet = await publisher();
  // One well-behaved vehicle beating every second throughout.
  beating = setInterval(() => {
    if (fleet.connected) fleet.publish('dev2app/' + REAL, S.heartbeat_text(REAL, { volts: 11.8 }));
  }, 1000);
});

after(async () => {
  clearInterval(beating);
  for (const c of clients) c.end(true);
  if (scene) await scene.close();
});

async function exporter_value(key) {
  return (await S.scrape(exporter.url))[key];
}

test("a vehicle's heartbeats arrive in Prometheus as its series, through the read-only account", async () => {
  const rows = await S.wait_for('the vehicle in Prometheus', async () => {
    const r = await S.query(prom.url, `car_battery_volts{id="${REAL}"}`);
    return r.length === 1 && r;
  });
  assert.deepEqual(rows[0].metric, { __name__: 'car_battery_volts', id: REAL, model: '0101', version: 'bench', instance: `127.0.0.1:${exporter.port}`, job: 'car-exporter' });
  assert.equal(rows[0].value, 11.8);
  const period = await S.query(prom.url, `car_heartbeat_period_seconds{id="${REAL}"}`);
  assert.equal(period[0].value, 3);
  const online = await S.query(prom.url, `car_online{id="${REAL}"}`);
  assert.equal(online[0].value, 1);
});

test('the exporter rides out a broker restart and counts no late heartbeat for its own gap', async () => {
  await S.wait_for('heartbeats counted', async () => (await exporter_value(`car_heartbeats_total{id="${REAL}",model="0101",version="bench"}`)) >= 2);
  const late_before = await exporter_value(`car_heartbeats_late_total{id="${REAL}",model="0101",version="bench"}`);
  await broker.stop();
  await S.wait_for('the exporter to see the broker gone', async () => (await exporter_value('car_exporter_broker_connected')) === 0);
  await S.sleep(6000);  // longer than 1.5 periods of the vehicle's model
  assert.equal(exporter.gone, false, 'the exporter ended:\n' + scene.text(exporter));
  // Scrapes answered while the broker is down (one may time out on a loaded machine).
  const up = await S.query(prom.url, 'max_over_time(up{job="car-exporter"}[5s])');
  assert.equal(up[0].value, 1, 'Prometheus still scrapes the exporter while the broker is down');
  const beats_down = await exporter_value(`car_heartbeats_total{id="${REAL}",model="0101",version="bench"}`);

  await broker.start();
  await S.wait_for('the exporter back on the broker', async () => (await exporter_value('car_exporter_broker_connected')) === 1, 30000);
  await S.wait_for('heartbeats again', async () =>
    (await exporter_value(`car_heartbeats_total{id="${REAL}",model="0101",version="bench"}`)) >= beats_down + 2, 30000);
  assert.equal(await exporter_value(`car_heartbeats_late_total{id="${REAL}",model="0101",version="bench"}`), late_before);
  assert.match(scene.text(exporter), /lost the broker; reconnecting\n(.|\n)*connected to the broker/);
});

test('hostile heartbeats neither crash the exporter nor grow the series past its bound', async () => {
  const hostile = await publisher();
  const huge = 'x'.repeat(1 << 20);
  const cases = [
    // a heartbeat far bigger than any real one, twice: one the broker still passes to the exporter
    ['dev2app/AB0101HUGE0001', S.heartbeat_text('AB0101HUGE0001', { version: huge.slice(0, 20000) })],
    ['dev2app/AB0101HUGE0002', S.heartbeat_text('AB0101HUGE0002', { version: huge })],
    // readings that are not numbers
    ['dev2app/AB0102TEXT0001', JSON.stringify({ body: { V: 'NaN', I: '1e400', Tem: 'hot', version: ['x'] }, head: { message_type: 1 } })],
    ['dev2app/AB0102TEXT0002', JSON.stringify({ body: { V: { v: 1 }, I: null, Tem: 45 }, head: { message_type: 1 } })],
    // not JSON, not a heartbeat, not an ID the controller could have
    ['dev2app/AB0103JUNK0001', '\u0000\u00ff{{{'],
    ['dev2app/AB0103JUNK0002', '{"head":{"message_type":"1"},"body":{}}'],
    ['dev2app/' + 'A'.repeat(40), S.heartbeat_text('A'.repeat(40))],
    ['dev2app/AB01 SPACE', S.heartbeat_text('x')],
    ['dev2app/AB01\u00e9TE', S.heartbeat_text('x')],
    ['dev2app/AB01/DEEPER', S.heartbeat_text('x')],
  ];
  for (const [topic, payload] of cases) hostile.publish(topic, payload);
  // 10 000 distinct valid IDs, as fast as the broker takes them.
  for (let i = 0; i < 10000; i++) {
    const id = 'ZZ9999' + String(i).padStart(8, '0');
    hostile.publish('dev2app/' + id, S.heartbeat_text(id, { volts: 1 + (i % 10) }));
    if (i % 500 === 499) await new Promise((r) => hostile.publish('dev2app/' + id, S.heartbeat_text(id), { qos: 1 }, r));
  }
  await S.wait_for('the flood taken', async () => (await exporter_value('car_exporter_messages_refused_total{reason="full"}')) > 0, 30000);
  // After the flood, the vehicles silent for the forget time drop out: only the real one is left.
  await S.wait_for('the flood forgotten', async () => (await S.query(prom.url, 'count(car_online)'))[0]?.value === 1, 60000, 500);
  assert.equal(exporter.gone, false, 'the exporter ended:\n' + scene.text(exporter));

  const page = await S.scrape(exporter.url);
  assert.equal(page['car_exporter_messages_refused_total{reason="topic"}'] >= 2, true);
  assert.equal(page['car_exporter_messages_refused_total{reason="json"}'] >= 1, true);
  assert.equal(page['car_exporter_messages_refused_total{reason="type"}'] >= 1, true);
  assert.equal(page['car_exporter_messages_refused_total{reason="size"}'] >= 1, true);
  // At no scrape did Prometheus see more vehicles than the bound, in any per-vehicle metric.
  const most = await S.query(prom.url, 'max_over_time(count by (metric) (label_replace(' +
    '{__name__=~"car_(battery_volts|online|heartbeats_total|last_heartbeat_timestamp_seconds)"}, "metric", "$1", "__name__", "(.+)"))[5m:1s])');
  assert.equal(most.length, 4);
  for (const r of most) assert.ok(r.value <= MAX_VEHICLES && r.value >= MAX_VEHICLES / 2, `${r.metric.metric}: ${r.value} series`);
  // No series ever carried an ID the controller could not have, nor a reading that was no number.
  const strays = await S.query(prom.url, 'count(last_over_time({__name__=~"car_.+",id!="",id!~"[!-~]{1,29}"}[5m]))');
  assert.deepEqual(strays, []);
  const text = await S.query(prom.url, 'last_over_time(car_battery_volts{id=~"AB0102TEXT.*"}[5m])');
  assert.deepEqual(text, []);
  // The real vehicle was live all along and kept its place.
  const real = await S.query(prom.url, `min_over_time(car_online{id="${REAL}"}[2m])`);
  assert.equal(real[0].value, 1);
});

test("over TLS the exporter takes the broker only with the CA that signed the broker's certificate", async () => {
  const tls = new S.Broker(scene, { name: 'tls-broker', tls: true });
  await tls.start();
  const stranger = new S.Broker(scene, { name: 'other-ca', tls: true });  // only its CA is used
  const good = await S.start_exporter(scene, tls, ['--cafile', path.join(tls.dir, 'ca.crt')], 'exporter-tls');
  const bad = await S.start_exporter(scene, tls, ['--cafile', path.join(stranger.dir, 'ca.crt')], 'exporter-other-ca');
  const vehicle = mqtt.connect(tls.url(), {
    protocolVersion: 5, username: 'fleet', password: tls.accounts.fleet, ca: fs.readFileSync(path.join(tls.dir, 'ca.crt')),
  });
  clients.push(vehicle);
  const id = 'AB0203TLS00001';
  const t = setInterval(() => vehicle.connected && vehicle.publish('dev2app/' + id, S.heartbeat_text(id, { volts: 10.9 })), 500);
  try {
    const key = `car_battery_volts{id="${id}",model="0203",version="bench"}`;
    await S.wait_for('the heartbeat over TLS', async () => (await S.scrape(good.url))[key] === 10.9, 20000);
    // The other exporter's own attempt, whenever it came, was refused for the certificate.
    await S.wait_for('the refusal in the log', () => /car-exporter: broker: .*(certificate|self.signed)/i.test(scene.text(bad)), 20000, 100);
    const page = await S.scrape(bad.url);
    assert.equal(page['car_exporter_broker_connected'], 0);
    assert.equal(page[key], undefined);
  } finally {
    clearInterval(t);
    await scene.stop(bad);
    await scene.stop(good);
    await tls.stop();
  }
});

test('bad options stop the exporter with a message, before it touches the broker', () => {
  const cases = [
    [['--listen', 'nowhere'], /--listen: not HOST:PORT/],
    [['--max-vehicles', '0'], /--max-vehicles: not a whole number/],
    [['--forget-after', '1.5'], /--forget-after: not a whole number/],
    [['--models', '/nonexistent/protocol.js'], /cannot read the model table/],
    [['--password-file', '/nonexistent/password'], /ENOENT/],
    [['--colour', 'blue'], /unknown argument: --colour/],
    [['--user'], /--user needs a value/],
  ];
  for (const [args, why] of cases) {
    const r = spawnSync(process.execPath, [S.EXPORTER, ...args], { encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 2, args.join(' '));
    assert.match(r.stderr, why, args.join(' '));
  }
});
