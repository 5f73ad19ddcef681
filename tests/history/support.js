// What the history tests and the benchmark start on loopback: a mosquitto broker with the
// exporter's read-only account, car-exporter, and Debian's Prometheus with the fleet's rules;
// plus the controller's heartbeat text, for publishers that stand in for vehicles.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { ROOT, Children, sleep, until, free_port, port_open } = require('../js/support');

const EXPORTER = path.join(ROOT, 'tools', 'exporter', 'car-exporter.js');
const RULES = path.join(ROOT, 'packaging', 'prometheus', 'car-fleet.rules.yml');

// Polls fn until it returns a truthy value, as until() does; an error it throws counts as "not
// yet", for the servers here answer only once they are up.
const wait_for = (what, fn, timeout_ms = 30000, every_ms = 250) => until(what, timeout_ms, fn, { every_ms, retry: true });

// The exact heartbeat a controller sends: compact, "body" before "head", the readings as texts,
// the version with its line feed.
function heartbeat_text(id, { volts = 12, amperes = 0.1, celsius = 45, version = 'bench\n', ip = '127.0.0.1' } = {}) {
  return JSON.stringify({
    body: { ip, ID: 'app2dev/' + id, V: volts.toFixed(2), I: amperes.toFixed(2), Tem: celsius.toFixed(2) + '°C', version },
    head: { message_type: 1 },
  });
}

// Children and folders of one test file, ended and removed by close() (newest first); each
// child's output goes to NAME.log in the folder.
class Scene {
  constructor(name) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `car-${name}-`));
    fs.chmodSync(this.dir, 0o755);
    this.children = new Children();
  }

  spawn(name, cmd, args, env = {}) {
    return this.children.start(cmd, args, { env, log: path.join(this.dir, name + '.log'), grace_ms: 5000 });
  }

  stop(child) {
    return this.children.stop(child);
  }

  async close() {
    await this.children.stop_all();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  text(child) {
    return child.text();
  }
}

// A mosquitto broker on a loopback port: the account "exporter" reads dev2app/+ only, "fleet"
// (the vehicles, and whatever a hostile one sends) writes any topic. With tls, the listener speaks
// TLS with a certificate for 127.0.0.1 from a CA of its own (ca.crt in its folder). start() again
// after stop() keeps the port.
class Broker {
  constructor(scene, { name = 'broker', tls = false } = {}) {
    this.scene = scene;
    this.name = name;
    this.tls = tls;
    this.dir = path.join(scene.dir, name);
    fs.mkdirSync(this.dir);
    this.accounts = { exporter: 'exporter-' + process.pid, fleet: 'fleet-' + process.pid };
    const pw = path.join(this.dir, 'passwd');
    for (const [user, password] of Object.entries(this.accounts)) {
      execFileSync('mosquitto_passwd', [...(fs.existsSync(pw) ? [] : ['-c']), '-b', pw, user, password]);
    }
    fs.writeFileSync(path.join(this.dir, 'acl'), 'user exporter\ntopic read dev2app/+\n\nuser fleet\ntopic write #\n');
    fs.writeFileSync(path.join(this.dir, 'exporter.password'), this.accounts.exporter + '\n', { mode: 0o600 });
    if (tls) make_certificate(this.dir);
  }

  async start() {
    for (let attempt = 0; attempt < 3; attempt++) {
      if (!this.fixed) this.port = await free_port();
      fs.writeFileSync(path.join(this.dir, 'mosquitto.conf'), [
        'user root', 'persistence false', 'log_dest stderr', 'log_type error', 'log_type warning',
        `listener ${this.port} 127.0.0.1`, 'allow_anonymous false',
        ...(this.tls ? [`certfile ${path.join(this.dir, 'broker.crt')}`, `keyfile ${path.join(this.dir, 'broker.key')}`] : []),
        `password_file ${path.join(this.dir, 'passwd')}`, `acl_file ${path.join(this.dir, 'acl')}`, '',
      ].join('\n'));
      this.child = this.scene.spawn(this.name, 'mosquitto', ['-c', path.join(this.dir, 'mosquitto.conf')]);
      const up = await wait_for('the broker', () => this.child.gone ? 'gone' : port_open(this.port), 10000, 100);
      if (up === true) {
        this.fixed = true;
        return;
      }
      if (this.fixed) break;
    }
    throw new Error('the broker did not start:\n' + this.scene.text(this.child));
  }

