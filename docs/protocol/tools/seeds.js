#!/usr/bin/env node
'use strict';
// Writes the message fuzz target's seed envelopes, tests/fuzz/corpus/fuzz_message/<example>.json,
// from the examples of every message the controller receives, byte for byte as the tests send them.
//   node tools/seeds.js          rewrites the corpus (and removes seeds no example gives)
//   node tools/seeds.js --check  exits 1 when the corpus differs from the examples
const fs = require('fs');
const path = require('path');
const { REPO_ROOT, load } = require('../lib/document');

const CORPUS_DIR = path.join(REPO_ROOT, 'tests', 'fuzz', 'corpus', 'fuzz_message');

function seeds(loaded = load()) {
    const out = new Map();
    for (const e of loaded.examples) if (e.inbound) out.set(`${e.name}.json`, JSON.stringify(e.payload));
    return out;
}

function differences(wanted, dir = CORPUS_DIR) {
    const problems = [];
    const present = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
    for (const [name, text] of wanted) {
        const file = path.join(dir, name);
        if (!fs.existsSync(file)) problems.push(`missing seed ${name}`);
        else if (fs.readFileSync(file, 'utf8') !== text) problems.push(`seed ${name} differs from its example`);
    }
    for (const name of present) if (!wanted.has(name)) problems.push(`seed ${name} comes from no example`);
    return problems;
}

if (require.main === module) {
    const wanted = seeds();
    if (process.argv.includes('--check')) {
        const problems = differences(wanted);
        for (const p of problems) console.error(`tests/fuzz/corpus/fuzz_message: ${p} (run \`npm run seeds\` in docs/protocol)`);
        if (problems.length) process.exit(1);
        console.log(`tests/fuzz/corpus/fuzz_message: ${wanted.size} seeds, all from the document's examples`);
    } else {
        fs.mkdirSync(CORPUS_DIR, { recursive: true });
        for (const name of fs.readdirSync(CORPUS_DIR)) if (!wanted.has(name)) fs.unlinkSync(path.join(CORPUS_DIR, name));
        for (const [name, text] of wanted) fs.writeFileSync(path.join(CORPUS_DIR, name), text);
        console.log(`wrote ${wanted.size} seeds to ${CORPUS_DIR}`);
    }
}

module.exports = { seeds, differences, CORPUS_DIR };
