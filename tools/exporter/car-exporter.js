#!/usr/bin/env node
// car-exporter: reads the fleet's heartbeats from the broker (dev2app/+, read only) and serves
// them to Prometheus on /metrics.
//   car-exporter [--broker URL] [--user U] [--password-file F] [--cafile F] [--listen HOST:PORT]
//                [--forget-after SECONDS] [--max-vehicles N] [--models FILE]
// Each option has an environment variable (below) for the service's EnvironmentFile; an option
// given on the command line wins. Port 0 takes a free port. Prints "listening on HOST:PORT" once
// it serves; ends cleanly on SIGTERM or SIGINT.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const mqtt = require('mqtt');
const { Fleet } = require('./fleet');
const { registry } = require('./metrics');
const { load_periods } = require('./periods');

// option, environment variable, default, meaning
const OPTIONS = [
  ['--broker', 'CAR_EXPORTER_BROKER', 'mqtt://127.0.0.1:1883', 'broker URL (mqtt:// or mqtts://)'],
  ['--user', 'CAR_EXPORTER_USER', '', 'broker account (the exporter role)'],
  ['--password-file', 'CAR_EXPORTER_PASSWORD_FILE', '', "file whose first line is the account's password"],
  ['--cafile', 'CAR_EXPORTER_CAFILE', '', 'CA certificate of a TLS broker'],
  ['--listen', 'CAR_EXPORTER_LISTEN', '127.0.0.1:9647', 'address of the metrics page'],
  ['--forget-after', 'CAR_EXPORTER_FORGET_AFTER_S', '86400', 'seconds of silence after which a vehicle drops out'],
  ['--max-vehicles', 'CAR_EXPORTER_MAX_VEHICLES', '5000', 'most vehicles held at once'],
  ['--models', 'CAR_EXPORTER_MODELS', '', 'the model table (default: beside the program, else the source tree)'],
];

function usage() {
  const lines = OPTIONS.map(([o, e, d, m]) => `  ${o.padEnd(16)} ${m} (${e}${d ? ', default ' + d : ''})`);
  return 'usage: car-exporter [OPTION VALUE]...\n' + lines.join('\n') + '\n';
}

function fail(why) {
  process.stderr.write('car-exporter: ' + why + '\n');
  process.exit(2);
}

function parse_args(argv, env) {
  const o = {};
  for (const [opt, name, def] of OPTIONS) o[opt] = env[name] !== undefined && env[name] !== '' ? env[name] : def;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '-h' || argv[i] === '--help') {
      process.stdout.write(usage());
      process.exit(0);
    }
    if (!OPTIONS.some(([opt]) => opt === argv[i])) fail('unknown argument: ' + argv[i] + '\n' + usage());
    if (i + 1 >= argv.length) fail(argv[i] + ' needs a value');
    o[argv[i]] = argv[++i];
  }
  return o;
}

function whole_number(text, what, min) {
  if (!/^\d{1,9}$/.test(text) || Number(text) < min) fail(`${what}: not a whole number of at least ${min}: ${text}`);
  return Number(text);
}

function listen_address(text) {
  const m = /^(\[[0-9a-fA-F:.]+\]|[^:\s]+):(\d{1,5})$/.exec(text);
  if (!m || Number(m[2]) > 65535) fail('--listen: not HOST:PORT: ' + text);
  return { host: m[1].replace(/^\[|\]$/g, ''), port: Number(m[2]) };
}

function main() {
  const o = parse_args(process.argv.slice(2), process.env);
  const listen = listen_address(o['--listen']);
  const forget_s = whole_number(o['--forget-after'], '--forget-after', 1);
  const max_vehicles = whole_number(o['--max-vehicles'], '--max-vehicles', 1);
  let periods;
  try {
    periods = load_periods(o['--models'] || undefined);
  } catch (e) {
    fail('cannot read the model table: ' + e.message);
  }
  const connect = {
    protocolVersion: 5,
    clientId: `car-exporter-${os.hostname()}-${process.pid}`.slice(0, 64),
    clean: true,
    keepalive: 30,
    reconnectPeriod: 2000,
    // Subscribed again by the connect handler below, after every connection.
    resubscribe: false,
    connectTimeout: 10000,
    // The broker drops anything larger for this client instead of sending it.
    properties: { maximumPacketSize: 64 * 1024 },
  };
  if (o['--user']) connect.username = o['--user'];
  try {
    if (o['--password-file']) connect.password = fs.readFileSync(o['--password-file'], 'utf8').split('\n')[0];
    if (o['--cafile']) connect.ca = fs.readFileSync(o['--cafile']);
  } catch (e) {
    fail(e.message);
  }

  const fleet = new Fleet({ periods, forget_after_ms: forget_s * 1000, max_vehicles });
  const link = { connected: false };
  const metrics = registry(fleet, link);

  const server = http.createServer((req, res) => {
    const url = (req.url || '').split('?')[0];
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' }).end();
    } else if (url === '/metrics') {
      metrics.text().then(
        (text) => res.writeHead(200, { 'Content-Type': metrics.content_type }).end(text),
        (e) => res.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(e.message) + '\n'),
      );
    } else if (url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/plain' }).end('car-exporter: the metrics are on /metrics\n');
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
    }
  });
  server.on('error', (e) => fail('cannot serve on ' + o['--listen'] + ': ' + e.message));
  server.listen(listen.port, listen.host, () => {
    const a = server.address();
    process.stdout.write(`listening on ${a.family === 'IPv6' ? '[' + a.address + ']' : a.address}:${a.port}\n`);
  });

  let stopping = false;
  const broker = mqtt.connect(o['--broker'], connect);
  // Counted as connected once the heartbeats are subscribed: an account the broker does not let
  // read them is as good as no broker.
  broker.on('connect', () => {
    fleet.link_gap();
    process.stdout.write('connected to the broker\n');
    broker.subscribe('dev2app/+', { qos: 0 }, (err, granted) => {
      if (err || !granted || !granted.length || granted[0].qos > 2) {
        process.stderr.write('car-exporter: the broker refused the subscription to dev2app/+\n');
        return;
      }
      link.connected = true;
    });
  });
  broker.on('close', () => {
    if (link.connected && !stopping) process.stdout.write('lost the broker; reconnecting\n');
    link.connected = false;
  });
  // While the broker stays away the same error comes every retry: said again once a minute.
  let said = { text: '', at: 0 };
  broker.on('error', (e) => {
    const now = Date.now();
    if (e.message === said.text && now - said.at < 60000) return;
    said = { text: e.message, at: now };
    process.stderr.write('car-exporter: broker: ' + e.message + '\n');
  });
  broker.on('message', (topic, payload, packet) => fleet.message(topic, payload, Boolean(packet && packet.retain)));

  // The forget time is kept even while nobody scrapes.
  const sweeper = setInterval(() => fleet.sweep(), 60 * 1000);
  const stop = () => {
    if (stopping) return;
    stopping = true;
    clearInterval(sweeper);
    server.close();
    server.closeAllConnections();
    broker.end(true, () => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
