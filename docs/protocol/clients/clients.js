'use strict';
// What an app or server team makes of asyncapi.yaml with AsyncAPI's own tools: Modelina's models
// (TypeScript with marshalling, and Python), and the HTML page of the AsyncAPI HTML template.
// The tools come from this folder's lockfile, installed (without install scripts) into
// BUILD/protocol/npm by the protocol CI job; nothing is fetched while they run.
const fs = require('fs');
const path = require('path');
const Module = require('module');

const DOC_DIR = path.resolve(__dirname, '..');
const DOC_PATH = path.join(DOC_DIR, 'asyncapi.yaml');
const REPO_ROOT = path.resolve(DOC_DIR, '..', '..');

// The folder of the installed tools: CAR_PROTOCOL_NPM, else build/protocol/npm.
function npmDir() {
    return path.resolve(process.env.CAR_PROTOCOL_NPM || path.join(REPO_ROOT, 'build', 'protocol', 'npm'));
}

function toolRequire() {
    const dir = path.join(npmDir(), 'node_modules');
    if (!fs.existsSync(dir)) throw new Error(`no tools in ${dir}: install docs/protocol/clients with car_npm_ci`);
    return Module.createRequire(path.join(dir, 'tools.js'));
}

function loadDocument(req = toolRequire()) {
    return req('yaml').parse(fs.readFileSync(DOC_PATH, 'utf8'));
}

// Modelina's models of every message payload: [{modelName, result}] per language.
async function generateModels(req = toolRequire()) {
    const modelina = req('@asyncapi/modelina');
    const doc = loadDocument(req);
    const ts = new modelina.TypeScriptGenerator({
        modelType: 'class',
        presets: [{ preset: modelina.TS_COMMON_PRESET, options: { marshalling: true } }],
    });
    const python = new modelina.PythonGenerator();
    return {
        typescript: await ts.generateCompleteModels(doc, { exportType: 'named' }),
        python: await python.generateCompleteModels(doc, {}),
    };
}

function snakeCase(name) {
    return name.replace(/([a-z0-9])([A-Z])/g, '$1_$2').replace(/([A-Z])([A-Z][a-z])/g, '$1_$2').toLowerCase();
}

function writeModels(models, outDir) {
    const written = [];
    for (const [language, list] of Object.entries(models)) {
        const dir = path.join(outDir, 'models', language);
        fs.rmSync(dir, { recursive: true, force: true });
        fs.mkdirSync(dir, { recursive: true });
        for (const m of list) {
            // Python has no union models (their entries hold only imports); its modules are
            // named as its imports name them.
            if (!m.modelName) continue;
            const file =
                language === 'python'
                    ? path.join(dir, 'asyncapimodels', `${snakeCase(m.modelName)}.py`)
                    : path.join(dir, `${m.modelName}.ts`);
            fs.mkdirSync(path.dirname(file), { recursive: true });
            fs.writeFileSync(file, m.result + '\n');
            written.push(file);
        }
    }
    return written;
}

// The TypeScript models compiled to CommonJS in dir; returns a loader of a model by name.
function compileTypeScript(models, dir, req = toolRequire()) {
    const ts = req('typescript');
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const m of models) {
        const out = ts.transpileModule(m.result, {
            compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2020 },
            reportDiagnostics: true,
        });
        if (out.diagnostics && out.diagnostics.length)
            throw new Error(`${m.modelName}: ${out.diagnostics.map((d) => d.messageText).join('; ')}`);
        fs.writeFileSync(path.join(dir, `${m.modelName}.js`), out.outputText);
    }
    return (name) => require(path.join(dir, `${name}.js`))[name];
}

// The HTML page of the AsyncAPI HTML template, one self-contained file.
async function generateHtml(outDir, req = toolRequire()) {
    const Generator = req('@asyncapi/generator');
    const template = path.dirname(req.resolve('@asyncapi/html-template/package.json'));
    const generator = new Generator(template, outDir, {
        forceWrite: true,
        install: false,
        templateParams: { singleFile: 'true', outFilename: 'protocol.html' },
    });
    await generator.generateFromFile(DOC_PATH);
    return path.join(outDir, 'protocol.html');
}

module.exports = { DOC_PATH, npmDir, toolRequire, loadDocument, generateModels, writeModels, compileTypeScript, generateHtml };

// node clients.js OUT_DIR: the models and the page into OUT_DIR (build/protocol by default).
if (require.main === module) {
    (async () => {
        const out = path.resolve(process.argv[2] || path.join(REPO_ROOT, 'build', 'protocol'));
        const models = await generateModels();
        const files = writeModels(models, out);
        console.log(`${files.length} model files in ${path.join(out, 'models')}`);
        console.log(`wrote ${await generateHtml(out)}`);
    })().catch((err) => {
        console.error(err);
        process.exit(1);
    });
}
