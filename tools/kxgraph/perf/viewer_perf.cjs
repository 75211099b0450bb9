// Load figures of the kxgraph viewer: runs platform.toml of this folder
// under kxplatform in a temporary copy, with CHARTS copies of its chart (1,000
// divisions, 4 plots; every copy a graph object of its own, all set by the
// feeder's one trigger, RATE times a second), shows them as one dashboard in
// headless Chromium (each chart its own display) and prints, over a window of
// SECONDS after a warm-up, per chart the frames assembled by kxgraph (one
// per set of the feeder: the floor the other figures are held against, in the
// same run), pushed to the page, received and drawn by it, the page's time per
// drawn frame, and the page's JavaScript heap after the window beside the heap
// after the warm-up.
//
// Exit 1 when a chart assembled, received or drew no frame in the window,
// when a frame pushed by kxgraph did not reach the page (beyond the frames in
// flight at the two samples) or the run failed; the figures themselves are
// printed, never judged.
//
// Usage: node viewer_perf.cjs --bin BUILD/bin --modules NODE_MODULES
//            [--charts 4] [--seconds 60] [--rate 20] [--warmup 5]
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { option } = require('./options.cjs');
const BIN = path.resolve(option('bin'));
const MODULES = path.resolve(option('modules'));
const CHARTS = Number(option('charts', '4'));
const SECONDS = Number(option('seconds', '60'));
const RATE = Number(option('rate', '20'));
const WARMUP = Number(option('warmup', '5'));
const IN_FLIGHT = 3;  // frames that may be on their way between the two ends at a sample
const { chromium } = require(path.join(MODULES, 'playwright-core'));
const { launchChromium } = require('./chromium.cjs');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

// The process PROGRAM whose command line holds MARKER (this run's port).
function findPid(program, marker) {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (path.basename(cmd[0]) === program && cmd.includes(marker)) return Number(pid);
    } catch (_) { /* gone */ }
  }
  return 0;
}

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime in clock ticks of 1/100 s
}

