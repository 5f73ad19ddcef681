// The page: the connection form, the credentials held in memory, the banner that says what the
// connection is doing, and the two views chosen by the address's "#/" or "#/v/<ID>".
'use strict';
(function (C) {
  var $ = function (id) { return document.getElementById(id); };
  // Defaults of the form; an installation may provide settings.js, which sets
  // window.CAR_CONSOLE_SETTINGS = { url, user, password, token, token_valid_s, connect }.
  var settings = window.CAR_CONSOLE_SETTINGS || {};
  var cred = { token: '', expiry_s: 0 };

  function default_url() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + (location.host || '127.0.0.1:8080') + '/mqtt';
  }

  function local_input_value(secs) {
    var d = new Date(secs * 1000);
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + 'T' + two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function show_state(kind, text) {
    var s = $('conn-state');
    s.textContent = kind === 'connected' ? 'connected' : kind === 'connecting' ? 'connecting…' : kind === 'auth' ? 'login refused' : kind === 'lost' ? 'connection lost' : 'broker unreachable';
    s.className = 'conn conn-' + kind;
    var b = $('banner');
    if (kind === 'connected') { b.classList.add('hidden'); b.textContent = ''; return; }
    b.textContent = text;
    b.className = 'banner banner-' + kind;
  }

  function show_token() {
    var t = $('token-state');
    if (!cred.token) { t.textContent = 'no token'; return; }
    var left = cred.expiry_s - Date.now() / 1000;
    t.textContent = 'token \u2022\u2022\u2022\u2022\u2022\u2022 (' + cred.token.length + ' characters), ' + (left > 0 ? 'valid ' + Math.round(left / 60) + ' min more' : 'expired');
    t.className = 'token-state' + (left > 0 ? '' : ' expired');
  }

  // The token field after a connection holds a stand-in for the token kept in memory: left as
  // it is, the token stays; emptied, there is no token; typed over, the new one counts.
  var KEPT = '\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022';

  function submit(e) {
    if (e) { e.preventDefault(); from_settings = false; }
    var url = $('f-url').value.trim();
    var tf = $('f-token');
    if (!(tf.dataset.kept === '1' && tf.value === KEPT)) cred.token = tf.value;
    var exp = new Date($('f-expiry').value).getTime();
    cred.expiry_s = isFinite(exp) ? Math.floor(exp / 1000) : 0;
    var password = $('f-password').value;
    // The secrets leave the form: the client holds the password, cred the token.
    $('f-password').value = '';
    $('f-password').placeholder = password || last_password ? '(kept in memory; type to change)' : '';
    tf.value = cred.token ? KEPT : '';
    tf.dataset.kept = cred.token ? '1' : '';
    if (!password && last_password) password = last_password;
    last_password = password;
    show_token();
    $('login').classList.add('collapsed');
    C.conn.connect(url, $('f-user').value.trim(), password);
  }
  var last_password = '';

  // A page that connected with tools/console's settings finds a restarted tools/console (on the
  // same port, with a new password) by itself: a refused login reads settings.js again and
  // connects with what it holds now. Not once the operator has typed a connection of their own.
  var from_settings = false, rereading = false;
  function reread_settings() {
    if (!from_settings || rereading) return;
    rereading = true;
    var tag = document.createElement('script');
    tag.src = 'settings.js?t=' + Date.now();
    tag.onload = tag.onerror = function () {
      tag.remove();
      rereading = false;
      var n = window.CAR_CONSOLE_SETTINGS || {};
      var fresh = n.connect && typeof n.password === 'string' && n.password !== last_password;
      if (fresh) {
        $('f-url').value = typeof n.url === 'string' ? n.url : default_url();
        $('f-user').value = typeof n.user === 'string' ? n.user : '';
        $('f-password').value = n.password;
        if (typeof n.token === 'string') { $('f-token').value = n.token; $('f-token').dataset.kept = ''; }
      }
      delete n.password;
      delete n.token;
      if (fresh) submit();
    };
    document.head.appendChild(tag);
  }

  // Focus follows the view: into the vehicle's title when one opens, back to its card when
  // the fleet comes back.
  function route() {
    var m = /^#\/v\/(.+)$/.exec(location.hash);
    var was = C.vehicle.current();
    if (m && C.vehicle.open(decodeURIComponent(m[1]))) {
      $('fleet-view').classList.add('hidden');
      $('vehicle-view').classList.remove('hidden');
      $('v-title').focus();
    } else {
      C.vehicle.close();
      $('vehicle-view').classList.add('hidden');
      $('fleet-view').classList.remove('hidden');
      var card = was && document.querySelector('.card[data-id="' + CSS.escape(was.id) + '"]');
      if (card) card.focus();
    }
  }

  function init() {
    $('f-url').value = settings.url || default_url();
    $('f-user').value = settings.user || '';
    $('f-password').value = settings.password || '';
    $('f-token').value = settings.token || '';
    $('f-expiry').value = local_input_value(Math.floor(Date.now() / 1000) + (settings.token_valid_s || 3600));
    $('login-form').addEventListener('submit', submit);
    $('f-token').addEventListener('input', function () { $('f-token').dataset.kept = ''; });
    $('show-login').addEventListener('click', function () { $('login').classList.toggle('collapsed'); });
    C.conn.on_state(show_state);
    C.conn.on_state(function (kind) { if (kind === 'auth') reread_settings(); });
    C.fleet.init();
    C.vehicle.init();
    window.addEventListener('hashchange', route);
    route();
    setInterval(show_token, 10000);
    show_token();
    if (settings.connect) { from_settings = true; submit(); }
    // The settings held the demo's password: drop the page's reference to it.
    delete settings.password;
    delete settings.token;
  }

  C.app = { cred: function () { return cred; } };
  init();
})(CarConsole);
