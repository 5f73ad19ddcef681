// The fleet as Prometheus metrics. Every per-vehicle series is rebuilt from the fleet table at
// each scrape, so a vehicle that dropped out (or changed version) leaves no series behind.
'use strict';
const client = require('prom-client');

const VEHICLE_LABELS = ['id', 'model', 'version'];
const STATES = ['live', 'late', 'offline'];

function registry(fleet, link) {
  const reg = new client.Registry();
  const labels = (v) => ({ id: v.id, model: v.model, version: v.version });
  // One snapshot per scrape, shared by all the collectors of that scrape.
  let snap = null;
  const vehicles = () => snap || (snap = fleet.snapshot());

  // One row per metric: name, help, type, the vehicle's value.
  const per_vehicle = [
    ['car_battery_volts', 'Battery voltage of the last heartbeat (volts).', client.Gauge, (v) => v.volts],
    ['car_current_amperes', 'Battery current of the last heartbeat (amperes).', client.Gauge, (v) => v.amperes],
    ['car_temperature_celsius', 'Board temperature of the last heartbeat (degrees Celsius).', client.Gauge, (v) => v.celsius],
    ['car_last_heartbeat_timestamp_seconds', 'When the last heartbeat arrived (Unix time, seconds).', client.Gauge, (v) => v.last_ms / 1000],
    ['car_heartbeat_period_seconds', "The model's heartbeat period (seconds).", client.Gauge, (v) => v.period_ms / 1000],
    ['car_heartbeats_total', 'Heartbeats received.', client.Counter, (v) => v.beats],
    ['car_heartbeats_late_total', "Heartbeats that came more than 1.5 of the model's periods after the one before.", client.Counter, (v) => v.late],
    ['car_online', '1 while heartbeats come (live or late), 0 after 3 periods without one.', client.Gauge, (v) => (v.state === 'offline' ? 0 : 1)],
  ];
  for (const [name, help, Type, value] of per_vehicle) {
    new Type({
      name,
      help,
      labelNames: VEHICLE_LABELS,
      registers: [reg],
      collect() {
        this.reset();
        for (const v of vehicles()) {
          const x = value(v);
          // A reading the heartbeat did not carry as a number has no sample.
          if (Number.isNaN(x)) continue;
          if (Type === client.Counter) this.inc(labels(v), x);
          else this.set(labels(v), x);
        }
      },
    });
  }
  new client.Gauge({
    name: 'car_fleet_vehicles',
    help: 'Vehicles known to the exporter, by state.',
    labelNames: ['state'],
    registers: [reg],
    collect() {
      const counts = { live: 0, late: 0, offline: 0 };
      for (const v of vehicles()) counts[v.state]++;
      for (const s of STATES) this.set({ state: s }, counts[s]);
    },
  });
  new client.Gauge({
    name: 'car_exporter_broker_connected',
    help: '1 while the exporter is connected to the broker and subscribed to the heartbeats.',
    registers: [reg],
    collect() {
      this.set(link.connected ? 1 : 0);
    },
  });
  new client.Counter({
    name: 'car_exporter_messages_refused_total',
    help: 'Messages on the heartbeat topics that were not taken, by reason.',
    labelNames: ['reason'],
    registers: [reg],
    collect() {
      this.reset();
      for (const [reason, n] of Object.entries(fleet.refused)) this.inc({ reason }, n);
    },
  });
  new client.Counter({
    name: 'car_exporter_vehicles_forgotten_total',
    help: 'Vehicles dropped after their silence, or to make room for a new one.',
    registers: [reg],
    collect() {
      this.reset();
      this.inc(fleet.forgotten);
    },
  });
  client.collectDefaultMetrics({ register: reg });

  // Scrapes run one after the other, so each one reads a single snapshot.
  let queue = Promise.resolve();
  const scrape = async () => {
    snap = null;
    try {
      return await reg.metrics();
    } finally {
      snap = null;
    }
  };
  return {
    content_type: reg.contentType,
    text() {
      const run = queue.then(scrape);
      queue = run.catch(() => {});
      return run;
    },
  };
}

module.exports = { registry };
