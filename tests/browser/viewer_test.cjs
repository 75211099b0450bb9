// The web viewer in Chromium against the demo platform (harness.cjs). Opens
// the fast furnace chart from the list, checks that the curve is drawn, that
// the legend shows the chart's colour bands (limits and colour numbers as the
// demo's charts.toml and feeder set them, colours from the colour table,
// light and in dark mode), the CSV of the frame on the screen, that a held
// chart stops taking frames and a live one takes them again, that a 50 % zoom
// halves the view width, that a closed page gets no further draw messages
// while another display of the chart still does, and that the picture greys
// and says since when once the platform stopped. Every wait is bounded.
//
// Usage: node viewer_test.cjs --bin BUILD/bin --source SOURCE --modules NODE_MODULES --out DIR
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { isDeepStrictEqual } = require('node:util');
const { COLOURS, rgb, tableColour, pixelsOf, sleep, waitFor, withDemo, stopPlatform, run } = require('./harness.cjs');

const viewerOf = (page) => () => page.evaluate(() => {
  const v = window.kxgraphViewer;
  if (!v) return { received: 0, drawn: 0 };
  return { display: v.display, secret: v.secret, received: v.framesReceived, drawn: v.framesDrawn, picture: v.drawn, stale: v.stale };
});

// The legend: every plot's name and its bands with their chip colours.
const legendOf = (page) => page.evaluate(() => [...document.querySelectorAll('.legend .legend-plot')].map((box) => ({
  name: box.querySelector('strong').textContent.trim(),
  bands: [...box.querySelectorAll('.band')].map((band) => ({
    text: band.textContent,
    color: getComputedStyle(band.querySelector('.chip')).backgroundColor,
  })),
})));

// The furnace's one plot with its three bands, lowest limit first, each in
// the colour of its colour number (1 blue, 2 green, 4 red); the red band's
// limit is the furnace.overheat tag, 1280 from the feeder.
const furnaceLegend = (scheme) => [{
  name: 'TEMPERATURE',
  bands: [
    { text: '≥ 0', color: tableColour(1, scheme) },
    { text: '≥ 1100', color: tableColour(2, scheme) },
    { text: '≥ 1280', color: tableColour(4, scheme) },
  ],
}];

async function expectLegend(page, scheme) {
  let shown = null;
  await waitFor(`the ${scheme} legend of the furnace bands`, async () => {
    shown = await legendOf(page);
    return isDeepStrictEqual(shown, furnaceLegend(scheme));
  }, 5000).catch((e) => {
    assert.deepEqual(shown, furnaceLegend(scheme), `the ${scheme} legend of the furnace chart`);
    throw e;
  });
}

