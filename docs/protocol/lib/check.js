'use strict';
// The checks of the document itself: the AsyncAPI parser's verdict, and that every example
// fits its own message and no other message of its channels.
const { Parser, fromFile } = require('@asyncapi/parser');
const { DOC_PATH, load, validateOnChannel, describeErrors } = require('./document');

// Parser diagnostics at or above this severity fail (0 error, 1 warning, 2 information, 3 hint).
const FAILING_SEVERITY = 1;

async function parserProblems(docPath = DOC_PATH) {
    const parser = new Parser();
    const { document, diagnostics } = await fromFile(parser, docPath).parse();
    const problems = diagnostics
        .filter((d) => d.severity <= FAILING_SEVERITY)
        .map((d) => `${d.code} at ${d.path.join('.') || '/'}: ${d.message}`);
    if (!document && problems.length === 0) problems.push('the parser produced no document');
    return { problems, diagnostics, document };
}

function exampleProblems(loaded = load()) {
    const problems = [];
    const channelsOf = (key) => Object.values(loaded.channels).filter((c) => c.messageKeys.includes(key));
    for (const e of loaded.examples) {
        const { validate } = loaded.messages[e.messageKey];
        if (!validate(e.payload)) {
            problems.push(`example ${e.name} does not fit its message ${e.messageKey}:\n` +
                describeErrors({ [e.messageKey]: validate.errors }));
        }
        for (const channel of channelsOf(e.messageKey)) {
            const { fits } = validateOnChannel(loaded, channel.key, e.payload);
            const others = fits.filter((k) => k !== e.messageKey);
            if (others.length) problems.push(`example ${e.name} also fits ${others.join(', ')} on ${channel.key}`);
        }
        // Other input lies outside every schema an app sends by.
        if (e.other) {
            // Input that breaks no schema but comes on a channel that does not take it is
            // checked against that channel only.
            const only = loaded.messages[e.messageKey].message['x-channel'];
            for (const channel of only ? [only] : [...loaded.inbound]) {
                const { fits } = validateOnChannel(loaded, channel, e.payload);
                if (fits.length) problems.push(`other input ${e.name} fits ${fits.join(', ')} on ${channel}`);
            }
        }
        const effect = e.effect || {};
        for (const name of [...(effect.before || []), ...(effect.then ? [effect.then.send] : [])]) {
            if (!loaded.byName.has(name)) problems.push(`example ${e.name} refers to no example ${name}`);
        }
        if (e.inbound && !e.effect) problems.push(`inbound example ${e.name} has no documented effect (x-effects)`);
    }
    for (const [key, { message }] of Object.entries(loaded.messages)) {
        if (!(message.examples || []).length) problems.push(`message ${key} has no example`);
    }
    return problems;
}

module.exports = { parserProblems, exampleProblems };
