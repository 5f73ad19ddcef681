'use strict';
// The document as generators take it: Modelina names every model after its schema (no anonymous
// model, no catch-all in the unions), and every example of a message survives a round trip
// through its TypeScript model (unmarshal, then marshal) as the same JSON. The AsyncAPI HTML
// template renders the document, and Mermaid draws every sequence diagram of protocol.md.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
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
    // The controller's handling of other input is no part of what generators see.
    const lower = new Set(names.map((n) => n.toLowerCase()));
    for (const key of Object.keys(doc['x-controller']['other-input'])) assert.ok(!lower.has(key.toLowerCase()), key);
    const app = typescript.find((m) => m.modelName === 'App2dev');
    assert.ok(app && !/VerificationAnswer/.test(app.result), 'the app topic takes no verification answer');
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

function chromiumPath() {
    if (process.env.CAR_CHROMIUM) return process.env.CAR_CHROMIUM;
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

test('Mermaid draws every sequence diagram of protocol.md', async () => {
    const page = fs.readFileSync(path.join(__dirname, '..', '..', 'protocol.md'), 'utf8');
    const diagrams = [...page.matchAll(/^```mermaid\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
    assert.ok(diagrams.length >= 4, `${diagrams.length} diagrams`);
    const puppeteer = req('puppeteer-core');
    const browser = await puppeteer.launch({
        executablePath: chromiumPath(),
        headless: true,
        userDataDir: path.join(scratch, 'chromium'),
        args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), '--headless=new', '--disable-gpu',
            '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    try {
        const tab = await browser.newPage();
        await tab.setContent('<html><body></body></html>');
        await tab.addScriptTag({ path: req.resolve('mermaid/dist/mermaid.min.js') });
        const draw = (text, id) =>
            tab.evaluate(async (t, i) => {
                mermaid.initialize({ startOnLoad: false });
                try {
                    const { svg } = await mermaid.render(i, t);
                    return { svg };
                } catch (err) {
                    return { error: String(err && err.message) };
                }
            }, text, id);
        for (const [i, text] of diagrams.entries()) {
            assert.match(text, /^sequenceDiagram\n/);
            const { svg, error } = await draw(text, `flow${i}`);
            assert.equal(error, undefined, text);
            assert.match(svg, /<svg/);
        }
        // A broken diagram is caught.
        const broken = await draw('sequenceDiagram\n    App->>: 3 drive\n    alt never ended\n', 'broken');
        assert.ok(broken.error, 'a broken diagram was drawn');
    } finally {
        await browser.close();
    }
});
