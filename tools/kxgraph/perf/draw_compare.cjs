// The viewer's drawing against uPlot (npm), the same charts both ways in
// headless Chromium: a dashboard of four charts, each with four plots on a
// Y scale of its own (a solid curve in colour bands, a dashed one, a dotted
// one with a gap, hold steps), POINTS points per plot, a new frame for every
// chart at every animation frame for SECONDS. Way "canvas" is the viewer's
// own drawFrame (web/draw.js: curves on a canvas, axes in SVG rebuilt only
// when they change); way "uPlot" is one uPlot chart per panel with the same
// four scales, dashes, gap and steps, the colour bands as a gradient with
// hard stops at the limits (uPlot colours a series by value, not by point).
// Printed per case, side by side: the animation frames a second the page
// reached (the floor: the same loop drawing nothing, in the same run), the
// script time of one chart's frame (mean and 95th percentile) and the main
// thread's busy time per animation frame (script, layout, paint).
//
// A screenshot of each case goes to TMPDIR/kxgraph-draw-WAY-POINTS.png.
// Exit 1 when a way drew nothing (an empty canvas) or the run failed; the
// figures themselves are printed, never judged.
//
// Usage: node draw_compare.cjs --source SOURCE --modules NODE_MODULES
//            [--points 1001,10001,100001] [--seconds 5]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { option } = require('./options.cjs');
const SOURCE = path.resolve(option('source'));
const MODULES = path.resolve(option('modules'));
const POINTS = option('points', '1001,10001,100001').split(',').map(Number);
const SECONDS = Number(option('seconds', '5'));
const { chromium } = require(path.join(MODULES, 'playwright-core'));
const { launchChromium } = require('./chromium.cjs');

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font: 12px sans-serif; }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: 8px; padding: 8px; }
.panel { position: relative; height: 440px; }

