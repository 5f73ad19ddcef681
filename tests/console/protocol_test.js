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
        plain_outputs: [6, 16, 20, 22, 23], softpwm_outputs: [5, 27], alarm_outputs: [16, 20, 22] },
    });
    window.CarConsole = {};
    const file = require.resolve('../../web/console/protocol.js');
    delete require.cache[file];
    require(file);
    const Q = window.CarConsole.proto;
    assert.equal(Q.MODELS.length, 9);
    const m = Q.model_of_id('AB0501TEST0001');
    assert.equal(m.name, 'Model 0501');
    assert.deepEqual(m.toggles, [6, 23, 5]);
    assert.equal(Q.liveness(m, 2701), 'late');
  } finally {
    globalThis.CAR_MODELS = saved;
    window.CarConsole = saved_console;
  }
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
