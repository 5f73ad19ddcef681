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
    return String(text || '').trim().replace(/\s*\n\s*/g, ' ').replace(/\|/g, '\\|');
}

function code(value) {
    return '`' + (typeof value === 'string' ? value : JSON.stringify(value)) + '`';
}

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
        rows.push(`| ${code(p)} | ${typeText(r)} | ${required.has(name) ? 'yes' : 'no'} | ${constraintText(r)} | ${oneLine(r.description)} |`);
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

function render(loaded = load()) {
    const { doc } = loaded;
    const resolve = makeResolver(doc);
    const out = [];
    const exampleTitle = (name) => `Example ${name}`;
    out.push(`# ${doc.info.title} ${doc.info.version}`);
    out.push('');
    out.push('<!-- Generated from asyncapi.yaml by tools/render.js; edit the YAML, then run `npm run render`. -->');
    out.push('');
    out.push(doc.info.description.trim());
    out.push('');

    out.push('## Servers');
    out.push('');
    out.push('| Server | Host | Protocol | Description |');
    out.push('|---|---|---|---|');
    for (const [key, server] of Object.entries(doc.servers)) {
        const version = server.protocolVersion ? ` ${server.protocolVersion}` : '';
        out.push(`| ${key} | ${code(server.host)} | ${server.protocol}${version} | ${oneLine(server.description)} |`);
    }
    out.push('');

    out.push('## Channels');
    out.push('');
    const directionOf = (channel) =>
        loaded.inbound.has(channel) ? 'the controller receives' : loaded.outbound.has(channel) ? 'the controller sends' : '';
    for (const [key, channel] of Object.entries(doc.channels)) {
        out.push(`### ${code(channel.address)} - ${channel.title}`);
        out.push('');
        out.push(`${oneLine(channel.description)} (${directionOf(key)}.)`);
        out.push('');
        out.push('Messages: ' + loaded.channels[key].messageKeys
            .map((m) => `[${doc.components.messages[m].title}](#${anchor(doc.components.messages[m].title)})`).join(', ') + '.');
        out.push('');
    }

    out.push('## Messages');
    out.push('');
    for (const [key, message] of Object.entries(doc.components.messages)) {
        out.push(`### ${message.title}`);
        out.push('');
        const channels = Object.values(loaded.channels).filter((c) => c.messageKeys.includes(key)).map((c) => code(c.address));
        out.push(`${message.summary} Channels: ${channels.join(', ')}.`);
        out.push('');
        if (message.description) {
            out.push(message.description.trim());
            out.push('');
        }
        const rows = fieldRows(resolve, message.payload, '', []);
        if (rows.length) {
            out.push('| Field | Type | Required | Constraints | Meaning |');
            out.push('|---|---|---|---|---|');
            out.push(...rows);
            out.push('');
        }
        for (const example of message.examples || []) {
            out.push(`#### ${exampleTitle(example.name)}`);
            out.push('');
            out.push(example.summary);
            out.push('');
            out.push('```json');
            out.push(JSON.stringify(example.payload));
            out.push('```');
            out.push('');
            const effect = effectText((message['x-effects'] || {})[example.name], exampleTitle);
            if (effect.length) {
                out.push(...effect);
                out.push('');
            }
        }
    }
    return out.join('\n').replace(/\n+$/, '\n');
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

module.exports = { render, PAGE_PATH };
