// The console's history ring, link figure, alarm book and Prometheus answers, under Node
// (history.js and alarms.js give their cores to require()).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const H = require(path.join(__dirname, '../../web/console/history.js'));
const A = require(path.join(__dirname, '../../web/console/alarms.js'));

test('the history ring keeps the newest samples up to its bound, in order, with readings to the hundredth', () => {
  const r = new H.Ring(100, 1000);
  for (let k = 0; k < 250; k++) r.push(1000 + k * 3000, 12 + k / 100, k % 2 ? NaN : 0.1, 45.5);
  assert.equal(r.size, 100);
  assert.equal(r.bytes(), 100 * 10);
  const first = r.at(0), last = r.at(99);
  assert.deepEqual([first.t, first.v, first.i, first.c], [1000 + 150 * 3000, 13.5, 0.1, 45.5]);
  assert.deepEqual([last.t, last.v, last.i], [1000 + 249 * 3000, 14.49, null]);
  for (let k = 1; k < 100; k++) assert.ok(r.time(k) > r.time(k - 1), 'out of order at ' + k);
  // Each model keeps at least an hour: the tank's 1.35 s as much as the others' 3 s.
  for (const period of [1350, 3000]) assert.ok(H.ring_capacity(period) * period >= 3600 * 1000, String(period));
  // Readings outside the 16-bit range are held at its edge, not wrapped round.
  const big = new H.Ring(4, 0);
  big.push(10, 400, -400, 1e9);
  assert.deepEqual([big.at(0).v, big.at(0).i, big.at(0).c], [327.67, -327.67, 327.67]);
});

test('the plotted columns start at the range and break the line over a silence', () => {
  const r = new H.Ring(50, 0);
  [0, 3000, 6000, 30000, 33000].forEach((t) => r.push(t, 12, 0.1, 40));
  const [x, v, , , d] = r.columns(3000, 9000);
  // 3000 and 6000, a point of nulls after 6000, then 30000 and 33000.
  assert.deepEqual(x, [3, 6, 6.001, 30, 33]);
  assert.deepEqual(v, [12, 12, null, 12, 12]);
  assert.deepEqual(d, [3, 3, null, 24, 3]);
});

test('value axes: labels never repeat on close ticks, and one steady reading gets a band round it', () => {
  const cases = [
    // [values, tick increment, plot digits, unit, expected labels]
    [[1.34, 1.345, 1.35], 0.005, 2, 's', ['1.340 s', '1.345 s', '1.350 s']],
    [[12, 12.5, 13], 0.5, 2, 'V', ['12.00 V', '12.50 V', '13.00 V']],
    [[40, 50], 10, 1, '\u00b0C', ['40.0 \u00b0C', '50.0 \u00b0C']],
    [[0.1, 0.2, null], 0.1, 2, 'A', ['0.10 A', '0.20 A', '']],
    [[1.3400001, 1.3400002], 1e-7, 2, 's', ['1.340000 s', '1.340000 s']],   // at most six digits
  ];
  for (const [vals, incr, digits, unit, want] of cases) assert.deepEqual(H.axis_labels(vals, incr, digits, unit), want, String(vals));
  const near = (got, want) => assert.ok(got && Math.abs(got[0] - want[0]) < 1e-9 && Math.abs(got[1] - want[1]) < 1e-9, JSON.stringify(got));
  near(H.flat_range(12, 12), [11.4, 12.6]);
  near(H.flat_range(0, 0), [-0.1, 0.1]);
  near(H.flat_range(1.35, 1.351), [1.2505, 1.4505]);
  assert.equal(H.flat_range(11.5, 12.6), null);   // a real spread is left to the plot
  assert.equal(H.flat_range(null, null), null);
});

test('the link figure counts the heartbeats that did not come, a silence now included, and their jitter', () => {
  const P = 3000;
  const cases = [
    // [name, times of the heartbeats, now, expected pct, expected jitter]
    ['steady', [0, 3000, 6000, 9000, 12000], 12500, 100, 0],
    ['one lost in five', [0, 3000, 9000, 12000, 15000], 15500, 80, 0],
    ['jittery, none lost', [0, 2900, 6100, 8900, 12100, 15000], 15500, 100, 140],
    ['silent for 4 periods now', [0, 3000, 6000], 18000, 33, 0],
    ['late but not lost', [0, 4000, 8000], 8500, 100, 0],
  ];
  for (const [name, times, now, pct, jitter] of cases) {
    const r = new H.Ring(64, 0);
    times.forEach((t) => r.push(t, 12, 0, 40));
    const q = H.link_quality(r, P, now);
    assert.equal(q.pct, pct, name);
    assert.equal(q.jitter_ms, jitter, name);
  }
  const one = new H.Ring(4, 0);
  one.push(0, 12, 0, 40);
  assert.equal(H.link_quality(one, P, 100), null);
  // Only the last 20 intervals count: an old outage is forgotten.
  const r = new H.Ring(64, 0);
  [0, 30000].concat(Array.from({ length: 21 }, (_, k) => 33000 + k * 3000)).forEach((t) => r.push(t, 12, 0, 40));
  assert.equal(H.link_quality(r, P, 33000 + 20 * 3000 + 100).pct, 100);
});

