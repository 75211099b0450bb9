// The fixture of the browser tests: command-line arguments, bounded waits,
// the demo platform under kxplatform in a temporary copy with the viewer on a
// free port, and headless Chromium (the one on PATH, or CHROMIUM) driven by
// Playwright. The temporary folder is removed afterwards, or kept with its
// path printed when the test failed. With the option tls the viewer serves
// HTTPS with a self-signed certificate made by `openssl req` in that folder.
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { option } = require(path.join(__dirname, '..', '..', 'tools', 'kxgraph', 'perf', 'options.cjs'));
const argument = (name) => path.resolve(option(name));
const BIN = argument('bin');
const SOURCE = argument('source');
const MODULES = argument('modules');
const OUT = argument('out');
const { chromium } = require(path.join(MODULES, 'playwright-core'));
const { launchChromium } = require(path.join(__dirname, '..', '..', 'tools', 'kxgraph', 'perf', 'chromium.cjs'));

const COLOURS = JSON.parse(fs.readFileSync(path.join(SOURCE, 'tools', 'common', 'colours.json'), 'utf8'));
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
const tableColour = (number, scheme) => rgb(COLOURS.colours.find((c) => c.number === number)[scheme]);
const plotColour = (p, scheme) => rgb(COLOURS.plots[p % COLOURS.plots.length][scheme]);

// The pixels of the first chart's curves (the canvas) within 24 of the colour HEX in every channel.
async function pixelsOf(page, hex, panel = 0) {
  const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return page.evaluate(([w, i]) => {
    const c = document.querySelectorAll('canvas.curves')[i];
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let k = 0; k < d.length; k += 4) {
      if (d[k + 3] > 200 && Math.abs(d[k] - w[0]) < 24 && Math.abs(d[k + 1] - w[1]) < 24 && Math.abs(d[k + 2] - w[2]) < 24) n++;
    }
    return n;
  }, [want, panel]);
}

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

// The JSON answer of a GET to URL; over HTTPS trusting the certificate in
// the PEM file CA (fetch cannot be given one).
async function getJson(url, ca) {
  if (!url.startsWith('https:')) return (await fetch(url)).json();
  return new Promise((resolve, reject) => {
    const req = https.get(url, { ca: fs.readFileSync(ca), timeout: 5000 }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => { try { resolve(JSON.parse(text)); } catch (e) { reject(e); } });
    });
    req.on('timeout', () => req.destroy(new Error('no answer from ' + url)));
    req.on('error', reject);
  });
}

// A self-signed certificate for 127.0.0.1 and its key in DIR: [cert, key].
function makeCertificate(dir) {
  const cert = path.join(dir, 'viewer.pem'), key = path.join(dir, 'viewer.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  fs.chmodSync(key, 0o600);
  return [cert, key];
}

// A copy of the demo platform in DIR with its charts compiled and the viewer
// on PORT (with the options EXTRA); CHARTS, when given, changes the text of
// charts.toml first.
function preparePlatform(dir, port, charts, extra = []) {
  const demo = path.join(SOURCE, 'examples', 'demo');
  for (const f of fs.readdirSync(demo)) {
    if (f.endsWith('.toml')) fs.copyFileSync(path.join(demo, f), path.join(dir, f));
  }
  if (charts) {
    const file = path.join(dir, 'charts.toml');
    const text = fs.readFileSync(file, 'utf8');
    const changed = charts(text);
    assert.notEqual(changed, text, 'charts.toml: the change did not apply');
    fs.writeFileSync(file, changed);
  }
  const file = path.join(dir, 'platform.toml');
  const text = fs.readFileSync(file, 'utf8');
  const args = `args = ${JSON.stringify(['--port', String(port), '--stream-grace', '2', ...extra])}`;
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
  if (!done) {
    child.kill('SIGKILL');
    await Promise.race([child.exited, sleep(5000)]);
  }
}

const launchBrowser = () => launchChromium(chromium);

// Runs BODY({ base, charts, browser, platform, dir, out, ca }) against a
// fresh demo platform named NAME; artifacts (screenshots, platform log) go
// to OUT/NAME. OPTIONS.charts changes the demo's charts.toml
// (preparePlatform); OPTIONS.tls serves the viewer over HTTPS (CA: its
// certificate file).
async function withDemo(name, body, options = {}) {
  const out = path.join(OUT, name);
  fs.mkdirSync(out, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kxgraph-${name}-`));
  const port = await freePort();
  const base = `${options.tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  let platform = null, browser = null, failed = true, ca = null;
  try {
    let extra = [];
    if (options.tls) {
      const [cert, key] = makeCertificate(dir);
      ca = cert;
      extra = ['--tls-cert', cert, '--tls-key', key];
    }
    preparePlatform(dir, port, options.charts, extra);
    platform = startPlatform(dir);
    await waitFor('the chart server to announce itself', async () => {
      if (platform.exitCode !== null) throw new Error('kxplatform ended:\n' + platform.output);
      try {
        return (await getJson(base + '/api/status', ca)).announces > 0;
      } catch (_) {
        return false;
      }
    }, 30000);
    const charts = await getJson(base + '/api/charts', ca);
    browser = await launchBrowser();
    // Pages operate with the operator token from the file kxgraph names.
    const file = /operator token file: (\S+)/.exec(platform.output);
    const token = file ? fs.readFileSync(file[1], 'utf8').trim() : '';
    const newContext = browser.newContext.bind(browser);
    browser.newContext = async (contextOptions) => {
      const context = await newContext(contextOptions);
      await context.addInitScript((t) => { try { sessionStorage.setItem('kxgraphToken', t); } catch (_) { /* no storage */ } }, token);
      return context;
    };
    await body({ base, charts, browser, platform, dir, out, ca });
    failed = false;
  } finally {
    if (browser) await browser.close();
    if (platform) {
      await stopPlatform(platform);
      fs.writeFileSync(path.join(out, 'platform.log'), platform.output);
    }
    if (failed) console.error(`kept the platform folder ${dir}`);
    else fs.rmSync(dir, { recursive: true, force: true });
  }
}

function run(main) {
  main().catch((e) => {
    console.error(e.stack || String(e));
    process.exit(1);
  });
}

module.exports = {
  BIN, SOURCE, MODULES, OUT, COLOURS, rgb, tableColour, plotColour, pixelsOf, sleep, waitFor, withDemo, stopPlatform, run,
  getJson, launchBrowser,
};
