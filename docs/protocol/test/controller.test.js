'use strict';
// The controller and the document agree. Every example of a message the controller takes is
// sent to a controller on the simulated board (a fresh broker and controller each) and has its
// documented effect; every message the controller publishes meanwhile must fit a schema of its
// channel, and its type's one.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const mqtt = require('mqtt');
const { load, matchTopic, validateOnChannel, describeErrors } = require('../lib/document');
const { HarnessChild, sleep, waitFor, readLines, fakeCalls, callMatches, traceCall } = require('../lib/harness');

const loaded = load();
// The models the controller serves, from its model table (the console's generated facts).
const SERVED = new Set(Object.keys(require('../../../web/console/models.js')));
const ZERO_ID = '00000000000000';
// An unlisted type: the controller logs it and does nothing else, so it marks a point in the
// stream of commands (they are handled one after another).
const MARKER = JSON.stringify({ head: { message_type: 7777 }, body: {} });
const MARKER_LINE = 'message_type: 7777';
// Default scenario of the fake programs: on the factory network, internet reachable. The
// start-up Wi-Fi check then reports 3004 status 0, which tells that the check is over.
const DEFAULT_FAKES = { 'wifi-active': 'tovik', 'ping.rc': '0' };
const TIME_SCALE = '0.01';
const SANITIZER_REPORTS = ['AddressSanitizer', 'LeakSanitizer', 'ThreadSanitizer', 'runtime error:'];
const CONCURRENCY = Math.max(1, Math.min(4, Number(process.env.CAR_JOBS) || 4));

// One broker, one controller of one model, a client that watches every topic.
class Vehicle {
    constructor(model, { fakes = {}, sensors = null } = {}) {
        this.model = model;
        this.id = `AB${model}CDEFGH12`;
        this.topicId = SERVED.has(model) ? this.id : ZERO_ID;
        this.fakes = { ...DEFAULT_FAKES, ...fakes };
        this.sensors = sensors;
        this.messages = []; // {topic, channel, payload} of every message the controller published
        this.problems = []; // published messages that fit no schema, or come on no channel
        this.scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'car-protocol-'));
    }

    async start() {
        this.broker = new HarnessChild(['broker', '--dir', path.join(this.scratch, 'broker')]);
        const b = await this.broker.start();
        const fakeDir = path.join(this.scratch, 'fake');
        fs.mkdirSync(fakeDir);
        for (const [name, content] of Object.entries(this.fakes)) fs.writeFileSync(path.join(fakeDir, name), content);
        this.fakeDir = fakeDir;

        this.client = mqtt.connect(`mqtt://${b.host}:${b.port}`, {
            username: b.user, password: b.password, protocolVersion: 5, reconnectPeriod: 200,
        });
        this.client.on('message', (topic, payload) => this.received(topic, payload));
        this.client.on('error', (err) => this.problems.push(`client: ${err.message}`));
        await new Promise((resolve, reject) => {
            this.client.once('connect', resolve);
            this.client.once('error', reject);
        });
        await this.client.subscribeAsync('#', { qos: 0 });

        const args = ['controller', '--id', this.id, '--broker-host', b.host, '--broker-port', b.port,
            '--user', b.user, '--password', b.password, '--time-scale', TIME_SCALE,
            '--dir', path.join(this.scratch, 'controller'), '--env', `CAR_FAKE_DIR=${fakeDir}`];
        if (this.sensors) {
            const file = path.join(this.scratch, 'sensors');
            fs.writeFileSync(file, this.sensors);
            args.push('--sensors', file);
        }
        this.controller = new HarnessChild(args);
        this.paths = await this.controller.start();
        // Ready: the start-up Wi-Fi check has reported, and a marker has made the round trip.
        const checked = await waitFor(() => this.published('device', 3004).length > 0, 30000);
        assert.ok(checked, `${this.id}: no 3004 from the start-up check\n${this.tail()}`);
        await this.sync();
    }

    async stop() {
        if (this.client) await this.client.endAsync(true).catch(() => {});
        if (this.controller) await this.controller.stop();
        if (this.broker) await this.broker.stop();
    }

    // In a sanitizer build: the reports the controller wrote to its standard error, if any.
    sanitizerReports() {
        const text = readLines(path.join(this.scratch, 'controller', 'stderr')).join('\n');
        return SANITIZER_REPORTS.some((r) => text.includes(r)) ? text : '';
    }

    cleanup() {
        if (!process.env.CAR_KEEP_TEST_DIRS) fs.rmSync(this.scratch, { recursive: true, force: true });
    }

    received(topic, buffer) {
        if (topic.startsWith('app2dev/') || topic.startsWith('ser2dev/')) return; // ours
        const text = buffer.toString('utf8');
        const where = matchTopic(loaded, topic, [...loaded.outbound]);
        if (!where) return this.problems.push(`published on a topic of no channel: ${topic}: ${text}`);
        if (where.deviceId !== this.topicId) this.problems.push(`published for ${where.deviceId}, not ${this.topicId}: ${topic}`);
        let payload;
        try {
            payload = JSON.parse(text);
        } catch (err) {
            return this.problems.push(`not JSON on ${topic}: ${text}`);
        }
        const { fits, errors } = validateOnChannel(loaded, where.channel, payload);
        if (fits.length === 0) this.problems.push(`fits no message of ${where.channel} (${topic}): ${text}\n${describeErrors(errors)}`);
        this.messages.push({ topic, channel: where.channel, payload, fits });
    }

    // The messages of a channel and type published from position `from` on.
    published(channel, type, from = 0) {
        return this.messages.slice(from).filter(
            (m) => m.channel === channel && m.payload.head && m.payload.head.message_type === type);
    }

    send(payload, channel = 'app2dev') {
        const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
        return this.client.publishAsync(`${channel}/${this.topicId}`, text, { qos: 0 });
    }

    log() { return readLines(this.paths.log); }
    trace() { return readLines(this.paths.trace).map(traceCall); }
    calls() { return fakeCalls(this.paths.fake_log); }

    position() {
        return { log: this.log().length, trace: this.trace().length, calls: this.calls().length, messages: this.messages.length };
    }

    // Sends a marker and waits until the controller has handled it, so that everything sent
    // before it has been handled too.
    async sync() {
        const count = () => this.log().filter((l) => l.includes(MARKER_LINE)).length;
        const before = count();
        // Repeated, since the first may come before the subscriptions are in place.
        const done = await waitFor(async () => {
            if (count() > before) return true;
            await this.send(MARKER);
            return waitFor(() => count() > before, 500);
        }, 30000);
        assert.ok(done, `${this.id}: the marker was not handled\n${this.tail()}`);
    }

    tail() {
        return 'log (last lines):\n' + this.log().slice(-25).join('\n');
    }
}

