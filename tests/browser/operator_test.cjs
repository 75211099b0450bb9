// The operator's tools of the web viewer in Chromium against the demo
// platform (harness.cjs): a Y scale for every plot and text no smaller than
// 12 px also in a narrow window; wheel, drag, shift-drag box, double-click,
// keys and a two-finger pinch reaching the chart server as X zoom and pan
// commands (its window tags and view width follow), coalesced with at most
// one command in flight; the legend hiding a plot on this page only; PNG and
// SVG export; a dashboard of four charts, each its own display, with the
// cursor linked across the charts of the same X range. The pump chart is
// given a mode tag (0 at start): it opens held, one click makes it live,
// and another page of it follows every change. Every wait is bounded.
//
// Usage: node operator_test.cjs --bin BUILD/bin --source SOURCE --modules NODE_MODULES --out DIR
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { COLOURS, pixelsOf, sleep, waitFor, withDemo, run } = require('./harness.cjs');

// Counts the zoom and pan commands the page posts and how many were in
// flight at once.
function countCommands() {
  const real = window.fetch;
  window.kxgraphCommands = { sent: 0, inFlight: 0, maxInFlight: 0 };
  window.fetch = async (url, init) => {
    const c = window.kxgraphCommands;
    if (!/\/(zoom|pan)(\?|$)/.test(String(url))) return real(url, init);
    c.sent++;
    c.inFlight++;
    c.maxInFlight = Math.max(c.maxInFlight, c.inFlight);
    try { return await real(url, init); } finally { c.inFlight--; }
  };
}