.panel > svg, .panel > canvas { position: absolute; left: 0; top: 0; width: 100%; height: 100%; }
</style></head><body><div class="grid" id="grid"></div></body></html>`;

// Runs in the page: the frames, both ways of drawing them, and the loop.
function pageCode() {
  const BANDS = [[-Infinity, 1], [0, 2], [1, 4]];  // [limit, colour number]: >= limit in that colour
  const RANGES = [[-1.5, 1.5], [-3, 3], [0, 100], [-10, 10]];
  const NAMES = ['SINE', 'COSINE', 'RAMP', 'STEPS'];
  const bandOf = (v) => { let c = 1; for (const [limit, colour] of BANDS) if (v >= limit) c = colour; return c; };

  // FRAMES frames of N points each, moving a little from one to the next.
  window.makeFrames = (n, count) => {
    const frames = [];
    for (let seq = 1; seq <= count; seq++) {
      const t = seq * 0.15;
      const sine = [], cosine = [], ramp = [], steps = [], colors = [];
      for (let k = 0; k < n; k++) {
        const f = k / (n - 1);
        const s = 1.2 * Math.sin(2 * Math.PI * 3 * f + t);
        sine.push(s);
        colors.push(bandOf(s));
        cosine.push(2.5 * Math.cos(2 * Math.PI * 2 * f + t));
        ramp.push(f > 0.4 && f < 0.45 ? null : ((100 * f + 10 * seq) % 100));
        steps.push(Math.round(8 * Math.sin(2 * Math.PI * f + t)));
      }
      const values = [sine, cosine, ramp, steps];
      frames.push({
        seq, points: n, viewWidth: n - 1, x: { min: 0, max: 100 }, time: Date.now(),
        plots: values.map((v, p) => ({
          name: NAMES[p], values: v, yMin: RANGES[p][0], yMax: RANGES[p][1],
          pens: [1, 2, 3, 1][p], markers: 0, colors: p === 0 ? colors : 0, hold: p === 3,
        })),
      });
    }
    return frames;
  };

  const panels = () => [...document.querySelectorAll('.panel')];
  const colourOf = (number) => KXGRAPH_COLOURS.colours.find((c) => c.number === number).light;
  const plotColour = (p) => KXGRAPH_COLOURS.plots[p % KXGRAPH_COLOURS.plots.length].light;

  const ways = {
    canvas: {
      setUp() {
        for (const box of panels()) {
          box.replaceChildren();
          box.appendChild(document.createElementNS('http://www.w3.org/2000/svg', 'svg'));
          box.appendChild(document.createElement('canvas'));
        }
      },
      draw(frame) {
        const none = new Set();
        for (const box of panels()) drawFrame(box.querySelector('svg'), box.querySelector('canvas'), frame, null, none);
      },
    },
    uPlot: {
      charts: [],
      setUp(first) {
        this.charts = [];
        for (const box of panels()) {
          box.replaceChildren();
          const r = box.getBoundingClientRect();
          const scales = { x: { time: false, range: [0, 100] } };
          RANGES.forEach((range, p) => { scales['y' + p] = { range }; });
          // The colour bands of plot 1 as a vertical gradient with hard stops at its limits.
          const bands = (u) => {
            const g = u.ctx.createLinearGradient(0, u.bbox.top + u.bbox.height, 0, u.bbox.top);
            const span = u.bbox.height;
            let last = colourOf(BANDS[0][1]);
            g.addColorStop(0, last);
            for (const [limit, colour] of BANDS.slice(1)) {
              const y = u.valToPos(limit, 'y0', true);
              const at = Math.min(1, Math.max(0, (u.bbox.top + u.bbox.height - y) / span));
              g.addColorStop(at, last);
              last = colourOf(colour);
              g.addColorStop(at, last);
            }
            g.addColorStop(1, last);
            return g;
          };
          const series = [{}, ...RANGES.map((_, p) => ({
            label: NAMES[p], scale: 'y' + p, width: 1.6, spanGaps: false, points: { show: false },
            stroke: p === 0 ? bands : plotColour(p), dash: [[], [6, 4], [2, 3], []][p],
            paths: p === 3 ? uPlot.paths.stepped({ align: 1 }) : undefined,
          }))];
          const axes = [{}, ...RANGES.map((_, p) => ({ scale: 'y' + p, side: p % 2 ? 1 : 3, stroke: plotColour(p) }))];
          this.charts.push(new uPlot({ width: r.width, height: r.height, scales, series, axes, legend: { show: false } },
            this.data(first), box));
        }
      },
      data(frame) {
        const xs = new Array(frame.points);
        for (let k = 0; k < frame.points; k++) xs[k] = 100 * k / (frame.points - 1);
        return [xs, ...frame.plots.map((p) => p.values)];
      },
      draw(frame) {
        const data = this.data(frame);
        for (const u of this.charts) u.setData(data);
      },
    },
    nothing: { setUp() { for (const box of panels()) box.replaceChildren(); }, draw() {} },
  };

  // Draws a new frame on every chart at every animation frame for SECONDS.
  window.runWay = async (name, frames, seconds) => {
    const way = ways[name];
    way.setUp(frames[0]);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const times = [];
    let count = 0;
    const start = performance.now();
    await new Promise((done) => {
      const step = async () => {
        const t0 = performance.now();
        way.draw(frames[count % frames.length]);
        await new Promise((r) => queueMicrotask(r));  // uPlot commits in a microtask queued before this one
        times.push(performance.now() - t0);
        count++;
        if (performance.now() - start < seconds * 1000) requestAnimationFrame(step); else done();
      };
      requestAnimationFrame(step);
    });
    const elapsed = (performance.now() - start) / 1000;
    times.sort((a, b) => a - b);
    const charts = panels().length;
    // Something was drawn: the canvases hold opaque pixels.
    let inked = 0;
    for (const c of document.querySelectorAll('.panel canvas')) {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let k = 3; k < d.length; k += 4) if (d[k] > 200) inked++;
    }
    return {
      frames: count, fps: count / elapsed,
      meanMs: times.reduce((a, b) => a + b, 0) / Math.max(1, times.length) / charts,
      p95Ms: (times[Math.floor(times.length * 0.95)] || 0) / charts,
      inked,
    };
  };
}

async function main() {
  const browser = await launchChromium(chromium);
  let ok = true;
  try {
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.setContent(PAGE);
    await page.evaluate(() => {
      const grid = document.getElementById('grid');
      for (let i = 0; i < 4; i++) grid.appendChild(Object.assign(document.createElement('div'), { className: 'panel' }));
    });
    const colours = fs.readFileSync(path.join(SOURCE, 'tools', 'common', 'colours.json'), 'utf8');
    const draw = fs.readFileSync(path.join(SOURCE, 'tools', 'kxgraph', 'web', 'draw.js'), 'utf8');
    await page.addStyleTag({ path: path.join(SOURCE, 'tools', 'kxgraph', 'web', 'viewer.css') });
    await page.addStyleTag({ path: path.join(MODULES, 'uplot', 'dist', 'uPlot.min.css') });
    await page.addScriptTag({ content: `var KXGRAPH_COLOURS = ${colours};\n${draw}\nwindow.drawFrame = drawFrame;` });
    await page.addScriptTag({ path: path.join(MODULES, 'uplot', 'dist', 'uPlot.iife.min.js') });
    await page.addScriptTag({ content: `(${pageCode.toString()})();` });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const version = JSON.parse(fs.readFileSync(path.join(MODULES, 'uplot', 'package.json'), 'utf8')).version;
    console.log(`4 charts x 4 plots (4 Y scales), 1600 x 1000 window, a new frame for every chart at every ` +
      `animation frame, ${SECONDS} s per case; uPlot ${version}`);
    console.log('points/plot  way      frames/s (floor)  script ms per chart frame (mean, p95)  main thread ms per frame');
    for (const n of POINTS) {
      await page.evaluate((k) => { window.frames = window.makeFrames(k, 30); }, n);
      const floor = await page.evaluate((s) => window.runWay('nothing', window.frames, s), Math.min(2, SECONDS));
      for (const way of ['canvas', 'uPlot']) {
        const before = await busy();
        const r = await page.evaluate(([w, s]) => window.runWay(w, window.frames, s), [way, SECONDS]);
        const taskMs = 1000 * (await busy() - before) / Math.max(1, r.frames);
        await page.screenshot({ path: path.join(os.tmpdir(), `kxgraph-draw-${way}-${n}.png`) });
        if (r.inked === 0) {
          console.error(`${way} drew nothing at ${n} points`);
          ok = false;
        }
        console.log(`${String(n).padStart(11)}  ${way.padEnd(7)}  ${r.fps.toFixed(1).padStart(8)} (${floor.fps.toFixed(1)})` +
          `  ${r.meanMs.toFixed(2).padStart(19)}, ${r.p95Ms.toFixed(2).padEnd(16)}  ${taskMs.toFixed(1).padStart(8)}`);
      }
    }
  } finally {
    await browser.close();
  }
  process.exit(ok ? 0 : 1);
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
