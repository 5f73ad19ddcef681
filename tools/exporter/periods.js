// The per-model facts the exporter needs: each model code's heartbeat period. They come from the
// controller's generated model facts (models.js, CAR_MODELS) where present, else from the
// console's model table (protocol.js), so a new model is added in one place.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const CONSOLE = path.join(__dirname, '..', '..', 'web', 'console');
// Beside the installed exporter first, then in the source tree.
const TABLE_FILES = [
  path.join(__dirname, 'models.js'),
  path.join(CONSOLE, 'models.js'),
  path.join(__dirname, 'protocol.js'),
  path.join(CONSOLE, 'protocol.js'),
];

// [code, period in ms] of each model in FILE. Both files are classic browser scripts: each runs
// in a context of its own with an empty window, and nothing else is reachable from it.
function model_rows(file) {
  const sandbox = { window: {} };
  vm.runInNewContext(fs.readFileSync(file, 'utf8'), sandbox, { filename: file, timeout: 2000 });
  if (sandbox.CAR_MODELS) return Object.values(sandbox.CAR_MODELS).map((m) => [m.code, m.heartbeat_ms]);
  return sandbox.window.CarConsole.proto.MODELS.map((m) => [m.code, m.beat_ms]);
}

// A Map from model code ("0101") to its heartbeat period in milliseconds.
function load_periods(file) {
  const chosen = file || TABLE_FILES.find((f) => fs.existsSync(f));
  if (!chosen) throw new Error('no model table (looked for ' + TABLE_FILES.join(', ') + ')');
  const periods = new Map();
  for (const [code, period] of model_rows(chosen)) {
    const ms = Number(period);
    if (typeof code !== 'string' || !(ms > 0)) throw new Error(chosen + ': a model row without code or period');
    periods.set(code, ms);
  }
  if (periods.size === 0) throw new Error(chosen + ': no models');
  return periods;
}

module.exports = { load_periods, TABLE_FILES };