// Runs body with a started vehicle; stops it whatever happens, then fails on a sanitizer
// report of the controller (a leak is reported only when it ends).
async function withVehicle(v, body) {
    try {
        let reports;
        try {
            await v.start();
            await body();
        } finally {
            await v.stop();
            reports = v.sanitizerReports();
        }
        assert.equal(reports, '', `${v.id}: sanitizer reports from the controller`);
    } finally {
        v.cleanup();
    }
}

// What went wrong of the expectations after position `from`; empty when all hold.
function positiveMisses(v, expect, from) {
    const misses = [];
    const log = v.log().slice(from.log);
    const trace = v.trace().slice(from.trace);
    const calls = v.calls().slice(from.calls);
    for (const text of expect.log || []) if (!log.some((l) => l.includes(text))) misses.push(`log line with "${text}"`);
    for (const call of expect.trace || []) if (!trace.some((t) => callMatches(t, call))) misses.push(`trace "${call}"`);
    for (const call of expect.fake || []) if (!calls.some((c) => callMatches(c, call))) misses.push(`program call "${call}"`);
    for (const type of expect.replies || []) if (v.published('device', type, from.messages).length === 0) misses.push(`reply ${type}`);
    for (const [file, content] of Object.entries(expect.files || {})) {
        let actual = null;
        try {
            actual = fs.readFileSync(path.join(v.paths.install, file), 'utf8');
        } catch (err) {
            actual = null;
        }
        if (actual === null || actual.trim() !== content.trim()) misses.push(`file ${file} holding "${content.trim()}" (has ${JSON.stringify(actual)})`);
    }
    return misses;
}

