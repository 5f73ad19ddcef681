// The exporter's fleet table: which messages it takes, how it reads the heartbeat's texts, when a
// heartbeat is late, and how the table stays bounded.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Fleet, valid_id, reading, celsius, version_label } = require('../../tools/exporter/fleet');
const { load_periods } = require('../../tools/exporter/periods');

const periods = load_periods();

function beat(fields = {}) {
  const body = { ip: '192.0.2.7', ID: 'app2dev/X', V: '12.00', I: '0.10', Tem: '45.00°C', version: 'v1\n', ...fields };
  return Buffer.from(JSON.stringify({ body, head: { message_type: 1 } }));
}

function clocked(options = {}) {
  const clock = { t: 1_000_000 };
  const fleet = new Fleet({ periods, now: () => clock.t, ...options });
  return { clock, fleet };
}

test('the model table gives every served model its heartbeat period', () => {
  assert.deepEqual([...periods.keys()].sort(), ['0101', '0102', '0103', '0104', '0202', '0203', '0206', '0401']);
  assert.equal(periods.get('0202'), 1350);
  assert.equal(periods.get('0101'), 3000);
  // The generated facts' form (CAR_MODELS keyed by code) is read as well; a table without
  // periods is refused.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'car-periods-'));
  try {
    const facts = path.join(dir, 'models.js');
    fs.writeFileSync(facts, "(function (g) { g.CAR_MODELS = { '0101': { code: '0101', heartbeat_ms: 3000 }, " +
      "'0909': { code: '0909', heartbeat_ms: 500 } }; })(globalThis);\n");
    assert.deepEqual([...load_periods(facts)], [['0101', 3000], ['0909', 500]]);
    fs.writeFileSync(facts, "globalThis.CAR_MODELS = { '0101': { code: '0101' } };\n");
    assert.throws(() => load_periods(facts), /without code or period/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an ID is taken as the controller could hold it, and nothing else', () => {
  const cases = [
    ['AB0101DEMO0001', true],
    ['00000000000000', true],          // the topics of a vehicle whose model is not served
    ['x', true],
    ['A'.repeat(29), true],
    ['A'.repeat(30), false],            // longer than start-up reads
    ['', false],
    ['AB01 01', false],
    ['AB01\tX', false],
    ['AB01+X', false],
    ['AB01#X', false],
    ['AB01/X', false],
    ['AB01\u00e9X', false],
    ['AB01\u007fX', false],
  ];
  for (const [id, ok] of cases) assert.equal(valid_id(id), ok, JSON.stringify(id));
});

test("the heartbeat's texts become numbers, and anything else no reading", () => {
  const volts = [['12.00', 12], ['9.50', 9.5], ['0', 0], ['-0.25', -0.25], [11.6, 11.6],
    ['', NaN], ['abc', NaN], ['12.00V', NaN], [' 12', NaN], ['1e3', NaN], ['0x10', NaN],
    ['1'.repeat(40), NaN], [null, NaN], [{}, NaN], [Infinity, NaN]];
  for (const [text, want] of volts) assert.ok(Object.is(reading(text), want), `V ${JSON.stringify(text)}`);
  const temps = [['45.00°C', 45], ['-5.50°C', -5.5], ['45.00 °C', 45], ['', NaN], ['45.00', NaN],
    ['45.00°F', NaN], ['hot°C', NaN], [45, NaN]];
  for (const [text, want] of temps) assert.ok(Object.is(celsius(text), want), `Tem ${JSON.stringify(text)}`);
  assert.equal(version_label('demo-1.2\n'), 'demo-1.2');
  assert.equal(version_label(undefined), '');
  assert.equal(version_label('a\u0001b'), 'a?b');
  assert.equal(version_label('v'.repeat(200)).length, 64);
});

test('messages that are not heartbeats of a valid ID are refused and counted by reason', () => {
  const { fleet } = clocked();
  const cases = [
    ['dev2app/AB0101DEMO0001', beat(), null],
    ['dev2app/AB01 DEMO', beat(), 'topic'],
    ['dev2app/', beat(), 'topic'],
    ['app2dev/AB0101DEMO0001', beat(), 'topic'],
    ['dev2app/AB0101DEMO0002', Buffer.alloc(5000, 0x20), 'size'],
    ['dev2app/AB0101DEMO0002', Buffer.from('{"body":'), 'json'],
    ['dev2app/AB0101DEMO0002', Buffer.from('null'), 'type'],
    ['dev2app/AB0101DEMO0002', Buffer.from('[1,2]'), 'type'],
    ['dev2app/AB0101DEMO0002', Buffer.from('{"head":{"message_type":3001},"body":{}}'), 'type'],
    ['dev2app/AB0101DEMO0002', Buffer.from('{"head":{"message_type":1},"body":"12.00"}'), 'type'],
  ];
  for (const [topic, payload, why] of cases) assert.equal(fleet.message(topic, payload), why, topic + ' ' + payload.slice(0, 40));
  assert.equal(fleet.message('dev2app/AB0101DEMO0003', beat(), true), 'retained');
  assert.deepEqual(fleet.refused, { topic: 3, retained: 1, size: 1, json: 1, type: 4, full: 0 });
  assert.deepEqual(fleet.snapshot().map((v) => v.id), ['AB0101DEMO0001']);
});

test("a vehicle's readings, model and version come from its latest heartbeat", () => {
  const { clock, fleet } = clocked();
  fleet.message('dev2app/AB0202DEMO0001', beat({ V: '11.10', I: '1.25', Tem: '51.00°C' }));
  clock.t += 1000;
  fleet.message('dev2app/AB0202DEMO0001', beat({ V: 'garbage', version: 'v2\n' }));
  fleet.message('dev2app/ZZ9999X', beat());
  const [tank, other] = fleet.snapshot();
  assert.equal(tank.model, '0202');
  assert.equal(tank.period_ms, 1350);
  assert.equal(tank.version, 'v2');
  assert.ok(Number.isNaN(tank.volts));
  assert.equal(tank.amperes, 0.1);
  assert.equal(tank.beats, 2);
  assert.equal(tank.last_ms, clock.t);
  assert.equal(other.model, 'unknown');
  assert.equal(other.period_ms, 3000);
});

test("heartbeats more than 1.5 periods apart are late; the state follows the model's period", () => {
  const { clock, fleet } = clocked();
  const id = 'AB0202DEMO0001';
  // gap before the heartbeat (ms), late count after it
  const steps = [[0, 0], [1350, 0], [2025, 0], [2026, 1], [1300, 1], [10000, 2]];
  for (const [gap, late] of steps) {
    clock.t += gap;
    fleet.message('dev2app/' + id, beat());
    assert.equal(fleet.snapshot()[0].late, late, `after a gap of ${gap} ms`);
  }
  // since the last heartbeat (ms), state
  const states = [[0, 'live'], [2025, 'live'], [2026, 'late'], [4050, 'late'], [4051, 'offline']];
  const last = clock.t;
  for (const [since, state] of states) {
    clock.t = last + since;
    assert.equal(fleet.snapshot()[0].state, state, `${since} ms after`);
  }
});

test("the exporter's own gap on the broker link does not make the next heartbeat late", () => {
  const { clock, fleet } = clocked();
  fleet.message('dev2app/AB0101DEMO0001', beat());
  fleet.link_gap();
  clock.t += 20000;
  fleet.message('dev2app/AB0101DEMO0001', beat());
  clock.t += 20000;
  fleet.message('dev2app/AB0101DEMO0001', beat());
  assert.equal(fleet.snapshot()[0].late, 1);
});

test('a vehicle silent for the forget time drops out; one heard within it stays', () => {
  const { clock, fleet } = clocked({ forget_after_ms: 60000 });
  fleet.message('dev2app/AB0101DEMO0001', beat());
  clock.t += 30000;
  fleet.message('dev2app/AB0102DEMO0001', beat());
  clock.t += 30000;
  assert.deepEqual(fleet.snapshot().map((v) => v.id), ['AB0101DEMO0001', 'AB0102DEMO0001']);
  clock.t += 1;
  assert.deepEqual(fleet.snapshot().map((v) => v.id), ['AB0102DEMO0001']);
  assert.equal(fleet.forgotten, 1);
});

test('a full table takes a new ID only in place of an offline vehicle', () => {
  const { clock, fleet } = clocked({ max_vehicles: 3 });
  for (const id of ['AB0101DEMO0001', 'AB0102DEMO0001', 'AB0103DEMO0001']) fleet.message('dev2app/' + id, beat());
  assert.equal(fleet.message('dev2app/AB0104DEMO0001', beat()), 'full');
  clock.t += 8000;
  fleet.message('dev2app/AB0102DEMO0001', beat());  // live again; 0101 and 0103 are silent
  clock.t += 1001;                                  // 0101 and 0103 now offline
  assert.equal(fleet.message('dev2app/AB0104DEMO0001', beat()), null);
  assert.equal(fleet.message('dev2app/AB0203DEMO0001', beat()), null);
  assert.equal(fleet.message('dev2app/AB0206DEMO0001', beat()), 'full');
  assert.deepEqual(fleet.snapshot().map((v) => v.id).sort(), ['AB0102DEMO0001', 'AB0104DEMO0001', 'AB0203DEMO0001']);
  assert.equal(fleet.refused.full, 2);
  assert.equal(fleet.forgotten, 2);
});

test('the metrics page: one label set per vehicle, its latest version, no sample for a non-number', async () => {
  const { registry } = require('../../tools/exporter/metrics');
  const { clock, fleet } = clocked();
  const page = registry(fleet, { connected: false });
  fleet.message('dev2app/AB0206DEMO0001', beat({ V: '9.50', Tem: 'n/a' }));
  clock.t += 3000;
  fleet.message('dev2app/AB0206DEMO0001', beat({ V: '9.40', Tem: 'n/a', version: 'v2\n' }));
  const text = await page.text();
  const lines = text.split('\n');
  const samples = (name) => lines.filter((l) => l.startsWith(name + '{') || l.startsWith(name + ' '));
  const labels = '{id="AB0206DEMO0001",model="0206",version="v2"}';
  assert.deepEqual(samples('car_battery_volts'), [`car_battery_volts${labels} 9.4`]);
  assert.deepEqual(samples('car_temperature_celsius'), []);
  assert.deepEqual(samples('car_heartbeats_total'), [`car_heartbeats_total${labels} 2`]);
  assert.deepEqual(samples('car_last_heartbeat_timestamp_seconds'), [`car_last_heartbeat_timestamp_seconds${labels} ${clock.t / 1000}`]);
  assert.deepEqual(samples('car_fleet_vehicles'), ['car_fleet_vehicles{state="live"} 1', 'car_fleet_vehicles{state="late"} 0', 'car_fleet_vehicles{state="offline"} 0']);
  assert.deepEqual(samples('car_exporter_broker_connected'), ['car_exporter_broker_connected 0']);
  for (const [name, type] of [['car_battery_volts', 'gauge'], ['car_heartbeats_total', 'counter'], ['car_heartbeats_late_total', 'counter'], ['car_online', 'gauge']]) {
    assert.ok(lines.includes(`# TYPE ${name} ${type}`), name);
  }
  assert.doesNotMatch(text, /version="v1"/);
  // Gone from the table, gone from the page.
  clock.t += 25 * 3600 * 1000;
  assert.deepEqual((await page.text()).split('\n').filter((l) => l.includes('AB0206DEMO0001')), []);
});
