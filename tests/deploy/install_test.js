// tools/console --install on an operator's machine: the page and the browser builds of the MQTT
// and charting libraries, nothing else (no build, no browser, no test packages). npm, apt-get,
// cmake and chromium are stand-ins here that record their calls.
//   node --test tests/deploy/install_test.js
'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '../..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'car-deploy-install-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

// A stand-in program: records "name args..." to calls.log; npm ci writes the library it would.
function stand_in(dir, name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, '#!/bin/bash\necho "' + name + ' $*" >>"$CALLS"\n' + (body || '') + '\n');
  fs.chmodSync(file, 0o755);
}

test('--install writes the page, mqtt.min.js and uPlot, runs npm once for the runtime packages, and builds nothing', () => {
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  stand_in(bin, 'npm', 'if [ "$1" = ci ]; then mkdir -p node_modules/mqtt/dist node_modules/uplot/dist && echo "// mqtt" >node_modules/mqtt/dist/mqtt.min.js' +
    ' && echo "// uplot" >node_modules/uplot/dist/uPlot.iife.min.js && echo "/* uplot */" >node_modules/uplot/dist/uPlot.min.css; fi');
  for (const name of ['node', 'apt-get', 'cmake', 'chromium', 'make', 'g++']) stand_in(bin, name);
  const dest = path.join(work, 'car-console');
  const env = { ...process.env, PATH: bin + ':/usr/sbin:/usr/bin:/sbin:/bin', CALLS: path.join(work, 'calls.log'),
    CAR_BUILD_DIR: path.join(work, 'build') };
  delete env.CAR_CHROMIUM;
  for (let run = 0; run < 2; run++) {
    const r = spawnSync(path.join(root, 'tools/console'), ['--install', dest], { env, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
  }
  const calls = fs.readFileSync(env.CALLS, 'utf8').trim().split('\n');
  // Once: the second run finds the packages of the same lockfile in place.
  assert.deepEqual(calls, ['npm ci --ignore-scripts --no-audit --no-fund --omit=dev']);

  const page = fs.readdirSync(path.join(root, 'web/console')).filter((f) => /\.(html|css|js)$/.test(f));
  assert.deepEqual(fs.readdirSync(dest).sort(), [...page, 'mqtt.min.js', 'uPlot.iife.min.js', 'uPlot.min.css'].sort());
  assert.equal(fs.readFileSync(path.join(dest, 'mqtt.min.js'), 'utf8'), '// mqtt\n');
  assert.equal(fs.readFileSync(path.join(dest, 'uPlot.iife.min.js'), 'utf8'), '// uplot\n');
  // Nothing was built: the build folder holds only the page's packages.
  assert.deepEqual(fs.readdirSync(path.join(work, 'build')), ['console']);
  assert.deepEqual(fs.readdirSync(path.join(work, 'build/console')), ['page-npm']);
});
