// The colour table tools/common/colours.json: every colour number 1..15 of
// the colour limits once, the plots' own colours from plot 1 up, every entry
// named (names unique in their list) with a light and a dark #rrggbb, and
// every colour readable on its scheme's chart background: contrast at least
// 3:1 for the colour-limit colours (lines, markers, chips) and 4.5:1 for the
// plot colours, which also colour the text of each plot's Y scale.
//
// Usage: node colours_test.cjs TABLE
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');

const file = process.argv[2];
const table = JSON.parse(fs.readFileSync(file, 'utf8'));

const HEX = /^#[0-9a-f]{6}$/;
function luminance(hex) {
  const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}
function contrast(a, b) {
  const x = luminance(a), y = luminance(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

let checked = 0;
const failures = [];
function check(list, key, first, count, minimum) {
  const entries = table[list];
  assert.ok(Array.isArray(entries), `${file}: "${list}" must be a list`);
  assert.deepEqual(entries.map((e) => e[key]), Array.from({ length: count }, (_, i) => first + i),
    `${file}: "${list}" must hold ${key} ${first}..${first + count - 1} in order, each once`);
  const names = new Set();
  for (const e of entries) {
    const where = `${file}: ${list} ${key} ${e[key]} (${e.name})`;
    assert.ok(typeof e.name === 'string' && e.name.length > 0, where + ': no name');
    assert.ok(!names.has(e.name), where + ': the name is used twice');
    names.add(e.name);
    for (const s of ['light', 'dark']) {
      assert.match(e[s], HEX, `${where}: "${s}" must be #rrggbb`);
      const ratio = contrast(e[s], table.background[s]);
      checked++;
      if (ratio < minimum) failures.push(`${where}: ${s} ${e[s]} on ${table.background[s]} has contrast ${ratio.toFixed(2)}, below ${minimum}`);
    }
  }
}

for (const s of ['light', 'dark']) assert.match(table.background?.[s] ?? '', HEX, `${file}: background.${s}`);
assert.ok(contrast(table.background.light, '#000000') > contrast(table.background.dark, '#000000'),
  `${file}: the light background must be lighter than the dark one`);
check('colours', 'number', 1, 15, 3);
const plots = table.plots;
assert.ok(Array.isArray(plots) && plots.length >= 4, `${file}: "plots" must give at least 4 plot colours`);
check('plots', 'plot', 1, plots.length, 4.5);
assert.deepEqual(failures, []);
console.log(`colour table passed: ${checked} colours checked for contrast`);
