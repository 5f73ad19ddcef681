// Gamepad (the browser's Gamepad API, standard mapping): in the vehicle view the left stick
// drives (up and down) and turns (left and right) as the on-screen stick does, the bottom face
// button (A, cross) is STOP, the right trigger fires on the tanks that fire. A stick inside the
// dead zone is let go. After a STOP, or after the page let the controls go (focus lost, the
// connection dropped), the stick does nothing until it has been back in the middle, so a pad
// still pushed cannot drive again by itself. In the fleet view the STOP button stops every
// shown vehicle. The pad is read once a frame, only while one is connected.
'use strict';
(function (C) {
  var DEAD = 0.2;              // radial dead zone of the left stick
  var STOP_BUTTON = 0, FIRE_BUTTON = 7, PRESSED = 0.5;
  var $ = function (id) { return document.getElementById(id); };
  var frame = 0;
  var pad = { index: -1, holding: false, latched: false, stop: false, fire: false };

  function pressed(b) { return !!b && (b.pressed || b.value > PRESSED); }

  function first_pad() {
    var pads = navigator.getGamepads ? navigator.getGamepads() : [];
    for (var i = 0; i < pads.length; i++) if (pads[i] && pads[i].connected !== false) return pads[i];
    return null;
  }

  function show(text) {
    var s = $('pad-state');
    if (s && s.textContent !== text) s.textContent = text;
  }

  function let_go() {
    if (pad.holding && C.vehicle.pad_stick) C.vehicle.pad_stick(null);
    pad.holding = false;
    if (pad.fire && C.vehicle.fire) C.vehicle.fire(false);
    pad.fire = false;
  }

  function read() {
    frame = 0;
    var gp = first_pad();
    if (!gp) { let_go(); show(''); return; }
    frame = requestAnimationFrame(read);
    var ax = gp.axes || [], bt = gp.buttons || [];
    var x = +ax[0] || 0, y = -(+ax[1] || 0);
    var centred = Math.sqrt(x * x + y * y) <= DEAD;
    var stop_now = pressed(bt[STOP_BUTTON]), fire_now = pressed(bt[FIRE_BUTTON]);
    var in_vehicle = !!(C.vehicle.current && C.vehicle.current());

    if (stop_now && !pad.stop) {
      if (in_vehicle) { let_go(); if (C.vehicle.stop) C.vehicle.stop(); } else if (C.stopmany) C.stopmany.stop_shown();
      pad.latched = true;
    }
    pad.stop = stop_now;
    if (!in_vehicle) { let_go(); show('gamepad: STOP (A) stops all shown'); return; }

    // Someone else let the controls go while the pad held them.
    if (pad.holding && C.vehicle.pad_held && !C.vehicle.pad_held()) { pad.holding = false; pad.latched = true; }
    if (centred) pad.latched = false;
    if (centred || pad.latched) {
      if (pad.holding) { C.vehicle.pad_stick(null); pad.holding = false; }
    } else if (C.vehicle.pad_stick) {
      pad.holding = C.vehicle.pad_stick(Math.max(-1, Math.min(1, x)), Math.max(-1, Math.min(1, y)));
    }

    if (fire_now !== pad.fire && C.vehicle.fire) C.vehicle.fire(fire_now);
    pad.fire = fire_now;
    show('gamepad: ' + (pad.latched && !centred ? 'stopped, bring the stick back to the middle' : pad.holding ? 'driving' : 'ready') +
      ' (left stick drives, A stops, right trigger fires)');
  }

  function start() { if (!frame) frame = requestAnimationFrame(read); }

  function init() {
    var drive = $('drive-panel');
    if (drive && !$('pad-state')) {
      var p = document.createElement('p');
      p.id = 'pad-state';
      p.className = 'hint pad-state';
      p.setAttribute('role', 'status');
      drive.appendChild(p);
    }
    window.addEventListener('gamepadconnected', start);
    window.addEventListener('gamepaddisconnected', function () { if (!first_pad()) let_go(); });
    // A hidden page gets no pad input: the vehicle view lets its controls go, and so does the pad.
    document.addEventListener('visibilitychange', function () { if (document.hidden) { let_go(); pad.latched = true; } });
    if (first_pad()) start();
  }

  C.gamepad = { init: init, DEAD: DEAD };
})(CarConsole);