run(() => withDemo('viewer', async ({ base, charts, browser, platform, out }) => {
  const furnace = charts.find((c) => c.view === 'FURNACE');
  assert.ok(furnace, 'the demo has the FURNACE chart: ' + JSON.stringify(charts));
  const context = await browser.newContext({ viewport: { width: 1100, height: 820 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  // The list links every graph object; opening one makes the page a display.
  await page.goto(base + '/');
  await page.waitForSelector('a.open-chart');
  assert.equal(await page.locator('a.open-chart').count(), charts.length);
  await page.click(`a.open-chart[href="/?chart=${furnace.id}"]`);
  await page.waitForURL(/chart=/);
  const viewer = viewerOf(page);
  let v = await waitFor('a drawn frame', async () => {
    const s = await viewer().catch(() => ({ drawn: 0 }));
    return s.drawn >= 2 && s.picture && s.picture.points > 0 ? s : null;
  });
  const width = v.picture.viewWidth;
  const v0x = v.picture.x;
  assert.ok(v0x && v0x.max > v0x.min, 'the X axis comes from the window tags');
  assert.ok(width > 0, 'the view width comes with the frame');
  assert.equal(v.picture.points, width + 1);
  assert.ok(v.picture.plots[0].drawnPoints > 0, 'the curve has drawn points');
  // The curve is painted in its bands' colours: below 1100 blue (1), from 1100 green (2).
  const hexOf = (n) => COLOURS.colours.find((c) => c.number === n).light;
  await waitFor('the curve in the blue and the green band', async () =>
    (await pixelsOf(page, hexOf(1))) > 20 && (await pixelsOf(page, hexOf(2))) > 20);
  const fresh = await page.textContent('.freshness');
  assert.match(fresh, /^frame \d\d:\d\d:\d\d$/, 'the time of the last frame: ' + fresh);
  await expectLegend(page, 'light');

  await page.mouse.move(560, 320);
  await waitFor('the cursor readout', async () => /^X /.test(await page.textContent('.readout')));
  await page.screenshot({ path: path.join(out, 'furnace.png') });
  const csv = await page.evaluate(async ({ id, secret }) => (await fetch(`/api/displays/${id}/frame.csv?secret=${secret}`)).text(),
    { id: v.display, secret: v.secret });
  assert.match(csv, /^x,/);
  assert.equal(csv.trim().split('\r\n').length, width + 2, 'CSV: a header and one row per point');
  // The CSV link saves the frame on the screen.
  await page.click('.mode');  // held, so the picture stays while it is compared
  await sleep(700);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.csv')]);
  const saved = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
  const shown = await page.evaluate(() => window.kxgraphViewer.frame);
  assert.equal(saved[0], 'x,' + shown.plots.map((p) => p.name).join(','));
  assert.equal(saved.length, shown.points + 2);
  const row = saved[1 + Math.floor(shown.points / 2)].split(',');
  assert.equal(row[1], String(shown.plots[0].values[Math.floor(shown.points / 2)] ?? ''));
  await page.click('.mode');

  // Dark mode follows the system's setting: the same bands in the table's
  // dark variants on the table's dark chart background.
  const darkContext = await browser.newContext({ viewport: { width: 1100, height: 820 }, colorScheme: 'dark' });
  const dark = await darkContext.newPage();
  dark.on('pageerror', (e) => errors.push(e.message));
  await dark.goto(`${base}/?chart=${furnace.id}`);
  await expectLegend(dark, 'dark');
  assert.equal(await dark.evaluate(() => getComputedStyle(document.querySelector('.chart-box')).backgroundColor),
    rgb(COLOURS.background.dark));
  await dark.screenshot({ path: path.join(out, 'furnace-dark.png') });
  await darkContext.close();

  // Held: data keeps changing, the display gets no new frame, and the
  // picture is not greyed for its age.
  await page.click('.mode');
  assert.equal(await page.getAttribute('.mode', 'data-mode'), 'held');
  await sleep(700);
  const held = (await viewer()).received;
  await sleep(1500);
  assert.equal((await viewer()).received, held, 'a held chart is not redrawn');
  assert.match(await page.textContent('.freshness'), /, held$/);
  // Live again: frames come again.
  await page.click('.mode');
  await waitFor('frames after going live', async () => (await viewer()).received > held + 1);

  // Zoom 50 %: half the divisions in view.
  await page.click('button.zoom-quick[data-percent="50"]');
  v = await waitFor('the zoomed view', async () => {
    const s = await viewer();
    return s.picture && s.picture.viewWidth === width / 2 ? s : null;
  });
  assert.equal(v.picture.points, width / 2 + 1);
  const span = (x) => x.max - x.min;
  await waitFor('the X axis of the zoomed view', async () => {
    const s = await viewer();
    return s.picture.x && Math.abs(span(s.picture.x) - span(v0x) / 2) < 1e-9;
  });

  // A second display of the chart, then the first page closes.
  const other = await context.newPage();
  other.on('pageerror', (e) => errors.push(e.message));
  await other.goto(`${base}/?chart=${furnace.id}`);
  const otherId = await waitFor('the second display', () =>
    other.evaluate(() => window.kxgraphViewer?.framesDrawn > 0 && window.kxgraphViewer.display));
  const closedId = v.display;
  await page.close({ runBeforeUnload: true });
  const status = async () => (await (await fetch(base + '/api/status')).json()).displays;
  const entry = async (id) => (await status()).find((d) => d.display === id);
  await waitFor('the closed display', async () => (await entry(closedId))?.state === 'closed', 5000);
  await sleep(1000);
  const before = await entry(closedId);
  const otherBefore = await entry(otherId);
  await sleep(2000);
  const after = await entry(closedId);
  const otherAfter = await entry(otherId);
  assert.equal(after.messagesAfterClose, before.messagesAfterClose, 'no draw messages for a closed display');
  assert.ok(otherAfter.frames > otherBefore.frames, 'the data went on changing for the other display');

  const statusPage = await context.newPage();
  await statusPage.goto(base + '/status');
  assert.ok(await statusPage.locator('#displays tr').count() >= 3);
  await statusPage.close();

  // The platform stops: the last picture greys and says since when.
  await stopPlatform(platform);
  await waitFor('the greyed picture', async () => (await viewerOf(other)()).stale, 8000);
  assert.match(await other.textContent('.freshness'), /^stream lost since \d\d:\d\d:\d\d, last frame \d\d:\d\d:\d\d$/);
  assert.equal(await other.evaluate(() => getComputedStyle(document.querySelector('.chart')).filter), 'grayscale(1)');
  await other.screenshot({ path: path.join(out, 'furnace-lost.png') });
  assert.deepEqual(errors, []);
  console.log(`viewer test passed: view width ${width} -> ${width / 2}, ` +
    `closed display ${after.messagesAfterClose} messages after close`);
}));
