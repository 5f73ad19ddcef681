// What the JavaScript tests share: waiting for a condition, the programs a test starts and ends,
// loopback ports, MQTT clients, and Debian's Chromium driven by puppeteer-core. Plain CommonJS;
// the npm packages (puppeteer-core, mqtt) are required only by the helpers that use them, so a
// test whose NODE_PATH has neither can still use the rest.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD_DIR = path.resolve(process.env.CAR_BUILD_DIR || path.join(ROOT, 'build'));
// Where the browser tests put their screenshots.
const SHOTS = path.resolve(process.env.CAR_CONSOLE_SHOTS || path.join(BUILD_DIR, 'console', 'screenshots'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn (sync or async) every opts.every_ms (50) until it returns a true value, and returns
// that value. After limit_ms it throws, naming what it waited for, with the last value or error
// and opts.detail() (the output of the programs involved, say). An error thrown by fn ends the
// wait at once, unless opts.retry makes it count as "not yet" (a server still starting).
async function until(what, limit_ms, fn, opts = {}) {
  const end = Date.now() + limit_ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (!opts.retry) throw e;
      last = e;
    }
    if (Date.now() > end) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error('timed out after ' + limit_ms + ' ms waiting for ' + what + ' (last: ' + seen + ')' +
        (opts.detail ? '\n' + opts.detail() : ''));
    }
    await sleep(opts.every_ms || 50);
  }
}

// until() with the same options on every call: a test file's own waiter.
const waiter = (opts) => (what, limit_ms, fn) => until(what, limit_ms, fn, opts);

// The programs one test file starts. Each child keeps its output (in memory, or in the file
// opts.log) for child.text(); child.gone and child.exited say when it ended. stop_all() ends them,
// newest first: standard input closed, SIGTERM, and SIGKILL after the child's grace time.
class Children {
  constructor() {
    this.list = [];
  }

  // opts: env (added to this process's), cwd, log (a file for the output), grace_ms (10 s).
  start(cmd, args, opts = {}) {
    const fd = opts.log ? fs.openSync(opts.log, 'a') : null;
    const child = spawn(cmd, args, {
      cwd: opts.cwd, env: { ...process.env, ...opts.env }, stdio: ['pipe', fd === null ? 'pipe' : fd, fd === null ? 'pipe' : fd],
    });
    if (fd !== null) fs.closeSync(fd);
    child.out = '';
    if (fd === null) {
      child.stdout.on('data', (d) => { child.out += d; });
      child.stderr.on('data', (d) => { child.out += d; });
    }
    child.log = opts.log || null;
    child.text = () => {
      if (!child.log) return child.out;
      try { return fs.readFileSync(child.log, 'utf8'); } catch (e) { return ''; }
    };
    child.grace_ms = opts.grace_ms || 10000;
    child.gone = false;
    child.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => { child.gone = true; resolve({ code, signal }); });
      // A program that cannot be started ends here too, its reason in its output.
      child.on('error', (e) => {
        child.out += String(e.message) + '\n';
        if (child.pid === undefined) { child.gone = true; resolve({ code: null, signal: null, error: e }); }
      });
    });
    this.list.push(child);
    return child;
  }

  async stop(child) {
    if (child.stdin && !child.stdin.destroyed) child.stdin.end();
    if (child.gone) return;
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), child.grace_ms);
    await child.exited;
    clearTimeout(t);
  }

  async stop_all() {
    for (const c of this.list.slice().reverse()) await this.stop(c);
    this.list = [];
  }

  // For a process 'exit' hook, where nothing can be awaited.
  kill_all() {
    for (const c of this.list) if (!c.gone) c.kill('SIGKILL');
  }
}

// tools/console's --state file once it is written whole (every vehicle's line in it), or null:
// { url, port, ws_port, dir, prometheus (with --history), vehicles: { ID: { trace, volts, pid } } }.
function console_state(file, vehicles = 8) {
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch (e) { return null; }
  if (!text.endsWith('\n')) return null;
  const s = { vehicles: {} };
  for (const [, key, value] of text.matchAll(/^([a-z_]+)=(.*)$/gm)) {
    if (key !== 'vehicle') { s[key] = value; continue; }
    const [id, trace, volts, pid] = value.split(' ');
    if (pid) s.vehicles[id] = { trace, volts: Number(volts), pid: Number(pid) };
  }
  return Object.keys(s.vehicles).length === vehicles ? s : null;
}

// tools/console (the simulated fleet on a broker of its own; --history adds car-exporter and
// Prometheus), started among children with args, once its state file is whole: { child, state }.
// opts.log: a file for its output.
async function start_console(children, state_file, args = [], opts = {}) {
  const child = children.start(path.join(ROOT, 'tools', 'console'), ['--no-build', ...args, '--state', state_file],
    { env: { CAR_BUILD_DIR: BUILD_DIR }, log: opts.log, grace_ms: 30000 });
  const state = await until('tools/console ' + args.join(' ') + ' to start', 240000, () => {
    if (child.gone) throw new Error('tools/console ended:\n' + child.text());
    return console_state(state_file);
  }, { every_ms: 100, detail: () => '--- tools/console:\n' + child.text().slice(-2000) });
  return { child, state };
}

// A TCP port free on host now (the kernel's choice).
function free_port(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Whether something listens on host:port.
function port_open(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect(port, host);
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// The "key=value" lines of a program's output, the first of each key.
function key_values(text) {
  const out = {};
  for (const m of text.matchAll(/^([A-Za-z_][\w.]*)=(.*)$/gm)) if (!(m[1] in out)) out[m[1]] = m[2];
  return out;
}

// An MQTT.js client (mqtt.connect's arguments), once it is connected; an error before that
// rejects. Later errors are the client's own to retry (its reconnectPeriod).
function mqtt_client(...args) {
  const c = require('mqtt').connect(...args);
  return new Promise((resolve, reject) => {
    c.once('connect', () => resolve(c));
    c.on('error', reject);
  });
}

function chromium_path() {
  return process.env.CAR_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// Debian's Chromium, headless, with its profile in profile_dir; opts.args are added to the
// command line, opts.env is its environment (this process's by default).
function launch_chromium(profile_dir, opts = {}) {
  const puppeteer = require('puppeteer-core');
  return puppeteer.launch({
    executablePath: chromium_path(),
    headless: true,
    userDataDir: profile_dir,
    env: opts.env,
    args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...(opts.args || [])],
  });
}

// A new page of a browser or browser context, 1280 by 900 unless told, that collects the errors
// its scripts throw in page.errors.
async function open_page(owner, { width = 1280, height = 900 } = {}) {
  const page = await owner.newPage();
  await page.setViewport({ width, height });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

// Records in the page, from now on, each value that fn (run in the page every 20 ms) gives when
// it differs from the one before, with the page's time: window[name] = [[Date.now(), value], ...].
// The page's own times do not depend on how long the test takes to look.
function record_in_page(page, name, fn, ...args) {
  return page.evaluate((key, src, a) => {
    const f = new Function('return (' + src + ')')();
    const log = window[key] = [];
    const look = () => {
      let v;
      try { v = f(...a); } catch (e) { v = null; }
      if (!log.length || log[log.length - 1][1] !== v) log.push([Date.now(), v]);
    };
    look();
    window[key + '_timer'] = setInterval(look, 20);
  }, name, fn.toString(), args);
}

module.exports = {
  ROOT, BUILD_DIR, SHOTS, sleep, until, waiter, Children, console_state, start_console, free_port, port_open,
  key_values, mqtt_client, chromium_path, launch_chromium, open_page, record_in_page,
};
