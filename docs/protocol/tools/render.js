#!/usr/bin/env node
'use strict';
// Writes docs/protocol/protocol.md, the readable page of asyncapi.yaml: servers, channels,
// every message with a table of its fields, its examples and their effects.
//   node tools/render.js          rewrites protocol.md
//   node tools/render.js --check  exits 1 when protocol.md differs from what the YAML gives
const fs = require('fs');
const path = require('path');
const { DOC_DIR, load } = require('../lib/document');

const PAGE_PATH = path.join(DOC_DIR, 'protocol.md');

function oneLine(text) {
    return String(text || '').trim().replace(/\s*\n\s*/g, ' ');
}

// A table cell: one line, its pipes escaped (also inside code, as tables require).
function cell(text) {
    return oneLine(text).replace(/\|/g, '\\|');
}

function row(cells) {
    return '| ' + cells.map(cell).join(' | ') + ' |';
}

function code(value) {
    return '`' + (typeof value === 'string' ? value : JSON.stringify(value)) + '`';
}

// The anchor a renderer gives a heading: lower case, punctuation dropped, blanks as hyphens.
function anchor(title) {
    return title.toLowerCase().replace(/[^a-z0-9 -]/g, '').trim().replace(/ /g, '-');
}

// Schemas with their references resolved and allOf parts merged, for reading off the fields.
function makeResolver(doc) {
    const resolve = (schema) => {
        if (!schema || typeof schema !== 'object') return {};
        if (schema.$ref) {
            const m = /^#\/components\/schemas\/(.+)$/.exec(schema.$ref);
            if (!m) throw new Error(`unexpected schema reference ${schema.$ref}`);
            return resolve(doc.components.schemas[m[1]]);
        }
        if (schema.allOf) {
            const { allOf, ...rest } = schema;
            return allOf.map(resolve).reduce(merge, resolve(rest));
        }
        return schema;
    };
    const merge = (a, b) => {
        const out = { ...a };
        for (const [k, v] of Object.entries(b)) {
            if (k === 'properties') {
                out.properties = { ...(a.properties || {}) };
                for (const [name, sub] of Object.entries(v)) {
                    out.properties[name] = out.properties[name] ? merge(resolve(out.properties[name]), resolve(sub)) : sub;
                }
            } else if (k === 'required') {
                out.required = [...new Set([...(a.required || []), ...v])];
            } else {
                out[k] = v;
            }
        }
        return out;
    };
    return resolve;
}

function typeText(s) {
    if (s.const !== undefined) return code(s.const);
    if (s.enum) return s.enum.map(code).join(', ');
    if (s.type) return s.type;
    return 'any';
}

function constraintText(s) {
    const parts = [];
    if (s.pattern) parts.push(`pattern ${code(s.pattern)}`);
    if (s.minimum !== undefined) parts.push(`≥ ${s.minimum}`);
    if (s.maximum !== undefined) parts.push(`≤ ${s.maximum}`);
    if (s.minLength !== undefined) parts.push(`at least ${s.minLength} characters`);
    if (s.maxItems !== undefined) parts.push(`at most ${s.maxItems} items`);
    if (s.not && s.not.enum) parts.push(`not ${s.not.enum.join(', ')}`);
    if (s.additionalProperties === false) parts.push('no other members');
    return parts.join('; ');
}

function fieldRows(resolve, schema, prefix, rows) {
    const s = resolve(schema);
    const required = new Set(s.required || []);
    for (const [name, sub] of Object.entries(s.properties || {})) {
        const r = resolve(sub);
        const p = prefix ? `${prefix}.${name}` : name;
        rows.push(row([code(p), typeText(r), required.has(name) ? 'yes' : 'no', constraintText(r), r.description]));
        if (r.properties) fieldRows(resolve, r, p, rows);
        if (r.type === 'array' && r.items) {
            const item = resolve(r.items);
            if (item.properties) fieldRows(resolve, item, `${p}[]`, rows);
        }
    }
    return rows;
}