  stop() {
    return this.scene.stop(this.child);
  }

  url() {
    return `${this.tls ? 'mqtts' : 'mqtt'}://127.0.0.1:${this.port}`;
  }
}

// A CA (ca.crt) and a broker certificate for 127.0.0.1 signed by it (broker.crt, broker.key) in dir.
function make_certificate(dir) {
  const f = (n) => path.join(dir, n);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=car-test-ca',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', f('ca.key'), '-out', f('ca.crt'));
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', f('broker.key'), '-out', f('broker.csr'));
  fs.writeFileSync(f('broker.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  ssl('x509', '-req', '-days', '2', '-in', f('broker.csr'), '-CA', f('ca.crt'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-extfile', f('broker.ext'), '-out', f('broker.crt'));
}

// car-exporter on a free port, logged in as the broker's exporter account.
async function start_exporter(scene, broker, extra = [], name = 'exporter') {
  const child = scene.spawn(name, process.execPath, [
    EXPORTER, '--broker', broker.url(), '--user', 'exporter', '--password-file', path.join(broker.dir, 'exporter.password'),
    '--listen', '127.0.0.1:0', ...extra,
  ]);
  const line = await wait_for('the exporter to listen', () => {
    if (child.gone) throw new Error('the exporter ended:\n' + scene.text(child));
    return /listening on 127\.0\.0\.1:(\d+)/.exec(scene.text(child));
  }, 20000, 100);
  child.port = Number(line[1]);
  child.url = `http://127.0.0.1:${child.port}/metrics`;
  return child;
}

// Prometheus scraping the targets and evaluating the fleet's rules every interval_s seconds.
async function start_prometheus(scene, targets, interval_s = 1) {
  const dir = path.join(scene.dir, 'prometheus');
  fs.mkdirSync(dir, { recursive: true });
  const config = path.join(dir, 'prometheus.yml');
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await free_port();
    // The fleet's exporter, and Prometheus itself (its memory and series for the benchmark).
    fs.writeFileSync(config, [
      'global:', `  scrape_interval: ${interval_s}s`, `  scrape_timeout: ${Math.min(interval_s * 900, 10000)}ms`,
      `  evaluation_interval: ${interval_s}s`, 'rule_files:', `  - ${RULES}`, 'scrape_configs:',
      '  - job_name: car-exporter', '    static_configs:', `      - targets: [${targets.map((t) => `'${t}'`).join(', ')}]`,
      '  - job_name: prometheus', '    static_configs:', `      - targets: ['127.0.0.1:${port}']`, '',
    ].join('\n'));
    const child = scene.spawn('prometheus', 'prometheus', [
      `--config.file=${config}`, `--storage.tsdb.path=${path.join(dir, 'data')}`,
      `--web.listen-address=127.0.0.1:${port}`,
    ]);
    const url = `http://127.0.0.1:${port}`;
    const ready = await wait_for('Prometheus', async () => {
      if (child.gone) return 'gone';
      const r = await fetch(url + '/-/ready').catch(() => null);
      return r && r.ok;
    }, 30000, 200);
    if (ready === true) return { child, url };
  }
  throw new Error('Prometheus did not start');
}

// An instant query: the result vector as [{ metric, value }] with numbers.
async function query(base, expr) {
  const r = await fetch(`${base}/api/v1/query?query=${encodeURIComponent(expr)}`);
  const j = await r.json();
  if (j.status !== 'success') throw new Error(`query ${expr}: ${JSON.stringify(j)}`);
  return j.data.result.map((s) => ({ metric: s.metric, value: Number(s.value[1]) }));
}

// The IDs of the vehicles an alert fires for now.
async function firing(base, alertname) {
  const rows = await query(base, `ALERTS{alertname="${alertname}",alertstate="firing"}`);
  return rows.map((r) => r.metric.id).sort();
}

// The exporter's page parsed into { 'name{labels}': value }.
async function scrape(url) {
  const text = await (await fetch(url)).text();
  const out = {};
  for (const line of text.split('\n')) {
    const m = /^([a-zA-Z_:][\w:]*(?:\{.*\})?) (\S+)$/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

module.exports = {
  ROOT, EXPORTER, RULES, Scene, Broker, start_exporter, start_prometheus, query, firing, scrape,
  heartbeat_text, wait_for, sleep, free_port,
};
