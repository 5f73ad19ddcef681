'use strict';
// The document stays valid and in step with what is drawn from it: the parser's rules, every
// example in its own message, the readable page and the fuzz seeds.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { load, validateOnChannel } = require('../lib/document');
const { parserProblems, exampleProblems } = require('../lib/check');
const MarkdownIt = require('markdown-it');
const { render, anchor, PAGE_PATH } = require('../tools/render');
const { seeds, differences } = require('../tools/seeds');

const loaded = load();

test('the AsyncAPI parser accepts the document', async () => {
    const { problems, document } = await parserProblems();
    assert.deepEqual(problems, []);
    assert.ok(document);
    assert.equal(document.version(), '3.0.0');
});

test('every example fits its own message and no other message of its channel', () => {
    assert.deepEqual(exampleProblems(loaded), []);
});

test('a message that breaks the schema is caught', () => {
    // The checks above must be able to fail: a number where the heartbeat sends a string, a
    // 3006 with a short request id, an unknown member in a 3004.
    const broken = [
        ['device', { body: { ip: '', ID: 'app2dev/AB0101CDEFGH12', V: 12, I: '0.10', Tem: '' }, head: { message_type: 1 } }],
        ['device', { body: { data: 't', only_id: 'abc' }, head: { message_type: 3006 } }],
        ['device', { body: { wifi_status: 0, wifi_ssid: 'x', extra: 1 }, head: { message_type: 3004 } }],
        ['turretAngle', { type: 'tank_angle', angle: '12.5' }],
    ];
    for (const [channel, payload] of broken) {
        assert.deepEqual(validateOnChannel(loaded, channel, payload).fits, [], JSON.stringify(payload));
    }
});

test('every message type the controller takes and sends has its message and an example', () => {
    const inboundTypes = [2, 3, 4, 2001, 2002, 2003, 2004, 2006, 2011, 2012];
    const outboundTypes = [1, 3001, 3003, 3004, 3006];
    const typeOf = (e) => e.payload && e.payload.head && e.payload.head.message_type;
    for (const t of inboundTypes) {
        const fitting = loaded.examples.filter((e) => e.inbound && !e.other && typeOf(e) === t);
        assert.ok(fitting.length > 0, `no inbound example of type ${t}`);
        const own = validateOnChannel(loaded, 'ser2dev', fitting[0].payload).fits;
        assert.equal(own.length, 1, `type ${t} fits ${own}`);
    }
    for (const t of outboundTypes) {
        assert.ok(loaded.examples.some((e) => !e.inbound && typeOf(e) === t), `no outbound example of type ${t}`);
    }
    assert.ok(loaded.examples.some((e) => e.messageKey === 'turretAngle'));
});

test('protocol.md is the page the document gives', () => {
    assert.equal(fs.readFileSync(PAGE_PATH, 'utf8'), render(loaded), 'run `npm run render` in docs/protocol');
});

test('the fuzz seeds are the inbound examples, byte for byte', () => {
    const wanted = seeds(loaded);
    assert.ok(wanted.size >= 20);
    assert.deepEqual(differences(wanted), []);
    // And the comparison notices a stale or stray seed.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'car-seeds-'));
    try {
        for (const [name, text] of wanted) fs.writeFileSync(path.join(dir, name), text);
        fs.writeFileSync(path.join(dir, 'stray.json'), '{}');
        fs.writeFileSync(path.join(dir, 'reboot.json'), '{"head":{"message_type":2011},"body":[]}');
        assert.equal(differences(wanted, dir).length, 2);
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
});

// The cells of a table row as GitHub's and markdown-it's tables split it: at every pipe that no
// backslash escapes (inside code too), the outer pipes dropped.
function tableCells(line) {
    const cells = [];
    let current = '';
    for (let i = 0; i < line.length; i++) {
        if (line[i] === '\\' && line[i + 1] === '|') {
            current += '\\|';
            i++;
        } else if (line[i] === '|') {
            cells.push(current);
            current = '';
        } else {
            current += line[i];
        }
    }
    cells.push(current);
    if (line.trim().startsWith('|')) cells.shift();
    if (line.trim().endsWith('|') && !line.trim().endsWith('\\|')) cells.pop();
    return cells;
}

test('every table of the page has as many cells in each row as in its head', () => {
    const page = render(loaded);
    const lines = page.split('\n');
    const tokens = new MarkdownIt().parse(page, {});
    let tables = 0;
    for (const t of tokens.filter((x) => x.type === 'table_open')) {
        tables++;
        const [first, end] = t.map;
        const width = tableCells(lines[first]).length;
        for (let i = first; i < end; i++)
            assert.equal(tableCells(lines[i]).length, width, `line ${i + 1} of the page: ${lines[i].slice(0, 120)}`);
    }
    assert.ok(tables >= 15, `${tables} tables`);
    // The check itself sees a pipe left unescaped in a code cell.
    assert.equal(tableCells('| `V` | `^(a|b)$` | text |').length, 4);
    assert.equal(tableCells('| `V` | `^(a\\|b)$` | text |').length, 3);
});

test('the contents and every link inside the page lead to a heading', () => {
    const md = new MarkdownIt();
    const tokens = md.parse(render(loaded), {});
    const headings = new Set();
    const links = [];
    tokens.forEach((t, i) => {
        if (t.type === 'heading_open') headings.add(anchor(tokens[i + 1].children.map((c) => c.content).join('')));
        for (const c of t.children || []) {
            if (c.type === 'link_open' && c.attrGet('href').startsWith('#')) links.push(c.attrGet('href').slice(1));
        }
    });
    assert.ok(links.length > 100);
    assert.deepEqual([...new Set(links.filter((l) => !headings.has(l)))], []);
    for (const flow of ['token-verification', 'wi-fi-change-across-a-reboot', 'device-id-change', 'audio'])
        assert.ok(headings.has(flow), flow);
});

test('the messages an app sends are named schemas with an integer type and nothing catches all', () => {
    for (const [key, message] of Object.entries(loaded.doc.components.messages)) {
        const name = (message.payload.$ref || '').replace('#/components/schemas/', '');
        const schema = loaded.doc.components.schemas[name];
        assert.ok(schema && schema.title === name, `${key}: the payload is no titled schema`);
        if (!schema.properties.head) continue;
        const head = schema.properties.head;
        const type = head.$ref ? null : head.properties.message_type;
        assert.ok(type && type.type === 'integer' && type.enum && type.enum.length === 1, `${key}: message_type`);
    }
    // An envelope of an unlisted type, a fractional type or a bare object fits no message an
    // app may send: the controller's handling of it lives outside the channels.
    for (const payload of [{ head: { message_type: 5 }, body: {} }, { head: { message_type: 3.9 }, body: {} }, {}, { head: {}, body: {} }]) {
        for (const channel of ['app2dev', 'ser2dev'])
            assert.deepEqual(validateOnChannel(loaded, channel, payload).fits, [], JSON.stringify(payload));
    }
});
