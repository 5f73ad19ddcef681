// README's deployment, as README writes it: the test reads every shell block that README marks
// "<!-- deployment step: broker -->", then those marked "... operator -->", and runs each as it
// stands, with the machine's folders (/etc, /root, /var/lib, the operator's ~ and $HOME) moved
// under a scratch root, the example address 192.0.2.10 made 127.0.0.2 and the listeners' ports
// made free ones on that address. Then it starts
// mosquitto on the configuration those steps wrote (the main file is Debian's, pointed at the
// scratch root), a simulated vehicle that reaches the broker over TLS at 127.0.0.2 (not the
// 127.0.0.1 of mosquitto's local-only mode) with the CA the steps made, and the console page the
// operator's steps installed, in Debian's Chromium, over wss with the operator's account.
// Chromium trusts the fleet's CA through the certificate store the operator's steps made in their
// home, and is told the broker's name (--host-resolver-rules, standing in for DNS); it is
// otherwise left as it comes, so it checks the broker's certificate as an operator's would.
//   CAR_BUILD_DIR=build NODE_PATH=build/console/npm/node_modules node --test tests/deploy/deploy_test.js
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const S = require('../js/support');

const root = S.ROOT;
const build_dir = S.BUILD_DIR;
const shots = S.SHOTS;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'car-deploy-'));
const address = '127.0.0.2';
const vehicle = 'AB0101CDEFGH12';

const children = new S.Children();  // started processes, ended newest first
let browser = null;
let ports = null;     // { mqtt, ws }
let controller = null; // key=value lines of car-harness controller

const until = S.waiter({ every_ms: 100, detail: () => '--- mosquitto:\n' + output_of(path.join(scratch, 'mosquitto.log')).slice(-3000) +
  '\n--- vehicle:\n' + output('vehicle').slice(-1500) });

// The shell blocks README marks for WHERE (broker, operator), in order.
function readme_steps(where) {
  const text = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const steps = [];
  const re = new RegExp('^<!-- deployment step: ' + where + ' -->\n```sh\n([\\s\\S]*?)\n```$', 'gm');
  for (let m; (m = re.exec(text));) steps.push(m[1]);
  return steps;
}
const home = () => path.join(scratch, 'home/operator');

