#!/usr/bin/env node
'use strict';
// Validates docs/protocol/asyncapi.yaml: the AsyncAPI parser's rules, then every example
// against its message's schema. Exit status 1 on any problem.
const { parserProblems, exampleProblems } = require('../lib/check');

(async () => {
    const { problems, diagnostics } = await parserProblems();
    for (const d of diagnostics) console.log(`parser: severity ${d.severity} ${d.code}: ${d.message}`);
    problems.push(...exampleProblems());
    for (const p of problems) console.error(`asyncapi.yaml: ${p}`);
    if (problems.length) process.exit(1);
    console.log('asyncapi.yaml: valid, every example fits its message');
})().catch((err) => {
    console.error(err);
    process.exit(1);
});
