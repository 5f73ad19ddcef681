'use strict';
// The script side of build/car-harness: a private broker and controllers on the simulated
// board, each a child that prints key=value lines and "ready", and stops when its standard
// input closes. Plus the readers of the controller's log, board trace and fake-program calls.
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { REPO_ROOT } = require('./document');

const HARNESS = process.env.CAR_HARNESS || path.join(REPO_ROOT, 'build', 'car-harness');

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls cond every 25 ms until it returns a true value (returned) or timeoutMs passes (null).
async function waitFor(cond, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const v = await cond();
        if (v) return v;
        if (Date.now() > end) return null;
        await sleep(25);
    }
}

class HarnessChild {
    constructor(args) {
        this.args = args;
        this.info = {};
        this.output = '';
        this.child = null;
        this.exited = null;
    }

    start(timeoutMs = 60000) {
        return new Promise((resolve, reject) => {
            const child = spawn(HARNESS, this.args, { stdio: ['pipe', 'pipe', 'pipe'] });
            this.child = child;
            let buffered = '';
            let ready = false;
            const timer = setTimeout(() => {
                if (!ready) reject(new Error(`car-harness ${this.args[0]}: no "ready" in ${timeoutMs} ms\n${this.output}`));
            }, timeoutMs);
            child.on('error', (err) => {
                clearTimeout(timer);
                reject(new Error(`cannot run ${HARNESS}: ${err.message}`));
            });
            child.stdout.on('data', (chunk) => {
                buffered += chunk;
                let nl;
                while ((nl = buffered.indexOf('\n')) >= 0) {
                    const line = buffered.slice(0, nl);
                    buffered = buffered.slice(nl + 1);
                    if (line === 'ready') {
                        ready = true;
                        clearTimeout(timer);
                        resolve(this.info);
                    } else {
                        const eq = line.indexOf('=');
                        if (eq > 0) this.info[line.slice(0, eq)] = line.slice(eq + 1);
                    }
                }
            });
            child.stderr.on('data', (chunk) => {
                this.output += chunk;
            });
            this.exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
            this.exited.then(({ code, signal }) => {
                clearTimeout(timer);
                if (!ready) reject(new Error(`car-harness ${this.args[0]} ended (${code ?? signal}) before "ready":\n${this.output}`));
            });
        });
    }

    // Closes its standard input (the harness then stops what it started) and waits for the end.
    async stop(timeoutMs = 15000) {
        if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
        this.child.stdin.end();
        const t = setTimeout(() => this.child.kill('SIGTERM'), timeoutMs);
        await this.exited;
        clearTimeout(t);
    }
}

function readLines(file) {
    try {
        const text = fs.readFileSync(file, 'utf8');
        const lines = text.split('\n');
        if (lines[lines.length - 1] === '') lines.pop();
        return lines;
    } catch (err) {
        if (err.code === 'ENOENT') return [];
        throw err;
    }
}

// The fake programs' calls: records ended by 0x1e, each field ended by 0x1f; one text each.
function fakeCalls(file) {
    let text;
    try {
        text = fs.readFileSync(file, 'latin1');
    } catch (err) {
        if (err.code === 'ENOENT') return [];
        throw err;
    }
    return text
        .split('\x1e')
        .filter((r) => r.length)
        .map((r) => Buffer.from(r.split('\x1f').slice(0, -1).join(' '), 'latin1').toString('utf8'));
}

// "pwmWrite 21 60" matches the trace line "81234567890 pwmWrite 21 60"; "pwmWrite" matches any
// pwmWrite. The same rule for fake calls ("sudo reboot").
function callMatches(call, wanted) {
    return call === wanted || call.startsWith(wanted + ' ');
}

function traceCall(line) {
    return line.slice(line.indexOf(' ') + 1);
}

module.exports = { HARNESS, HarnessChild, sleep, waitFor, readLines, fakeCalls, callMatches, traceCall };