test('battery levels enter at once and leave only past a margin', () => {
  const steps = [
    // [from level, volts, to level]
    [0, 10.75, 0], [0, 10.69, 1], [0, 9.6, 2], [1, 10.75, 1], [1, 10.8, 0], [2, 9.75, 2], [2, 9.85, 1],
    [2, 12.0, 0], [1, NaN, 1], [2, 10.79, 1],
  ];
  for (const [from, volts, to] of steps) assert.equal(A.battery_level(from, volts), to, from + ' at ' + volts + ' V');
});

test('the alarm book raises once per change of state, clears, and is acknowledged', () => {
  const b = new A.Book({ hot_c: 70 });
  const kinds = (list) => list.map((e) => e.id + ' ' + e.type);
  assert.deepEqual(kinds(b.beat('V1', 12.0, 45, 1)), []);
  assert.deepEqual(kinds(b.beat('V1', 10.5, 45, 2)), ['V1 low']);
  // The same state, heartbeat after heartbeat, and a reading on the threshold: nothing new.
  for (let t = 3; t < 10; t++) assert.deepEqual(b.beat('V1', t % 2 ? 10.72 : 10.68, 45, t), []);
  assert.deepEqual(kinds(b.beat('V1', 9.5, 45, 10)), ['V1 change']);
  assert.deepEqual(b.counts(), { active: 2, unacked: 2 });
  b.beat('V1', 10.2, 45, 11);
  assert.ok(b.entries.find((e) => e.type === 'change').cleared_ms === 11);
  assert.equal(b.active('V1', 'low').cleared_ms, null);
  b.beat('V1', 12.0, 45, 12);
  assert.deepEqual(b.counts(), { active: 0, unacked: 2 });
  // A second low spell is a new alarm.
  assert.deepEqual(kinds(b.beat('V1', 10.0, 45, 13)), ['V1 low']);
  // Temperature: above the setting, back only 2 degrees under it.
  assert.deepEqual(kinds(b.beat('V2', 12, 71, 20)), ['V2 hot']);
  assert.deepEqual(kinds(b.beat('V2', 12, 69, 21)), []);
  assert.deepEqual(kinds(b.beat('V2', 12, 75, 22)), []);
  b.beat('V2', 12, 67.9, 23);
  assert.equal(b.active('V2', 'hot'), null);
  // Offline and back.
  assert.deepEqual(kinds(b.liveness('V3', true, 9500, 30)), ['V3 offline']);
  assert.match(b.entries[b.entries.length - 1].text, /no heartbeat for 10 s/);
  assert.deepEqual(kinds(b.liveness('V3', true, 10500, 31)), []);
  b.liveness('V3', false, 0, 32);
  assert.equal(b.active('V3', 'offline'), null);
  // Acknowledged one by one or all at once.
  const seq = b.entries[0].seq;
  b.ack(seq, 40);
  assert.equal(b.entries[0].acked_ms, 40);
  assert.equal(b.entries[1].acked_ms, null);
  b.ack(undefined, 41);
  assert.ok(b.entries.every((e) => e.acked_ms !== null));
});

test('the alarm list stays bounded, dropping cleared or acknowledged alarms before active ones', () => {
  const b = new A.Book({ max: 10 });
  for (let k = 0; k < 5; k++) b.liveness('OLD' + k, true, 9000, k);
  for (let k = 0; k < 5; k++) b.liveness('OLD' + k, false, 0, 10 + k);
  for (let k = 0; k < 8; k++) b.liveness('NEW' + k, true, 9000, 20 + k);
  assert.equal(b.entries.length, 10);
  assert.equal(b.entries.filter((e) => e.id.startsWith('NEW')).length, 8);
  for (let k = 0; k < 20; k++) b.liveness('MORE' + k, true, 9000, 40 + k);
  assert.equal(b.entries.length, 10);
});

test('Prometheus answers: series merged on time, errors thrown, label values quoted', () => {
  const ans = { status: 'success', data: { resultType: 'matrix', result: [
    { metric: { id: 'X', version: 'a' }, values: [[100, '12.1'], [115, '12.0']] },
    { metric: { id: 'X', version: 'b' }, values: [[130, '11.9'], [145, 'NaN']] },
  ] } };
  assert.deepEqual(H.prom_series(ans), [[100, 115, 130, 145], [12.1, 12.0, 11.9, null]]);
  assert.deepEqual(H.prom_series({ status: 'success', data: { result: [] } }), [[], []]);
  assert.throws(() => H.prom_series({ status: 'error', error: 'parse error at char 3' }), /parse error/);
  assert.throws(() => H.prom_series('<html>'), /not a Prometheus answer/);
  assert.equal(H.promql_text('a"b\\c\nd'), '"a\\"b\\\\c\\nd"');
  const q = H.prom_queries('AB0202DEMO0001', 15, 1.35);
  assert.deepEqual(q, ['car_battery_volts{id="AB0202DEMO0001"}', 'car_current_amperes{id="AB0202DEMO0001"}',
    'car_temperature_celsius{id="AB0202DEMO0001"}', '1 / rate(car_heartbeats_total{id="AB0202DEMO0001"}[60s])']);
  assert.match(H.prom_queries('X', 360, 3)[3], /\[720s\]\)$/);
});