// The chart configuration with COUNT copies of the one chart: LOAD1.., each
// with its own window, status and drawn tags, all set by the one trigger.
function chartsText(template, count) {
  const start = template.indexOf('[[graphs.graph]]');
  const chart = template.indexOf('[[chart]]');
  const limits = template.indexOf('[[limits]]');
  const graph = template.slice(start, chart);
  const body = template.slice(chart, limits);
  let graphs = '', charts = '';
  for (let i = 1; i <= count; i++) {
    const rename = (t) => t.replace(/"LOAD"/g, `"LOAD${i}"`)
      .replace('"load.xwin_min"', `"2:${500 - 2 * i}"`).replace('"load.xwin_max"', `"2:${501 - 2 * i}"`)
      .replace('"load.status"', `"4:${10 + i}"`).replace('"load.drawn"', `"0:${1 + i}"`);
    graphs += rename(graph);
    charts += rename(body);
  }
  return template.slice(0, start) + graphs + charts + template.slice(limits);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kxgraph-perf-'));
  const port = await freePort();
  for (const f of ['platform.toml', 'perf_feeder.py']) fs.copyFileSync(path.join(__dirname, f), path.join(dir, f));
  fs.writeFileSync(path.join(dir, 'charts.toml'), chartsText(fs.readFileSync(path.join(__dirname, 'charts.toml'), 'utf8'), CHARTS));
  const platformFile = path.join(dir, 'platform.toml');
  fs.writeFileSync(platformFile, fs.readFileSync(platformFile, 'utf8')
    .replace('["perf_feeder.py"]', `["perf_feeder.py", "${RATE}"]`)
    .replace('args = ["--port", "8190"]', `args = ["--port", "${port}"]`));
  fs.mkdirSync(path.join(dir, 'app', 'perf', 'ct'), { recursive: true });
  execFileSync(path.join(BIN, 'ctbuild'), ['charts.toml', 'app/perf/ct', '--platform', 'platform.toml'], { cwd: dir });
  const child = spawn(path.join(BIN, 'kxplatform'), [dir, '--quiet', '--run-dir', path.join(dir, 'run')], {
    cwd: dir, env: { ...process.env, PATH: BIN + path.delimiter + process.env.PATH }, stdio: 'ignore',
  });
  const exited = new Promise((r) => child.on('exit', r));
  const base = `http://127.0.0.1:${port}`;
  let browser, ok = false;
  try {
    for (let i = 0; ; i++) {
      try { if ((await (await fetch(base + '/api/status')).json()).announces > 0) break; } catch (_) { /* not yet */ }
      if (i > 300 || child.exitCode !== null) throw new Error('the platform did not come up');
      await sleep(100);
    }
    const charts = await (await fetch(base + '/api/charts')).json();
    browser = await launchChromium(chromium, ['--enable-precise-memory-info']);
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.goto(`${base}/?charts=${charts.map((c) => c.id).join(',')}`);
    await page.waitForFunction((n) => (window.kxgraphPanels || []).length === n &&
      window.kxgraphPanels.every((p) => p.framesDrawn > 5), CHARTS, { timeout: 30000 });
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const m = (await cdp.send('Performance.getMetrics')).metrics;
      return m.find((x) => x.name === 'JSHeapUsedSize').value / 1048576;
    };
    await cdp.send('Performance.enable');
    const pid = findPid('kxgraph', String(port));
    const sample = async () => {
      const panels = await page.evaluate(() => window.kxgraphPanels.map((p) => ({
        display: p.display, received: p.framesReceived, drawn: p.framesDrawn, drawMs: p.drawMilliseconds,
      })));
      const st = await (await fetch(base + '/api/status')).json();
      for (const p of panels) {
        const d = st.displays.find((x) => x.display === p.display);
        p.frames = d.frames;
        p.pushed = d.framesPushed;
      }
      return { panels, messages: st.drawMessages, cpu: pid ? cpuSeconds(pid) : NaN, t: Date.now() };
    };
    await sleep(WARMUP * 1000);
    const heapWarm = await heap();
    const a = await sample();
    await sleep(SECONDS * 1000);
    const b = await sample();
    const heapEnd = await heap();
    const s = (b.t - a.t) / 1000;
    const rate = (x, y) => ((y - x) / s).toFixed(1);
    console.log(`load: ${CHARTS} charts x ${charts[0].divisions} divisions x 4 plots, feeder ${RATE} sets/s, ` +
      `window ${s.toFixed(1)} s after ${WARMUP} s of warm-up`);
    console.log(`draw messages into kxgraph: ${rate(a.messages, b.messages)}/s`);
    console.log('chart  assembled/s (floor)  pushed/s  received/s  drawn/s  ms per drawn frame');
    let lost = 0;
    b.panels.forEach((p, i) => {
      const q = a.panels[i];
      const gap = (p.pushed - q.pushed) - (p.received - q.received);
      if (Math.abs(gap) > IN_FLIGHT) lost += Math.abs(gap);
      console.log(`${String(i + 1).padStart(5)}  ${rate(q.frames, p.frames).padStart(19)}  ` +
        `${rate(q.pushed, p.pushed).padStart(8)}  ` +
        `${rate(q.received, p.received).padStart(10)}  ${rate(q.drawn, p.drawn).padStart(7)}  ` +
        `${((p.drawMs - q.drawMs) / Math.max(1, p.drawn - q.drawn)).toFixed(1).padStart(18)}`);
    });
    console.log(`frames pushed but not received: ${lost} (beyond ${IN_FLIGHT} in flight per chart)`);
    console.log(`page JS heap: ${heapWarm.toFixed(1)} MiB after warm-up (floor), ` +
      `${heapEnd.toFixed(1)} MiB after the window (${(heapEnd - heapWarm >= 0 ? '+' : '')}${(heapEnd - heapWarm).toFixed(1)} MiB)`);
    console.log(`kxgraph CPU: ${(100 * (b.cpu - a.cpu) / s).toFixed(1)} % of one core`);
    const idle = b.panels.map((p, i) => i + 1).filter((i) => {
      const p = b.panels[i - 1], q = a.panels[i - 1];
      return p.frames === q.frames || p.received === q.received || p.drawn === q.drawn;
    });
    if (idle.length) console.error(`charts ${idle.join(', ')}: no frame assembled, received or drawn in the window`);
    if (lost) console.error('frames were lost between kxgraph and the page');
    ok = lost === 0 && idle.length === 0;
  } finally {
    if (browser) await browser.close();
    child.kill('SIGINT');
    await Promise.race([exited, sleep(15000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(ok ? 0 : 1);
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
