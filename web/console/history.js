// History of each vehicle: battery voltage, current, temperature and the spacing of its
// heartbeats since the page opened, kept in a bounded ring per vehicle (75 minutes of its
// model's heartbeats), drawn with uPlot in the vehicle view; the link figure of each vehicle;
// and, when a Prometheus history store is configured (CAR_CONSOLE_SETTINGS.prometheus), the
// 15 min, 1 h and 24 h ranges read from its HTTP API.
//
// The ring and the link figure need no browser: under Node, require() gives them to the tests.
'use strict';
(function (root) {
  var KEEP_S = 75 * 60;        // at least an hour of every vehicle, whatever its period
  var NONE = -32768;           // an absent reading in the 16-bit columns

  function q16(x) {
    if (typeof x !== 'number' || !isFinite(x)) return NONE;
    return Math.max(-32767, Math.min(32767, Math.round(x * 100)));
  }
  function uq16(n) { return n === NONE ? null : n / 100; }

  // A ring of heartbeat samples: time (ms since epoch0) and the three readings in hundredths,
  // 10 bytes a sample. It grows as samples come, up to cap, then overwrites its oldest.
  function Ring(cap, epoch0) {
    this.cap = cap;
    this.epoch0 = epoch0;
    this.size = 0;
    this.start = 0;
    this.alloc(Math.min(cap, 64));
  }
  Ring.prototype.alloc = function (n) {
    var t = new Uint32Array(n), v = new Int16Array(n), i = new Int16Array(n), c = new Int16Array(n);
    for (var k = 0; k < this.size; k++) {
      var j = (this.start + k) % this.t.length;
      t[k] = this.t[j]; v[k] = this.v[j]; i[k] = this.i[j]; c[k] = this.c[j];
    }
    this.t = t; this.v = v; this.i = i; this.c = c;
    this.start = 0;
  };
  Ring.prototype.push = function (t_ms, volts, amps, celsius) {
    if (this.size === this.t.length && this.size < this.cap) this.alloc(Math.min(this.cap, this.size * 2));
    var j;
    if (this.size < this.t.length) { j = (this.start + this.size) % this.t.length; this.size++; } else {
      j = this.start;
      this.start = (this.start + 1) % this.t.length;
    }
    this.t[j] = Math.max(0, Math.round(t_ms - this.epoch0));
    this.v[j] = q16(volts); this.i[j] = q16(amps); this.c[j] = q16(celsius);
  };
  Ring.prototype.time = function (k) { return this.epoch0 + this.t[(this.start + k) % this.t.length]; };
  Ring.prototype.at = function (k) {
    var j = (this.start + k) % this.t.length;
    return { t: this.epoch0 + this.t[j], v: uq16(this.v[j]), i: uq16(this.i[j]), c: uq16(this.c[j]) };
  };
  Ring.prototype.bytes = function () { return this.t.length * 10; };

  // The samples from t0_ms on, as uPlot's columns: [seconds, volts, amps, celsius, interval s].
  // A silence longer than gap_ms breaks the lines (a point of nulls in it).
  Ring.prototype.columns = function (t0_ms, gap_ms) {
    var x = [], v = [], i = [], c = [], d = [];
    var prev = null;
    for (var k = 0; k < this.size; k++) {
      var s = this.at(k);
      if (s.t < t0_ms) { prev = s.t; continue; }
      var dt = prev === null ? null : s.t - prev;
      if (dt !== null && dt > gap_ms) { x.push((prev + 1) / 1000); v.push(null); i.push(null); c.push(null); d.push(null); }
      x.push(s.t / 1000); v.push(s.v); i.push(s.i); c.push(s.c); d.push(dt === null ? null : dt / 1000);
      prev = s.t;
    }
    return [x, v, i, c, d];
  };

  // The link figure over the last n heartbeats: the share of the heartbeats that should have
  // come in that time that did (a gap of two periods is one missing, and a silence now counts
  // as well), and the jitter, the mean deviation from the median of the spacing of heartbeats
  // with none lost between them, in ms.
  function link_quality(ring, period_ms, now_ms, n) {
    n = n || 20;
    if (!ring || ring.size < 2) return null;
    var from = Math.max(0, ring.size - 1 - n);
    var gaps = [];
    var expected = 0;
    for (var k = from + 1; k < ring.size; k++) {
      var g = ring.time(k) - ring.time(k - 1);
      gaps.push(g);
      expected += Math.max(1, Math.round(g / period_ms));
    }
    var silent = now_ms - ring.time(ring.size - 1);
    if (silent > 1.5 * period_ms) expected += Math.floor(silent / period_ms);
    var pct = Math.min(100, Math.round(100 * gaps.length / expected));
    // The jitter of the spacing of heartbeats that followed each other (no loss between them).
    var near = gaps.filter(function (g) { return Math.round(g / period_ms) <= 1; }).sort(function (a, b) { return a - b; });
    if (near.length < 2) return { pct: pct, jitter_ms: null };
    var median = near[near.length >> 1];
    var dev = 0;
    near.forEach(function (g) { dev += Math.abs(g - median); });
    return { pct: pct, jitter_ms: Math.round(dev / near.length) };
  }

  function ring_capacity(period_ms) { return Math.ceil(KEEP_S * 1000 / period_ms) + 16; }

  // A PromQL string literal of an outside text.
  function promql_text(s) { return '"' + String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n') + '"'; }

  // The queries of one vehicle's four plots, for a step of step_s seconds.
  function prom_queries(id, step_s, period_s) {
    var sel = '{id=' + promql_text(id) + '}';
    var w = Math.max(2 * step_s, Math.ceil(4 * period_s), 60);
    return [
      'car_battery_volts' + sel,
      'car_current_amperes' + sel,
      'car_temperature_celsius' + sel,
      '1 / rate(car_heartbeats_total' + sel + '[' + w + 's])'
    ];
  }

  // One query_range answer as [[seconds], [values]]: every series of the answer (a vehicle's
  // series changes with its version label) merged on the time axis.
  function prom_series(answer) {
    if (!answer || answer.status !== 'success' || !answer.data || !Array.isArray(answer.data.result)) {
      throw new Error((answer && answer.error) || 'not a Prometheus answer');
    }
    var at = new Map();
    answer.data.result.forEach(function (s) {
      (Array.isArray(s && s.values) ? s.values : []).forEach(function (p) {
        if (!Array.isArray(p) || p.length < 2) return;
        var t = Number(p[0]), y = parseFloat(p[1]);
        if (isFinite(t)) at.set(t, isFinite(y) ? y : null);
      });
    });
    var ts = Array.from(at.keys()).sort(function (a, b) { return a - b; });
    return [ts, ts.map(function (t) { return at.get(t); })];
  }

  // The labels of a value axis: the plot's own digits, more where the ticks are closer than that
  // (a heartbeat interval steady to a few milliseconds), so that no two labels read the same.
  function axis_labels(vals, incr, digits, unit) {
    var d = digits;
    if (incr > 0 && isFinite(incr)) d = Math.max(d, Math.min(6, Math.ceil(-Math.log10(incr) - 1e-9)));
    return vals.map(function (x) { return x === null ? '' : x.toFixed(d) + ' ' + unit; });
  }

  // The value range of a plot whose readings are all one value (a single heartbeat, a steady
  // battery): a band round that value, not the 0 to 20 a plotting library picks for 12. Other
  // ranges are left to the library (null).
  function flat_range(min, max) {
    if (min === null || max === null || !isFinite(min) || !isFinite(max)) return null;
    var mid = (min + max) / 2, pad = Math.max(0.1, Math.abs(mid) * 0.05);
    if (max - min >= pad / 10) return null;
    return [mid - pad, mid + pad];
  }

  var core = { Ring: Ring, link_quality: link_quality, ring_capacity: ring_capacity, KEEP_S: KEEP_S,
    promql_text: promql_text, prom_queries: prom_queries, prom_series: prom_series,
    axis_labels: axis_labels, flat_range: flat_range };
  if (typeof module !== 'undefined' && module.exports) module.exports = core;
  if (!root.CarConsole || !root.document) return;

  // ---- the page
  var C = root.CarConsole;
  var P = C.proto;
  var $ = function (id) { return document.getElementById(id); };
  var rings = new Map();       // id -> Ring
  var epoch0 = Date.now();
  var settings = {};
  var panel = null, plots = [], open_id = null, range = 'page', pending = false, fetch_seq = 0;

  function period_of(id) { var m = P.model_of_id(id); return m ? m.beat_ms : 3000; }

  function on_beat(v) {
    var r = rings.get(v.id);
    if (!r) rings.set(v.id, r = new Ring(ring_capacity(period_of(v.id)), epoch0));
    var b = v.beat || {};
    r.push(v.heard_ms, parseFloat(b.V), parseFloat(b.I), parseFloat(b.Tem));
    if (v.id === open_id && (range === 'page' || !prometheus())) refresh_soon();
  }

  function link(id) { return link_quality(rings.get(id), period_of(id), Date.now()); }

  function prometheus() {
    var p = settings.prometheus;
    if (typeof p !== 'string' || !/^https?:\/\/[^\s/]+(\/[^\s]*)?$/.test(p)) return '';
    return p.replace(/\/+$/, '');
  }

  var PLOTS = [
    { key: 'volts', title: 'Battery voltage', unit: 'V', digits: 2 },
    { key: 'amps', title: 'Current', unit: 'A', digits: 2 },
    { key: 'celsius', title: 'Temperature', unit: '\u00b0C', digits: 1 },
    { key: 'interval', title: 'Heartbeat interval', unit: 's', digits: 2 }
  ];
  var RANGES = [['page', 'Since the page opened', 0], ['15m', '15 min', 900], ['1h', '1 h', 3600], ['24h', '24 h', 86400]];

  function colour(name, fallback) {
    var v = getComputedStyle(panel).getPropertyValue(name).trim();
    return v || fallback;
  }

  function build_panel() {
    panel.setAttribute('aria-labelledby', 'history-title');
    var html = '<h3 id="history-title">History</h3>' +
      '<div class="line" role="group" aria-label="history range">' +
      RANGES.map(function (r) { return '<button type="button" class="h-range" data-range="' + r[0] + '" aria-pressed="' + (r[0] === range) + '">' + r[1] + '</button>'; }).join('') +
      '</div><p id="h-source" class="hint" role="status"></p>' +
      '<p id="h-link" class="h-link"></p><div class="h-plots">' +
      PLOTS.map(function (p) {
        return '<figure class="h-plot" data-plot="' + p.key + '"><figcaption><b>' + p.title + '</b> <span class="h-stat"></span></figcaption>' +
          '<div class="h-canvas" role="img" aria-label="' + p.title + ' plot"></div></figure>';
      }).join('') + '</div>';
    panel.innerHTML = html;
    Array.prototype.forEach.call(panel.querySelectorAll('.h-range'), function (b) {
      b.addEventListener('click', function () { set_range(b.dataset.range); });
    });
    make_plots();
  }

  function make_plots() {
    plots.forEach(function (u) { u.destroy(); });
    plots = [];
    if (typeof root.uPlot !== 'function') return;
    var axis = colour('--h-axis', '#4a5565'), grid = colour('--h-grid', '#e3e7ec'), line = colour('--h-line', '#1f5f9f');
    var w = plot_width();
    PLOTS.forEach(function (p, n) {
      var box = panel.querySelectorAll('.h-canvas')[n];
      box.textContent = '';
      var u = new root.uPlot({
        width: w, height: 150,
        legend: { show: false },
        cursor: { sync: { key: 'car-history' }, drag: { x: false, y: false } },
        // The time axis is set to the shown window on every draw (see show()).
        scales: { x: { time: true }, y: { range: function (u, min, max) {
          if (min === null || max === null) return [null, null];
          return flat_range(min, max) || root.uPlot.rangeNum(min, max, 0.1, true);
        } } },
        axes: [{ stroke: axis, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, space: 80, values: clock_ticks },
          { stroke: axis, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, size: 72,
            values: function (u, vals, axis_n, space, incr) { return axis_labels(vals, incr, p.digits, p.unit); } }],
        // Points drawn where they are few enough to be told apart (a single heartbeat is one).
        series: [{}, { label: p.title, stroke: line, width: 1.5, points: { size: 5, fill: line }, spanGaps: false }],
        // The window uPlot drew, for whoever reads the page without seeing it (seconds).
        hooks: { setScale: [function (u, key) {
          if (key !== 'x') return;
          var fig = box.parentNode;
          fig.dataset.xFrom = String(Math.round(u.scales.x.min));
          fig.dataset.xTo = String(Math.round(u.scales.x.max));
        }] }
      }, [[], []], box);
      plots.push(u);
    });
  }

  function plot_width() {
    var fig = panel.querySelector('.h-plot');
    return Math.max(200, Math.floor((fig && fig.clientWidth) || 400));
  }

  function say_source(text, cls) {
    var s = $('h-source');
    if (!s) return;
    s.textContent = text;
    s.className = 'hint' + (cls ? ' ' + cls : '');
  }

  function two(n) { return (n < 10 ? '0' : '') + n; }
  function clock(ms) { var d = new Date(ms); return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()); }

  // Time-axis labels as the rest of the page gives times: 24-hour clock, seconds where the
  // ticks are less than a minute apart.
  function clock_ticks(u, splits, axis, space, incr) {
    return splits.map(function (s) {
      var d = new Date(s * 1000);
      return two(d.getHours()) + ':' + two(d.getMinutes()) + (incr < 60 ? ':' + two(d.getSeconds()) : '');
    });
  }

  var MIN_WINDOW_S = 2 * 60;   // the shortest time axis: the last two minutes

  // Draws the four columns ([x, y] each) over the window [from_s, to_s]. The window is set
  // explicitly: left to itself, uPlot widens the time axis of a single point (or of points all
  // at one time) by 86 400 of the axis' units - 1000 days on a seconds axis - before any range
  // function of the scale sees it.
  function show(columns, from_s, to_s, waiting) {
    columns.forEach(function (col, n) {
      var u = plots[n];
      if (u) {
        u.batch(function () {
          u.setData(col, false);
          u.setScale('x', { min: from_s, max: to_s });
        });
      }
      var fig = panel.querySelectorAll('.h-plot')[n];
      var ys = col[1].filter(function (y) { return y !== null; });
      var p = PLOTS[n];
      var stat = ys.length ? 'last ' + ys[ys.length - 1].toFixed(p.digits) + ' ' + p.unit + ', ' +
        Math.min.apply(null, ys).toFixed(p.digits) + ' to ' + Math.max.apply(null, ys).toFixed(p.digits) + ' ' + p.unit + ', ' + ys.length + ' points' :
        p.key === 'interval' && waiting ? 'waiting for a second heartbeat: the interval is the time between two' : 'no data';
      fig.querySelector('.h-stat').textContent = stat;
      fig.querySelector('.h-canvas').setAttribute('aria-label', p.title + ' plot: ' + stat);
      fig.dataset.points = String(ys.length);
    });
  }

  function from_memory(seconds) {
    var r = rings.get(open_id);
    var now = Date.now();
    var t0 = seconds ? now - seconds * 1000 : 0;
    var cols = r ? r.columns(t0, 3 * period_of(open_id)) : [[], [], [], [], []];
    var since = r && r.size ? r.time(0) : now;
    // The asked range ending now; since the page opened: from the first heartbeat shown, at
    // least the last few minutes.
    var from_s = seconds ? t0 / 1000 : Math.min(cols[0].length ? cols[0][0] : now / 1000, now / 1000 - MIN_WINDOW_S);
    var to_s = Math.max(now / 1000, cols[0].length ? cols[0][cols[0].length - 1] : 0);
    show([1, 2, 3, 4].map(function (k) { return [cols[0], cols[k]]; }), from_s, to_s, !!(r && r.size === 1));
    var text = r && r.size ? 'From this page\u2019s memory: ' + r.size + ' heartbeats since ' + clock(since) +
      ' (kept: the last ' + Math.round(KEEP_S / 60) + ' minutes).' : 'No heartbeat from this vehicle since the page opened.';
    if (seconds && since > now - seconds * 1000 && r && r.size) text += ' The page holds less than this range' + (prometheus() ? '' : '; a Prometheus history store (settings: prometheus) would hold more') + '.';
    say_source(text);
  }

  function fetch_json(url) {
    var ctl = new AbortController();
    var timer = setTimeout(function () { ctl.abort(); }, 10000);
    return fetch(url, { signal: ctl.signal, credentials: 'omit', cache: 'no-store' }).then(function (res) {
      clearTimeout(timer);
      if (!res.ok) return res.text().then(function (t) { throw new Error('HTTP ' + res.status + (t ? ': ' + t.slice(0, 200) : '')); });
      return res.json();
    }, function (e) { clearTimeout(timer); throw e; });
  }

  function from_prometheus(seconds) {
    var base = prometheus(), id = open_id, seq = ++fetch_seq;
    var end = Math.floor(Date.now() / 1000), start = end - seconds;
    var step = Math.max(1, Math.ceil(seconds / 240));
    say_source('Reading ' + RANGES.filter(function (r) { return r[2] === seconds; })[0][1] + ' from Prometheus at ' + base + '\u2026');
    var qs = prom_queries(id, step, period_of(id) / 1000);
    Promise.all(qs.map(function (q) {
      return fetch_json(base + '/api/v1/query_range?query=' + encodeURIComponent(q) + '&start=' + start + '&end=' + end + '&step=' + step).then(prom_series);
    })).then(function (cols) {
      if (seq !== fetch_seq || id !== open_id) return;
      show(cols, start, end, false);
      var n = cols[0][0].length;
      say_source('From Prometheus at ' + base + ': ' + clock(start * 1000) + ' to ' + clock(end * 1000) + ', a point every ' + step + ' s' +
        (n ? '' : ' (no samples of this vehicle in the store)') + '; the heartbeat interval is the mean of each step.', 'h-prom');
    }, function (e) {
      if (seq !== fetch_seq || id !== open_id) return;
      from_memory(seconds);
      say_source('Prometheus at ' + base + ' did not answer (' + (e && e.message || e) + '): shown from this page\u2019s memory instead.', 'h-error');
    });
  }

  function refresh() {
    if (!open_id || !panel) return;
    var r = RANGES.filter(function (x) { return x[0] === range; })[0];
    if (r[2] && prometheus()) from_prometheus(r[2]); else from_memory(r[2]);
    draw_link();
  }

  function refresh_soon() {
    if (pending) return;
    pending = true;
    setTimeout(function () { pending = false; if (range === 'page' || !prometheus()) refresh(); }, 1000);
  }

  function draw_link() {
    var q = link(open_id);
    var t = $('h-link');
    if (!t) return;
    t.textContent = q ? 'Link: ' + q.pct + ' % of the expected heartbeats came over the last 20' +
      (q.jitter_ms !== null ? ', their spacing varies by \u00b1' + q.jitter_ms + ' ms' : '') + '.' : 'Link: not enough heartbeats yet.';
  }

  function set_range(r) {
    range = r;
    Array.prototype.forEach.call(panel.querySelectorAll('.h-range'), function (b) { b.setAttribute('aria-pressed', String(b.dataset.range === r)); });
    refresh();
  }

  function route() {
    var m = /^#\/v\/(.+)$/.exec(location.hash);
    var id = m ? decodeURIComponent(m[1]) : null;
    if (id === open_id) return;
    open_id = id && P.model_of_id(id) ? id : null;
    fetch_seq++;
    if (!open_id) return;
    // The panel is in sight now: the plots take its width.
    setTimeout(function () {
      if (!open_id) return;
      if (plots.length && plots[0].width !== plot_width()) make_plots();
      refresh();
    }, 0);
  }

  function init() {
    settings = root.CAR_CONSOLE_SETTINGS || {};
    panel = $('history-panel');
    C.fleet.on_heartbeat(on_beat);
    if (panel) {
      build_panel();
      if (!prometheus()) {
        var day = panel.querySelector('[data-range="24h"]');
        day.disabled = true;
        day.title = 'needs a Prometheus history store (settings: prometheus)';
      }
      window.addEventListener('hashchange', route);
      window.addEventListener('resize', function () { if (open_id && plots.length && plots[0].width !== plot_width()) { make_plots(); refresh(); } });
      if (root.matchMedia) root.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', function () { make_plots(); refresh(); });
      route();
    }
    setInterval(function () { if (open_id) draw_link(); }, 1000);
  }

  C.history = {
    init: init, link: link, ring: function (id) { return rings.get(id) || null; },
    prometheus: prometheus, fetch_json: fetch_json,
    bytes: function () { var n = 0; rings.forEach(function (r) { n += r.bytes(); }); return n; }
  };
})(typeof window !== 'undefined' ? window : globalThis);
