// Load figures of the kxgraph viewer: runs platform.toml of this folder (a
// 1,000-division chart of 4 plots set 20 times a second) under kxplatform in
// a temporary copy, shows the chart in Chromium and prints, over a window of
// SECONDS, the frames assembled by kxgraph, pushed to the page, received and
// drawn by it, and the CPU time of kxgraph.
//
// Usage: node viewer_perf.cjs --bin BUILD/bin --modules NODE_MODULES [--seconds 10] [--rate 20]
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const arg = (name, fallback) => {
  const i = process.argv.indexOf('--' + name);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback === undefined) throw new Error('missing --' + name);
  return fallback;
};
const BIN = path.resolve(arg('bin'));
const MODULES = path.resolve(arg('modules'));
const SECONDS = Number(arg('seconds', '10'));
const RATE = Number(arg('rate', '20'));
const { chromium } = require(path.join(MODULES, 'playwright-core'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime in clock ticks of 1/100 s
}

function findPid(program, marker) {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (path.basename(cmd[0]) === program && cmd.includes(marker)) return Number(pid);
    } catch (_) { /* gone */ }
  }
  return 0;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kxgraph-perf-'));
  for (const f of ['platform.toml', 'charts.toml', 'perf_feeder.py']) fs.copyFileSync(path.join(__dirname, f), path.join(dir, f));
  const platformFile = path.join(dir, 'platform.toml');
  fs.writeFileSync(platformFile, fs.readFileSync(platformFile, 'utf8').replace('["perf_feeder.py"]', `["perf_feeder.py", "${RATE}"]`));
  fs.mkdirSync(path.join(dir, 'app', 'perf', 'ct'), { recursive: true });
  execFileSync(path.join(BIN, 'ctbuild'), ['charts.toml', 'app/perf/ct', '--platform', 'platform.toml'], { cwd: dir });
  const child = spawn(path.join(BIN, 'kxplatform'), [dir, '--quiet'], {
    cwd: dir, env: { ...process.env, PATH: BIN + path.delimiter + process.env.PATH }, stdio: 'ignore',
  });
  const base = 'http://127.0.0.1:8190';
  let browser;
  try {
    for (let i = 0; ; i++) {
      try { if ((await (await fetch(base + '/api/status')).json()).announces > 0) break; } catch (_) { /* not yet */ }
      if (i > 300) throw new Error('the platform did not come up');
      await sleep(100);
    }
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage({ viewport: { width: 1100, height: 820 } });
    await page.goto(base + '/?chart=0');
    await page.waitForFunction(() => window.kxgraphViewer && window.kxgraphViewer.framesDrawn > 5, null, { timeout: 20000 });
    const pid = findPid('kxgraph', '8190');
    const sample = async () => {
      const v = await page.evaluate(() => ({
        display: window.kxgraphViewer.display,
        received: window.kxgraphViewer.framesReceived,
        drawn: window.kxgraphViewer.framesDrawn,
        drawMs: window.kxgraphViewer.drawMilliseconds,
        points: window.kxgraphViewer.drawn.points,
      }));
      const st = await (await fetch(base + '/api/status')).json();
      const d = st.displays.find((x) => x.display === v.display);
      return { ...v, frames: d.frames, pushed: d.framesPushed, messages: st.drawMessages, cpu: pid ? cpuSeconds(pid) : NaN, t: Date.now() };
    };
    const a = await sample();
    await sleep(SECONDS * 1000);
    const b = await sample();
    const s = (b.t - a.t) / 1000;
    const per = (k) => ((b[k] - a[k]) / s).toFixed(1);
    console.log(`load: ${b.points - 1} divisions, 4 plots, feeder ${RATE} sets/s, window ${s.toFixed(1)} s`);
    console.log(`draw messages received by kxgraph: ${per('messages')}/s`);
    console.log(`frames assembled by kxgraph:       ${per('frames')}/s`);
    console.log(`frames pushed to the page:         ${per('pushed')}/s`);
    console.log(`frames received by the page:       ${per('received')}/s`);
    console.log(`frames drawn by the page:          ${per('drawn')}/s`);
    console.log(`page time per drawn frame:         ${((b.drawMs - a.drawMs) / (b.drawn - a.drawn)).toFixed(1)} ms (building the SVG)`);
    console.log(`kxgraph CPU:                       ${(100 * (b.cpu - a.cpu) / s).toFixed(1)} % of one core`);
  } finally {
    if (browser) await browser.close();
    child.kill('SIGINT');
    await new Promise((r) => { child.on('exit', r); setTimeout(r, 15000); });
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