run(() => withDemo('operator', async ({ base, charts, browser, out }) => {
  const pump = charts.find((c) => c.view === 'TESTSTAND');
  const furnace = charts.find((c) => c.view === 'FURNACE');
  assert.ok(pump && furnace, 'the demo has the TESTSTAND and FURNACE charts');
  const n = pump.divisions;
  const errors = [];
  const context = await browser.newContext({ viewport: { width: 1100, height: 820 } });
  await context.addInitScript(countCommands);
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${base}/?chart=${pump.id}`);
  const state = () => page.evaluate(() => {
    const v = window.kxgraphViewer;
    return v && { drawn: v.drawn, frame: v.frame && { viewWidth: v.frame.viewWidth, x: v.frame.x, seq: v.frame.seq }, live: v.live };
  });
  await waitFor('the pump chart', async () => (await state())?.drawn?.points > 0);

  // The mode tag holds 0: the chart opens held and says so; one click makes
  // it live, and a second page of the chart follows each change made here.
  const second = await context.newPage();
  second.on('pageerror', (e) => errors.push(e.message));
  await second.goto(`${base}/?chart=${pump.id}`);
  const modeOf = (p) => p.getAttribute('.mode', 'data-mode');
  await waitFor('held on open', async () => (await modeOf(page)) === 'held' && (await modeOf(second)) === 'held');
  assert.equal(await page.textContent('.mode'), 'Go live');
  await page.screenshot({ path: path.join(out, 'pump-held-on-open.png') });
  const received = async () => (await page.evaluate(() => window.kxgraphViewer.framesReceived));
  const frames = await received();
  await page.click('.mode');
  await waitFor('live after one click, on both pages', async () =>
    (await modeOf(page)) === 'live' && (await modeOf(second)) === 'live' && (await received()) > frames, 8000);
  await second.click('.mode');
  await waitFor('held from the other page', async () => (await modeOf(page)) === 'held');
  await second.click('.mode');
  await waitFor('live from the other page', async () => (await modeOf(page)) === 'live');
  await second.close();

  // A Y scale for every plot, each with its ticks and its title.
  const s0 = await state();
  const names = pump.plots.slice().sort();
  assert.deepEqual(s0.drawn.yScales.flatMap((a) => a.plots).sort(), names, 'every plot has a Y scale');
  const scales = await page.$$eval('.chart .y-axis', (gs) => gs.map((g) => ({
    ticks: g.querySelectorAll('.y-tick').length, title: g.querySelector('.y-title').textContent,
  })));
  assert.equal(scales.length, s0.drawn.yScales.length);
  for (const a of scales) assert.ok(a.ticks >= 2 && a.title.length > 0, JSON.stringify(a));
  const smallestFont = () => page.$$eval('.chart text, .legend-plot, .readout, .controls button',
    (es) => Math.min(...es.map((e) => parseFloat(getComputedStyle(e).fontSize))));
  assert.ok(await smallestFont() >= 12, 'no text below 12 px');
  await page.screenshot({ path: path.join(out, 'pump.png') });
  await page.setViewportSize({ width: 480, height: 820 });
  await waitFor('the narrow picture', async () => Number(await page.$eval('.chart', (e) => e.getAttribute('width'))) < 480);
  assert.ok(await smallestFont() >= 12, 'no text below 12 px in a narrow window');
  await page.screenshot({ path: path.join(out, 'pump-narrow.png') });
  await page.setViewportSize({ width: 1100, height: 820 });
  await waitFor('the wide picture again', () => page.$eval('.chart',
    (e) => Number(e.getAttribute('width')) === Math.round(e.getBoundingClientRect().width)));

  // Where the plot area is on the screen, and a point at fraction F of it.
  const area = async () => page.evaluate(() => {
    const svg = document.querySelector('.chart');
    const r = svg.querySelector('.axis').getBoundingClientRect();
    return { left: r.left, width: r.width, y: r.top + r.height / 2 };
  });
  const at = async (f) => { const a = await area(); return [a.left + f * a.width, a.y]; };
  // The page has no command left to send and the chart server's picture
  // shows the window the page asked for (and what TEST expects).
  const settled = async (what, test) => waitFor(what, async () => {
    const v = await page.evaluate(() => {
      const p = window.kxgraphViewer;
      return { frame: p.frame, view: p.view, idle: document.querySelector('.panel').dataset.commands === 'idle' };
    });
    const f = v.frame;
    const shows = f && f.x && v.view && f.viewWidth === v.view.width && Math.abs(f.x.min - v.view.offset * 120 / n) < 1e-6;
    return v.idle && shows && test(f) ? f : null;
  }, 8000);

  // Wheel: ten notches in at three quarters of the axis, as fast as they come.
  await page.mouse.move(...await at(0.75));
  for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -100);
  let f = await settled('the zoomed window', (fr) => fr.viewWidth < n / 4 && fr.x.min > 0);
  const c1 = await page.evaluate(() => window.kxgraphCommands);
  assert.equal(c1.maxInFlight, 1, 'at most one command in flight');
  assert.ok(c1.sent < 20, `the wheel's commands were coalesced (${c1.sent} sent for 10 notches)`);
  assert.ok(f.x.min > 0 && f.x.max < 120 && f.x.min < 90 && f.x.max > 90,
    'the window narrowed around the pointer: ' + JSON.stringify(f.x));
  const span = f.x.max - f.x.min;

  // Drag left by a quarter of the picture: the window moves right by a quarter.
  const from = await at(0.6), to = await at(0.35);
  const before = f.x.min;
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move(to[0], to[1], { steps: 8 });
  await page.mouse.up();
  f = await settled('the panned window', (fr) => fr.x.min !== before);
  assert.ok(Math.abs(f.x.max - f.x.min - span) < 1e-9, 'a pan keeps the width');
  assert.ok(Math.abs(f.x.min - before - span / 4) <= 120 / n + 1.2, `panned by a quarter: ${before} -> ${f.x.min}`);

  // Double-click: the whole axis.
  await page.mouse.dblclick(...await at(0.5));
  f = await settled('the whole axis', (fr) => fr.viewWidth === n);
  assert.deepEqual(f.x, { min: 0, max: 120 });

  // Shift-drag a box over the second quarter: that quarter fills the picture.
  await page.keyboard.down('Shift');
  await page.mouse.move(...await at(0.25));
  await page.mouse.down();
  await page.mouse.move(...await at(0.5), { steps: 5 });
  await page.mouse.up();
  await page.keyboard.up('Shift');
  f = await settled('the box zoom', (fr) => fr.viewWidth < n && fr.x.min > 0);
  assert.ok(Math.abs(f.x.min - 30) <= 1.5 && Math.abs(f.x.max - 60) <= 1.5, 'the box: ' + JSON.stringify(f.x));

  // Keys on the focused chart: 0 resets, + halves the view, h holds and goes live.
  await page.focus('.panel');
  await page.keyboard.press('0');
  f = await settled('the reset by key', (fr) => fr.viewWidth === n);
  await page.keyboard.press('+');
  f = await settled('the zoom by key', (fr) => fr.viewWidth === n / 2);
  const display = await page.evaluate(() => window.kxgraphViewer.display);
  const liveOnServer = async () => (await (await fetch(base + '/api/status')).json()).displays.find((d) => d.display === display).live;
  await page.keyboard.press('h');
  await waitFor('held by key', async () => (await page.getAttribute('.mode', 'data-mode')) === 'held' && !(await liveOnServer()));
  await page.keyboard.press('h');
  await waitFor('live by key', async () => (await page.getAttribute('.mode', 'data-mode')) === 'live' && await liveOnServer());
  await page.keyboard.press('0');
  await settled('the whole axis again', (fr) => fr.viewWidth === n);

  // The legend hides a plot on this page only, and shows it again.
  const hidden = pump.plots[2];
  await page.click(`.legend-plot[data-plot="${hidden}"]`);
  let d = (await state()).drawn;
  assert.deepEqual(d.plots.filter((p) => p.hidden).map((p) => p.name), [hidden]);
  assert.equal(d.plots[2].lines + d.plots[2].markers, 0, 'no curve or marker of the hidden plot');
  assert.ok(d.plots[0].lines > 0, 'the other plots are drawn');
  const colour3 = COLOURS.plots[2].light;
  assert.equal(await pixelsOf(page, colour3), 0, 'no pixel in the hidden plot\'s colour');
  await page.screenshot({ path: path.join(out, 'pump-hidden-plot.png') });
  await page.click(`.legend-plot[data-plot="${hidden}"]`);
  d = (await state()).drawn;
  assert.ok(d.plots.every((p) => !p.hidden));
  await waitFor('the shown plot painted again', async () => (await pixelsOf(page, colour3)) > 20);

  // Export: the SVG carries the chart's name, the frame's time and the axis
  // titles; the PNG is that picture.
  const [svgDownload] = await Promise.all([page.waitForEvent('download'), page.click('.panel .svg')]);
  assert.match(svgDownload.suggestedFilename(), /^TESTSTAND-PUMPCURVES-\d{8}T\d{6}Z\.svg$/);
  const svg = fs.readFileSync(await svgDownload.path(), 'utf8');
  assert.match(svg, /^<svg[^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
  assert.match(svg, /TESTSTAND \/ PUMPCURVES — PUMP/);
  assert.match(svg, /frame \d+, \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ/);
  assert.ok((svg.match(/class="curve"/g) || []).length >= 3, 'the curves are in the SVG');
  for (const a of scales) assert.ok(svg.includes(a.title.replace(/&/g, '&amp;')), 'the SVG has the scale ' + a.title);
  fs.writeFileSync(path.join(out, 'export.svg'), svg);
  const [pngDownload] = await Promise.all([page.waitForEvent('download'), page.click('.panel .png')]);
  const png = fs.readFileSync(await pngDownload.path());
  assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'a PNG file');
  const svgWidth = Number(/width="(\d+)"/.exec(svg)[1]);
  assert.ok(png.readUInt32BE(16) >= svgWidth, 'the PNG is as wide as the picture');
  fs.writeFileSync(path.join(out, 'export.png'), png);

  // Touch: two fingers moving apart zoom in.
  const touch = await browser.newContext({ viewport: { width: 1100, height: 820 }, hasTouch: true, isMobile: false });
  const tablet = await touch.newPage();
  tablet.on('pageerror', (e) => errors.push(e.message));
  await tablet.goto(`${base}/?chart=${pump.id}`);
  await waitFor('the pump chart on the tablet', () => tablet.evaluate(() => window.kxgraphViewer?.drawn?.points > 0));
  // Its activation took the mode tag again (0): held, so live first, by a tap.
  await waitFor('held again by the new activation', async () => (await modeOf(tablet)) === 'held');
  await tablet.tap('.mode');
  await waitFor('live on the tablet', async () => (await modeOf(tablet)) === 'live');
  const cdp = await touch.newCDPSession(tablet);
  const box = await tablet.evaluate(() => {
    const r = document.querySelector('.chart .axis').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  const fingers = (dx) => [{ x: box.x - dx, y: box.y, id: 1 }, { x: box.x + dx, y: box.y, id: 2 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(40) });
  for (let dx = 60; dx <= 200; dx += 20) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(dx) });
    await sleep(20);
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await waitFor('the pinch zoom', () => tablet.evaluate((all) => {
    const v = window.kxgraphViewer.frame;
    return v && v.viewWidth < all / 2;
  }, n), 8000);
  await touch.close();

  // A dashboard of four charts: each its own display; the cursor over a
  // furnace chart shows on the other furnace chart, not on the pump charts.
  const ids = [furnace.id, pump.id, furnace.id, pump.id];
  const dash = await context.newPage();
  dash.on('pageerror', (e) => errors.push(e.message));
  await dash.goto(`${base}/?charts=${ids.join(',')}`);
  await waitFor('four drawn charts', () => dash.evaluate(() =>
    (window.kxgraphPanels || []).length === 4 && window.kxgraphPanels.every((p) => p.drawn && p.drawn.points > 0)), 15000);
  const displays = await dash.evaluate(() => window.kxgraphPanels.map((p) => p.display));
  assert.equal(new Set(displays).size, 4, 'four displays');
  // The pump chart is zoomed here, so its X range is not the furnace's
  // whatever the earlier steps left (the zoom belongs to the chart).
  const pumpBox = await dash.evaluate(() => {
    const r = document.querySelectorAll('.panel')[1].querySelector('.chart .axis').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  });
  // The dashboard's pump displays took the mode tag at their activation and
  // may have held the chart again: a held chart draws no zoomed picture.
  const pumpMode = () => dash.getAttribute('.panel:nth-child(2) .mode', 'data-mode');
  if (await pumpMode() === 'held') await dash.click('.panel:nth-child(2) .mode');
  await waitFor('the pump chart live on the dashboard', async () => (await pumpMode()) === 'live', 10000);
  await dash.mouse.move(...pumpBox);
  await waitFor('the zoomed pump chart', async () => {
    await dash.mouse.wheel(0, -100);
    return dash.evaluate((all) => {
      const [f, p] = [window.kxgraphPanels[0].frame, window.kxgraphPanels[1].frame];
      return f && p && p.viewWidth < all && (p.x.min !== f.x.min || p.x.max !== f.x.max);
    }, n);
  }, 15000).catch(async (e) => {
    console.error(JSON.stringify(await dash.evaluate(() => window.kxgraphPanels.map((q) => ({ live: q.live, seq: q.frame && q.frame.seq, vw: q.frame && q.frame.viewWidth, x: q.frame && q.frame.x, drawn: q.framesDrawn, rec: q.framesReceived })))));
    throw e;
  });
  const first = await dash.evaluate(() => {
    const r = document.querySelectorAll('.panel')[0].querySelector('.chart .axis').getBoundingClientRect();
    return [r.left + r.width / 3, r.top + r.height / 2];
  });
  const cursors = () => dash.$$eval('.panel', (ps) => ps.map((p) => Number(p.querySelector('.cursor').getAttribute('x1'))));
  // The pointer moves again on every try: under load a move can come before
  // the panels' layout settles.
  let nudge = 0;
  await waitFor('the linked cursor', async () => {
    await dash.mouse.move(first[0] + (nudge++ % 2), first[1]);
    const c = await cursors();
    return c[0] > 0 && c[2] === c[0] && c[1] < 0 && c[3] < 0;
  }, 10000);
  assert.match(await dash.textContent('.panel:nth-child(3) .readout'), /^X /);
  await dash.screenshot({ path: path.join(out, 'dashboard.png'), fullPage: true });
  await dash.close();
  assert.deepEqual(errors, []);
  console.log(`operator test passed: wheel ${c1.sent} commands for 10 notches, max in flight ${c1.maxInFlight}`);
}, {
  // The pump's graph object gets a mode tag (analog 250, 0 at start).
  charts: (text) => text.replace('view_name = "TESTSTAND"\n', 'view_name = "TESTSTAND"\nmode_tag = "1:250"\n'),
}));
