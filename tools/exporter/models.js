// The per-model facts the exporter needs: each model code's heartbeat period. They are read from
// the console's model table, so a new model is added in one place.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

// Where the table is: beside the installed exporter, else in the source tree.
const TABLE_FILES = [
  path.join(__dirname, 'protocol.js'),
  path.join(__dirname, '..', '..', 'web', 'console', 'protocol.js'),
];

// The table's rows ({ code, beat_ms, ... }). The file is a classic browser script: it runs in a
// context of its own with an empty window, and nothing else is reachable from it.
function model_rows(file) {
  const sandbox = { window: {} };
  vm.runInNewContext(fs.readFileSync(file, 'utf8'), sandbox, { filename: file, timeout: 2000 });
  return sandbox.window.CarConsole.proto.MODELS;
}

// A Map from model code ("0101") to its heartbeat period in milliseconds.
function load_periods(file) {
  const chosen = file || TABLE_FILES.find((f) => fs.existsSync(f));
  if (!chosen) throw new Error('no model table (looked for ' + TABLE_FILES.join(', ') + ')');
  const periods = new Map();
  for (const row of model_rows(chosen)) {
    const ms = Number(row.beat_ms);
    if (typeof row.code !== 'string' || !(ms > 0)) throw new Error(chosen + ': a model row without code or period');
    periods.set(row.code, ms);
  }
  if (periods.size === 0) throw new Error(chosen + ': no models');
  return periods;
}

module.exports = { load_periods, TABLE_FILES };
