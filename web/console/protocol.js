// The controller's MQTT protocol as the console speaks it: topics, envelopes, the token fields,
// and what the console knows of each model (from models.js, loaded first, and how it shows them).
'use strict';
var CarConsole = window.CarConsole || (window.CarConsole = {});

(function (C) {
  // The controller's own facts of each model (heartbeat period, turret stream, firing logic,
  // hardware PWM range, which mode turns right, what a turn of value 0 does, the stepped servos)
  // come from models.js, generated from its model table; this table adds only how the console
  // presents a model. toggles: the switch outputs offered, in the order shown (alarm pins 16,
  // 20, 22, the 0102's direction pin 26 and the tanks' fire pin 27 left out). drive_max /
  // turn_max: the largest "val" that still moves in the model's band tables.
  var FACTS = globalThis.CAR_MODELS || {};
  var SHOWN = {
    '0101': { name: 'Car 0101',           kind: 'car',       drive_max: 200, turn_max: 120, toggles: [5, 6, 7, 10, 23, 24, 25, 26, 27] },
    '0102': { name: 'Car 0102',           kind: 'car',       drive_max: 200, turn_max: 120, toggles: [5, 6, 7, 10, 23, 24, 25, 27] },
    '0103': { name: 'Excavator 0103',     kind: 'excavator', drive_max: 200, turn_max: 175, toggles: [5, 6, 7, 10, 23, 24, 25, 26, 27] },
    '0104': { name: 'Bulldozer 0104',     kind: 'bulldozer', drive_max: 235, turn_max: 1,   toggles: [5, 6, 7, 10, 23, 24, 25, 26, 27] },
    '0202': { name: 'Tank 0202',          kind: 'tank',      drive_max: 200, turn_max: 180, toggles: [5, 7, 6, 23, 24, 26] },
    '0203': { name: 'Tank 0203',          kind: 'tank',      drive_max: 255, turn_max: 195, toggles: [5, 7, 6, 23, 24, 26] },
    '0206': { name: 'Tank 0206',          kind: 'tank',      drive_max: 200, turn_max: 190, toggles: [5, 7, 6, 23, 24, 26, 27] },
    '0401': { name: 'Pan-tilt head 0401', kind: 'ptz',       drive_max: 1,   turn_max: 1,   toggles: [5, 6, 7, 10, 23, 24, 25, 26, 27] }
  };
  // Drive modes of message 3.
  var MODE = { forward: 1, back: 2, left: 3, right: 4 };

  // One row per model the controller serves, in its table's order. A model the console has no
  // presentation for is shown plainly: every output but the alarm's and the fire pin. Facts a
  // row leaves out read as the model table's defaults (a right turn on mode 4, a turn of value 0
  // that rests, no servo).
  var MODELS = Object.keys(FACTS).map(function (code) {
    var f = FACTS[code];
    var servos = Array.isArray(f.servos) ? f.servos : [];
    var shown = SHOWN[code] || {
      name: 'Model ' + code, kind: servos.length ? 'ptz' : 'car', drive_max: 255, turn_max: 255,
      toggles: f.plain_outputs.concat(f.softpwm_outputs).filter(function (pin) {
        return f.alarm_outputs.indexOf(pin) < 0 && !(f.fires && pin === 27);
      })
    };
    return {
      code: code, name: shown.name, kind: shown.kind, beat_ms: f.heartbeat_ms, fires: f.fires,
      angle: f.turret_stream, pwm_range: f.pwm_range, drive_max: shown.drive_max,
      turn_max: shown.turn_max, toggles: shown.toggles,
      right_mode: f.right_mode === MODE.left ? MODE.left : MODE.right, turn_zero: f.turn_zero || 'rests', servos: servos
    };
  });
  var BY_CODE = Object.create(null);
  MODELS.forEach(function (m) { BY_CODE[m.code] = m; });

  // The drive axes in each kind's own terms: W/S, then A/D; *_val: whether the value matters
  // (the pan-tilt head steps 3 degrees whatever it is; the bulldozer steers to three fixed
  // positions).
  var TERMS = {
    car:       { y: ['forward', 'back'], x: ['steer left', 'steer right'], y_val: true, x_val: true },
    excavator: { y: ['travel forward', 'travel back'], x: ['slew left', 'slew right'], y_val: true, x_val: true },
    bulldozer: { y: ['forward', 'back'], x: ['steer left', 'steer right'], y_val: true, x_val: false },
    tank:      { y: ['forward', 'back'], x: ['turn left', 'turn right'], y_val: true, x_val: true },
    ptz:       { y: ['tilt up', 'tilt down'], x: ['pan left', 'pan right'], y_val: false, x_val: false }
  };
  function terms(model) { return TERMS[model.kind] || TERMS.car; }

  // The switch outputs as the controller's table gives them: plain outputs (on = high) and
  // software-PWM outputs (on = a duty; a duty the table leaves to the firing-speed setting shows
  // the setting's default); names where the protocol document names them.
  var SETTING_DUTY = 50;
  var OUTPUTS = Object.create(null), PIN_NAMES = Object.create(null);
  Object.keys(FACTS).forEach(function (code) {
    var f = FACTS[code], soft = {}, names = {};
    f.softpwm_outputs.forEach(function (pin) {
      var duty = pin === 27 ? f.fire_duty : f.switch_duty;
      soft[pin] = duty === null ? SETTING_DUTY : duty;
    });
    OUTPUTS[code] = { plain: f.plain_outputs, soft: soft };
    if (f.end_stops) { names[5] = 'turret left'; names[7] = 'turret right'; }
    if (f.fires) names[27] = 'fire';
    names[f.alarm_outputs[0]] = names[f.alarm_outputs[1]] = 'battery alarm';
    names[f.alarm_outputs[2]] = 'battery alarm buzzer';
    PIN_NAMES[code] = names;
  });

  function output_name(model, pin) {
    var n = (PIN_NAMES[model.code] || {})[pin];
    return 'pin ' + pin + (n ? ' (' + n + ')' : '');
  }

  // What "on" does on an output: "switch" or "PWM 35 %".
  function output_kind(model, pin) {
    var o = OUTPUTS[model.code];
    if (o && Object.prototype.hasOwnProperty.call(o.soft, pin)) return 'PWM ' + o.soft[pin] + ' %';
    return 'switch';
  }

  // The drive mode that turns the model right (x > 0) or left (x < 0).
  function turn_mode(model, x) {
    var right = model.right_mode;
    return x > 0 ? right : right === MODE.left ? MODE.right : MODE.left;
  }

  // The rest a STOP sends: drive forward 0, then a turn of value 0 wherever the model does not
  // ignore it (no model: both, as to any vehicle).
  function rest_modes(model) {
    return !model || model.turn_zero !== 'ignored' ? [MODE.forward, MODE.left] : [MODE.forward];
  }

  // Whether a turn of value 0 brings the turn back to rest while the vehicle drives on (on a
  // moving tank that stops one track instead, a turn).
  function turn_zero_rests(model) { return model.turn_zero === 'rests'; }

  // The shortest and the longest heartbeat period of the models, in ms.
  function beat_range_ms() {
    var ms = MODELS.map(function (m) { return m.beat_ms; });
    return ms.length ? [Math.min.apply(null, ms), Math.max.apply(null, ms)] : [3000, 3000];
  }

  // The low-battery band of the vehicle's own alarm: good at or above 10.7 V, low below,
  // change the battery below 9.7 V.
  var BATTERY_WARN_V = 10.7, BATTERY_ERR_V = 9.7;

  function model_of_id(id) { return BY_CODE[String(id).substr(2, 4)] || null; }

  // ---- what arrives from outside, checked before use: anyone with a vehicle's account may
  // publish on its topics, so a field of the wrong type is dropped, never thrown over.

  function is_object(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  // A text to show: strings as they are, finite numbers in decimal, anything else null.
  function text_of(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'number' && isFinite(v)) return String(v);
    return null;
  }

  function num_of(v) { return typeof v === 'number' && isFinite(v) ? v : null; }

  function own(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }

  // The heartbeat fields the console shows, each a text or absent.
  var BEAT_FIELDS = ['V', 'I', 'Tem', 'ip', 'version', 'ID'];
  function clean_beat(body) {
    if (!is_object(body)) return null;
    var b = Object.create(null);
    BEAT_FIELDS.forEach(function (k) {
      if (!own(body, k)) return;
      var t = text_of(body[k]);
      if (t !== null) b[k] = t;
    });
    return b;
  }

  // A parsed envelope { type, body } of a text, or null when it is not one.
  function parse_envelope(text) {
    var msg;
    try { msg = JSON.parse(text); } catch (e) { return null; }
    if (!is_object(msg) || !is_object(msg.head)) return null;
    var type = num_of(msg.head.message_type);
    if (type === null) return null;
    return { type: type, body: is_object(msg.body) ? msg.body : {} };
  }

  // The bridge's board outputs: per table, pin numbers 0 to 63 with finite numbers.
  var OUTPUT_TABLES = ['pwm', 'pwm_range', 'soft', 'soft_range', 'digital'];
  function clean_outputs(text) {
    var o;
    try { o = JSON.parse(text); } catch (e) { return null; }
    if (!is_object(o)) return null;
    var out = {};
    OUTPUT_TABLES.forEach(function (name) {
      var t = Object.create(null), src = o[name];
      if (is_object(src)) {
        Object.keys(src).forEach(function (pin) {
          if (/^[0-9]{1,2}$/.test(pin) && +pin < 64 && num_of(src[pin]) !== null) t[pin] = src[pin];
        });
      }
      out[name] = t;
    });
    return out;
  }

  function battery_band(volts) {
    if (!isFinite(volts)) return 'unknown';
    if (volts < BATTERY_ERR_V) return 'critical';
    if (volts < BATTERY_WARN_V) return 'low';
    return 'good';
  }

  // "ok" until 1.5 heartbeat periods have passed without one, "late" until 3, then "offline".
  function liveness(model, since_ms) {
    var period = model ? model.beat_ms : 3000;
    if (since_ms > 3 * period) return 'offline';
    if (since_ms > 1.5 * period) return 'late';
    return 'ok';
  }

  // A vehicle's state as the page can know it. link: { up, since_ms }, the page's own
  // connection and when it last came up or went down. Without a connection nothing is known
  // ("unknown"); after a (re)connection a vehicle not heard since stays unknown until the
  // late threshold counted from the connection passes.
  function vehicle_state(model, heard_ms, now, link) {
    if (!link.up) return 'unknown';
    if (heard_ms >= link.since_ms) return liveness(model, now - heard_ms);
    var st = liveness(model, now - link.since_ms);
    return st === 'ok' ? 'unknown' : st;
  }

  function envelope(type, body) { return JSON.stringify({ head: { message_type: type }, body: body }); }

  // Types 2, 3 and 4 carry the operator's token and its expiry (decimal seconds, as a string).
  function with_token(body, cred) {
    var b = { token: cred.token, token_time: String(cred.expiry_s) };
    for (var k in body) if (Object.prototype.hasOwnProperty.call(body, k)) b[k] = body[k];
    return b;
  }

  var build = {
    drive: function (cred, mode, val) {
      return envelope(3, with_token({ pwm_ctrl: { type: 1, mode: mode, val: val }, pin_setctrl: {} }, cred));
    },
    pin: function (cred, pin, on) {
      return envelope(4, with_token({ pwm_ctrl: {}, pin_setctrl: { pin: pin, val: on ? 1 : 0 } }, cred));
    },
    camera: function () { return envelope(2012, {}); },
    audio: function (link, volume) {
      return envelope(2001, { audioLink: link, key: 'console', status: 0, volume: volume });
    },
    wifi_scan: function () { return envelope(2003, {}); },
    wifi_change: function (ssid, password) { return envelope(2004, { wifi_ssid: ssid, wifi_password: password }); },
    reboot: function () { return envelope(2011, {}); },
    change_id: function (id, date) { return envelope(2002, { id: id, date: date }); },
    raw: function (cred, type, body, add_token) {
      return envelope(type, add_token && (type === 2 || type === 3 || type === 4) ? with_token(body, cred) : body);
    }
  };

  // The date suffix of an ID change: local time as YYYYMMDDhhmm, which the vehicle reads back
  // to pick its newest ID backup.
  function id_change_date(d) {
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + two(d.getHours()) + two(d.getMinutes());
  }

  // A text safe to show: token values, Wi-Fi passwords and the 3006 request's token replaced by
  // their length.
  var SECRET_KEYS = { token: 1, wifi_password: 1, password: 1 };
  function masked_json(text) {
    var v;
    try { v = JSON.parse(text); } catch (e) { return '(not JSON, ' + text.length + ' bytes)'; }
    var is_3006 = v && v.head && v.head.message_type === 3006;
    (function walk(o) {
      if (!o || typeof o !== 'object') return;
      for (var k in o) {
        if (!Object.prototype.hasOwnProperty.call(o, k)) continue;
        if (typeof o[k] === 'string' && (SECRET_KEYS[k] || (is_3006 && k === 'data'))) o[k] = '\u2022\u2022\u2022 (' + o[k].length + ' characters)';
        else walk(o[k]);
      }
    })(v);
    return JSON.stringify(v);
  }

  C.proto = {
    MODELS: MODELS, BY_CODE: BY_CODE, MODE: MODE,
    BATTERY_WARN_V: BATTERY_WARN_V, BATTERY_ERR_V: BATTERY_ERR_V,
    model_of_id: model_of_id, battery_band: battery_band, liveness: liveness, vehicle_state: vehicle_state,
    terms: terms, output_name: output_name, output_kind: output_kind,
    turn_mode: turn_mode, rest_modes: rest_modes, turn_zero_rests: turn_zero_rests, beat_range_ms: beat_range_ms,
    is_object: is_object, text_of: text_of, num_of: num_of, clean_beat: clean_beat,
    parse_envelope: parse_envelope, clean_outputs: clean_outputs,
    build: build, id_change_date: id_change_date, masked_json: masked_json,
    topic: {
      app2dev: function (id) { return 'app2dev/' + id; },
      dev2app: function (id) { return 'dev2app/' + id; },
      ser2dev: function (id) { return 'ser2dev/' + id; },
      angle: function (id) { return 'dev_rtinfo/' + id; },
      sim: function (id) { return 'sim/' + id + '/outputs'; }
    }
  };
})(CarConsole);
