// The web viewer in Chromium, driven by Playwright, against the demo platform
// run by kxplatform in a temporary copy (kernel daemon, kxgraph, the chart
// server and the demo feeder). Opens the fast furnace chart, checks that the
// curve is drawn, that the legend shows the chart's colour bands (limits and
// colour numbers as the demo's charts.toml and feeder set them, colours from
// the colour table, light and in dark mode), that a held chart
// stops taking frames and a live one takes
// them again, that a 50 % zoom halves the view width, and that a closed page
// gets no further draw messages while another display of the chart still
// does. Every wait is bounded.
//
// Usage: node viewer_test.cjs --bin BUILD/bin --source SOURCE --modules NODE_MODULES --out DIR
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { isDeepStrictEqual } = require('node:util');

function argument(name) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error('missing --' + name);
  return path.resolve(process.argv[i + 1]);
}
const BIN = argument('bin');
const SOURCE = argument('source');
const MODULES = argument('modules');
const OUT = argument('out');
const { chromium } = require(path.join(MODULES, 'playwright-core'));

const COLOURS = JSON.parse(fs.readFileSync(path.join(SOURCE, 'tools', 'common', 'colours.json'), 'utf8'));
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
const tableColour = (number, scheme) => rgb(COLOURS.colours.find((c) => c.number === number)[scheme]);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, test, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (_) { /* next */ }
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// A copy of the demo platform with its charts compiled and the viewer on PORT.
function preparePlatform(dir, port) {
  const demo = path.join(SOURCE, 'examples', 'demo');
  for (const f of fs.readdirSync(demo)) {
    if (f.endsWith('.toml')) fs.copyFileSync(path.join(demo, f), path.join(dir, f));
  }
  const file = path.join(dir, 'platform.toml');
  const text = fs.readFileSync(file, 'utf8');
  const args = `args = ["--port", "${port}", "--stream-grace", "2"]`;
  const changed = text.replace(/^(program\s*=\s*"kxgraph"\s*\n)args\s*=.*$/m, `$1${args}`);
  assert.notEqual(changed, text, 'platform.toml: the kxgraph process entry was not found');
  fs.writeFileSync(file, changed);
  fs.mkdirSync(path.join(dir, 'app', 'demo', 'ct'), { recursive: true });
  execFileSync(path.join(BIN, 'ctbuild'),
    ['charts.toml', path.join('app', 'demo', 'ct'), '--platform', 'platform.toml'], { cwd: dir });
}

