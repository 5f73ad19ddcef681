// What a simulated controller's board does, from the bridge's "sim/<ID>/outputs": the pulse
// widths and switch outputs as text, and a top-down picture moved by them: cars by a bicycle
// model, tanks by their two tracks, the other models as gauges of their channels.
'use strict';
(function (C) {
  var PERIOD_MS = 20;   // hardware PWM period of pins 21 and 2

  function pulse_ms(out, pin) {
    var v = out.pwm && out.pwm[pin];
    if (v === undefined) return null;
    var range = (out.pwm_range && out.pwm_range[pin]) || 1000;
    return v * PERIOD_MS / range;
  }

  // -1 .. 1 from a servo-style channel: 1.5 ms is rest, 1.1 ms / 1.9 ms full one way or the other.
  function servo_level(out, pin) {
    var ms = pulse_ms(out, pin);
    if (ms === null) return 0;
    return Math.max(-1, Math.min(1, (ms - 1.5) / 0.4));
  }

  // Track speeds (-1 .. 1, forward positive) and the car's speed and steering from the outputs.
  function motion(model, out) {
    var p21 = out.pwm ? out.pwm[21] : undefined;
    switch (model.code) {
    case '0101':
      return { speed: -servo_level(out, 21), steer: steer_deg(out) };
    case '0102': {
      var duty = p21 || 0, dir = out.digital && out.digital[26];
      // The motor stage runs forward with the direction level high and a duty that falls as
      // the speed rises; in reverse the duty rises with the speed.
      var speed = dir ? (1000 - duty) / 1000 : -duty / 1000;
      if (!dir && duty === 0) speed = 0;
      return { speed: speed, steer: steer_deg(out) };
    }
    case '0202': case '0206': {
      // Throttle on pin 2, turn on pin 21, mixed into the two tracks on the vehicle.
      var thr = servo_level(out, 2), turn = servo_level(out, 21);
      return { left: clamp(thr + turn), right: clamp(thr - turn) };
    }
    case '0203':
      return { left: servo_level(out, 21), right: -servo_level(out, 2) };
    }
    return null;
  }

  function clamp(x) { return Math.max(-1, Math.min(1, x)); }

  // Steering servo: 90 degrees straight ahead, above 90 to the left; the wheels turn at most
  // 35 degrees either way.
  function steer_deg(out) {
    var ms = pulse_ms(out, 2);
    if (ms === null) return 0;
    var servo = (ms - 0.5) * 90;
    return Math.max(-35, Math.min(35, (servo - 90) * 35 / 90));
  }

  // ---- picture

  // The picture of one vehicle's view; its place in the arena (a pose) belongs to the vehicle,
  // so re-opening the view finds it where it was.
  function Scene(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.p = this.new_pose();
  }
  Scene.prototype.new_pose = function () {
    return { x: this.canvas.width / 2, y: this.canvas.height / 2, heading: -Math.PI / 2, trail: [], last_t: 0 };
  };
  Scene.prototype.use = function (pose) {
    this.p = pose;
    pose.last_t = 0;   // no jump for the time the view was closed
  };

  var MAX_SPEED = 90;   // px/s at full throttle
  var WHEELBASE = 34, TRACK_WIDTH = 30;

  Scene.prototype.step = function (model, out, angle, t) {
    var p = this.p;
    var dt = p.last_t ? Math.min(0.1, (t - p.last_t) / 1000) : 0;
    p.last_t = t;
    var m = motion(model, out);
    if (m && m.speed !== undefined) {
      var v = m.speed * MAX_SPEED, d = m.steer * Math.PI / 180;
      p.heading -= v / WHEELBASE * Math.tan(d) * dt;   // left steer turns counter-clockwise
      this.advance(v * dt);
    } else if (m) {
      var vl = m.left * MAX_SPEED, vr = m.right * MAX_SPEED;
      p.heading += (vl - vr) / TRACK_WIDTH * dt;
      this.advance((vl + vr) / 2 * dt);
    }
    this.draw(model, out, m, angle);
  };

  var EDGE = 24;   // the arena's walls: the vehicle stops against them, it never wraps round

  Scene.prototype.advance = function (dist) {
    var p = this.p, w = this.canvas.width, h = this.canvas.height;
    var x = Math.max(EDGE, Math.min(w - EDGE, p.x + Math.cos(p.heading) * dist));
    var y = Math.max(EDGE, Math.min(h - EDGE, p.y + Math.sin(p.heading) * dist));
    if (x !== p.x || y !== p.y) {
      p.x = x; p.y = y;
      p.trail.push([x, y]);
      if (p.trail.length > 200) p.trail.shift();
    }
  };

  Scene.prototype.draw = function (model, out, m, angle) {
    var g = this.ctx, w = this.canvas.width, h = this.canvas.height;
    g.clearRect(0, 0, w, h);
    g.fillStyle = '#f4f6f2';
    g.fillRect(0, 0, w, h);
    g.strokeStyle = '#dde2d8';
    g.lineWidth = 1;
    for (var gx = 0; gx < w; gx += 30) { g.beginPath(); g.moveTo(gx, 0); g.lineTo(gx, h); g.stroke(); }
    for (var gy = 0; gy < h; gy += 30) { g.beginPath(); g.moveTo(0, gy); g.lineTo(w, gy); g.stroke(); }
    if (!m) { this.gauges(model, out); return; }
    g.strokeStyle = '#8b98a9';
    g.lineWidth = 2;
    g.strokeRect(EDGE / 2, EDGE / 2, w - EDGE, h - EDGE);
    g.fillStyle = '#9db0c8';
    this.p.trail.forEach(function (q) { g.fillRect(q[0] - 1, q[1] - 1, 2, 2); });
    // Where the picture stands, for whoever reads the page without seeing it.
    var pose = Math.round(this.p.x) + ',' + Math.round(this.p.y);
    if (this.canvas.dataset.pose !== pose) this.canvas.dataset.pose = pose;
    g.save();
    g.translate(this.p.x, this.p.y);
    g.rotate(this.p.heading + Math.PI / 2);
    if (m.speed !== undefined) draw_car(g, m); else draw_tank(g, m, model, angle);
    g.restore();
    g.fillStyle = '#333';
    g.font = '12px sans-serif';
    g.fillText(m.speed !== undefined ? 'speed ' + pct(m.speed) + ', steering ' + m.steer.toFixed(0) + '\u00b0'
      : 'left track ' + pct(m.left) + ', right track ' + pct(m.right), 8, h - 8);
  };

  function pct(x) { return Math.round(x * 100) + ' %'; }

  function draw_car(g, m) {
    g.fillStyle = '#2e6fb5';
    g.fillRect(-12, -22, 24, 44);
    g.fillStyle = '#222';
    [[-15, 12], [11, 12]].forEach(function (p) { g.fillRect(p[0], p[1], 4, 9); });
    [[-13, -17], [13, -17]].forEach(function (p) {
      g.save(); g.translate(p[0], p[1]); g.rotate(-m.steer * Math.PI / 180); g.fillRect(-2, -5, 4, 10); g.restore();
    });
    g.fillStyle = '#cde';
    g.fillRect(-8, -14, 16, 8);
  }

  function draw_tank(g, m, model, angle) {
    g.fillStyle = '#556b2f';
    g.fillRect(-14, -20, 28, 40);
    g.fillStyle = '#222';
    g.fillRect(-19, -22, 6, 44);
    g.fillRect(13, -22, 6, 44);
    // The turret turns by the angle stream, 0 degrees straight ahead, as on the dial.
    g.save();
    if (model.angle && typeof angle === 'number') g.rotate(angle * Math.PI / 180);
    g.fillStyle = '#3d4f22';
    g.beginPath(); g.arc(0, 0, 9, 0, 2 * Math.PI); g.fill();
    g.fillRect(-2, -30, 4, 26);
    g.restore();
  }

  // Gauges of the two channels for the models without a picture of their own. The motor
  // channels of the excavator and the bulldozer read 0.5 to 2.5 ms across a half circle; a
  // model's stepped servos (the model facts' servos: the head's pan and tilt) are drawn as they
  // turn: 0.5 to 2.5 ms across their scale (270 degrees: 135 degrees per ms) on a dial of that
  // angle, the needle at the angle its label gives, with the servo's travel marked.
  var GAUGES = {
    '0103': [[2, 'travel (pin 2)'], [21, 'slew (pin 21)']],
    '0104': [[21, 'drive (pin 21)'], [2, 'steering (pin 2)']]
  };

  // A servo's angle (degrees on its scale, 270 unless given) from a pulse width.
  function servo_deg(ms, scale) {
    scale = scale || 270;
    return Math.max(0, Math.min(scale, (ms - 0.5) * scale / 2));
  }

  Scene.prototype.gauges = function (model, out) {
    var servos = model.servos || [], servo = servos.length > 0;
    var g = this.ctx, list = servo ? servos.map(function (s) { return [s.pin, s.axis + ' (pin ' + s.pin + ')', s.low_deg, s.high_deg, s.scale_deg]; })
      : GAUGES[model.code] || [[21, 'pin 21'], [2, 'pin 2']];
    var w = this.canvas.width, shown = [];
    list.forEach(function (row, i) {
      var cx = w / 4 + i * w / 2, cy = servo ? 120 : 150, r = servo ? 72 : 80;
      var ms = pulse_ms(out, row[0]), scale = row[4] || 270;
      // Dial angles in the canvas' terms (0 is to the right, clockwise): the half circle runs
      // from 180 to 360 degrees, a servo dial of 270 degrees from 135 through 270 (up) to 405.
      var sweep = servo ? scale * Math.PI / 180 : Math.PI, from = servo ? 1.5 * Math.PI - sweep / 2 : Math.PI;
      g.strokeStyle = '#888'; g.lineWidth = 10;
      g.beginPath(); g.arc(cx, cy, r, from, from + sweep); g.stroke();
      if (servo) {
        g.strokeStyle = '#5b8fc7';
        g.beginPath(); g.arc(cx, cy, r, from + sweep * row[2] / scale, from + sweep * row[3] / scale); g.stroke();
      }
      if (ms !== null) {
        var f = servo ? servo_deg(ms, scale) / scale : Math.max(0, Math.min(1, (ms - 0.5) / 2));
        var a = from + f * sweep;
        g.strokeStyle = '#c0392b'; g.lineWidth = 3;
        g.beginPath(); g.moveTo(cx, cy); g.lineTo(cx + Math.cos(a) * (r - 8), cy + Math.sin(a) * (r - 8)); g.stroke();
        // The needle's turn from the dial's start, on the dial's own scale.
        shown.push(row[1] + ' needle ' + ((a - from) / sweep * (servo ? scale : 2)).toFixed(0));
      }
      g.fillStyle = '#333'; g.font = '13px sans-serif'; g.textAlign = 'center';
      var text = ms === null ? '-' : ms.toFixed(2) + ' ms';
      if (servo && ms !== null) text += ', ' + servo_deg(ms, scale).toFixed(0) + '\u00b0';
      shown.push(row[1] + ' label ' + text);
      g.fillText(row[1], cx, cy + (servo ? r + 22 : 22));
      g.fillText(text, cx, cy + (servo ? r + 40 : 40));
      g.textAlign = 'start';
    });
    var key = shown.join('; ');
    if (this.canvas.dataset.gauges !== key) this.canvas.dataset.gauges = key;
  };

  // ---- the outputs as text

  function outputs_text(model, out) {
    var rows = [];
    [21, 2].forEach(function (pin) {
      var v = out.pwm && out.pwm[pin];
      if (v === undefined) return;
      rows.push(['pin ' + pin + ' (PWM)', v + ' = ' + pulse_ms(out, pin).toFixed(2) + ' ms', 'pwm-' + pin]);
    });
    var soft = out.soft || {};
    Object.keys(soft).sort(function (a, b) { return a - b; }).forEach(function (pin) {
      var name = C.proto.output_name(model, +pin);
      var label = name === 'pin ' + pin ? name + ' (soft PWM)' : name;
      rows.push([label, soft[pin] + ' %', 'soft-' + pin]);
    });
    var dig = out.digital || {};
    var on = Object.keys(dig).filter(function (p) { return dig[p]; }).sort(function (a, b) { return a - b; });
    rows.push(['outputs on', on.length ? on.map(function (p) { return C.proto.output_name(model, +p).replace(/^pin /, ''); }).join(', ') : 'none', 'digital']);
    return rows;
  }

  C.sim = { Scene: Scene, outputs_text: outputs_text, pulse_ms: pulse_ms, motion: motion, servo_deg: servo_deg };
})(CarConsole);