function negativeHits(v, expect, from) {
    const hits = [];
    const log = v.log().slice(from.log);
    const trace = v.trace().slice(from.trace);
    const calls = v.calls().slice(from.calls);
    for (const call of expect.noTrace || []) for (const t of trace) if (callMatches(t, call)) hits.push(`trace "${t}"`);
    for (const call of expect.noFake || []) for (const c of calls) if (callMatches(c, call)) hits.push(`program call "${c}"`);
    const replies = v.messages.slice(from.messages).filter((m) => m.channel === 'device' && m.payload.head.message_type !== 1);
    if (expect.noReplies || expect.ignored) for (const m of replies) hits.push(`reply ${JSON.stringify(m.payload)}`);
    if (expect.ignored) {
        for (const l of log) if (l.includes('message_type: ') && !l.includes(MARKER_LINE)) hits.push(`log "${l}"`);
    }
    return hits;
}

// Sends one example (after its preconditions) and checks its effect.
async function sendAndCheck(v, example, expect, onlyId, channel = 'app2dev') {
    const payload = JSON.parse(JSON.stringify(example.payload));
    if (onlyId) payload.body.only_id = onlyId;
    const from = v.position();
    await v.send(payload, channel);
    let misses = [];
    const ok = await waitFor(() => (misses = positiveMisses(v, expect, from)).length === 0, 30000);
    assert.ok(ok, `${example.name}: missing ${misses.join(', ')}\n${v.tail()}`);
    await v.sync();
    // Work of other threads (the audio player) gets a moment more to show up.
    if ((expect.noFake || []).length || expect.noReplies || expect.ignored) await sleep(300);
    const hits = negativeHits(v, expect, from);
    assert.deepEqual(hits, [], `${example.name}: unexpected ${hits.join(', ')}`);
}

async function runExample(example) {
    const effect = example.effect;
    const v = new Vehicle(effect.model || '0101', { fakes: effect.fake || {} });
    await withVehicle(v, async () => {
        const before = v.messages.length;
        for (const name of effect.before || []) {
            await v.send(loaded.byName.get(name).payload);
            await v.sync();
        }
        let onlyId = null;
        if (effect['echo-only-id']) {
            const requests = await waitFor(() => {
                const r = v.published('device', 3006, before);
                return r.length ? r : null;
            });
            assert.ok(requests, `${example.name}: no 3006 to answer`);
            onlyId = requests[requests.length - 1].payload.body.only_id;
        }
        await sendAndCheck(v, example, effect.expect || {}, onlyId, effect.channel);
        if (effect.then) {
            const next = loaded.byName.get(effect.then.send);
            await sendAndCheck(v, next, effect.then.expect || {}, null);
        }
        assert.deepEqual(v.problems, [], `${example.name}: published messages that fit no schema`);
    });
}

test('every example sent to the controller has its documented effect', { concurrency: CONCURRENCY }, async (t) => {
    const inbound = loaded.examples.filter((e) => e.inbound);
    assert.ok(inbound.length >= 20);
    await Promise.all(inbound.map((example) => t.test(`${example.messageKey} ${example.name}`, () => runExample(example))));
});

test('the heartbeat, the turret angle and the start-up 3004 fit their schemas', async () => {
    // Tank 0202: heartbeats every 1.35 s and the turret angle on every tick; 2.4712 V at the
    // angle sensor reads about 178 degrees.
    const v = new Vehicle('0202', { sensors: 'adc2=2.4712\n' });
    await withVehicle(v, async () => {
        const enough = await waitFor(
            () => v.published('dev2app', 1).length >= 2 && v.published('device', 1).length >= 2 &&
                v.messages.filter((m) => m.channel === 'turretAngle').length >= 20, 60000);
        assert.ok(enough, `too few reports: ${v.messages.length} messages\n${v.tail()}`);
        assert.deepEqual(v.problems, []);
        const kinds = new Set(v.messages.map((m) => `${m.channel}:${m.fits.join('+')}`));
        for (const kind of ['dev2app:heartbeat', 'device:heartbeat', 'device:wifiChangeReport', 'turretAngle:turretAngle'])
            assert.ok(kinds.has(kind), `no ${kind} among ${[...kinds].join(', ')}`);
        const heartbeat = v.published('dev2app', 1)[0].payload;
        assert.equal(heartbeat.body.ID, `app2dev/${v.id}`);
        const angles = v.messages.filter((m) => m.channel === 'turretAngle').map((m) => m.payload.angle);
        assert.ok(angles.some((a) => Math.abs(a - 177.93) < 0.5), `angles ${angles.slice(-5)}`);
    });
});
