// Fleet view: every vehicle heard on "dev2app/<ID>", as cards or as a compact table, under a
// summary bar (counts by state and by battery band, each one a filter), a search by ID, a sort
// order and a selection for stopping many vehicles at once.
//
// Messages only update the records; the view is recomputed at most four times a second (and
// once a second for the ages). Only the cards or rows in sight (plus a screen's margin) are in
// the document, so a fleet of a thousand costs the page a screenful of elements; scrolling
// places the ones that come into sight.
'use strict';
(function (C) {
  var P = C.proto;
  var vehicles = new Map();   // id -> record (a Map: an ID is outside text, "__proto__" too)
  var order = [];             // every id, in ID order
  var filter = { model: '', state: '', band: '', text: '' };
  var sort = { key: 'id', dir: 1 };
  var view = 'cards';         // 'cards' or 'table'
  var selected = new Set();   // ids picked for "stop selected"
  var shown = [];             // the records the filters let through, in the sort order
  var counts = null;          // the summary's figures of the last recompute
  var draw_pending = false, place_pending = false;
  var listeners = [];
  var $ = function (id) { return document.getElementById(id); };
  var list, table, tbody, empty_note, count_note, bar_height = '', row_measured = false;

  // Geometry of the cards (fleet.css holds the same figures) and of the table's rows.
  var CARD_MIN_W = 250, CARD_H = 212, GAP = 10, ROW_H = 31;

  var STATE_TEXT = { ok: 'live', late: 'late', offline: 'offline', unknown: 'unknown' };

  function record(id) {
    var v = vehicles.get(id);
    if (v) return v;
    vehicles.set(id, v = {
      id: id, model: P.model_of_id(id), beat: null, heard_ms: 0, beats: 0, volts: NaN, band: 'unknown',
      st: 'ok', card: null, fields: null, shown: {}, row: null, rfields: null, rshown: {}, stop: null
    });
    // Kept in ID order by insertion: a new vehicle costs one search, not a sort of the fleet.
    var lo = 0, hi = order.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (order[mid] < id) lo = mid + 1; else hi = mid; }
    order.splice(lo, 0, id);
    return v;
  }

  function on_heartbeat(topic, text) {
    var id = topic.slice(8);
    var msg = P.parse_envelope(text);
    if (!msg || msg.type !== 1) return;
    var beat = P.clean_beat(msg.body);
    if (!beat) return;
    var v = record(id);
    v.beat = beat;
    v.heard_ms = Date.now();
    v.beats++;
    v.volts = parseFloat(v.beat.V);
    v.band = P.battery_band(v.volts);
    listeners.forEach(function (cb) { try { cb(v); } catch (e) { console.error(e); } });
    schedule();
  }

  function schedule() {
    if (draw_pending) return;
    draw_pending = true;
    setTimeout(function () { draw_pending = false; draw(); }, 250);
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function ago(ms) {
    var s = Math.max(0, Math.floor(ms / 1000));
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s ago';
    return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min ago';
  }

  // Without a connection of its own the page knows nothing of the vehicles: "unknown".
  function state_of(v, now) { return P.vehicle_state(v.model, v.heard_ms, now, C.conn.link()); }

  function clock(ms) {
    var d = new Date(ms);
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function state_text(st) { return st === 'unknown' ? 'unknown since ' + clock(C.conn.link().since_ms) : STATE_TEXT[st] || st; }

  function model_name(v) { return v.model ? v.model.name : 'unknown model ' + v.id.substr(2, 4); }

  function battery_text(v) {
    var b = v.beat || {};
    return (isFinite(v.volts) ? b.V + ' V' : '-') + (v.band === 'low' ? ' (low)' : v.band === 'critical' ? ' (change battery)' : '');
  }

  // The link figure of a vehicle from its heartbeats (history.js), as a text.
  function link_text(v) {
    var q = C.history && C.history.link(v.id);
    if (!q) return '-';
    return q.pct + ' %' + (q.jitter_ms !== null ? ', \u00b1' + q.jitter_ms + ' ms' : '');
  }

  function select_box(v) {
    var box = el('input', 'pick');
    box.type = 'checkbox';
    box.setAttribute('aria-label', 'select ' + v.id);
    box.dataset.id = v.id;
    box.checked = selected.has(v.id);
    return box;
  }

  function make_card(v) {
    var card = el('div', 'card');
    card.dataset.id = v.id;
    // Focus comes back to the card (not a tab stop itself) when its vehicle's view closes.
    card.tabIndex = -1;
    var f = {};
    var head = el('div', 'card-head');
    head.appendChild(f.pick = select_box(v));
    var a = f.link = el('a', 'vid', v.id);
    a.href = '#/v/' + encodeURIComponent(v.id);
    head.appendChild(a);
    head.appendChild(f.state = el('span', 'state'));
    card.appendChild(head);
    card.appendChild(f.model = el('div', 'model', model_name(v)));
    var dl = el('dl', 'facts');
    [['battery', 'Battery'], ['current', 'Current'], ['temp', 'Temperature'], ['link', 'Link'], ['ip', 'IP'],
      ['version', 'Version'], ['heard', 'Heard']].forEach(function (row) {
      dl.appendChild(el('dt', '', row[1]));
      dl.appendChild(f[row[0]] = el('dd', row[0]));
    });
    card.appendChild(dl);
    card.appendChild(f['stop-result'] = el('div', 'stop-result'));
    v.card = card;
    v.fields = f;
  }

  // Writes a text (and a class) only when it changed since the last time.
  function set(cache, fields, key, text, cls) {
    var k = text + '|' + (cls || '');
    if (cache[key] === k) return;
    cache[key] = k;
    fields[key].textContent = text;
    if (cls !== undefined) fields[key].className = key + ' ' + cls;
  }

  function stop_text(v) { return v.stop ? v.stop.text : ''; }

  function fill_card(v, now) {
    var b = v.beat || {}, f = v.fields, c = v.shown;
    set(c, f, 'battery', battery_text(v), 'band-' + v.band);
    set(c, f, 'current', b.I !== undefined ? b.I + ' A' : '-');
    set(c, f, 'temp', b.Tem || '-');
    set(c, f, 'link', link_text(v));
    set(c, f, 'ip', b.ip || '-');
    set(c, f, 'version', b.version ? String(b.version).trim() : '-');
    f.version.title = f.version.textContent;
    set(c, f, 'heard', ago(now - v.heard_ms));
    set(c, f, 'state', state_text(v.st), 'state st-' + v.st);
    set(c, f, 'stop-result', stop_text(v), v.stop ? (v.stop.ok ? 'sent' : 'unsent') : '');
    f['stop-result'].title = stop_text(v);
    if (v.card.dataset.state !== v.st) v.card.dataset.state = v.st;
    if (f.pick.checked !== selected.has(v.id)) f.pick.checked = selected.has(v.id);
  }

  // The table's cells; their classes start with "c-", apart from the page's own classes.
  var COLUMNS = ['c-model', 'c-state', 'c-battery', 'c-current', 'c-temp', 'c-link', 'c-heard', 'c-stop'];

  function make_row(v) {
    var tr = el('tr', 'vrow');
    tr.dataset.id = v.id;
    var f = {};
    var td = el('td', 'c-pick');
    td.appendChild(f.pick = select_box(v));
    tr.appendChild(td);
    var th = el('th', 'c-id');
    th.scope = 'row';
    var a = el('a', 'vid', v.id);
    a.href = '#/v/' + encodeURIComponent(v.id);
    th.appendChild(a);
    tr.appendChild(th);
    COLUMNS.forEach(function (c) { tr.appendChild(f[c] = el('td', c)); });
    f['c-model'].textContent = model_name(v);
    v.row = tr;
    v.rfields = f;
  }

  function fill_row(v, now) {
    var b = v.beat || {}, f = v.rfields, c = v.rshown;
    set(c, f, 'c-state', state_text(v.st), 'c-st-' + v.st);
    set(c, f, 'c-battery', battery_text(v), 'c-band-' + v.band);
    set(c, f, 'c-current', b.I !== undefined ? b.I + ' A' : '-');
    set(c, f, 'c-temp', b.Tem || '-');
    set(c, f, 'c-link', link_text(v));
    set(c, f, 'c-heard', ago(now - v.heard_ms));
    set(c, f, 'c-stop', stop_text(v), v.stop ? (v.stop.ok ? 'sent' : 'unsent') : '');
    if (v.row.dataset.state !== v.st) v.row.dataset.state = v.st;
    if (f.pick.checked !== selected.has(v.id)) f.pick.checked = selected.has(v.id);
  }

  function passes(v) {
    if (filter.model && (!v.model || v.model.code !== filter.model)) return false;
    if (filter.state && v.st !== filter.state) return false;
    if (filter.band && v.band !== filter.band) return false;
    if (filter.text && v.id.toUpperCase().indexOf(filter.text) < 0) return false;
    return true;
  }

  // Sort keys: each gives a number or a text; missing numbers sort last in both directions.
  var STATE_RANK = { ok: 0, late: 1, offline: 2, unknown: 3 };
  var SORT_KEYS = {
    id: null,
    model: function (v) { return v.model ? v.model.code : '9999'; },
    state: function (v) { return STATE_RANK[v.st]; },
    battery: function (v) { return v.volts; },
    heard: function (v) { return v.heard_ms; },
    link: function (v) { var q = C.history && C.history.link(v.id); return q ? q.pct : NaN; }
  };
  // The first click on a column sorts the way an operator looks for trouble: worst first.
  var FIRST_DIR = { id: 1, model: 1, state: -1, battery: 1, heard: 1, link: 1 };

  function sorted(recs) {
    var key = SORT_KEYS[sort.key], dir = sort.dir;
    if (!key) return dir > 0 ? recs : recs.reverse();
    var keyed = recs.map(function (v, i) { return { v: v, k: key(v), i: i }; });
    keyed.sort(function (a, b) {
      var x = a.k, y = b.k;
      var xn = typeof x === 'number' && !isFinite(x), yn = typeof y === 'number' && !isFinite(y);
      if (xn || yn) return xn === yn ? a.i - b.i : xn ? 1 : -1;
      if (x < y) return -dir;
      if (x > y) return dir;
      return a.i - b.i;
    });
    return keyed.map(function (k) { return k.v; });
  }

  // Recomputes states, counts and the shown list, then places what is in sight.
  function draw() {
    var now = Date.now();
    var n = { all: order.length, state: { ok: 0, late: 0, offline: 0, unknown: 0 }, band: { good: 0, low: 0, critical: 0, unknown: 0 } };
    var pass = [];
    for (var i = 0; i < order.length; i++) {
      var v = vehicles.get(order[i]);
      v.st = state_of(v, now);
      n.state[v.st] = (n.state[v.st] || 0) + 1;
      n.band[v.band]++;
      if (passes(v)) pass.push(v);
    }
    counts = n;
    shown = sorted(pass);
    draw_summary();
    empty_note.hidden = order.length > 0;
    count_note.textContent = shown.length + ' of ' + order.length + ' vehicles shown' +
      (selected.size ? ', ' + selected.size + ' selected' : '');
    $('stop-shown').textContent = 'Stop all shown (' + shown.length + ') [X]';
    $('stop-selected').textContent = 'Stop selected (' + selected.size + ')';
    $('stop-selected').disabled = selected.size === 0;
    if (view === 'table' && !hidden_view()) {
      var bar_h = $('fleet-bar').offsetHeight + 'px';
      if (bar_h !== bar_height) document.documentElement.style.setProperty('--fleet-bar-h', bar_height = bar_h);
    }
    place(now);
  }

  function draw_summary() {
    var bar = $('fleet-summary');
    Array.prototype.forEach.call(bar.querySelectorAll('button'), function (b) {
      var k = b.dataset.count;
      var text = b.dataset.label + ' ' + (k === 'all' ? counts.all : counts[b.dataset.kind][k]);
      if (b.textContent !== text) b.textContent = text;
      var on = k === 'all' ? !filter.state && !filter.band : b.dataset.kind === 'state' ? filter.state === k : filter.band === k;
      var want = on ? 'true' : 'false';
      if (b.getAttribute('aria-pressed') !== want) b.setAttribute('aria-pressed', want);
    });
  }

  function hidden_view() { return $('fleet-view').classList.contains('hidden'); }

  // The part of the list in sight, from its top edge and the window's height: [first, last).
  function in_sight(box_top, item_h, per_row, total) {
    var top = -box_top, margin = window.innerHeight;
    var first = Math.max(0, Math.floor((top - margin) / item_h));
    var last = Math.max(0, Math.ceil((top + window.innerHeight + margin) / item_h));
    return [Math.min(total, first * per_row), Math.min(total, last * per_row)];
  }

  // Puts the nodes of want (in that order) into parent before the node stop, and removes the
  // other nodes of the kind cls.
  function keep_only(parent, want, stop_node, cls) {
    var keep = new Set(want);
    Array.prototype.slice.call(parent.children).forEach(function (c) {
      if (c.classList.contains(cls) && !keep.has(c)) parent.removeChild(c);
    });
    var at = stop_node;
    for (var i = want.length - 1; i >= 0; i--) {
      if (want[i].nextSibling !== at || want[i].parentNode !== parent) parent.insertBefore(want[i], at);
      at = want[i];
    }
  }

  function place(now) {
    if (hidden_view()) return;
    now = now || Date.now();
    if (view === 'cards') place_cards(now); else place_rows(now);
  }

  function place_cards(now) {
    var width = list.clientWidth || 1;
    var cols = Math.max(1, Math.floor((width + GAP) / (CARD_MIN_W + GAP)));
    var col_w = (width - (cols - 1) * GAP) / cols;
    var rows = Math.ceil(shown.length / cols);
    var height = rows ? rows * (CARD_H + GAP) - GAP : 0;
    if (list.style.height !== height + 'px') list.style.height = height + 'px';
    var range = in_sight(list.getBoundingClientRect().top, CARD_H + GAP, cols, shown.length);
    var want = [];
    for (var i = range[0]; i < range[1]; i++) {
      var v = shown[i];
      try {
        if (!v.card) make_card(v);
        fill_card(v, now);
      } catch (e) { console.error(e); continue; }
      var x = (i % cols) * (col_w + GAP), y = Math.floor(i / cols) * (CARD_H + GAP);
      var pos = 'translate(' + x.toFixed(1) + 'px,' + y + 'px)';
      if (v.card.style.transform !== pos) v.card.style.transform = pos;
      var w = col_w.toFixed(1) + 'px';
      if (v.card.style.width !== w) v.card.style.width = w;
      want.push(v.card);
    }
    keep_only(list, want, null, 'card');
  }

  function place_rows(now) {
    var range = in_sight(tbody.getBoundingClientRect().top, ROW_H, 1, shown.length);
    var want = [];
    for (var i = range[0]; i < range[1]; i++) {
      var v = shown[i];
      try {
        if (!v.row) make_row(v);
        fill_row(v, now);
      } catch (e) { console.error(e); continue; }
      want.push(v.row);
    }
    var top = range[0] * ROW_H, bottom = (shown.length - range[1]) * ROW_H;
    $('rows-above').style.height = top + 'px';
    $('rows-below').style.height = bottom + 'px';
    keep_only(tbody, want, $('rows-below'), 'vrow');
    // The rows' real height (fonts differ), measured once, decides the spacers from then on.
    if (!row_measured && want.length) {
      row_measured = true;
      var h = want[0].getBoundingClientRect().height;
      if (h && Math.abs(h - ROW_H) > 0.5) { ROW_H = h; place_soon(); }
    }
  }

  function place_soon() {
    if (place_pending) return;
    place_pending = true;
    requestAnimationFrame(function () { place_pending = false; place(); });
  }

  function set_view(which) {
    view = which;
    $('view-cards').setAttribute('aria-pressed', String(view === 'cards'));
    $('view-table').setAttribute('aria-pressed', String(view === 'table'));
    list.hidden = view !== 'cards';
    table.hidden = view !== 'table';
    // The other view's nodes leave the document.
    if (view === 'cards') keep_only(tbody, [], $('rows-below'), 'vrow');
    else { keep_only(list, [], null, 'card'); list.style.height = '0px'; }
    draw();
  }

  function set_sort(key, dir) {
    sort.key = key;
    sort.dir = dir || FIRST_DIR[key];
    $('sort-key').value = key;
    $('sort-dir').textContent = sort.dir > 0 ? '\u2191' : '\u2193';
    $('sort-dir').setAttribute('aria-label', sort.dir > 0 ? 'ascending: click for descending' : 'descending: click for ascending');
    Array.prototype.forEach.call(table.tHead.querySelectorAll('th[data-sort]'), function (th) {
      th.setAttribute('aria-sort', th.dataset.sort === key ? (sort.dir > 0 ? 'ascending' : 'descending') : 'none');
    });
    draw();
  }

  function set_filter(what, value) {
    filter[what] = value;
    if (what === 'state') $('filter-state').value = value;
    if (what === 'band') $('filter-band').value = value;
    if (what === 'model') $('filter-model').value = value;
    draw();
  }

  function pick(id, on) {
    if (on) selected.add(id); else selected.delete(id);
    draw();
  }

  function init_table() {
    var head = table.tHead.rows[0];
    Array.prototype.forEach.call(head.querySelectorAll('th[data-sort] button'), function (b) {
      b.addEventListener('click', function () {
        var key = b.parentNode.dataset.sort;
        set_sort(key, sort.key === key ? -sort.dir : FIRST_DIR[key]);
      });
    });
  }

  // The fleet tools, placed under the page's filter row: the summary, search, sort, view, the
  // selection and the stop controls (always in sight: the bar sticks to the top), and the table.
  var BAR_HTML =
    '<div id="fleet-bar" class="fleet-bar">' +
    '<div id="fleet-summary" class="summary" role="group" aria-label="fleet summary: each count filters the view">' +
    '<button type="button" data-count="all" data-label="All" aria-pressed="true">All</button>' +
    '<span class="sep" aria-hidden="true"></span>' +
    '<button type="button" data-kind="state" data-count="ok" data-label="live" class="s-ok" aria-pressed="false">live</button>' +
    '<button type="button" data-kind="state" data-count="late" data-label="late" class="s-late" aria-pressed="false">late</button>' +
    '<button type="button" data-kind="state" data-count="offline" data-label="offline" class="s-offline" aria-pressed="false">offline</button>' +
    '<button type="button" data-kind="state" data-count="unknown" data-label="unknown" class="s-unknown" aria-pressed="false">unknown</button>' +
    '<span class="sep" aria-hidden="true"></span>' +
    '<button type="button" data-kind="band" data-count="good" data-label="battery good" class="b-good" aria-pressed="false">battery good</button>' +
    '<button type="button" data-kind="band" data-count="low" data-label="low" class="b-low" aria-pressed="false">low</button>' +
    '<button type="button" data-kind="band" data-count="critical" data-label="change" class="b-critical" aria-pressed="false">change</button>' +
    '<button type="button" data-kind="band" data-count="unknown" data-label="no reading" class="b-unknown" aria-pressed="false">no reading</button>' +
    '</div>' +
    '<div class="fleet-row">' +
    '<label>Search ID <input id="fleet-search" type="search" spellcheck="false" autocomplete="off" placeholder="part of an ID"></label>' +
    '<label>Battery <select id="filter-band"><option value="">all</option><option value="good">good</option>' +
    '<option value="low">low</option><option value="critical">change</option><option value="unknown">no reading</option></select></label>' +
    '<label>Sort by <select id="sort-key"><option value="id">ID</option><option value="model">model</option>' +
    '<option value="state">state</option><option value="battery">battery</option><option value="heard">last heard</option>' +
    '<option value="link">link</option></select></label>' +
    '<button type="button" id="sort-dir" aria-label="ascending">\u2191</button>' +
    '<span class="views" role="group" aria-label="view">' +
    '<button type="button" id="view-cards" aria-pressed="true">Cards</button>' +
    '<button type="button" id="view-table" aria-pressed="false">Table</button></span>' +
    '</div>' +
    '<div class="fleet-row">' +
    '<button type="button" id="select-shown">Select all shown</button>' +
    '<button type="button" id="select-none">Clear selection</button>' +
    '<button type="button" id="stop-selected" class="stop" disabled>Stop selected (0)</button>' +
    '<button type="button" id="stop-shown" class="stop">Stop all shown (0) [X]</button>' +
    '<span id="stop-summary" class="stop-summary" role="status" aria-live="polite"></span>' +
    '</div></div>';

  var TABLE_HTML =
    '<table id="fleet-table" class="fleet-table" hidden><caption class="sr-only">Vehicles of the fleet</caption>' +
    '<thead><tr><th scope="col" class="c-pick"><span class="sr-only">Selected</span></th>' +
    '<th scope="col" data-sort="id"><button type="button">ID</button></th>' +
    '<th scope="col" data-sort="model"><button type="button">Model</button></th>' +
    '<th scope="col" data-sort="state"><button type="button">State</button></th>' +
    '<th scope="col" data-sort="battery"><button type="button">Battery</button></th>' +
    '<th scope="col">Current</th><th scope="col">Temperature</th>' +
    '<th scope="col" data-sort="link"><button type="button">Link</button></th>' +
    '<th scope="col" data-sort="heard"><button type="button">Last heard</button></th>' +
    '<th scope="col">Stop</th></tr></thead>' +
    '<tbody><tr id="rows-above" class="spacer" aria-hidden="true"><td colspan="10"></td></tr>' +
    '<tr id="rows-below" class="spacer" aria-hidden="true"><td colspan="10"></td></tr></tbody></table>';

  function init() {
    var toolbar = document.querySelector('#fleet-view .toolbar');
    toolbar.insertAdjacentHTML('afterend', BAR_HTML);
    $('fleet').insertAdjacentHTML('afterend', TABLE_HTML);
    list = $('fleet');
    table = $('fleet-table');
    tbody = table.tBodies[0];
    empty_note = $('fleet-empty');
    // How long the first heartbeats may take: the models' shortest and longest periods.
    var beat = P.beat_range_ms().map(function (ms) { return +(ms / 1000).toFixed(2) + ' s'; });
    empty_note.textContent = 'No vehicle heard yet: heartbeats come every ' + (beat[0] === beat[1] ? beat[0] : beat[0] + ' to ' + beat[1]) + '.';
    count_note = $('fleet-count');
    var msel = $('filter-model');
    P.MODELS.forEach(function (m) {
      var o = document.createElement('option');
      o.value = m.code;
      o.textContent = m.name;
      msel.appendChild(o);
    });
    msel.addEventListener('change', function () { set_filter('model', msel.value); });
    $('filter-state').addEventListener('change', function () { set_filter('state', $('filter-state').value); });
    $('filter-band').addEventListener('change', function () { set_filter('band', $('filter-band').value); });
    $('fleet-search').addEventListener('input', function () { set_filter('text', $('fleet-search').value.trim().toUpperCase()); });
    Array.prototype.forEach.call($('fleet-summary').querySelectorAll('button'), function (b) {
      b.addEventListener('click', function () {
        var k = b.dataset.count;
        if (k === 'all') { filter.band = ''; set_filter('state', ''); $('filter-band').value = ''; return; }
        var what = b.dataset.kind;
        set_filter(what, filter[what] === k ? '' : k);
      });
    });
    $('sort-key').addEventListener('change', function () { set_sort($('sort-key').value); });
    $('sort-dir').addEventListener('click', function () { set_sort(sort.key, -sort.dir); });
    $('view-cards').addEventListener('click', function () { set_view('cards'); });
    $('view-table').addEventListener('click', function () { set_view('table'); });
    $('select-shown').addEventListener('click', function () { shown.forEach(function (v) { selected.add(v.id); }); draw(); });
    $('select-none').addEventListener('click', function () { selected.clear(); draw(); });
    // One listener for every select box, in the cards and in the table.
    $('fleet-view').addEventListener('change', function (e) {
      var t = e.target;
      if (t && t.classList && t.classList.contains('pick')) pick(t.dataset.id, t.checked);
    });
    init_table();
    // Enter on a focused card opens it, as on its link.
    list.addEventListener('keydown', function (e) {
      var t = e.target;
      if (e.key !== 'Enter' || !t.classList.contains('card')) return;
      e.preventDefault();
      location.hash = '#/v/' + encodeURIComponent(t.dataset.id);
    });
    window.addEventListener('scroll', place_soon, { passive: true });
    window.addEventListener('resize', place_soon);
    window.addEventListener('hashchange', function () { setTimeout(place, 0); });
    C.conn.route('dev2app/', on_heartbeat);
    C.conn.on_state(function () { draw(); });
    C.conn.subscribe('dev2app/+');
    if (C.history) C.history.init();
    if (C.alarms) C.alarms.init();
    if (C.stopmany) C.stopmany.init();
    if (C.gamepad) C.gamepad.init();
    // The ages and the late/offline states move on without messages.
    setInterval(draw, 1000);
    set_sort('id', 1);
  }

  C.fleet = {
    init: init,
    vehicle: function (id) { return vehicles.get(id) || null; },
    record: record,
    state_of: state_of,
    state_text: state_text,
    ago: ago,
    on_heartbeat: function (cb) { listeners.push(cb); },
    // For the stop and alarm parts: every record, the shown ones, the selected IDs.
    all: function () { return order.map(function (id) { return vehicles.get(id); }); },
    shown: function () { return shown.slice(); },
    selected: function () { return Array.from(selected); },
    // The outcome of the last stop of a vehicle, shown on its card and row.
    stop_result: function (id, ok, text) {
      var v = vehicles.get(id);
      if (v) v.stop = { ok: ok, text: text };
    },
    redraw: draw
  };
})(CarConsole);
