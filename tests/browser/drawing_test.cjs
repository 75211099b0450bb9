// The page's drawing of dense views in Chromium, without a platform: where a
// plot has more points than its picture has pixel columns, the line is
// drawn through fewer points (web/draw.js, linePoints). The picture must be
// the one the line through every point gives: a colour band change, a pen
// change and a gap inside a dense stretch, and hold steps, for 20,001 and
// 65,536 points, on one canvas of a dashboard-sized chart.
//
// Usage: node drawing_test.cjs --bin BUILD/bin --source SOURCE --modules NODE_MODULES --out DIR
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { SOURCE, OUT, run, launchBrowser } = require('./harness.cjs');

// In the page: FRAME's picture drawn as the viewer draws it and with the
// line through every point; the pixels that differ and each picture's
// pixels per colour of the colour table.
function compare(n) {
  const plots = [];
  const sine = [], colors = [], pens = [], steps = [];
  for (let k = 0; k < n; k++) {
    const f = k / (n - 1);
    // A fast wave: many points per pixel column with a large swing in each.
    const v = Math.sin(2 * Math.PI * 40 * f) + 0.3 * Math.sin(2 * Math.PI * 900 * f);
    sine.push(f > 0.5 && f < 0.52 ? null : v);  // a gap
    colors.push(v >= 0.8 ? 4 : v >= 0 ? 2 : 1);  // three bands
    pens.push(f < 0.7 ? 1 : 0x12);               // solid, then thick dashed
    steps.push(Math.round(6 * Math.sin(2 * Math.PI * 3 * f)));
  }
  plots.push({ name: 'WAVE', values: sine, yMin: -1.5, yMax: 1.5, pens, markers: 0, colors, hold: false });
  plots.push({ name: 'STEPS', values: steps, yMin: -10, yMax: 10, pens: 1, markers: 0, colors: 0, hold: true });
  const frame = { seq: 1, points: n, viewWidth: n - 1, x: { min: 0, max: 100 }, plots };
  const svg = document.querySelector('svg'), canvas = document.querySelector('canvas');
  const picture = () => {
    const r = drawFrame(svg, canvas, frame, null, new Set());
    const ctx = canvas.getContext('2d');
    // Pieces of the wave that cross its gap.
    const gapFrom = pixelX(r.layout, frame, sine.indexOf(null)), gapTo = pixelX(r.layout, frame, sine.lastIndexOf(null));
    let bridges = 0;
    for (const pieces of r.shapes[0].lines.values()) {
      for (let i = 0; i < pieces.length; i += 4) if (pieces[i] < gapFrom && pieces[i + 2] > gapTo) bridges++;
    }
    return { data: ctx.getImageData(0, 0, canvas.width, canvas.height).data, drawn: r.drawn, bridges };
  };
  const thinned = picture();
  const own = window.linePoints;
  window.linePoints = () => null;  // the line through every point
  const full = picture();
  window.linePoints = own;
  const table = KXGRAPH_COLOURS.colours.filter((c) => [1, 2, 4].includes(c.number)).map((c) => c.light);
  const rgb = table.map((h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)));
  const counts = (d) => rgb.map((w) => {
    let c = 0;
    for (let k = 0; k < d.length; k += 4) {
      if (d[k + 3] > 200 && Math.abs(d[k] - w[0]) < 24 && Math.abs(d[k + 1] - w[1]) < 24 && Math.abs(d[k + 2] - w[2]) < 24) c++;
    }
    return c;
  });
  let differ = 0, inked = 0;
  for (let k = 0; k < full.data.length; k += 4) {
    if (full.data[k + 3] > 0) inked++;
    if ([0, 1, 2, 3].some((i) => Math.abs(full.data[k + i] - thinned.data[k + i]) > 64)) differ++;
  }
  return {
    differ, inked, full: counts(full.data), thinned: counts(thinned.data), bridges: thinned.bridges,
    pieces: thinned.drawn.plots.map((p) => p.lines), allPieces: full.drawn.plots.map((p) => p.lines),
  };
}

run(async () => {
  const out = path.join(OUT, 'drawing');
  fs.mkdirSync(out, { recursive: true });
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 800, height: 480 } });
    await page.setContent('<!doctype html><html><body style="margin:0"><div style="position:relative;width:780px;height:440px">' +
      '<svg style="position:absolute;width:100%;height:100%"></svg><canvas style="position:absolute;left:0;top:0"></canvas></div></body></html>');
    const colours = fs.readFileSync(path.join(SOURCE, 'tools', 'common', 'colours.json'), 'utf8');
    const draw = fs.readFileSync(path.join(SOURCE, 'tools', 'kxgraph', 'web', 'draw.js'), 'utf8');
    await page.addStyleTag({ path: path.join(SOURCE, 'tools', 'kxgraph', 'web', 'viewer.css') });
    await page.addScriptTag({ content: `var KXGRAPH_COLOURS = ${colours};\n${draw}` });
    for (const n of [20001, 65536]) {
      const r = await page.evaluate(compare, n);
      await page.screenshot({ path: path.join(out, `dense-${n}.png`) });
      const what = `${n} points`;
      assert.ok(r.pieces[0] < r.allPieces[0] / 3, `${what}: the wave is drawn through fewer points (${r.pieces[0]} of ${r.allPieces[0]})`);
      assert.ok(r.pieces[1] < r.allPieces[1] / 3, `${what}: the steps too (${r.pieces[1]} of ${r.allPieces[1]})`);
      assert.equal(r.bridges, 0, `${what}: no piece of line crosses the gap`);
      assert.ok(r.differ <= r.inked * 0.02, `${what}: ${r.differ} of ${r.inked} pixels differ from the line through every point`);
      r.full.forEach((c, i) => {
        assert.ok(c > 100, `${what}: band ${i} is drawn`);
        assert.ok(Math.abs(r.thinned[i] - c) <= c * 0.03, `${what}: band ${i}: ${r.thinned[i]} pixels, ${c} through every point`);
      });
      console.log(`${what}: ${r.pieces[0]} of ${r.allPieces[0]} pieces drawn, ${r.differ} of ${r.inked} pixels differ`);
    }
  } finally {
    await browser.close();
  }
  console.log('drawing test passed');
});
