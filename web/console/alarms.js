// Fleet alarms: low battery, change battery, offline and a temperature above a setting, each
// raised once when a vehicle's state changes into it (never per heartbeat) and cleared when it
// changes back, with a margin so that a reading on the threshold does not flap. The list gives
// time, vehicle and state, and each alarm is acknowledged by the operator. A sound and a desktop
// notification go with a new alarm once the operator allows them. When a Prometheus history
// store is configured, its firing alerts are listed too.
//
// The alarm book needs no browser: under Node, require() gives it to the tests.
'use strict';
(function (root) {
  var WARN_V = 10.7, ERR_V = 9.7;   // the vehicle's own alarm bands
  var BATTERY_MARGIN_V = 0.1;       // a band is left only this far past its threshold
  var HOT_MARGIN_C = 2;
  var LEVEL_TYPE = { 1: 'low', 2: 'change' };

  // level: 0 good (or no reading yet), 1 low, 2 change the battery.
  function battery_level(prev, volts) {
    if (typeof volts !== 'number' || !isFinite(volts)) return prev;
    var raw = volts < ERR_V ? 2 : volts < WARN_V ? 1 : 0;
    if (raw >= prev) return raw;
    var lvl = prev;
    while (lvl > raw && volts >= (lvl === 2 ? ERR_V : WARN_V) + BATTERY_MARGIN_V) lvl--;
    return lvl;
  }

  // The alarms of a fleet: entries { seq, id, type, text, raised_ms, cleared_ms, acked_ms },
  // at most max of them (the oldest cleared or acknowledged ones go first).
  function Book(opts) {
    opts = opts || {};
    this.max = opts.max || 500;
    this.hot_c = typeof opts.hot_c === 'number' ? opts.hot_c : 70;
    this.entries = [];
    this.seq = 0;
    this.state = new Map();   // id -> { level, hot, offline }
  }

  Book.prototype.of = function (id) {
    var s = this.state.get(id);
    if (!s) this.state.set(id, s = { level: 0, hot: false, offline: false });
    return s;
  };

  Book.prototype.active = function (id, type) {
    for (var k = this.entries.length - 1; k >= 0; k--) {
      var e = this.entries[k];
      if (e.id === id && e.type === type && e.cleared_ms === null) return e;
    }
    return null;
  };

  Book.prototype.raise = function (id, type, text, now, out) {
    if (this.active(id, type)) return;
    var e = { seq: ++this.seq, id: id, type: type, text: text, raised_ms: now, cleared_ms: null, acked_ms: null };
    this.entries.push(e);
    out.push(e);
    while (this.entries.length > this.max) {
      var k = 0;
      while (k < this.entries.length && this.entries[k].cleared_ms === null && this.entries[k].acked_ms === null) k++;
      this.entries.splice(k < this.entries.length ? k : 0, 1);
    }
  };

  Book.prototype.clear = function (id, type, now) {
    var e = this.active(id, type);
    if (e) { e.cleared_ms = now; this.changed = true; }
  };

  // A heartbeat's readings; returns the alarms it raised.
  Book.prototype.beat = function (id, volts, celsius, now) {
    var s = this.of(id), out = [];
    var lvl = battery_level(s.level, volts);
    if (lvl > s.level) {
      this.raise(id, LEVEL_TYPE[lvl], (lvl === 2 ? 'change battery: ' : 'low battery: ') + volts.toFixed(2) + ' V', now, out);
    } else if (lvl < s.level) {
      if (lvl < 2) this.clear(id, 'change', now);
      if (lvl < 1) this.clear(id, 'low', now);
    }
    s.level = lvl;
    if (typeof celsius === 'number' && isFinite(celsius)) {
      if (!s.hot && celsius > this.hot_c) {
        s.hot = true;
        this.raise(id, 'hot', 'temperature ' + celsius.toFixed(1) + ' \u00b0C, above ' + this.hot_c + ' \u00b0C', now, out);
      } else if (s.hot && celsius <= this.hot_c - HOT_MARGIN_C) {
        s.hot = false;
        this.clear(id, 'hot', now);
      }
    }
    return out;
  };

  // Whether the vehicle is offline now; returns the alarms raised.
  Book.prototype.liveness = function (id, offline, silent_ms, now) {
    var s = this.of(id), out = [];
    if (offline && !s.offline) this.raise(id, 'offline', 'offline: no heartbeat for ' + Math.round(silent_ms / 1000) + ' s', now, out);
    else if (!offline && s.offline) this.clear(id, 'offline', now);
    s.offline = offline;
    return out;
  };

  Book.prototype.ack = function (seq, now) {
    this.entries.forEach(function (e) { if ((seq === undefined || e.seq === seq) && e.acked_ms === null) e.acked_ms = now; });
  };

  Book.prototype.counts = function () {
    var n = { active: 0, unacked: 0 };
    this.entries.forEach(function (e) {
      if (e.cleared_ms === null) n.active++;
      if (e.acked_ms === null) n.unacked++;
    });
    return n;
  };

  var core = { Book: Book, battery_level: battery_level, WARN_V: WARN_V, ERR_V: ERR_V };
  if (typeof module !== 'undefined' && module.exports) module.exports = core;
  if (!root.CarConsole || !root.document) return;

  // ---- the page
  var C = root.CarConsole;
  var P = C.proto;
  var $ = function (id) { return document.getElementById(id); };
  var book = null;
  var connected_since = 0;     // when the page's broker session came up; 0 while it is down
  var dirty = false, draw_timer = null;
  var sound = { on: false, ctx: null, last_ms: 0 };
  var notify = { on: false, sent_ms: [], last_ms: 0 };

  var TYPE_TEXT = { low: 'low battery', change: 'change battery', offline: 'offline', hot: 'hot' };

  function two(n) { return (n < 10 ? '0' : '') + n; }
  function clock(ms) { var d = new Date(ms); return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()); }

  var PANEL_HTML =
    '<details id="alarms" class="alarms panel" open><summary><h2>Alarms <span id="alarm-count"></span></h2></summary>' +
    '<div class="line">' +
    '<label>Temperature alarm above <input id="alarm-hot" type="number" min="0" max="150" step="1"> \u00b0C</label>' +
    '<label><input id="alarm-sound" type="checkbox"> sound</label>' +
    '<button type="button" id="alarm-notify">Desktop notifications\u2026</button>' +
    '<span id="alarm-notify-state" class="hint"></span>' +
    '<button type="button" id="alarm-ack-all">Acknowledge all</button></div>' +
    '<div class="alarm-scroll"><table id="alarm-table" class="alarm-table"><caption class="sr-only">Alarms, newest first</caption>' +
    '<thead><tr><th scope="col">Time</th><th scope="col">Vehicle</th><th scope="col">Alarm</th><th scope="col">State</th>' +
    '<th scope="col">Acknowledged</th></tr></thead><tbody></tbody></table></div>' +
    '<p id="alarm-empty" class="hint">No alarm since the page opened.</p>' +
    '<div id="prom-alerts" hidden><h3>Firing in Prometheus</h3><p id="prom-alerts-state" class="hint" role="status"></p>' +
    '<ul id="prom-alert-list" class="prom-alerts"></ul></div></details>';

  function raised(list) {
    if (book.changed) { book.changed = false; dirty = true; schedule_draw(); }
    if (!list.length) return;
    dirty = true;
    schedule_draw();
    beep();
    desktop(list);
  }

  function on_beat(v) {
    var b = v.beat || {};
    raised(book.beat(v.id, parseFloat(b.V), parseFloat(b.Tem), Date.now()));
  }

  // Silence counts only while the page was listening: a vehicle is offline after three of its
  // periods without a heartbeat since the later of its last heartbeat and the moment the page
  // last began to listen (its connection, or its return from a stall).
  var last_check = 0;
  function check_liveness() {
    var up = C.conn.connected();
    var now = Date.now();
    // A page that could not run for a while (a busy or suspended tab) has not been listening
    // either: the heartbeats waiting for it are not silence.
    var stalled = last_check && now - last_check > 2500;
    last_check = now;
    if (!up) { connected_since = 0; return; }
    if (!connected_since || stalled) connected_since = now;
    var all = [];
    C.fleet.all().forEach(function (v) {
      var period = v.model ? v.model.beat_ms : 3000;
      var silent = now - Math.max(v.heard_ms, connected_since);
      all = all.concat(book.liveness(v.id, silent > 3 * period, now - v.heard_ms, now));
    });
    raised(all);
  }

  function beep() {
    if (!sound.on || !sound.ctx) return;
    var now = Date.now();
    if (now - sound.last_ms < 1000) return;
    sound.last_ms = now;
    var ctx = sound.ctx, t = ctx.currentTime;
    [0, 0.25].forEach(function (d) {
      var o = ctx.createOscillator(), g = ctx.createGain();
      o.frequency.value = 880;
      g.gain.setValueAtTime(0.0001, t + d);
      g.gain.exponentialRampToValueAtTime(0.3, t + d + 0.02);
      g.gain.exponentialRampToValueAtTime(0.0001, t + d + 0.18);
      o.connect(g);
      g.connect(ctx.destination);
      o.start(t + d);
      o.stop(t + d + 0.2);
    });
  }

  // One notification per alarm, or one for the lot when many come at once.
  function desktop(list) {
    if (!notify.on || typeof Notification !== 'function' || Notification.permission !== 'granted') return;
    var now = Date.now();
    notify.sent_ms = notify.sent_ms.filter(function (t) { return now - t < 10000; });
    try {
      if (list.length > 3 || notify.sent_ms.length >= 5) {
        if (now - notify.last_ms < 2000) return;
        new Notification('Fleet console: ' + list.length + ' new alarm' + (list.length === 1 ? '' : 's'), {
          body: list.slice(0, 5).map(function (e) { return e.id + ' ' + e.text; }).join('\n'), tag: 'car-alarms' });
      } else {
        list.forEach(function (e) { new Notification(e.id + ': ' + e.text, { body: 'raised ' + clock(e.raised_ms), tag: 'car-' + e.id + '-' + e.type }); });
      }
      notify.last_ms = now;
      notify.sent_ms.push(now);
    } catch (e) { console.error(e); }
  }

  function schedule_draw() {
    if (draw_timer) return;
    draw_timer = setTimeout(function () { draw_timer = null; draw(); }, 300);
  }

  var SHOW_MAX = 200;

  function draw() {
    if (!dirty) return;
    dirty = false;
    var n = book.counts();
    $('alarm-count').textContent = n.active + ' active, ' + n.unacked + ' not acknowledged';
    $('alarms').classList.toggle('alarming', n.unacked > 0);
    var tb = $('alarm-table').tBodies[0];
    tb.textContent = '';
    var list = book.entries.slice(-SHOW_MAX).reverse();
    list.forEach(function (e) {
      var tr = document.createElement('tr');
      tr.dataset.seq = e.seq;
      tr.dataset.id = e.id;
      tr.dataset.type = e.type;
      tr.className = 'alarm a-' + e.type + (e.cleared_ms === null ? ' a-active' : ' a-cleared') + (e.acked_ms === null ? ' a-new' : '');
      var cells = [clock(e.raised_ms), null, e.text, e.cleared_ms === null ? 'active' : 'cleared ' + clock(e.cleared_ms)];
      cells.forEach(function (text, k) {
        var td = document.createElement('td');
        if (k === 1) {
          var a = document.createElement('a');
          a.href = '#/v/' + encodeURIComponent(e.id);
          a.textContent = e.id;
          td.appendChild(a);
        } else td.textContent = text;
        if (k === 2) td.className = 'a-text';
        tr.appendChild(td);
      });
      var td = document.createElement('td');
      if (e.acked_ms === null) {
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'ack';
        b.textContent = 'Acknowledge';
        b.setAttribute('aria-label', 'acknowledge ' + TYPE_TEXT[e.type] + ' of ' + e.id);
        b.addEventListener('click', function () { book.ack(e.seq, Date.now()); dirty = true; draw(); });
        td.appendChild(b);
      } else td.textContent = clock(e.acked_ms);
      tr.appendChild(td);
      tb.appendChild(tr);
    });
    $('alarm-empty').hidden = book.entries.length > 0;
  }

  // ---- Prometheus' firing alerts

  var PROM_ALERT_MS = 15000;

  function poll_alerts() {
    var base = C.history && C.history.prometheus();
    if (!base || document.hidden) return;
    C.history.fetch_json(base + '/api/v1/alerts').then(function (a) {
      if (!a || a.status !== 'success' || !a.data || !Array.isArray(a.data.alerts)) throw new Error('not a Prometheus answer');
      var firing = a.data.alerts.filter(function (x) { return x && x.state === 'firing' && x.labels && typeof x.labels.alertname === 'string'; });
      var ul = $('prom-alert-list');
      ul.textContent = '';
      firing.sort(function (x, y) { return String(x.activeAt).localeCompare(String(y.activeAt)); }).slice(0, 200).forEach(function (x) {
        var li = document.createElement('li');
        li.dataset.alert = x.labels.alertname;
        var since = Date.parse(x.activeAt);
        var id = typeof x.labels.id === 'string' ? x.labels.id : '';
        li.dataset.id = id;
        var b = document.createElement('b');
        b.textContent = x.labels.alertname;
        li.appendChild(b);
        li.appendChild(document.createTextNode(' ' + (id || '(fleet)') + (isFinite(since) ? ', since ' + clock(since) : '') +
          (x.annotations && typeof x.annotations.summary === 'string' ? ': ' + x.annotations.summary.slice(0, 200) : '')));
        ul.appendChild(li);
      });
      $('prom-alerts-state').textContent = firing.length + ' firing at ' + base + ', read ' + clock(Date.now()) + '.';
      $('prom-alerts-state').className = 'hint';
    }).catch(function (e) {
      $('prom-alerts-state').textContent = 'Prometheus at ' + base + ' did not answer (' + (e && e.message || e) + ') at ' + clock(Date.now()) + '.';
      $('prom-alerts-state').className = 'hint h-error';
    });
  }

  function show_notify_state() {
    var s = $('alarm-notify-state');
    if (typeof Notification !== 'function') { s.textContent = 'not offered by this browser'; return; }
    s.textContent = Notification.permission === 'granted' ? (notify.on ? 'on' : 'allowed, off') :
      Notification.permission === 'denied' ? 'blocked in the browser\u2019s site settings' : 'off';
  }

  function init() {
    var settings = root.CAR_CONSOLE_SETTINGS || {};
    var hot = typeof settings.hot_celsius === 'number' && isFinite(settings.hot_celsius) ? settings.hot_celsius : 70;
    book = new Book({ hot_c: hot });
    $('fleet-bar').insertAdjacentHTML('afterend', PANEL_HTML);
    $('alarm-hot').value = String(hot);
    $('alarm-hot').addEventListener('change', function () {
      var x = parseFloat($('alarm-hot').value);
      if (isFinite(x)) book.hot_c = x; else $('alarm-hot').value = String(book.hot_c);
    });
    $('alarm-sound').addEventListener('change', function () {
      sound.on = $('alarm-sound').checked;
      var AC = root.AudioContext || root.webkitAudioContext;
      if (sound.on && !sound.ctx && AC) sound.ctx = new AC();
      if (sound.ctx && sound.ctx.state === 'suspended') sound.ctx.resume();
    });
    $('alarm-notify').addEventListener('click', function () {
      if (typeof Notification !== 'function') return show_notify_state();
      if (Notification.permission === 'granted') { notify.on = !notify.on; return show_notify_state(); }
      Notification.requestPermission().then(function (p) { notify.on = p === 'granted'; show_notify_state(); });
    });
    $('alarm-ack-all').addEventListener('click', function () { book.ack(undefined, Date.now()); dirty = true; draw(); });
    show_notify_state();
    C.fleet.on_heartbeat(on_beat);
    setInterval(check_liveness, 1000);
    dirty = true;
    draw();
    if (C.history && C.history.prometheus()) {
      $('prom-alerts').hidden = false;
      $('prom-alerts-state').textContent = 'Reading Prometheus\u2019 alerts\u2026';
      poll_alerts();
      setInterval(poll_alerts, PROM_ALERT_MS);
    }
  }

  C.alarms = { init: init, book: function () { return book; }, poll: poll_alerts };
})(typeof window !== 'undefined' ? window : globalThis);
