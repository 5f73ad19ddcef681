// Fleet view: one card per vehicle heard on "dev2app/<ID>". Messages only update the records;
// the cards are redrawn at most four times a second (and once a second for the ages), and only
// the texts that changed are written.
'use strict';
(function (C) {
  var P = C.proto;
  var vehicles = new Map();   // id -> record (a Map: an ID is outside text, "__proto__" too)
  var order = [];          // ids, sorted
  var filter = { model: '', state: '' };
  var list, empty_note, count_note;
  var draw_pending = false;
  var listeners = [];

  function record(id) {
    var v = vehicles.get(id);
    if (v) return v;
    vehicles.set(id, v = { id: id, model: P.model_of_id(id), beat: null, heard_ms: 0, beats: 0, card: null, fields: null, shown: {} });
    order.push(id);
    order.sort();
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

  function make_card(v) {
    var a = el('a', 'card');
    a.href = '#/v/' + encodeURIComponent(v.id);
    a.dataset.id = v.id;
    var f = {};
    var head = el('div', 'card-head');
    head.appendChild(f.id = el('span', 'vid', v.id));
    head.appendChild(f.state = el('span', 'state'));
    a.appendChild(head);
    a.appendChild(f.model = el('div', 'model', v.model ? v.model.name : 'unknown model ' + v.id.substr(2, 4)));
    var dl = el('dl', 'facts');
    [['battery', 'Battery'], ['current', 'Current'], ['temp', 'Temperature'], ['ip', 'IP'], ['version', 'Version'], ['heard', 'Heard']].forEach(function (row) {
      dl.appendChild(el('dt', '', row[1]));
      dl.appendChild(f[row[0]] = el('dd', row[0]));
    });
    a.appendChild(dl);
    v.card = a;
    v.fields = f;
  }

  function set(v, key, text, cls) {
    if (v.shown[key] === text + '|' + (cls || '')) return;
    v.shown[key] = text + '|' + (cls || '');
    v.fields[key].textContent = text;
    if (cls !== undefined) v.fields[key].className = key + ' ' + cls;
  }

  function ago(ms) {
    var s = Math.floor(ms / 1000);
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s ago';
    return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min ago';
  }

  // Without a connection of its own the page knows nothing of the vehicles: "unknown".
  function state_of(v, now) { return P.vehicle_state(v.model, v.heard_ms, now, C.conn.link()); }

  var STATE_TEXT = { ok: 'live', late: 'late', offline: 'offline', unknown: 'unknown' };

  function clock(ms) {
    var d = new Date(ms);
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function state_text(st) { return st === 'unknown' ? 'unknown since ' + clock(C.conn.link().since_ms) : STATE_TEXT[st]; }

  function fill(v, now) {
    var b = v.beat || {};
    var volts = parseFloat(b.V);
    var band = P.battery_band(volts);
    set(v, 'battery', (isFinite(volts) ? b.V + ' V' : '-') + (band === 'low' ? ' (low)' : band === 'critical' ? ' (change battery)' : ''), 'band-' + band);
    set(v, 'current', b.I !== undefined ? b.I + ' A' : '-');
    set(v, 'temp', b.Tem || '-');
    set(v, 'ip', b.ip || '-');
    set(v, 'version', b.version ? String(b.version).trim() : '-');
    v.fields.version.title = v.fields.version.textContent;
    var st = state_of(v, now);
    set(v, 'heard', ago(now - v.heard_ms));
    set(v, 'state', state_text(st), 'state st-' + st);
    v.card.dataset.state = st;
  }

  function visible(v, now) {
    if (filter.model && (!v.model || v.model.code !== filter.model)) return false;
    if (filter.state && state_of(v, now) !== filter.state) return false;
    return true;
  }

  // Draws every card: the texts that changed, and the cards the filter shows, in ID order.
  function draw() {
    var now = Date.now();
    var shown = 0;
    var prev = null;
    for (var i = 0; i < order.length; i++) {
      var v = vehicles.get(order[i]);
      // One card's trouble stays with that card.
      try {
        if (!v.card) make_card(v);
        fill(v, now);
      } catch (e) { console.error(e); continue; }
      var vis = visible(v, now);
      if (vis) {
        shown++;
        var want_after = prev ? prev.nextSibling : list.firstChild;
        if (v.card.parentNode !== list || (want_after !== v.card)) list.insertBefore(v.card, want_after);
        prev = v.card;
      } else if (v.card.parentNode === list) {
        list.removeChild(v.card);
      }
    }
    empty_note.hidden = order.length > 0;
    count_note.textContent = shown + ' of ' + order.length + ' vehicles shown';
  }

  function init() {
    list = document.getElementById('fleet');
    empty_note = document.getElementById('fleet-empty');
    count_note = document.getElementById('fleet-count');
    var msel = document.getElementById('filter-model');
    P.MODELS.forEach(function (m) {
      var o = document.createElement('option');
      o.value = m.code;
      o.textContent = m.name;
      msel.appendChild(o);
    });
    msel.addEventListener('change', function () { filter.model = msel.value; draw(); });
    var ssel = document.getElementById('filter-state');
    ssel.addEventListener('change', function () { filter.state = ssel.value; draw(); });
    C.conn.route('dev2app/', on_heartbeat);
    C.conn.on_state(function () { draw(); });
    C.conn.subscribe('dev2app/+');
    // The ages and the late/offline states move on without messages.
    setInterval(draw, 1000);
    draw();
  }

  C.fleet = {
    init: init,
    vehicle: function (id) { return vehicles.get(id) || null; },
    record: record,
    state_of: state_of,
    state_text: state_text,
    ago: ago,
    on_heartbeat: function (cb) { listeners.push(cb); }
  };
})(CarConsole);
