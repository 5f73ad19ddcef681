// The one MQTT 5 session of the page over WebSockets: connects, says plainly what went wrong
// (refused login, unreachable broker, lost connection), retries, and routes messages by topic.
'use strict';
(function (C) {
  var client = null;
  var ever_connected = false;
  var subscriptions = new Map();   // topic filter -> its options, renewed on every (re)connection
  var refused = new Map();         // topic filter -> true when the broker refused it (no read right)
  var routes = [];          // [prefix, handler(topic, text)]
  var state_cbs = [];       // every listener of the connection's state
  var retry_timer = null;
  var RETRY_MS = 2000, AUTH_RETRY_MS = 5000;
  var utf8 = new TextDecoder('utf-8');

  var AUTH_CODES = { 4: 1, 5: 1, 134: 1, 135: 1 };

  var state = 'idle';
  // Up or down, and since when: until the page first connects, since it was opened.
  var link = { up: false, since_ms: Date.now() };

  function say(kind, text) {
    if ((kind === 'connected') !== link.up) link = { up: kind === 'connected', since_ms: Date.now() };
    state = kind;
    state_cbs.forEach(function (cb) { try { cb(kind, text); } catch (e) { console.error(e); } });
  }

  function describe_error(err, url) {
    if (err && AUTH_CODES[err.code]) return { kind: 'auth', text: 'The broker refused the user name or password (reason ' + err.code + '). Check them under Connection…; retrying.' };
    if (err && err.code && err.code >= 128) return { kind: 'error', text: 'The broker refused the connection (reason ' + err.code + ': ' + (err.message || '') + '); retrying.' };
    return { kind: 'error', text: 'Cannot reach the broker at ' + url + ' (' + ((err && err.message) || 'no answer') + '); retrying.' };
  }

  function stop() {
    if (retry_timer) { clearTimeout(retry_timer); retry_timer = null; }
    if (client) { client.removeAllListeners(); client.end(true); client = null; }
  }

  // Connects with the given settings; any earlier session ends first. The password is handed
  // to the client and kept nowhere else.
  function connect(url, user, password) {
    stop();
    ever_connected = false;
    var last_error = null;
    say('connecting', 'connecting to ' + url + ' …');
    var c = mqtt.connect(url, {
      protocolVersion: 5,
      clientId: 'car-console-' + Math.random().toString(16).slice(2, 10),
      username: user || undefined,
      password: password || undefined,
      clean: true,
      keepalive: 20,
      connectTimeout: 5000,
      reconnectPeriod: 0,   // the page schedules its own retries, so it can say when
      resubscribe: false
    });
    client = c;
    function retry(ms, text, kind) {
      if (client !== c) return;
      say(kind, text);
      if (retry_timer) clearTimeout(retry_timer);
      retry_timer = setTimeout(function () { retry_timer = null; if (client === c) c.reconnect(); }, ms);
    }
    var attempt_connected = false;   // the current attempt got as far as CONNACK
    c.on('connect', function () {
      ever_connected = true;
      attempt_connected = true;
      last_error = null;
      say('connected', 'connected to ' + url);
      subscriptions.forEach(function (opts, filter) { send_subscribe(c, filter, opts); });
    });
    c.on('reconnect', function () { attempt_connected = false; });
    c.on('error', function (err) { last_error = err; });
    c.on('close', function () {
      if (client !== c) return;
      var d = describe_error(last_error, url);
      if (last_error && AUTH_CODES[last_error.code]) retry(AUTH_RETRY_MS, d.text, d.kind);
      else if (attempt_connected) retry(RETRY_MS, 'Connection to the broker lost; reconnecting\u2026', 'lost');
      else retry(RETRY_MS, d.text, ever_connected ? 'lost' : d.kind);
      attempt_connected = false;
      last_error = null;
    });
    c.on('message', function (topic, payload) {
      var text;
      try { text = utf8.decode(payload); } catch (e) { return; }
      for (var i = 0; i < routes.length; i++) {
        if (topic.lastIndexOf(routes[i][0], 0) !== 0) continue;
        // A message the page cannot handle costs that message only, never the session.
        try { routes[i][1](topic, text); } catch (e) { dropped(topic, e); }
        return;
      }
    });
  }

  var dropped_count = 0;
  function dropped(topic, e) {
    if (dropped_count++ < 20) console.error('message on ' + topic + ' dropped: ' + (e && e.message));
  }

  // A subscription the account may not read is refused by the broker: noted, and no error.
  function send_subscribe(c, filter, opts) {
    var o = { qos: 0 };
    if (opts && opts.nl) o.nl = true;
    c.subscribe(filter, o, function (err, granted) {
      var g = granted && granted[0];
      if (err || (g && g.qos >= 128)) refused.set(filter, true);
      else refused.delete(filter);
    });
  }

  function subscribe(filter, opts) {
    if (subscriptions.has(filter)) return;
    subscriptions.set(filter, opts || {});
    if (client && client.connected) send_subscribe(client, filter, opts);
  }

  function unsubscribe(filter) {
    if (!subscriptions.has(filter)) return;
    subscriptions.delete(filter);
    if (client && client.connected) client.unsubscribe(filter);
  }

  // Sends one message; false when there is no session to send it on.
  function publish(topic, text) {
    if (!client || !client.connected) return false;
    client.publish(topic, text, { qos: 0, retain: false });
    return true;
  }

  C.conn = {
    connect: connect,
    subscribe: subscribe,
    unsubscribe: unsubscribe,
    publish: publish,
    connected: function () { return !!(client && client.connected); },
    state: function () { return state; },
    link: function () { return link; },
    refused: function (filter) { return refused.has(filter); },
    // Listeners hear (kind, text) on every change: connecting, connected, auth, error, lost.
    on_state: function (cb) { state_cbs.push(cb); },
    // Routes are tried in the order added; the longest prefixes go first.
    route: function (prefix, handler) { routes.push([prefix, handler]); routes.sort(function (a, b) { return b[0].length - a[0].length; }); }
  };
})(CarConsole);
