// Vehicle view: a virtual remote for one vehicle (keys, stick, stop, fire, switch outputs,
// services, raw messages), the replies it sends, and its board outputs when it is simulated.
'use strict';
(function (C) {
  var P = C.proto;
  var RATE_MS = 100;          // drive commands while a control is held: about 10 per second
  var FIRE_MIN_MS = 300;      // a shot stays on at least this long, as the phone app does
  var DEAD = 0.15;            // stick travel that counts as rest

  var cur = null;             // the open vehicle: { id, model, ... }
  var $ = function (id) { return document.getElementById(id); };

  // ---- token verdict, mirrored from what the vehicle does with it: a refusing or malformed
  // answer 2006 (or one for an older request) refuses every guarded command until an answer
  // confirms the latest request 3006.
  function verdict_reason(v) {
    var cred = C.app.cred();
    if (!cred.token) return 'no token';
    if (!(cred.expiry_s > Date.now() / 1000)) return 'the token has expired';
    if (!v.server_ok) return 'the server refused the token';
    return '';
  }

  function on_request_3006(v, body) { if (body && typeof body.only_id === 'string') v.last_request = body.only_id; }

  function on_answer_2006(v, body) {
    var ok = body && typeof body.status === 'string' && typeof body.only_id === 'string' &&
      body.status === '1' && body.only_id === v.last_request;
    v.server_ok = !!ok;
    log(v, 'in', 'verification answer 2006: ' + (ok ? 'confirmed' : 'refused'), P.masked_json(JSON.stringify({ body: body })));
  }

  // ---- the log of replies and commands

  function stamp(d) {
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) + '.' + String(d.getMilliseconds() + 1000).slice(1);
  }

  function log(v, dir, text, detail, cls) {
    var item = { t: new Date(), dir: dir, text: text, detail: detail || '', cls: cls || '' };
    v.log.push(item);
    if (v.log.length > 300) v.log.shift();
    if (cur === v) append_log(item);
    return item;
  }

  function append_log(item) {
    var ol = $('log');
    var li = document.createElement('li');
    li.className = 'log-' + item.dir + (item.cls ? ' ' + item.cls : '');
    var t = document.createElement('time');
    t.textContent = stamp(item.t);
    li.appendChild(t);
    var s = document.createElement('span');
    s.className = 'what';
    s.textContent = (item.dir === 'in' ? '\u2190 ' : '\u2192 ') + item.text;
    li.appendChild(s);
    if (item.detail) {
      var c = document.createElement('code');
      c.textContent = item.detail;
      li.appendChild(c);
    }
    item.node = li;
    ol.insertBefore(li, ol.firstChild);
    while (ol.childNodes.length > 300) ol.removeChild(ol.lastChild);
  }

  function mark_refused(v, item, reason) {
    item.cls = 'refused';
    item.text += ' \u2014 REFUSED (' + reason + ')';
    if (item.node) { item.node.className += ' refused'; item.node.querySelector('.what').textContent = '\u2192 ' + item.text; }
  }

  // ---- sending

  // An error shows beside the control that caused it (where: the panel's error line) and in
  // the log; an empty text clears it. The drive panel's line is the drive readout itself.
  function show_error(v, where, text) {
    if (where === 'drive') {
      v.notice = text ? { text: text, cls: 'refused' } : null;
      if (cur === v && !hold) show_drive({});
      return;
    }
    var e = $('err-' + where);
    if (!e || cur !== v) return;
    e.textContent = text;
    e.hidden = !text;
  }

  function fail(v, where, text) {
    log(v, 'out', text, '', 'refused');
    show_error(v, where, text);
  }

  function send(v, text, what, guarded, where) {
    var item;
    if (!C.conn.publish(P.topic.app2dev(v.id), text)) {
      item = log(v, 'out', what + ' \u2014 not sent: no connection to the broker', '', 'refused');
      show_error(v, where, what + ' \u2014 not sent: no connection to the broker');
      return { sent: false, item: item };
    }
    v.last_sent_ms = Date.now();
    item = log(v, 'out', what, P.masked_json(text));
    var reason = guarded ? verdict_reason(v) : '';
    if (reason) mark_refused(v, item, reason);
    show_error(v, where, reason ? 'REFUSED (' + reason + '): ' + what : '');
    return { sent: true, item: item, refused: reason };
  }

  // ---- drive: keys and stick feed one held state; a 100 ms timer turns it into commands

  var keys = {};
  var stick = { active: false, x: 0, y: 0 };
  var timer = null;
  var hold = null;        // the current hold: { item, count, started, refused, last_axes }
  var fire = { on: false, since: 0, off_timer: null };

  function axes() {
    var m = cur.model;
    var speed = Math.min(+$('key-speed').value, m.drive_max);
    var y = 0, x = 0, yv = 0, xv = 0;
    if (keys.w !== keys.s) { y = keys.w ? 1 : -1; yv = speed; }
    if (keys.a !== keys.d) { x = keys.d ? 1 : -1; xv = m.turn_max; }
    if (stick.active) {
      if (Math.abs(stick.y) > DEAD) { y = stick.y > 0 ? 1 : -1; yv = Math.max(1, Math.round((Math.abs(stick.y) - DEAD) / (1 - DEAD) * m.drive_max)); }
      if (Math.abs(stick.x) > DEAD) { x = stick.x > 0 ? 1 : -1; xv = Math.max(1, Math.round((Math.abs(stick.x) - DEAD) / (1 - DEAD) * m.turn_max)); }
    }
    return { y: y, x: x, yv: yv, xv: xv };
  }

  function held() { return keys.w || keys.s || keys.a || keys.d || stick.active; }

  function tick() {
    if (!cur || !held()) { end_hold(); return; }
    var v = cur, m = v.model, a = axes(), cred = C.app.cred();
    if (!hold) {
      hold = { item: null, sent: 0, unsent: 0, started: Date.now(), refused: verdict_reason(v), last: { x: 0, y: 0 }, board: v.sim_changed_ms || 0 };
      v.notice = null;
    }
    // Known to be refused: the first command asks the vehicle, the rest of the hold is not sent.
    if (hold.refused && hold.sent > 0) { show_drive(a); return; }
    var parts = [];
    if (a.y) parts.push([a.y > 0 ? P.MODE.forward : P.MODE.back, a.yv]);
    else if (hold.last.y && a.x) parts.push([P.MODE.forward, 0]);       // drive released, still turning
    if (a.x) parts.push([P.turn_mode(m, a.x), a.xv]);
    // Turn released, still driving: back to straight where a turn of 0 rests the turn.
    else if (hold.last.x && a.y && P.turn_zero_rests(m)) parts.push([P.MODE.left, 0]);
    hold.last = { x: a.x, y: a.y };
    parts.forEach(function (p) {
      if (send_quiet(v, P.build.drive(cred, p[0], p[1]))) hold.sent++;
      else hold.unsent++;
    });
    if (!hold.item && (hold.sent || hold.unsent)) {
      hold.item = log(v, 'out', 'drive', '');
      if (hold.refused) mark_refused(v, hold.item, hold.refused);
    }
    show_drive(a);
  }

  // Drive commands are logged once per hold, not one line each.
  function send_quiet(v, text) {
    if (!C.conn.publish(P.topic.app2dev(v.id), text)) return false;
    v.last_sent_ms = Date.now();
    return true;
  }

  // What the held axes ask for, in the model's own terms ("tilt up", "travel forward 150").
  function describe(m, a) {
    var t = P.terms(m), what = [];
    if (a.y) what.push(t.y[a.y > 0 ? 0 : 1] + (t.y_val ? ' ' + a.yv : ''));
    if (a.x) what.push(t.x[a.x > 0 ? 1 : 0] + (t.x_val ? ' ' + a.xv : ''));
    return what.join(', ') || 'centre';
  }

  // A drive command another operator sent, in the model's terms.
  function describe_mode(m, mode, val) {
    var t = P.terms(m);
    if (mode === P.MODE.forward || mode === P.MODE.back) return val ? t.y[mode === P.MODE.forward ? 0 : 1] + (t.y_val ? ' ' + val : '') : 'stop';
    var right = mode === m.right_mode;
    return val ? t.x[right ? 1 : 0] + (t.x_val ? ' ' + val : '') : 'centre';
  }

  var OTHER_MS = 1000;   // another operator's command counts this long

  function other_driving(v) {
    return v.other && Date.now() - v.other.ms < OTHER_MS ? v.other : null;
  }

  // What the board's outputs from the bridge say of the hold: confirmed, not moving, the other
  // way. Only the simulated controllers have such a board; '' for the others.
  function board_says(v, a) {
    if (!v.sim || !hold) return '';
    var since = Date.now() - hold.started;
    var m = C.sim.motion(v.model, v.sim);
    if (m && a.y) {
      var fwd = m.speed !== undefined ? m.speed : (m.left + m.right) / 2;
      if (Math.abs(fwd) > 0.05) return (fwd > 0) === (a.y > 0) ? 'board confirms' : 'the board moves the other way';
      return since > 500 ? 'the board does not move' : '';
    }
    if ((v.sim_changed_ms || 0) > hold.board) return 'board confirms';
    return since > 500 ? 'no change on the board' : '';
  }

  // The drive readout says what reaches the vehicle, not what the keys ask for.
  function show_drive(a) {
    var el = $('drive-state'), v = cur;
    if (!v) return;
    var other = other_driving(v);
    if (!hold) {
      if (v.notice) { el.textContent = v.notice.text; el.className = 'drive-state ' + v.notice.cls; return; }
      el.textContent = other ? 'another operator is driving (' + other.what + ')' : 'idle';
      el.className = 'drive-state' + (other ? ' warn' : '');
      return;
    }
    var secs = Math.max(0.001, (Date.now() - hold.started) / 1000);
    var what = describe(v.model, a);
    // The first command goes out at once, the others one period apart.
    var rate = hold.sent > 1 ? (hold.sent - 1) / secs : 0;
    var counts = hold.sent + ' commands, ' + rate.toFixed(1) + ' per second' + (hold.unsent ? ', ' + hold.unsent + ' not sent' : '');
    var text = what + ' \u2014 ' + counts, cls = 'driving';
    var st = vehicle_state(v);
    var board = board_says(v, a);
    if (hold.refused) { text = 'REFUSED (' + hold.refused + '): ' + text; cls = 'refused'; }
    else if (!C.conn.connected()) { text = 'not sent \u2014 no broker connection: ' + text; cls = 'refused'; }
    else if (other) { text = 'overridden: another operator is driving (' + other.what + '): ' + text; cls = 'warn'; }
    else if (st !== 'ok') { text = STATE_SAYS[st] + ': ' + text; cls = 'warn'; }
    else if (board) { text += ' \u2014 ' + board; if (board !== 'board confirms') cls = 'warn'; }
    el.textContent = text;
    el.className = 'drive-state ' + cls;
    if (hold.item) {
      hold.item.text = 'drive ' + what + ', ' + hold.sent + ' commands sent' + (hold.unsent ? ', ' + hold.unsent + ' not sent (no broker connection)' : '') +
        (hold.refused ? ' \u2014 REFUSED (' + hold.refused + ')' : '');
      if (hold.item.node) hold.item.node.querySelector('.what').textContent = '\u2192 ' + hold.item.text;
    }
  }

  var STATE_SAYS = {
    late: 'vehicle not answering (late)', offline: 'vehicle not answering (offline)',
    wait: 'vehicle not heard yet', unknown: 'vehicle not heard since the connection came back'
  };

  function vehicle_state(v) {
    var f = C.fleet.vehicle(v.id);
    return f && f.heard_ms ? C.fleet.state_of(f, Date.now()) : 'wait';
  }

  function start_timer() {
    if (timer) return;
    tick();
    timer = setInterval(tick, RATE_MS);
  }

  // Ends the hold; why, when given, says what let the controls go (not the operator's release).
  function end_hold(why) {
    if (timer) { clearInterval(timer); timer = null; }
    if (hold && hold.item) {
      var secs = (Date.now() - hold.started) / 1000;
      hold.item.text += ' over ' + secs.toFixed(1) + ' s, released' + (why ? ' (' + why + ')' : '');
      if (hold.item.node) hold.item.node.querySelector('.what').textContent = '\u2192 ' + hold.item.text;
    }
    // A refusal stays in sight until the next command.
    if (hold && hold.refused && cur) cur.notice = { text: 'REFUSED (' + hold.refused + '): the last drive, released', cls: 'refused' };
    hold = null;
    if (cur) show_drive({});
  }


  // Lets go of every held control. With a reason (focus or connection lost) and something
  // held, the drive readout and the log say so.
  function release_all(why) {
    var was = held() || fire.on || timer;
    if (why && !was) return;
    keys = {};
    stick.active = false;
    stick.x = stick.y = 0;
    place_knob();
    if (fire.on) fire_off(true);
    end_hold(why);
    if (why && cur) {
      log(cur, 'out', 'every control released: ' + why, '', 'released');
      cur.notice = { text: 'released: ' + why, cls: 'released' };
      show_drive({});
    }
  }

  // Stop: the model's rest values at once (drive 0, turn 0), and every held control let go.
  function stop_now() {
    if (!cur) return;
    release_all();
    var v = cur, cred = C.app.cred();
    P.rest_modes(v.model).forEach(function (mode, n) {
      var text = P.build.drive(cred, mode, 0);
      if (n === 0) send(v, text, 'stop', true, 'drive'); else send_quiet(v, text);
    });
  }

  function fire_on() {
    if (!cur || !cur.model.fires || fire.on) return;
    fire.on = true;
    fire.since = Date.now();
    if (fire.off_timer) { clearTimeout(fire.off_timer); fire.off_timer = null; }
    $('fire-btn').classList.add('active');
    send(cur, P.build.pin(C.app.cred(), 27, true), 'fire', true, 'drive');
  }

  function fire_off(now) {
    if (!fire.on) return;
    var wait = now ? 0 : Math.max(0, FIRE_MIN_MS - (Date.now() - fire.since));
    if (fire.off_timer) return;
    var v = cur;
    fire.off_timer = setTimeout(function () {
      fire.off_timer = null;
      fire.on = false;
      $('fire-btn').classList.remove('active');
      if (v) send(v, P.build.pin(C.app.cred(), 27, false), 'fire off', true, 'drive');
    }, wait);
  }

  var KEYMAP = { KeyW: 'w', KeyS: 's', KeyA: 'a', KeyD: 'd', ArrowUp: 'w', ArrowDown: 's', ArrowLeft: 'a', ArrowRight: 'd' };

  // A field that takes typed text: keys pressed there are the field's.
  function editable(t) {
    if (!t || t.nodeType !== 1) return false;
    if (t.isContentEditable || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return true;
    return t.tagName === 'INPUT' && !/^(button|submit|reset|checkbox|radio|range|color|file|image)$/.test(t.type);
  }

  function presses(t) {
    return t && t.nodeType === 1 && (t.tagName === 'BUTTON' || t.tagName === 'A' || t.tagName === 'SUMMARY' ||
      (t.tagName === 'INPUT' && /^(button|submit|reset|checkbox|radio)$/.test(t.type)));
  }

  function show_help() {
    var d = $('help');
    release_all('a dialog opened');
    if (!d.open) d.showModal();
  }

  function on_key(e, down) {
    if (!cur) return;
    // A key-up always ends its control, wherever focus went while it was held.
    if (!down) {
      if (e.code === 'KeyF') fire_off(false);
      var u = KEYMAP[e.code];
      if (u && keys[u]) { delete keys[u]; if (!held()) end_hold(); }
      return;
    }
    if (editable(e.target) || e.ctrlKey || e.metaKey || e.altKey || document.querySelector('dialog[open]')) return;
    if (e.key === '?') { e.preventDefault(); show_help(); return; }
    // Space and Enter press a focused button or tick a box; the arrows move a focused slider.
    if ((e.code === 'Space' || e.code === 'Enter') && presses(e.target)) return;
    if (/^Arrow/.test(e.code) && e.target.type === 'range') return;
    if (e.code === 'Space') { e.preventDefault(); if (!e.repeat) stop_now(); return; }
    if (e.code === 'KeyF') { e.preventDefault(); if (!e.repeat) fire_on(); return; }
    var k = KEYMAP[e.code];
    if (!k) return;
    e.preventDefault();
    if (e.repeat) return;
    keys[k] = true;
    start_timer();
  }

  // ---- stick

  function place_knob() {
    var el = $('stick'), k = $('stick-knob');
    if (!el || !k) return;
    var r = el.clientWidth / 2 - k.offsetWidth / 2;
    k.style.transform = 'translate(' + (stick.x * r) + 'px,' + (-stick.y * r) + 'px)';
  }

  function stick_at(e) {
    var el = $('stick'), box = el.getBoundingClientRect();
    var r = box.width / 2;
    var x = (e.clientX - box.left - r) / r, y = -(e.clientY - box.top - r) / r;
    var len = Math.sqrt(x * x + y * y);
    if (len > 1) { x /= len; y /= len; }
    stick.x = x; stick.y = y;
    place_knob();
  }

  function init_stick() {
    var el = $('stick');
    el.addEventListener('pointerdown', function (e) {
      if (!cur) return;
      e.preventDefault();
      el.setPointerCapture(e.pointerId);
      stick.active = true;
      stick.pad = false;
      stick_at(e);
      start_timer();
    });
    el.addEventListener('pointermove', function (e) { if (stick.active) stick_at(e); });
    function up() { if (!stick.active) return; stick.active = false; stick.x = stick.y = 0; place_knob(); if (!held()) end_hold(); }
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
    el.addEventListener('lostpointercapture', up);
  }

  // An outside stick (gamepad.js): x, y from -1 to 1 drive as the on-screen stick's travel;
  // null lets go. The pointer keeps the stick while it holds it. True when the pad holds it.
  function pad_stick(x, y) {
    if (x === null) {
      if (stick.active && stick.pad) { stick.active = stick.pad = false; stick.x = stick.y = 0; place_knob(); if (!held()) end_hold(); }
      return false;
    }
    if (!cur || (stick.active && !stick.pad)) return false;
    stick.active = stick.pad = true;
    stick.x = x; stick.y = y;
    place_knob();
    start_timer();
    return true;
  }

  // ---- switch outputs

  function draw_toggles(v) {
    var box = $('toggles');
    box.textContent = '';
    v.model.toggles.forEach(function (pin) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'toggle';
      b.dataset.pin = pin;
      b.textContent = P.output_name(v.model, pin);
      var kind = document.createElement('small');
      kind.textContent = P.output_kind(v.model, pin);
      b.appendChild(kind);
      b.setAttribute('aria-pressed', 'false');
      b.addEventListener('click', function () {
        var on = !v.toggles[pin];
        v.toggles[pin] = on;
        b.setAttribute('aria-pressed', String(on));
        send(v, P.build.pin(C.app.cred(), pin, on), P.output_name(v.model, pin) + (on ? ' on' : ' off'), true, 'outputs');
      });
      box.appendChild(b);
    });
  }

  // The vehicle's watchdog switches the outputs off half a second after the last command:
  // the toggles follow it.
  function settle_toggles() {
    if (!cur || Date.now() - (cur.last_sent_ms || 0) < 600) return;
    var any = false;
    for (var p in cur.toggles) if (cur.toggles[p]) { cur.toggles[p] = false; any = true; }
    if (!any) return;
    Array.prototype.forEach.call($('toggles').children, function (b) { b.setAttribute('aria-pressed', 'false'); });
  }

  // ---- replies

  var WIFI_STATUS = {
    0: 'on the factory network, internet reachable', 1: 'Wi-Fi change succeeded',
    2: 'change failed, the previous network stays', 3: 'change failed, joined the factory network',
    4: 'the join could not be started', 5: 'no network with that name', 6: 'password refused',
    7: 'join failed, rebooting', 8: 'joined but no internet: back on the factory network'
  };

  // The networks of a scan reply that have a name and a signal; anything else is left out.
  function clean_scan(b) {
    var list = Array.isArray(b.available_wifi) ? b.available_wifi : [];
    return {
      networks: list.filter(function (n) { return P.is_object(n) && typeof n.ssid === 'string' && P.num_of(n.strength) !== null; })
        .map(function (n) { return { ssid: n.ssid, strength: n.strength }; }),
      current: typeof b.current_connected === 'string' ? b.current_connected : ''
    };
  }

  function on_reply(v, text) {
    var msg = P.parse_envelope(text);
    if (!msg) return;
    var b = msg.body, status;
    switch (msg.type) {
    case 1: return;   // the heartbeat's copy
    case 3001:
      status = P.num_of(b.status);
      log(v, 'in', 'audio 3001: ' + (status === 1 ? 'played to the end' : status === 2 ? 'playback failed' : 'status ' + P.text_of(b.status)), P.masked_json(text));
      return;
    case 3003:
      v.wifi = clean_scan(b);
      log(v, 'in', 'Wi-Fi scan 3003: ' + v.wifi.networks.length + ' networks, connected to "' + v.wifi.current + '"', P.masked_json(text));
      if (cur === v) draw_wifi(v);
      return;
    case 3004:
      status = P.num_of(b.wifi_status);
      log(v, 'in', 'Wi-Fi change 3004: ' + ((status !== null && WIFI_STATUS[status]) || 'status ' + P.text_of(b.wifi_status)) +
        ', on "' + (P.text_of(b.wifi_ssid) || '') + '"', P.masked_json(text));
      return;
    case 3006:
      on_request_3006(v, b);
      log(v, 'in', 'verification request 3006 (the vehicle asks the server about the token)', P.masked_json(text));
      return;
    }
  }

  function draw_wifi(v) {
    var tb = $('wifi-table').tBodies[0];
    tb.textContent = '';
    var w = v.wifi || { networks: [], current: '' };
    w.networks.forEach(function (n) {
      var tr = document.createElement('tr');
      var td1 = document.createElement('td'); td1.textContent = n.ssid;
      var td2 = document.createElement('td'); td2.textContent = n.strength + ' %';
      var td3 = document.createElement('td');
      var pick = document.createElement('button');
      pick.type = 'button'; pick.textContent = 'choose';
      pick.addEventListener('click', function () { $('wifi-ssid').value = n.ssid; $('wifi-password').focus(); });
      td3.appendChild(pick);
      tr.appendChild(td1); tr.appendChild(td2); tr.appendChild(td3);
      tb.appendChild(tr);
    });
    $('wifi-current').textContent = v.wifi ? 'Connected to: ' + (w.current || '(none)') : '';
  }

  // Another operator's command (this page's own do not come back: no-local).
  function on_other_command(v, text) {
    var msg = P.parse_envelope(text);
    if (!msg || msg.type !== 3 || !P.is_object(msg.body.pwm_ctrl)) return;
    var mode = P.num_of(msg.body.pwm_ctrl.mode), val = P.num_of(msg.body.pwm_ctrl.val);
    if (mode === null || val === null || mode < 1 || mode > 4) return;
    var first = !other_driving(v);
    v.other = { ms: Date.now(), what: describe_mode(v.model, mode, val) };
    if (first) log(v, 'in', 'another operator is driving (' + v.other.what + ')', P.masked_json(text), 'warn');
    if (cur === v && !hold) show_drive({});
  }

  // ---- status facts, turret, board outputs

  function draw_facts(v) {
    var f = C.fleet.vehicle(v.id);
    var b = (f && f.beat) || {};
    var dl = $('v-facts');
    var volts = parseFloat(b.V), band = P.battery_band(volts);
    var rows = [
      ['Model', v.model.name],
      ['Battery', isFinite(volts) ? b.V + ' V' + (band === 'low' ? ' (low)' : band === 'critical' ? ' (change battery)' : '') : '-', 'band-' + band],
      ['Current', b.I !== undefined ? b.I + ' A' : '-'],
      ['Temperature', b.Tem || '-'], ['IP', b.ip || '-'], ['Version', b.version ? String(b.version).trim() : '-'],
      ['Heard', f && f.heard_ms ? C.fleet.ago(Date.now() - f.heard_ms) : 'never']
    ];
    var html_rows = dl.children.length === rows.length * 2;
    rows.forEach(function (r, i) {
      var dt, dd;
      if (html_rows) { dt = dl.children[2 * i]; dd = dl.children[2 * i + 1]; } else {
        dt = document.createElement('dt'); dd = document.createElement('dd'); dl.appendChild(dt); dl.appendChild(dd);
      }
      if (dt.textContent !== r[0]) dt.textContent = r[0];
      if (dd.textContent !== r[1]) dd.textContent = r[1];
      dd.className = r[2] || '';
    });
    var st = f && f.heard_ms ? C.fleet.state_of(f, Date.now()) : C.conn.link().up ? 'wait' : 'unknown';
    var sel = $('v-state');
    sel.textContent = st === 'wait' ? 'not heard yet' : C.fleet.state_text(st);
    sel.className = 'state st-' + st;
  }

  function on_angle(v, text) {
    var msg;
    try { msg = JSON.parse(text); } catch (e) { return; }
    if (!P.is_object(msg) || msg.type !== 'tank_angle' || P.num_of(msg.angle) === null) return;
    v.angle = msg.angle;
    if (cur === v && !v.angle_pending) {
      v.angle_pending = true;
      requestAnimationFrame(function () {
        v.angle_pending = false;
        $('turret-angle').textContent = v.angle.toFixed(2) + '\u00b0';
        $('turret-needle').setAttribute('transform', 'rotate(' + v.angle.toFixed(1) + ')');
      });
    }
  }

  function on_sim(v, text) {
    var out = P.clean_outputs(text);
    if (!out) return;
    var key = JSON.stringify([out.pwm, out.soft, out.digital]);
    if (key !== v.sim_key) { v.sim_key = key; v.sim_changed_ms = Date.now(); }
    v.sim = out;
    if (cur === v) draw_outputs(v);
  }

  function draw_outputs(v) {
    var box = $('sim-outputs');
    $('sim-none').hidden = !!v.sim;
    $('sim-canvas').hidden = !v.sim;
    if (!v.sim) { box.textContent = ''; return; }
    var rows = C.sim.outputs_text(v.model, v.sim);
    var key = rows.map(function (r) { return r[2]; }).join(',');
    if (box.dataset.key !== key) {
      box.textContent = '';
      rows.forEach(function (r) {
        var d = document.createElement('div');
        d.className = 'out';
        d.dataset.out = r[2];
        var l = document.createElement('span'); l.className = 'out-name'; l.textContent = r[0];
        var val = document.createElement('span'); val.className = 'out-value';
        d.appendChild(l); d.appendChild(val);
        box.appendChild(d);
      });
      box.dataset.key = key;
    }
    rows.forEach(function (r, i) {
      var val = box.children[i].lastChild;
      if (val.textContent !== r[1]) val.textContent = r[1];
    });
  }

  var scene = null, frame = 0;
  function animate(t) {
    frame = 0;
    if (!cur) return;
    frame = requestAnimationFrame(animate);
    try { if (cur.sim) scene.step(cur.model, cur.sim, cur.angle, t); } catch (e) { console.error(e); }
  }

  // ---- open / close

  var states = new Map();   // per-vehicle state kept while the page lives

  function vstate(id) {
    var v = states.get(id);
    if (v) return v;
    states.set(id, v = { id: id, model: P.model_of_id(id), log: [], toggles: {}, server_ok: true, last_request: null, wifi: null, sim: null, angle: null });
    return v;
  }

  // The vehicle's topics while its view is open. Its commands on app2dev come from other
  // operators only (no-local), where the account may read them at all; the bare-ID replies
  // likewise. The verification answer is taken from the server's topic only, as the vehicle does.
  function topics(id) {
    return [[id], [P.topic.app2dev(id), { nl: true }], [P.topic.ser2dev(id)], [P.topic.angle(id)], [P.topic.sim(id)]];
  }

  function open(id) {
    close();
    var v = vstate(id);
    if (!v.model) return false;
    cur = v;
    $('v-title').textContent = v.model.name + ' \u2014 ' + id;
    show_model_controls(v.model);
    $('turret-angle').textContent = v.angle !== null ? v.angle.toFixed(2) + '\u00b0' : '-';
    draw_toggles(v);
    var ol = $('log');
    ol.textContent = '';
    v.log.forEach(append_log);
    draw_wifi(v);
    $('sim-outputs').dataset.key = '';
    draw_outputs(v);
    draw_facts(v);
    topics(id).forEach(function (t) { C.conn.subscribe(t[0], t[1]); });
    // The picture keeps its place per vehicle across re-opening.
    if (!v.pose) v.pose = scene.new_pose();
    scene.use(v.pose);
    frame = requestAnimationFrame(animate);
    show_drive({});
    return true;
  }

  // Only the controls the model has; the hints in its own terms.
  function show_model_controls(m) {
    var t = P.terms(m);
    $('fire-btn').classList.toggle('hidden', !m.fires);
    $('turret').classList.toggle('hidden', !m.angle);
    // The head steps whatever the value: a speed means nothing there.
    $('key-speed-label').classList.toggle('hidden', !t.y_val);
    $('drive-hint').textContent = 'W/S ' + t.y[0] + ' and ' + t.y[1] + ', A/D ' + t.x[0] + ' and ' + t.x[1] +
      ', space stops' + (m.fires ? ', F fires' : '') + ', ? lists the keys. Commands go out about ten times a second while a control is held; on release the vehicle\'s watchdog brings it to rest.';
    $('help-keys').textContent = '';
    [['W / \u2191', t.y[0]], ['S / \u2193', t.y[1]], ['A / \u2190', t.x[0]], ['D / \u2192', t.x[1]], ['Space', 'stop'],
      m.fires ? ['F (hold)', 'fire'] : null, ['Gamepad', 'left stick drives, A stops' + (m.fires ? ', right trigger fires' : '')],
      ['X (fleet view)', 'stop all shown vehicles'], ['?', 'this list'], ['Esc', 'close this list']].forEach(function (r) {
      if (!r) return;
      var dt = document.createElement('dt'), dd = document.createElement('dd');
      dt.textContent = r[0]; dd.textContent = r[1];
      $('help-keys').appendChild(dt); $('help-keys').appendChild(dd);
    });
  }

  function close() {
    if (!cur) return;
    release_all();
    topics(cur.id).forEach(function (t) { C.conn.unsubscribe(t[0]); });
    cur = null;
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
  }

  function confirm_then(text, action) {
    var d = $('confirm');
    release_all('a dialog opened');
    $('confirm-text').textContent = text;
    d.returnValue = '';
    d.onclose = function () { if (d.returnValue === 'ok') action(); };
    d.showModal();
  }

  function init() {
    scene = new C.sim.Scene($('sim-canvas'));
    document.addEventListener('keydown', function (e) { on_key(e, true); });
    document.addEventListener('keyup', function (e) { on_key(e, false); });
    // Nothing stays held once the keys may no longer reach this page, or its commands the broker.
    window.addEventListener('blur', function () { release_all('the window lost focus'); });
    document.addEventListener('visibilitychange', function () { if (document.hidden) release_all('the page was hidden'); });
    document.addEventListener('focusin', function (e) { if (editable(e.target)) release_all('focus moved to a text field'); });
    // On the link's changes only: a retry that fails while it is down lets nothing go, and a
    // control held while nothing could be sent is let go when the link comes back, so the
    // reconnection does not start the vehicle.
    var link_up = C.conn.link().up;
    C.conn.on_state(function (kind) {
      var up = kind === 'connected';
      if (up === link_up) return;
      link_up = up;
      release_all(up ? 'the connection to the broker came back' : 'the connection to the broker dropped');
    });
    init_stick();
    $('key-speed').addEventListener('input', function () { $('key-speed-out').textContent = $('key-speed').value; });
    $('stop-btn').addEventListener('click', stop_now);
    var fb = $('fire-btn');
    fb.addEventListener('pointerdown', function (e) { e.preventDefault(); fire_on(); });
    fb.addEventListener('pointerup', function () { fire_off(false); });
    fb.addEventListener('pointerleave', function () { fire_off(false); });
    // From the keyboard (Enter or Space on the focused button): one shot of the shortest length.
    fb.addEventListener('click', function (e) { if (e.detail === 0) { fire_on(); fire_off(false); } });
    $('cam-btn').addEventListener('click', function () { if (cur) send(cur, P.build.camera(), 'camera refresh', false, 'services'); });
    $('scan-btn').addEventListener('click', function () { if (cur) send(cur, P.build.wifi_scan(), 'Wi-Fi scan', false, 'services'); });
    $('audio-form').addEventListener('submit', function (e) {
      e.preventDefault();
      if (!cur) return;
      var link = $('audio-link').value.trim();
      var vol = parseFloat($('audio-volume').value);
      if (!link) { fail(cur, 'audio', 'audio: give a link first'); $('audio-link').focus(); return; }
      send(cur, P.build.audio(link, isFinite(vol) ? vol : 0.8), 'play audio', false, 'audio');
    });
    $('wifi-form').addEventListener('submit', function (e) {
      e.preventDefault();
      if (!cur) return;
      var ssid = $('wifi-ssid').value, pw = $('wifi-password').value;
      if (!ssid) { fail(cur, 'wifi', 'Wi-Fi change: give a network first'); $('wifi-ssid').focus(); return; }
      var v = cur;
      confirm_then('Move ' + v.id + ' to the Wi-Fi network "' + ssid + '"? The vehicle may reboot.', function () {
        send(v, P.build.wifi_change(ssid, pw), 'Wi-Fi change to "' + ssid + '"', false, 'wifi');
        $('wifi-password').value = '';
      });
    });
    $('reboot-btn').addEventListener('click', function () {
      if (!cur) return;
      var v = cur;
      confirm_then('Reboot ' + v.id + '?', function () { send(v, P.build.reboot(), 'reboot', false, 'danger'); });
    });
    $('id-btn').addEventListener('click', function () {
      if (!cur) return;
      var v = cur, id = $('new-id').value.trim();
      if (!/^[0-9A-Za-z]{14}$/.test(id)) { fail(v, 'danger', 'ID change: the new ID has 14 letters and digits'); $('new-id').focus(); return; }
      confirm_then('Change the device ID of ' + v.id + ' to ' + id + '? The vehicle reboots under its new ID.', function () {
        send(v, P.build.change_id(id, P.id_change_date(new Date())), 'ID change to ' + id, false, 'danger');
      });
    });
    $('raw-form').addEventListener('submit', function (e) {
      e.preventDefault();
      if (!cur) return;
      var type = parseInt($('raw-type').value, 10), body;
      try { body = JSON.parse($('raw-body').value); } catch (err) { fail(cur, 'raw', 'raw message: the body is not JSON (' + err.message + ')'); $('raw-body').focus(); return; }
      if (!isFinite(type) || !P.is_object(body)) { fail(cur, 'raw', 'raw message: a type number and a JSON object body are needed'); return; }
      var add = $('raw-token').checked;
      send(cur, P.build.raw(C.app.cred(), type, body, add), 'raw message ' + type, type === 2 || type === 3 || type === 4, 'raw');
    });
    C.conn.route('dev_rtinfo/', function (topic, text) { var v = states.get(topic.slice(11)); if (v) on_angle(v, text); });
    C.conn.route('sim/', function (topic, text) {
      var parts = topic.split('/');
      var v = states.get(parts[1]);
      if (v && parts.length === 3 && parts[2] === 'outputs') on_sim(v, text);
    });
    function answers(prefix) {
      return function (topic, text) {
        var v = states.get(topic.slice(prefix.length));
        if (!v) return;
        var msg = P.parse_envelope(text);
        if (msg && msg.type === 2006) on_answer_2006(v, msg.body);
      };
    }
    C.conn.route('app2dev/', function (topic, text) {
      var v = states.get(topic.slice(8));
      if (v) on_other_command(v, text);
    });
    // As on the vehicle: the verification answer counts only on the server's topic.
    C.conn.route('ser2dev/', answers('ser2dev/'));
    C.conn.route('', function (topic, text) { var v = states.get(topic); if (v) on_reply(v, text); });
    C.fleet.on_heartbeat(function (f) { if (cur && cur.id === f.id) draw_facts(cur); });
    setInterval(function () {
      if (!cur) return;
      draw_facts(cur);
      settle_toggles();
      // An account that may not read the vehicle's replies: say so once, quietly.
      $('no-replies').hidden = !C.conn.refused(cur.id);
    }, 1000);
    setInterval(function () { settle_toggles(); if (cur && !hold) show_drive({}); }, 200);
  }

  C.vehicle = {
    init: init, open: open, close: close, current: function () { return cur; },
    // For other inputs (a gamepad, the fleet's stop): the open vehicle's STOP, the release of
    // every held control with the reason the readout and the log give, fire, and an outside
    // stick (the gamepad's).
    stop: stop_now, release: release_all, fire: function (on) { if (on) fire_on(); else fire_off(false); },
    pad_stick: pad_stick, pad_held: function () { return !!(stick.active && stick.pad); }
  };
})(CarConsole);
