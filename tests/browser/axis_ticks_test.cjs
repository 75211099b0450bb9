// The axis ticks of the viewer's drawing (web/draw.js, ticks): a range
// whose width is tiny beside its magnitude (adjacent doubles, an X axis in
// nanoseconds since 1970, a deep Y zoom) still gives a short list of ticks
// within the range, in a bounded time, instead of a loop that never ends
// because a step smaller than the values' spacing does not move them.
//
// Usage: node axis_ticks_test.cjs DRAW_JS COLOUR_TABLE
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const [drawFile, colourFile] = process.argv.slice(2);
const context = vm.createContext({
  window: { matchMedia: () => ({ matches: false }) },
  KXGRAPH_COLOURS: JSON.parse(fs.readFileSync(colourFile, 'utf8')),
});
vm.runInContext(fs.readFileSync(drawFile, 'utf8'), context, { filename: drawFile });

// The ticks of LO..HI for COUNT, computed in the page's code with a time limit.
function ticks(lo, hi, count) {
  context.args = [lo, hi, count];
  return Array.from(vm.runInContext('ticks(...args)', context, { timeout: 2000 }));
}

const cases = [
  // [what, lo, hi, count, ticks expected at least]
  ['a plain range', 0, 100, 6, 5],
  ['a reversed range', 100, 0, 6, 5],
  ['negative to positive', -2.5, 7.5, 4, 3],
  ['adjacent doubles near 1', 1, 1 + 2 ** -52, 6, 1],
  ['adjacent doubles near 1e20', 1e20, 1e20 + 16384, 6, 1],
  ['100 ns at nanoseconds since 1970', 1.7e18, 1.7e18 + 256, 6, 1],
  ['a deep zoom of a large range', 123456789.0, 123456789.0 + 1e-7, 8, 1],
  ['16 digits, 10 wide', 1234567890123456, 1234567890123466, 6, 3],
  ['the widest range', -Number.MAX_VALUE, Number.MAX_VALUE, 6, 0],
];
for (const [what, lo, hi, count, least] of cases) {
  let got;
  assert.doesNotThrow(() => { got = ticks(lo, hi, count); }, `${what}: ticks(${lo}, ${hi}, ${count}) did not end`);
  const a = Math.min(lo, hi), b = Math.max(lo, hi);
  assert.ok(Array.isArray(got) && got.length >= least && got.length <= 4 * count + 2,
    `${what}: ${JSON.stringify(got)}`);
  for (const t of got) assert.ok(Number.isFinite(t) && t >= a - (b - a) * 1e-6 && t <= b + (b - a) * 1e-6, `${what}: tick ${t} outside ${a}..${b}`);
}
assert.deepEqual(ticks(0, 100, 6), [0, 20, 40, 60, 80, 100]);
assert.deepEqual(ticks(5, 5, 6), [5]);
console.log(`axis ticks passed: ${cases.length} ranges`);