function effectText(effect, exampleTitle) {
    if (!effect) return [];
    const out = [];
    const lines = (label, list, fmt = code) => {
        if (list && list.length) out.push(`${label} ${list.map(fmt).join(', ')}`);
    };
    if (effect.model) out.push(`on a device of model ${effect.model}`);
    if (effect.channel) out.push(`sent on ${effect.channel}/ID`);
    if (effect.fake && Object.keys(effect.fake).length)
        out.push('with the simulated programs answering from ' + Object.keys(effect.fake).map(code).join(', '));
    lines('after', effect.before, (n) => `[${n}](#${anchor(exampleTitle(n))})`);
    if (effect['echo-only-id']) out.push('with `only_id` replaced by the id of the latest 3006');
    const expect = (e, into) => {
        lines('the board trace shows', e.trace);
        lines('the board trace shows no', e.noTrace);
        lines('the log shows', e.log);
        lines('these programs run:', e.fake);
        lines('no program run begins with', e.noFake);
        if (e.replies && e.replies.length) out.push(`a reply of type ${e.replies.join(', ')} is published and fits its schema`);
        if (e.noReplies) out.push('nothing is published in reply');
        if (e.files)
            out.push('files in the install directory: ' +
                Object.entries(e.files).map(([f, c]) => `${code(f)} holds ${code(c.trim())}`).join(', '));
        if (e.ignored) out.push('dropped: no log line, no reply, the watchdog is not restarted');
        return into;
    };
    expect(effect.expect || {});
    const sentences = out.length ? ['Effect (checked by the tests): ' + out.join('; ') + '.'] : [];
    if (effect.then) {
        const before = out.length;
        expect(effect.then.expect || {});
        const thenParts = out.slice(before);
        sentences.push(`Then [${effect.then.send}](#${anchor(exampleTitle(effect.then.send))}): ${thenParts.join('; ')}.`);
    }
    return sentences;
}

// The type of a message's payload (head.message_type), or null for a message without envelope.
function messageType(resolve, message) {
    const payload = resolve(message.payload);
    const head = payload.properties && payload.properties.head && resolve(payload.properties.head);
    const type = head && head.properties && head.properties.message_type && resolve(head.properties.message_type);
    if (!type) return null;
    return type.enum ? type.enum[0] : type.const !== undefined ? type.const : null;
}