function startPlatform(dir) {
  const child = spawn(path.join(BIN, 'kxplatform'), [dir, '--run-dir', path.join(dir, 'run')], {
    cwd: dir,
    env: { ...process.env, PATH: BIN + path.delimiter + process.env.PATH },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  const keep = (d) => { child.output += d.toString(); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return child;
}

async function stopPlatform(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGINT');
  const done = await Promise.race([child.exited, sleep(15000).then(() => null)]);
  if (!done) child.kill('SIGKILL');
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kxgraph-browser-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  preparePlatform(dir, port);
  const platform = startPlatform(dir);
  let browser;
  try {
    await waitFor('the chart server to announce itself', async () => {
      if (platform.exitCode !== null) throw new Error('kxplatform ended:\n' + platform.output);
      try {
        const st = await (await fetch(base + '/api/status')).json();
        return st.announces > 0;
      } catch (_) {
        return false;
      }
    }, 30000);

    const charts = await (await fetch(base + '/api/charts')).json();
    const furnace = charts.find((c) => c.view === 'FURNACE');
    assert.ok(furnace, 'the demo has the FURNACE chart: ' + JSON.stringify(charts));

    browser = await chromium.launch({
      executablePath: findChromium(),
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const context = await browser.newContext({ viewport: { width: 1100, height: 820 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));

    // The list links every graph object; opening one makes the page a display.
    await page.goto(base + '/');
    await page.waitForSelector('a.open-chart');
    assert.equal(await page.locator('a.open-chart').count(), charts.length);
    await page.click(`a.open-chart[href="/?chart=${furnace.id}"]`);
    const viewer = () => page.evaluate(() => {
      const v = window.kxgraphViewer;
      if (!v) return { received: 0, drawn: 0 };
      return { display: v.display, received: v.framesReceived, drawn: v.framesDrawn, picture: v.drawn };
    });
    await page.waitForURL(/chart=/);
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
    assert.ok(await page.locator('#chart path.curve').count() > 0, 'the curve is in the picture');

    // The legend: the furnace's one plot with its three bands, lowest limit
    // first, each with the colour of its colour number in the colour table
    // (1 blue, 2 green, 4 red); the red band's limit is the furnace.overheat
    // tag, 1280 from the feeder.
    const legend = (p) => p.evaluate(() => [...document.querySelectorAll('#legend .legend-plot')].map((box) => ({
      name: box.querySelector('strong').textContent.trim(),
      bands: [...box.querySelectorAll('.band')].map((band) => ({
        text: band.textContent,
        color: getComputedStyle(band.querySelector('.chip')).backgroundColor,
      })),
    })));
    const furnaceLegend = (scheme) => [{
      name: 'TEMPERATURE',
      bands: [
        { text: '≥ 0', color: tableColour(1, scheme) },
        { text: '≥ 1100', color: tableColour(2, scheme) },
        { text: '≥ 1280', color: tableColour(4, scheme) },
      ],
    }];
    const expectLegend = async (p, scheme) => {
      let shown = null;
      await waitFor(`the ${scheme} legend of the furnace bands`, async () => {
        shown = await legend(p);
        return isDeepStrictEqual(shown, furnaceLegend(scheme));
      }, 5000).catch((e) => {
        assert.deepEqual(shown, furnaceLegend(scheme), `the ${scheme} legend of the furnace chart`);
        throw e;
      });
    };
    await expectLegend(page, 'light');
    await page.mouse.move(560, 320);
    await waitFor('the cursor readout', async () => /^X /.test(await page.textContent('#readout')));
    await page.screenshot({ path: path.join(OUT, 'furnace.png') });

    // Dark mode follows the system's setting: the same bands in the table's
    // dark variants on the table's dark chart background.
    const darkContext = await browser.newContext({ viewport: { width: 1100, height: 820 }, colorScheme: 'dark' });
    const dark = await darkContext.newPage();
    dark.on('pageerror', (e) => errors.push(e.message));
    await dark.goto(`${base}/?chart=${furnace.id}`);
    await expectLegend(dark, 'dark');
    assert.equal(await dark.evaluate(() => getComputedStyle(document.getElementById('chart-box')).backgroundColor),
      rgb(COLOURS.background.dark));
    await dark.screenshot({ path: path.join(OUT, 'furnace-dark.png') });
    await darkContext.close();
    const csv = await page.evaluate(async (id) => (await fetch(`/api/displays/${id}/frame.csv`)).text(), v.display);
    assert.match(csv, /^x,/);
    assert.equal(csv.trim().split('\r\n').length, width + 2, 'CSV: a header and one row per point');
    // The CSV link saves the frame on the screen.
    await page.click('#mode');  // held, so the picture stays while it is compared
    await sleep(700);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    const saved = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
    const shown = await page.evaluate(() => window.kxgraphViewer.frame);
    assert.equal(saved[0], 'x,' + shown.plots.map((p) => p.name).join(','));
    assert.equal(saved.length, shown.points + 2);
    const row = saved[1 + Math.floor(shown.points / 2)].split(',');
    assert.equal(row[1], String(shown.plots[0].values[Math.floor(shown.points / 2)] ?? ''));
    await page.click('#mode');

    // Held: data keeps changing, the display gets no new frame.
    await page.click('#mode');
    assert.equal(await page.getAttribute('#mode', 'data-mode'), 'held');
    await sleep(700);
    const held = (await viewer()).received;
    await sleep(1500);
    assert.equal((await viewer()).received, held, 'a held chart is not redrawn');
    // Live again: frames come again.
    await page.click('#mode');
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
    assert.deepEqual(errors, []);

    // A second display of the chart, then the first page closes.
    const other = await context.newPage();
    await other.goto(`${base}/?chart=${furnace.id}`);
    const otherId = await waitFor('the second display', () =>
      other.evaluate(() => window.kxgraphViewer.framesDrawn > 0 && window.kxgraphViewer.display));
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
    assert.equal(after.messagesAfterClose, before.messagesAfterClose,
      'no draw messages for a closed display');
    assert.ok(otherAfter.frames > otherBefore.frames, 'the data went on changing for the other display');

    const statusPage = await other.context().newPage();
    await statusPage.goto(base + '/status');
    assert.ok(await statusPage.locator('#displays tr').count() >= 3);
    console.log(`viewer test passed: view width ${width} -> ${width / 2}, ` +
      `closed display ${after.messagesAfterClose} messages after close`);
  } finally {
    if (browser) await browser.close();
    await stopPlatform(platform);
    fs.writeFileSync(path.join(OUT, 'platform.log'), platform.output);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
