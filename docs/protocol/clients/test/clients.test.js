'use strict';
// The document as generators take it: Modelina names every model after its schema (no anonymous
// model, no catch-all in the unions), and every example of a message survives a round trip
// through its TypeScript model (unmarshal, then marshal) as the same JSON. The AsyncAPI HTML
// template renders the document.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { toolRequire, loadDocument, generateModels, writeModels, compileTypeScript, generateHtml } = require('../clients');

const req = toolRequire();
const doc = loadDocument(req);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'car-protocol-clients-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const generated = generateModels(req);

// The message examples with the title of their payload's schema (the model's name).
function messageExamples() {
    const out = [];
    for (const [key, message] of Object.entries(doc.components.messages)) {
        const ref = message.payload.$ref || '';
        const schema = doc.components.schemas[ref.replace('#/components/schemas/', '')];
        assert.ok(schema && schema.title, `message ${key}: the payload is not a titled schema`);
        for (const example of message.examples || []) out.push({ key, model: schema.title, example });
    }
    return out;
}

test('every model is named after its schema and no union holds a catch-all', async () => {
    const { typescript, python } = await generated;
    const names = typescript.map((m) => m.modelName);
    assert.deepEqual(names.filter((n) => /^Anonymous/i.test(n)), []);
    const titles = new Set(messageExamples().map((e) => e.model));
    for (const t of titles) assert.ok(names.includes(t), `no model ${t}`);
    for (const m of typescript) {
        assert.doesNotMatch(m.result, /\| any\b|: any;|AnonymousSchema/, `${m.modelName}:\n${m.result}`);
        if (/^type \w+ = /m.test(m.result)) assert.doesNotMatch(m.result, /= [^;]*\b(any|unknown)\b/);
    }
    assert.deepEqual(python.filter((m) => /^Anonymous/i.test(m.modelName)), []);
    assert.ok(writeModels({ typescript, python }, scratch).length >= titles.size * 2);
});

test('every message example survives a round trip through its TypeScript model', async () => {
    const { typescript } = await generated;
    const load = compileTypeScript(typescript, path.join(scratch, 'js'), req);
    const examples = messageExamples();
    assert.ok(examples.length >= 30);
    for (const { model, example } of examples) {
        const Model = load(model);
        const back = JSON.parse(Model.unmarshal(JSON.stringify(example.payload)).marshal());
        assert.deepEqual(back, example.payload, `${example.name} through ${model}`);
        // The message type is kept by the model itself, not only carried along as an extra.
        const head = Model.unmarshal(example.payload).head;
        if (head) assert.equal(head.messageType, example.payload.head.message_type, example.name);
    }
});

test('the HTML template renders the document', async () => {
    const file = await generateHtml(scratch, req);
    const html = fs.readFileSync(file, 'utf8');
    assert.ok(html.length > 100000);
    for (const text of [doc.info.title, 'app2dev/{deviceId}', 'DriveCommand', 'VerificationRequest'])
        assert.ok(html.includes(text), `the page lacks ${text}`);
});
