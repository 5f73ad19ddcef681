'use strict';
// The protocol document as the scripts and tests use it: the parsed YAML, the channels with
// their messages, a validator per message, the examples with their documented effects, and
// the match of a published topic to its channel.
const fs = require('fs');
const path = require('path');
const YAML = require('yaml');
const Ajv = require('ajv');

const DOC_DIR = path.resolve(__dirname, '..');
const DOC_PATH = path.join(DOC_DIR, 'asyncapi.yaml');
const REPO_ROOT = path.resolve(DOC_DIR, '..', '..');

function load(docPath = DOC_PATH) {
    const text = fs.readFileSync(docPath, 'utf8');
    const doc = YAML.parse(text);
    const ajv = new Ajv({ strict: false, allErrors: true });
    ajv.addSchema({ $id: 'asyncapi', components: doc.components });

    // The messages of the channels, and the controller's handling of other input (the
    // x-controller section, which validators and generators skip): each with its validator.
    const controller = doc['x-controller'] || {};
    ajv.addSchema({ $id: 'other', other: controller['other-input'] || {}, components: doc.components });
    const messages = {};
    const addMessage = (key, message, schemaRef, other) => {
        const validate = ajv.getSchema(schemaRef);
        if (!validate) throw new Error(`message ${key}: no payload schema`);
        if (messages[key]) throw new Error(`message ${key} is named twice`);
        messages[key] = { key, message, validate, other };
    };
    for (const [key, message] of Object.entries(doc.components.messages))
        addMessage(key, message, `asyncapi#/components/messages/${key}/payload`, false);
    for (const [key, message] of Object.entries(controller['other-input'] || {}))
        addMessage(key, message, `other#/other/${key}/payload`, true);
    const effects = controller.effects || {};

    // Channel messages are references into components.messages.
    const refKey = (ref) => {
        const m = /^#\/components\/messages\/([^/]+)$/.exec(ref || '');
        if (!m) throw new Error(`unexpected message reference ${ref}`);
        return m[1];
    };
    const channels = {};
    for (const [key, channel] of Object.entries(doc.channels)) {
        const keys = Object.values(channel.messages || {}).map((m) => refKey(m.$ref));
        channels[key] = { key, address: channel.address, messageKeys: keys };
    }
    const operations = Object.entries(doc.operations).map(([key, op]) => ({
        key,
        action: op.action,
        channel: op.channel.$ref.replace('#/channels/', ''),
    }));
    const inbound = new Set(operations.filter((o) => o.action === 'receive').map((o) => o.channel));
    const outbound = new Set(operations.filter((o) => o.action === 'send').map((o) => o.channel));

    const examples = [];
    for (const { key, message, other } of Object.values(messages)) {
        for (const example of message.examples || []) {
            examples.push({
                name: example.name,
                summary: example.summary,
                payload: example.payload,
                messageKey: key,
                other,
                inbound: other || [...inbound].some((c) => channels[c].messageKeys.includes(key)),
                effect: effects[example.name],
            });
        }
    }
    for (const name of Object.keys(effects)) {
        if (!examples.some((e) => e.name === name)) throw new Error(`x-controller effects name no example ${name}`);
    }
    const byName = new Map();
    for (const e of examples) {
        if (byName.has(e.name)) throw new Error(`example name ${e.name} is used twice`);
        byName.set(e.name, e);
    }

    return { doc, text, messages, channels, operations, inbound, outbound, examples, byName };
}

// The channel key and device ID of a topic, among the given channels, or null.
function matchTopic(loaded, topic, channelKeys) {
    for (const key of channelKeys) {
        const address = loaded.channels[key].address;
        const re = new RegExp('^' + address.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace('{deviceId}', '([^/]+)') + '$');
        const m = re.exec(topic);
        if (m) return { channel: key, deviceId: m[1] };
    }
    return null;
}

// Validates a payload against the messages of a channel. Returns the keys of the messages it
// fits, and the errors of the message whose type matches the payload's message_type (or of
// every message when none matches), for reporting.
function validateOnChannel(loaded, channelKey, payload) {
    const fits = [];
    const errors = {};
    for (const key of loaded.channels[channelKey].messageKeys) {
        const { validate } = loaded.messages[key];
        if (validate(payload)) fits.push(key);
        else errors[key] = validate.errors;
    }
    return { fits, errors };
}

function describeErrors(errors) {
    return Object.entries(errors)
        .map(([key, list]) => `${key}: ` + (list || []).map((e) => `${e.instancePath || '/'} ${e.message}`).join('; '))
        .join('\n');
}

module.exports = { DOC_DIR, DOC_PATH, REPO_ROOT, load, matchTopic, validateOnChannel, describeErrors };
