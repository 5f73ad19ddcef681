// The page's protocol table and helpers, outside the browser: liveness by model, battery bands,
// the messages it builds, and what the log panel may show of them.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
global.window = {};
const FACTS = require('../../web/console/models.js');
require('../../web/console/protocol.js');
const P = window.CarConsole.proto;

test('late after 1.5 heartbeat periods, offline after 3, by model', () => {
  const cases = [
    // model, ms since the last heartbeat, state
    ['0101', 4500, 'ok'], ['0101', 4501, 'late'], ['0101', 9000, 'late'], ['0101', 9001, 'offline'],
    ['0202', 2025, 'ok'], ['0202', 2026, 'late'], ['0202', 4050, 'late'], ['0202', 4051, 'offline'],
    ['0401', 0, 'ok'],
  ];
  for (const [code, ms, want] of cases) assert.equal(P.liveness(P.BY_CODE[code], ms), want, code + ' ' + ms);
  assert.equal(P.model_of_id('AB0202DEMO0001').code, '0202');
  assert.equal(P.model_of_id('AB0999DEMO0001'), null);
  assert.deepEqual(P.MODELS.map((m) => m.code), Object.keys(FACTS), 'every model of the controller, in its order');
});

test('the controller\'s facts of each model come from models.js, also for a model the console does not know', () => {
  assert.equal(globalThis.CAR_MODELS, FACTS, 'the script sets the global and exports the same object');
  for (const m of P.MODELS) {
    const f = FACTS[m.code];
    assert.equal(m.beat_ms, f.heartbeat_ms, m.code);
    assert.equal(m.fires, f.fires, m.code);
    assert.equal(m.angle, f.turret_stream, m.code);
    assert.equal(m.pwm_range, f.pwm_range, m.code);
  }
  assert.equal(P.BY_CODE['0202'].beat_ms, 1350);
  // A ninth model in the facts: listed after the others, its outputs offered but the alarm's and
  // the fire pin.
  const saved = globalThis.CAR_MODELS;
  const saved_console = window.CarConsole;
  try {
    globalThis.CAR_MODELS = Object.assign({}, saved, {
      '0501': { code: '0501', heartbeat_ms: 1800, fires: true, turret_stream: true, pwm_range: 1000,
        plain_outputs: [6, 16, 20, 22, 23], softpwm_outputs: [5, 27], alarm_outputs: [23, 20, 22],
        fire_duty: 40, switch_duty: null, end_stops: false },
    });
    window.CarConsole = {};
    const file = require.resolve('../../web/console/protocol.js');
    delete require.cache[file];
    require(file);
    const Q = window.CarConsole.proto;
    assert.equal(Q.MODELS.length, 9);
    const m = Q.model_of_id('AB0501TEST0001');
    assert.equal(m.name, 'Model 0501');
    assert.deepEqual(m.toggles, [6, 16, 5]);
    assert.equal(Q.output_kind(m, 27), 'PWM 40 %');
    assert.equal(Q.output_kind(m, 5), 'PWM 50 %', 'the setting\'s default duty');
    assert.equal(Q.output_name(m, 23), 'pin 23 (battery alarm)');
    assert.equal(Q.output_name(m, 16), 'pin 16');
    assert.equal(Q.output_name(m, 27), 'pin 27 (fire)');
    assert.equal(Q.liveness(m, 2701), 'late');
  } finally {
    globalThis.CAR_MODELS = saved;
    window.CarConsole = saved_console;
  }
});

test('the rest, the turn modes and the heartbeat range come from the facts of each model', () => {
  const cases = [
    // model, STOP's modes (each with value 0), the mode of a right and of a left turn, turn 0 rests while driving
    ['0101', [1, 3], 4, 3, true], ['0203', [1, 3], 4, 3, false], ['0206', [1, 3], 4, 3, true], ['0401', [1], 3, 4, false],
  ];
  for (const [code, rest, right, left, rests] of cases) {
    const m = P.BY_CODE[code];
    assert.deepEqual([P.rest_modes(m), P.turn_mode(m, 1), P.turn_mode(m, -1), P.turn_zero_rests(m)], [rest, right, left, rests], code);
  }
  assert.deepEqual(P.rest_modes(null), [1, 3], 'a vehicle of no known model: both');
  assert.deepEqual(P.beat_range_ms(), [1350, 3000]);
  assert.deepEqual(P.BY_CODE['0401'].servos.map((s) => [s.pin, s.axis, s.low_deg, s.high_deg]), [[2, 'pan', 30, 150], [21, 'tilt', 70, 110]]);
});

test('the battery bands of the vehicle alarm', () => {
  const cases = [[12.0, 'good'], [10.7, 'good'], [10.69, 'low'], [9.7, 'low'], [9.69, 'critical'], [NaN, 'unknown']];
  for (const [v, band] of cases) assert.equal(P.battery_band(v), band, String(v));
});

