// The bridge's reading of trace files: which calls set which outputs, and a file read as it grows.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { apply_line, board, tracer } = require('../../tools/sim-bridge');

test('trace lines set the outputs they name, and say when one changed', () => {
  const b = board();
  const cases = [
    // line, changed, the part of the state it leaves
    ['1 pwmSetRange 21 1000', true, () => b.pwm_range[21] === 1000],
    ['2 pwmWrite 21 75', true, () => b.pwm[21] === 75],
    ['3 pwmWrite 21 75', false, () => b.pwm[21] === 75],
    ['4 pwmWrite 21 60', true, () => b.pwm[21] === 60],
    ['5 softPwmWrite 27 50', false, () => b.soft[27] === undefined],   // not created: ignored
    ['6 softPwmCreate 27 0 100', true, () => b.soft[27] === 0 && b.soft_range[27] === 100],
    ['7 softPwmWrite 27 50', true, () => b.soft[27] === 50],
    ['8 softPwmWrite 27 250', true, () => b.soft[27] === 100],         // clamped to the range
    ['9 pinMode 7 1', true, () => b.digital[7] === 0],
    ['10 digitalWrite 7 1', true, () => b.digital[7] === 1],
    ['11 pinMode 7 1', false, () => b.digital[7] === 1],
    ['12 digitalWrite 7 5', false, () => b.digital[7] === 1],
    ['13 delay 5', false, () => true],
    ['14 pwmWrite x 3', false, () => !('x' in b.pwm)],
    ['15 pwmWrite 99 3', false, () => !(99 in b.pwm)],
    ['16 pwmWrite', false, () => true],
    ['', false, () => true],
  ];
  for (const [line, changed, check] of cases) {
    assert.equal(apply_line(b, line), changed, line);
    assert.ok(check(), line);
  }
});

test('a trace file is read as it grows, across a line cut in two, and from the start after it shrank', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'car-bridge-test-'));
  const file = path.join(dir, 'trace');
  try {
    const t = new tracer({ id: 'AB0101DEMO0001', path: file });
    t.poll();                                   // no file yet: nothing
    assert.deepEqual(t.board.pwm, {});
    fs.writeFileSync(file, '1 pwmWrite 21 75\n2 pwmWrite 2 7');
    t.poll();
    assert.deepEqual(t.board.pwm, { 21: 75 });  // the second line is not whole yet
    fs.appendFileSync(file, '5\n3 pwmWrite 21 60\n');
    t.changed = false;
    t.poll();
    assert.deepEqual(t.board.pwm, { 21: 60, 2: 75 });
    assert.equal(t.changed, true);
    assert.deepEqual(JSON.parse(t.message()).pwm, { 21: 60, 2: 75 });
    fs.writeFileSync(file, '9 pwmWrite 2 80\n');  // a new run of the controller
    t.poll();
    assert.deepEqual(t.board.pwm, { 2: 80 });
    t.close();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
