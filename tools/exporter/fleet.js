// What the exporter knows of each vehicle, from its heartbeats alone: the last readings, when it
// was last heard, how many heartbeats came and how many of them late. The table is bounded: a
// vehicle silent for the forget time drops out, and a full table takes a new ID only in place of
// one that is offline.
'use strict';

const TOPIC_PREFIX = 'dev2app/';
// Longest ID the controller's start-up reads from its ID file.
const ID_MAX = 29;
// A real heartbeat is about 200 bytes; anything this big is not one.
const PAYLOAD_MAX = 4096;
const VERSION_MAX = 64;
// A heartbeat is late when more than 1.5 periods passed since the one before; a vehicle is
// offline once 3 periods passed without one (the console reads liveness the same way).
const LATE_PERIODS = 1.5;
const OFFLINE_PERIODS = 3;
const DEFAULT_PERIOD_MS = 3000;

// The ID as the controller could have it: printable ASCII without blanks, the topic separator
// or the MQTT wildcards, no longer than start-up reads.
function valid_id(id) {
  if (typeof id !== 'string' || id.length < 1 || id.length > ID_MAX) return false;
  for (let i = 0; i < id.length; i++) {
    const c = id.charCodeAt(i);
    if (c <= 0x20 || c >= 0x7f || c === 0x2f || c === 0x2b || c === 0x23) return false;
  }
  return true;
}

// "12.00" (the controller formats with %.2f); a number is taken too. Anything else is NaN.
const DECIMAL = /^-?\d{1,9}(\.\d{1,9})?$/;
function reading(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? v : NaN;
  if (typeof v === 'string' && DECIMAL.test(v)) return Number(v);
  return NaN;
}

// "45.00°C"; empty until the board's thermal file was read.
const CELSIUS = /^(-?\d{1,4}(?:\.\d{1,9})?)\s?°C$/;
function celsius(v) {
  const m = typeof v === 'string' ? CELSIUS.exec(v) : null;
  return m ? Number(m[1]) : NaN;
}

// The version file's first line, line feed and all: trimmed, cut and made printable, since it
// becomes a label value.
function version_label(v) {
  if (typeof v !== 'string') return '';
  return v.trim().slice(0, VERSION_MAX).replace(/[\u0000-\u001f\u007f]/g, '?');
}

class Fleet {
  // periods: Map of model code to heartbeat period (ms); now: the clock (ms since the epoch).
  constructor({ periods, forget_after_ms = 24 * 3600 * 1000, max_vehicles = 5000, now = Date.now }) {
    this.periods = periods;
    this.forget_after_ms = forget_after_ms;
    this.max_vehicles = max_vehicles;
    this.now = now;
    // In order of the last heartbeat, oldest first (each heartbeat moves its vehicle to the end).
    this.vehicles = new Map();
    this.refused = { topic: 0, retained: 0, size: 0, json: 0, type: 0, full: 0 };
    this.forgotten = 0;
  }

  // One message from the broker. Returns null when it was taken as a heartbeat, else the reason
  // it was refused (a key of this.refused). A retained message is old news whenever it comes
  // (the controller retains nothing), so it never counts as a heartbeat.
  message(topic, payload, retained = false) {
    const why = this.take(topic, payload, retained);
    if (why) this.refused[why]++;
    return why;
  }

  take(topic, payload, retained) {
    if (typeof topic !== 'string' || !topic.startsWith(TOPIC_PREFIX)) return 'topic';
    const id = topic.slice(TOPIC_PREFIX.length);
    if (!valid_id(id)) return 'topic';
    if (retained) return 'retained';
    if (payload.length > PAYLOAD_MAX) return 'size';
    let msg;
    try {
      msg = JSON.parse(payload.toString('utf8'));
    } catch (e) {
      return 'json';
    }
    if (!msg || typeof msg !== 'object' || !msg.head || msg.head.message_type !== 1) return 'type';
    const body = msg.body;
    if (!body || typeof body !== 'object') return 'type';

    const t = this.now();
    this.sweep(t);
    let v = this.vehicles.get(id);
    if (!v) {
      if (this.vehicles.size >= this.max_vehicles && !this.evict_offline(t)) return 'full';
      const code = id.slice(2, 6);
      const known = this.periods.has(code);
      v = {
        id,
        model: known ? code : 'unknown',
        period_ms: known ? this.periods.get(code) : DEFAULT_PERIOD_MS,
        beats: 0,
        late: 0,
        last_ms: 0,
        judged: false,
      };
    } else {
      this.vehicles.delete(id);
      if (v.judged && t - v.last_ms > LATE_PERIODS * v.period_ms) v.late++;
    }
    v.version = version_label(body.version);
    v.volts = reading(body.V);
    v.amperes = reading(body.I);
    v.celsius = celsius(body.Tem);
    v.beats++;
    v.last_ms = t;
    v.judged = true;
    this.vehicles.set(id, v);
    return null;
  }

  // The exporter's own link was down: the next heartbeat of each vehicle says nothing about the
  // vehicle's timing, so it is not judged late.
  link_gap() {
    for (const v of this.vehicles.values()) v.judged = false;
  }

  // Drops the vehicles silent for the forget time (the oldest are first).
  sweep(t = this.now()) {
    for (const [id, v] of this.vehicles) {
      if (t - v.last_ms <= this.forget_after_ms) break;
      this.vehicles.delete(id);
      this.forgotten++;
    }
  }

  // Makes room for a new ID by dropping the longest-silent vehicle, if it is offline.
  evict_offline(t) {
    const first = this.vehicles.values().next();
    if (first.done || this.state(first.value, t) !== 'offline') return false;
    this.vehicles.delete(first.value.id);
    this.forgotten++;
    return true;
  }

  state(v, t = this.now()) {
    const age = t - v.last_ms;
    if (age > OFFLINE_PERIODS * v.period_ms) return 'offline';
    if (age > LATE_PERIODS * v.period_ms) return 'late';
    return 'live';
  }

  // Every vehicle with its state now, after the sweep.
  snapshot() {
    const t = this.now();
    this.sweep(t);
    const out = [];
    for (const v of this.vehicles.values()) out.push({ ...v, state: this.state(v, t) });
    return out;
  }
}

module.exports = { Fleet, valid_id, reading, celsius, version_label, ID_MAX, PAYLOAD_MAX };
