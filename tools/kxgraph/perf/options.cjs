// The command line of the viewer's load scripts and browser tests: each
// option is "--NAME VALUE". option(NAME, FALLBACK) is the value given, else
// FALLBACK; without a FALLBACK a missing option throws "missing --NAME".
'use strict';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback === undefined) throw new Error('missing --' + name);
  return fallback;
}

module.exports = { option };