// A step or a configuration file as it runs under the scratch root.
function under_scratch(text) {
  return text
    .replace(/(^|[\s='"(>])(\/etc\/|\/root\/|\/var\/lib\/)/gm, (m, pre, dir) => pre + scratch + dir)
    .replace(/(^|[\s='"(>])~\//gm, (m, pre) => pre + home() + '/')
    .replace(/192\.0\.2\.10/g, address)
    .replace(/:8443\b/g, ':' + ports.ws);
}

const free_port = () => S.free_port(address);
const can_connect = (port) => S.port_open(port, address);

const start = (name, program, args) => children.start(program, args, { log: path.join(scratch, name + '.out') });
function output_of(file) { try { return fs.readFileSync(file, 'utf8'); } catch (e) { return ''; } }
const output = (name) => output_of(path.join(scratch, name + '.out'));
// mosquitto on conf through a shell that ends it when this test's pipe to the shell closes,
// however the test ends, and ends itself when mosquitto does.
const start_mosquitto = (name, conf) => start(name, 'bash', ['-c', 'exec 3<&0\nmosquitto -c "$1" & pid=$!\n' +
  '{ while read -r _; do :; done; kill $pid 2>/dev/null; } <&3 &\n' +
  'trap \'kill $pid 2>/dev/null\' TERM INT HUP\nwait $pid\nwait $pid', '-', conf]);

async function stop_all() {
  if (browser) { await browser.close().catch(() => {}); browser = null; }
  await children.stop_all();
}
// The scratch root goes however the test ends (CAR_KEEP_TEST_DIRS keeps it, as for the harness).
function remove_scratch() {
  if (process.env.CAR_KEEP_TEST_DIRS) console.log('kept ' + scratch);
  else fs.rmSync(scratch, { recursive: true, force: true });
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(1));
process.on('exit', () => {
  children.kill_all();
  remove_scratch();
});

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  // The broker runs as Debian's mosquitto user: it must reach the files the steps made readable to it.
  fs.chmodSync(scratch, 0o755);
  ports = { mqtt: await free_port(), ws: await free_port() };
  assert.notEqual(ports.mqtt, ports.ws);
});

after(async () => {
  await stop_all();
  remove_scratch();
});

// README's broker steps run as root (the key's group, the broker's own user).
const as_root = process.getuid && process.getuid() === 0;
test("README's deployment steps give a broker the vehicles reach over TLS and a console that logs in with the operator's account",
  { skip: as_root ? false : 'README\'s broker steps run as root' }, async () => {
  const broker_steps = readme_steps('broker');
  const operator_steps = readme_steps('operator');
  const all = broker_steps.concat(operator_steps).join('\n');
  for (const needed of ['openssl x509', 'tools/broker-accounts --dir /etc/mosquitto/car vehicle ' + vehicle,
    'operator console-1', '/etc/mosquitto/conf.d/', 'tools/console --install ~/car-console', 'settings.js',
    'certutil -d sql:"$HOME/.pki/nssdb" -A'])
    assert.ok(all.includes(needed), 'README\'s deployment steps no longer hold: ' + needed);
  assert.match(all, /systemctl (restart|reload) mosquitto/);

  // The steps, one shell each, in the repository as README says. The broker's restart is this
  // test's own start of mosquitto below.
  fs.mkdirSync(path.join(scratch, 'etc/mosquitto/conf.d'), { recursive: true });
  fs.mkdirSync(path.join(scratch, 'home/operator'), { recursive: true });
  const run_step = (step) => {
    const script = under_scratch(step).replace(/^systemctl (restart|reload) mosquitto$/gm, ': broker started by the test');
    try {
      execFileSync('bash', ['-euo', 'pipefail', '-c', script],
        { cwd: root, env: { ...process.env, HOME: home(), CAR_BUILD_DIR: build_dir }, encoding: 'utf8', stdio: 'pipe' });
    } catch (e) {
      assert.fail('README\'s step failed:\n' + script + '\n' + e.stdout + e.stderr);
    }
  };
  broker_steps.forEach(run_step);
  // The operator's copy of the CA's certificate, as README's text says.
  fs.copyFileSync(path.join(scratch, 'root/car-ca/ca.crt'), path.join(home(), 'car-fleet-ca.crt'));
  operator_steps.forEach(run_step);
  // Nothing of the steps reached the machine's own folders: everything is under the scratch root.
  for (const f of ['etc/mosquitto/car/passwd', 'etc/mosquitto/car/acl', 'etc/mosquitto/certs/broker.crt',
    'root/car-ca/ca.crt', 'home/operator/car-console/index.html', 'home/operator/car-console/mqtt.min.js',
    'home/operator/.pki/nssdb/cert9.db'])
    assert.ok(fs.existsSync(path.join(scratch, f)), f);

  // The configuration the steps copied, with its listeners on the test's address and ports.
  const conf_d = path.join(scratch, 'etc/mosquitto/conf.d');
  const listeners = [];
  for (const f of fs.readdirSync(conf_d)) {
    const file = path.join(conf_d, f);
    const text = under_scratch(fs.readFileSync(file, 'utf8')).replace(/^listener (\d+)$/gm, (m, port) => {
      listeners.push(Number(port));
      return 'listener ' + (port === '8443' ? ports.ws : port === '8883' ? ports.mqtt : port) + ' ' + address;
    });
    fs.writeFileSync(file, text);
  }
  assert.deepEqual(listeners.sort(), [8443, 8883], 'the vehicles\' TLS listener (8883) and the console\'s (8443)');
  // Debian's own mosquitto.conf, pointed at the scratch root.
  const log = path.join(scratch, 'mosquitto.log');
  fs.writeFileSync(path.join(scratch, 'etc/mosquitto/mosquitto.conf'),
    'persistence false\nlog_dest file ' + log + '\nlog_type all\nconnection_messages true\n' +
    'include_dir ' + conf_d + '\n');
  fs.writeFileSync(log, '');
  fs.chmodSync(log, 0o666);
  const broker = start_mosquitto('mosquitto', path.join(scratch, 'etc/mosquitto/mosquitto.conf'));
  await until('mosquitto on ' + address + ':' + ports.mqtt + ' and :' + ports.ws, 15000, async () => {
    if (broker.exitCode !== null) throw new Error('mosquitto ended: ' + output('mosquitto') + fs.readFileSync(log, 'utf8'));
    return (await can_connect(ports.mqtt)) && (await can_connect(ports.ws));
  });

  // A vehicle with its own account, over TLS to the broker's address, checking the broker's
  // certificate against the CA of the steps.
  const ctl = start('vehicle', path.join(build_dir, 'car-harness'), ['controller', '--id', vehicle,
    '--broker-host', address, '--broker-port', String(ports.mqtt), '--user', vehicle,
    '--password-file', path.join(scratch, 'etc/mosquitto/car/credentials', vehicle),
    '--dir', path.join(scratch, 'vehicle'), '--time-scale', '0.1',
    '--env', 'CAR_BROKER_CAFILE=' + path.join(scratch, 'root/car-ca/ca.crt')]);
  controller = await until('the vehicle', 60000, () => {
    if (ctl.exitCode !== null) throw new Error('the vehicle ended: ' + output('vehicle'));
    const text = output('vehicle');
    if (!/^ready$/m.test(text)) return null;
    return Object.fromEntries(text.split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  });
  await until('the vehicle\'s session on the broker', 20000,
    () => new RegExp('New client connected from \\S+ as \\S+ \\([^)]*\\bu\'' + vehicle + '\'\\)').test(fs.readFileSync(log, 'utf8')));
  // On the vehicles' listener (TLS only: the session is proof that the vehicle's check of the
  // broker's certificate passed).
  assert.match(fs.readFileSync(log, 'utf8'), new RegExp('New connection from \\S+ on port ' + ports.mqtt + '\\.'));

  // The operator's page from their own copy, over wss with the operator's account; the browser
  // runs in the operator's home, with the certificate store the steps made there.
  browser = await S.launch_chromium(path.join(scratch, 'chromium'),
    { env: { ...process.env, HOME: home() }, args: ['--host-resolver-rules=MAP broker.example ' + address] });
  const page = await S.open_page(browser);
  await page.goto('file://' + path.join(scratch, 'home/operator/car-console/index.html'));
  assert.equal(await page.$eval('#f-url', (e) => e.value), 'wss://broker.example:' + ports.ws + '/mqtt');
  assert.equal(await page.$eval('#f-user', (e) => e.value), 'console-1');
  const password = fs.readFileSync(path.join(scratch, 'etc/mosquitto/car/credentials/console-1'), 'utf8').trim();
  await page.type('#f-password', password);
  await page.type('#f-token', 'operator-token');
  await page.click('#f-connect');
  await until('the console connected', 15000, () => page.$eval('#conn-state', (e) => e.textContent === 'connected'));
  const card = '.card[data-id="' + vehicle + '"]';
  await until('the vehicle\'s card', 20000, () => page.$(card));
  // mosquitto's log of the console's session (written as the session begins; read until it is there).
  await until('the console\'s session in mosquitto\'s log', 10000, () => /New client connected from \S+ as \S+ \([^)]*\bu'console-1'\)/.test(fs.readFileSync(log, 'utf8')));

  // The operator drives it: W held in its view reaches the board (0101 forward at the key speed 150).
  await page.evaluate((v) => { location.hash = '#/v/' + v; }, vehicle);
  await until('the view of ' + vehicle, 10000, () => page.$eval('#v-title', (e) => e.textContent).then((t) => t.includes(vehicle)));
  await page.keyboard.down('w');
  try {
    await until('pin 21 at 60 on the vehicle', 10000, () => fs.readFileSync(controller.trace, 'utf8').includes(' pwmWrite 21 60\n'));
  } finally {
    await page.keyboard.up('w');
  }
  await page.screenshot({ path: path.join(shots, 'deploy-vehicle.png') });
  assert.deepEqual(page.errors, []);
});

// Why the page is not served by the broker (README, The console on a deployment's broker): the
// same TLS websockets listener given an http_dir answers HTTP/1.1 with the page, but the
// browser, which is offered HTTP/2, gets nothing. Should a mosquitto update mend this, the test
// says so and README's reason is to be revisited.
test('a TLS websockets listener with an http_dir serves HTTP/1.1 but fails Chromium over HTTP/2',
  { skip: as_root ? false : 'needs the broker steps of the test before' }, async () => {
    const page_dir = path.join(home(), 'car-console');
    const certs = path.join(scratch, 'etc/mosquitto/certs');
    assert.ok(fs.existsSync(path.join(page_dir, 'index.html')), 'the deployment test ran first');
    const port = await free_port(), mqtt_port = await free_port();
    const conf = path.join(scratch, 'http-dir.conf');
    fs.writeFileSync(conf, 'per_listener_settings false\nallow_anonymous true\npersistence false\nlog_dest none\n' +
      'listener ' + mqtt_port + ' ' + address + '\n' +
      'listener ' + port + ' ' + address + '\nprotocol websockets\nhttp_dir ' + page_dir + '\n' +
      'certfile ' + certs + '/broker.crt\nkeyfile ' + certs + '/broker.key\n');
    const broker = start_mosquitto('http-dir', conf);
    await until('mosquitto with the http_dir', 15000, async () => {
      if (broker.exitCode !== null) throw new Error('mosquitto ended: ' + output('http-dir'));
      return can_connect(port);
    });
    const url = 'https://broker.example:' + port + '/index.html';
    // HTTP/1.1 (node offers no HTTP/2), checking the certificate against the fleet's CA.
    const status = await new Promise((resolve, reject) => {
      const req = https.get({ host: address, port, path: '/index.html', servername: 'broker.example',
        headers: { host: 'broker.example:' + port }, ca: fs.readFileSync(path.join(scratch, 'root/car-ca/ca.crt')) },
      (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
      req.on('error', reject);
    });
    assert.equal(status, 200);
    const page = await browser.newPage();
    await assert.rejects(page.goto(url), /net::ERR_HTTP2_PROTOCOL_ERROR/);
    await page.close();
  });