test('messages carry the envelope, the token fields on guarded types, and the log masks secrets', () => {
  const cred = { token: 'secret-token-value', expiry_s: 1900000000 };
  const drive = JSON.parse(P.build.drive(cred, 1, 150));
  assert.deepEqual(drive, { head: { message_type: 3 }, body: { token: 'secret-token-value', token_time: '1900000000',
    pwm_ctrl: { type: 1, mode: 1, val: 150 }, pin_setctrl: {} } });
  assert.deepEqual(JSON.parse(P.build.pin(cred, 27, true)).body.pin_setctrl, { pin: 27, val: 1 });
  assert.deepEqual(JSON.parse(P.build.raw(cred, 2006, { status: '1' }, true)).body, { status: '1' });
  assert.equal(JSON.parse(P.build.raw(cred, 2, {}, true)).body.token, 'secret-token-value');
  assert.deepEqual(JSON.parse(P.build.change_id('AB0101DEMO0002', '202612211530')), { head: { message_type: 2002 }, body: { id: 'AB0101DEMO0002', date: '202612211530' } });
  assert.equal(P.id_change_date(new Date(2026, 11, 21, 9, 5)), '202612210905');
  const shown = [
    P.masked_json(P.build.drive(cred, 1, 150)),
    P.masked_json(P.build.wifi_change('yard', 'wifi-secret')),
    P.masked_json('{"body":{"data":"secret-token-value","only_id":"abcdefghij"},"head":{"message_type":3006}}'),
  ];
  for (const text of shown) assert.ok(!text.includes('secret'), text);
  assert.match(shown[0], /"token":"\u2022\u2022\u2022 \(18 characters\)"/);
  assert.match(shown[2], /"only_id":"abcdefghij"/);
  assert.equal(P.masked_json('not json'), '(not JSON, 8 bytes)');
});

test('outside fields of the wrong type are dropped, never thrown over', () => {
  const evil = { toString: 1, valueOf: 1 };
  const beat = P.clean_beat({ V: '12.00', I: 0.1, Tem: evil, ip: [1], version: null, extra: 'x', __proto__: { V: 'inherited' } });
  assert.deepEqual(Object.assign({}, beat), { V: '12.00', I: '0.1' });
  assert.equal(P.clean_beat([]), null);
  assert.equal(P.clean_beat('x'), null);
  const cases = [
    // text, the envelope's type (or null when it is none)
    ['{"head":{"message_type":3003},"body":{"a":1}}', 3003], ['{"head":{"message_type":"1"}}', null],
    ['{"head":[],"body":{}}', null], ['[]', null], ['null', null], ['no', null], ['{"head":{"message_type":1},"body":7}', 1],
  ];
  for (const [text, type] of cases) {
    const e = P.parse_envelope(text);
    assert.equal(e && e.type, type, text);
    if (e) assert.ok(P.is_object(e.body), text);
  }
  const out = P.clean_outputs(JSON.stringify({ pwm: { 21: 60, 2: evil, 64: 1, x: 2 }, soft: [5], digital: { 5: 1, 6: '1' }, pwm_range: null }));
  assert.deepEqual(JSON.parse(JSON.stringify(out)), { pwm: { 21: 60 }, pwm_range: {}, soft: {}, soft_range: {}, digital: { 5: 1 } });
  assert.equal(P.clean_outputs('[1]'), null);
});

test('a vehicle is unknown while the page has no connection, and after a reconnection until it is heard or late', () => {
  const m = P.BY_CODE['0101'];   // heartbeat every 3 s: late after 4.5 s, offline after 9 s
  const up = (since_ms) => ({ up: true, since_ms });
  const down = { up: false, since_ms: 0 };
  const cases = [
    // heard at, now, link, state
    [1000, 2000, up(0), 'ok'], [1000, 6000, up(0), 'late'], [1000, 11000, up(0), 'offline'],
    [1000, 2000, down, 'unknown'], [1000, 60000, down, 'unknown'],
    // connected again at 50 s, last heard at 10 s: unknown for 4.5 s, then late, then offline
    [10000, 52000, up(50000), 'unknown'], [10000, 55000, up(50000), 'late'], [10000, 60000, up(50000), 'offline'],
    [51000, 53000, up(50000), 'ok'],
  ];
  for (const [heard, now, link, want] of cases) assert.equal(P.vehicle_state(m, heard, now, link), want, JSON.stringify([heard, now, link]));
});

test('per model: axes in its own terms, outputs named where the protocol document names them', () => {
  const cases = [
    // model, W, D, does the value count on each axis
    ['0101', 'forward', 'steer right', true, true], ['0103', 'travel forward', 'slew right', true, true],
    ['0104', 'forward', 'steer right', true, false], ['0202', 'forward', 'turn right', true, true],
    ['0401', 'tilt up', 'pan right', false, false],
  ];
  for (const [code, w, d, yv, xv] of cases) {
    const t = P.terms(P.BY_CODE[code]);
    assert.deepEqual([t.y[0], t.x[1], t.y_val, t.x_val], [w, d, yv, xv], code);
  }
  const outputs = [
    ['0202', 5, 'pin 5 (turret left)', 'PWM 35 %'], ['0203', 27, 'pin 27 (fire)', 'PWM 50 %'], ['0206', 27, 'pin 27', 'PWM 45 %'],
    ['0206', 6, 'pin 6', 'switch'], ['0101', 27, 'pin 27', 'switch'], ['0401', 27, 'pin 27', 'PWM 50 %'], ['0102', 16, 'pin 16 (battery alarm)', 'switch'],
  ];
  for (const [code, pin, name, kind] of outputs) {
    assert.equal(P.output_name(P.BY_CODE[code], pin), name, code + ' ' + pin);
    assert.equal(P.output_kind(P.BY_CODE[code], pin), kind, code + ' ' + pin);
  }
});