function render(loaded = load()) {
    const { doc } = loaded;
    const resolve = makeResolver(doc);
    const controller = doc['x-controller'] || {};
    const exampleTitle = (name) => `Example ${name}`;
    const messageLink = (key) => {
        const m = doc.components.messages[key] || (controller['other-input'] || {})[key];
        return `[${m.title}](#${anchor(m.title)})`;
    };
    const refKey = (ref) => ref.replace(/^#\/(components|channels\/[^/]+)\/messages\//, '');
    const channelKey = (ref) => ref.replace('#/channels/', '');
    const operations = Object.entries(doc.operations).map(([key, op]) => ({ key, ...op }));
    const bindingText = (op) => {
        const b = (op.bindings || {}).mqtt || {};
        return `QoS ${b.qos !== undefined ? b.qos : 0}, ${b.retain ? 'retained' : 'not retained'}`;
    };
    // Request and reply pairs from the operations that name a reply.
    const replies = operations.filter((op) => op.reply);
    const replyOf = (key) => replies.filter((op) => op.messages.some((m) => refKey(m.$ref) === key));
    const answers = (key) => replies.filter((op) => op.reply.messages.some((m) => refKey(m.$ref) === key));

    const body = [];
    const description = doc.info.description.trim();
    const firstSection = description.indexOf('\n## ');
    body.push(firstSection < 0 ? '' : description.slice(firstSection + 1));
    body.push('');

    body.push('## Index of messages');
    body.push('');
    body.push('| Type | Message | Direction | Topics | QoS, retain | Reply |');
    body.push('|---|---|---|---|---|---|');
    for (const [key, message] of Object.entries(doc.components.messages)) {
        const channels = Object.values(loaded.channels).filter((c) => c.messageKeys.includes(key));
        const inbound = channels.some((c) => loaded.inbound.has(c.key));
        const ops = operations.filter((op) => channels.some((c) => c.key === channelKey(op.channel.$ref)));
        const type = messageType(resolve, message);
        const reply = [
            ...replyOf(key).map((op) => 'answered by ' + op.reply.messages.map((m) => messageLink(refKey(m.$ref))).join(', ')),
            ...answers(key).map((op) => 'answers ' + op.messages.map((m) => messageLink(refKey(m.$ref))).join(', ')),
        ];
        body.push(row([
            type === null ? 'none (no envelope)' : String(type),
            messageLink(key),
            inbound ? 'app or server → controller' : 'controller → app and server',
            channels.map((c) => code(c.address)).join(', '),
            [...new Set(ops.map(bindingText))].join('; '),
            reply.join('; ') || 'none',
        ]));
    }
    body.push('');

    body.push('## Servers');
    body.push('');
    body.push('| Server | Host | Protocol | Description |');
    body.push('|---|---|---|---|');
    for (const [key, server] of Object.entries(doc.servers)) {
        const version = server.protocolVersion ? ` ${server.protocolVersion}` : '';
        body.push(row([key, code(server.host), `${server.protocol}${version}`, server.description]));
    }
    body.push('');

    body.push('## Channels');
    body.push('');
    const directionOf = (channel) =>
        loaded.inbound.has(channel) ? 'the controller receives' : loaded.outbound.has(channel) ? 'the controller sends' : '';
    for (const [key, channel] of Object.entries(doc.channels)) {
        body.push(`### ${code(channel.address)} - ${channel.title}`);
        body.push('');
        body.push(`${oneLine(channel.description)} (${directionOf(key)}.)`);
        body.push('');
        body.push('Messages: ' + loaded.channels[key].messageKeys.map(messageLink).join(', ') + '.');
        body.push('');
    }

    body.push('## Operations');
    body.push('');
    body.push('| Operation | Action | Channel | Messages | QoS, retain | Reply | Correlation |');
    body.push('|---|---|---|---|---|---|---|');
    for (const op of operations) {
        const channel = doc.channels[channelKey(op.channel.$ref)];
        const messages = op.messages.map((m) => refKey(m.$ref));
        const reply = op.reply
            ? op.reply.messages.map((m) => messageLink(refKey(m.$ref))).join(', ') + ' on ' + code(doc.channels[channelKey(op.reply.channel.$ref)].address)
            : 'none';
        const correlation = [...new Set([...messages, ...(op.reply ? op.reply.messages.map((m) => refKey(m.$ref)) : [])]
            .map((k) => doc.components.messages[k].correlationId)
            .filter(Boolean)
            .map((c) => code(doc.components.correlationIds[c.$ref.split('/').pop()].location)))];
        body.push(row([`${op.title} (${code(op.key)})`, op.action, code(channel.address), messages.map(messageLink).join(', '),
            bindingText(op), reply, correlation.join(', ') || 'none']));
    }
    body.push('');
    for (const op of replies) {
        if (op.description || op.summary) {
            body.push(`- ${op.title}: ${oneLine(op.summary)} ${oneLine(op.description)}`.trimEnd());
        }
    }
    body.push('');

    body.push('## Flows');
    body.push('');
    for (const flow of doc['x-flows'] || []) {
        body.push(`### ${flow.title}`);
        body.push('');
        body.push(oneLine(flow.text));
        body.push('');
        body.push('```mermaid');
        body.push(flow.mermaid.trimEnd());
        body.push('```');
        body.push('');
    }

    const renderMessage = (key, message, channels) => {
        body.push(`### ${message.title}`);
        body.push('');
        body.push(`${message.summary}` + (channels.length ? ` Channels: ${channels.join(', ')}.` : ''));
        body.push('');
        if (message.description) {
            body.push(message.description.trim());
            body.push('');
        }
        if (message.correlationId) {
            const c = doc.components.correlationIds[message.correlationId.$ref.split('/').pop()];
            body.push(`Correlation: ${code(c.location)} - ${oneLine(c.description)}`);
            body.push('');
        }
        const rows = fieldRows(resolve, message.payload, '', []);
        if (rows.length) {
            body.push('| Field | Type | Required | Constraints | Meaning |');
            body.push('|---|---|---|---|---|');
            body.push(...rows);
            body.push('');
        }
        for (const example of message.examples || []) {
            body.push(`#### ${exampleTitle(example.name)}`);
            body.push('');
            body.push(example.summary);
            body.push('');
            body.push('```json');
            body.push(JSON.stringify(example.payload));
            body.push('```');
            body.push('');
        }
    };

    body.push('## Messages');
    body.push('');
    for (const [key, message] of Object.entries(doc.components.messages)) {
        const channels = Object.values(loaded.channels).filter((c) => c.messageKeys.includes(key)).map((c) => code(c.address));
        renderMessage(key, { ...message, payload: message.payload }, channels);
    }

    body.push('## Other input');
    body.push('');
    body.push('What the controller does with input outside the schemas above: apps and servers should not send it, and ' +
        'generators and validators do not see it (the `x-controller` section of asyncapi.yaml). The tests send every ' +
        'example below to a controller and check its effect.');
    body.push('');
    for (const [key, message] of Object.entries(controller['other-input'] || {})) {
        const { payload, ...rest } = message;
        renderMessage(key, { ...rest, payload: {} }, []);
    }

    body.push('## Checks against the controller');
    body.push('');
    body.push('The effect the tests check for each example sent to a controller on the simulated board: log lines, ' +
        'board calls and programs run are the vehicle\'s own, which no app sees.');
    body.push('');
    for (const e of loaded.examples.filter((x) => x.effect)) {
        const text = effectText(e.effect, exampleTitle);
        body.push(`- [${e.name}](#${anchor(exampleTitle(e.name))}): ` + text.map((t) => t.replace(/^Effect \(checked by the tests\): /, '')).join(' '));
    }
    body.push('');

    body.push('## Changelog');
    body.push('');
    for (const entry of doc['x-changelog'] || []) {
        body.push(`### ${entry.version}`);
        body.push('');
        for (const change of entry.changes) body.push(`- ${oneLine(change)}`);
        body.push('');
    }

    // Head, introduction, contents (every second- and third-level heading outside code).
    const text = body.join('\n');
    const contents = [];
    let fenced = false;
    for (const line of text.split('\n')) {
        if (line.startsWith('```')) fenced = !fenced;
        if (fenced) continue;
        const m = /^(##|###) (.+)$/.exec(line);
        if (!m) continue;
        const title = m[2].replace(/`/g, '');
        contents.push(`${m[1] === '##' ? '-' : '  -'} [${title}](#${anchor(title)})`);
    }
    const out = [];
    out.push(`# ${doc.info.title} ${doc.info.version}`);
    out.push('');
    out.push('<!-- Generated from asyncapi.yaml by tools/render.js; edit the YAML, then run `npm run render`. -->');
    out.push('');
    out.push((firstSection < 0 ? description : description.slice(0, firstSection)).trim());
    out.push('');
    out.push('## Contents');
    out.push('');
    out.push(...contents);
    out.push('');
    out.push(text);
    return out.join('\n').replace(/\n{3,}/g, '\n\n').replace(/\n+$/, '\n');
}

if (require.main === module) {
    const text = render();
    if (process.argv.includes('--check')) {
        const current = fs.existsSync(PAGE_PATH) ? fs.readFileSync(PAGE_PATH, 'utf8') : '';
        if (current !== text) {
            console.error('protocol.md is not what asyncapi.yaml gives: run `npm run render` in docs/protocol');
            process.exit(1);
        }
        console.log('protocol.md matches asyncapi.yaml');
    } else {
        fs.writeFileSync(PAGE_PATH, text);
        console.log(`wrote ${PAGE_PATH}`);
    }
}

module.exports = { render, anchor, PAGE_PATH };
