// Stopping many vehicles at once, with no confirmation (a stop never waits): the rest command
// that the vehicle view's STOP sends (drive forward 0, and a turn of 0 where the model does
// not ignore it) goes to every selected or every shown vehicle in one go. What happened to each one
// shows on its card and table row and, counted, in the fleet bar: sent to the broker, or not
// sent (no broker connection), or sent to a vehicle that will refuse it (no valid token).
'use strict';
(function (C) {
  var P = C.proto;
  var $ = function (id) { return document.getElementById(id); };

  function two(n) { return (n < 10 ? '0' : '') + n; }
  function clock(d) { return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()); }

  // The rest values of one vehicle's model, as the vehicle view's STOP sends them.
  function rest_messages(model, cred) {
    return P.rest_modes(model).map(function (mode) { return P.build.drive(cred, mode, 0); });
  }

  // Why a vehicle will refuse a guarded command from this page, or '' when it may take it.
  function token_problem(cred) {
    if (!cred.token) return 'no token';
    if (!(cred.expiry_s > Date.now() / 1000)) return 'the token has expired';
    return '';
  }

  // Sends the rest command to each vehicle of ids; returns { sent, unsent, refused } lists.
  function stop_ids(ids) {
    var cred = C.app.cred();
    var refusal = token_problem(cred);
    var at = new Date(), when = clock(at);
    var r = { sent: [], unsent: [], refused: [], at: at };
    ids.forEach(function (id) {
      var v = C.fleet.vehicle(id);
      var ok = true;
      rest_messages(v && v.model, cred).forEach(function (text) {
        if (!C.conn.publish(P.topic.app2dev(id), text)) ok = false;
      });
      if (!ok) {
        r.unsent.push(id);
        C.fleet.stop_result(id, false, 'stop NOT sent ' + when + ': no broker connection');
      } else if (refusal) {
        r.refused.push(id);
        C.fleet.stop_result(id, false, 'stop sent ' + when + ', will be refused: ' + refusal);
      } else {
        r.sent.push(id);
        C.fleet.stop_result(id, true, 'stop sent ' + when);
      }
    });
    // The open vehicle's held controls let go too, or its next command would undo the stop.
    var cur = C.vehicle && C.vehicle.current && C.vehicle.current();
    if (cur && ids.indexOf(cur.id) >= 0 && C.vehicle.stop) C.vehicle.stop();
    say(r, ids.length);
    C.fleet.redraw();
    return r;
  }

  function say(r, n) {
    var s = $('stop-summary');
    if (!s) return;
    var parts = [r.sent.length + ' sent'];
    if (r.refused.length) parts.push(r.refused.length + ' sent but refused (' + token_problem(C.app.cred()) + ')');
    if (r.unsent.length) parts.push(r.unsent.length + ' NOT sent (no broker connection)');
    s.textContent = 'Stop of ' + n + ' vehicle' + (n === 1 ? '' : 's') + ' at ' + clock(r.at) + ': ' + parts.join(', ');
    s.className = 'stop-summary ' + (r.unsent.length || r.refused.length ? 'unsent' : 'sent');
  }

  function ids_of(recs) { return recs.map(function (v) { return v.id; }); }

  function stop_shown() { return stop_ids(ids_of(C.fleet.shown())); }
  function stop_selected() { return stop_ids(C.fleet.selected()); }

  function in_fleet_view() { return !/^#\/v\//.test(location.hash); }

  function editable(t) {
    if (!t || t.nodeType !== 1) return false;
    if (t.isContentEditable || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return true;
    return t.tagName === 'INPUT' && !/^(button|submit|reset|checkbox|radio|range|color|file|image)$/.test(t.type);
  }

  function init() {
    $('stop-shown').addEventListener('click', stop_shown);
    $('stop-selected').addEventListener('click', stop_selected);
    // X in the fleet view: stop all shown, from anywhere but a text field.
    document.addEventListener('keydown', function (e) {
      if (e.code !== 'KeyX' || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
      if (!in_fleet_view() || editable(e.target)) return;
      e.preventDefault();
      stop_shown();
    });
  }

  C.stopmany = { init: init, stop_ids: stop_ids, stop_shown: stop_shown, stop_selected: stop_selected, in_fleet_view: in_fleet_view };
})(CarConsole);
