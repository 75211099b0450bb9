// The viewer over HTTPS (kxgraph --tls-cert and --tls-key, with a
// self-signed certificate made by `openssl req`, harness.cjs). curl, checking
// the certificate, fetches the page over TLS 1.2 and 1.3; TLS 1.1 is refused
// by kxgraph (its log says so); a plain HTTP request is told to use https://.
// Chromium, told to accept the certificate, opens the furnace chart, takes
// live frames from the event stream and holds and resumes the chart (its
// POSTs come with the https origin). Every wait is bounded.
//
// Usage: node tls_test.cjs --bin BUILD/bin --source SOURCE --modules NODE_MODULES --out DIR
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { sleep, waitFor, withDemo, run, getJson } = require('./harness.cjs');

run(() => withDemo('tls', async ({ base, charts, browser, platform, out, ca }) => {
  assert.match(base, /^https:/);
  const port = new URL(base).port;
  assert.match(platform.output, new RegExp(`viewer: https://127\\.0\\.0\\.1:${port}/`));

  // A real client that checks the certificate, at each version kxgraph speaks.
  for (const version of [['--tlsv1.2', '--tls-max', '1.2'], ['--tlsv1.3']]) {
    const got = spawnSync('curl', ['-sS', '--max-time', '10', '--cacert', ca, ...version, base + '/'], { encoding: 'utf8' });
    assert.equal(got.status, 0, `curl ${version.join(' ')}: ${got.stderr}`);
    assert.match(got.stdout, /<script src="\/viewer\.js"/, 'the viewer page');
  }
  // TLS 1.1 is refused by kxgraph, not by the client: it logs the refusal.
  const old = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-tls1_1', '-cipher', 'DEFAULT:@SECLEVEL=0'],
    { input: '', encoding: 'utf8', timeout: 10000 });
  assert.notEqual(old.status, 0, 'TLS 1.1 is refused');
  await waitFor('the refusal in the log', async () => /TLS handshake with 127\.0\.0\.1 failed: unsupported protocol/.test(platform.output), 5000);
  // Plain HTTP on the HTTPS port: a plain answer saying what to use.
  const plain = await fetch(`http://127.0.0.1:${port}/`);
  assert.equal(plain.status, 400);
  assert.match(await plain.text(), /speaks HTTPS: open it as https:\/\//);

  const furnace = charts.find((c) => c.view === 'FURNACE');
  assert.ok(furnace, 'the demo has the FURNACE chart');
  const context = await browser.newContext({ viewport: { width: 1000, height: 760 }, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${base}/?chart=${furnace.id}`);
  const viewer = () => page.evaluate(() => {
    const v = window.kxgraphViewer;
    return v ? { display: v.display, received: v.framesReceived, drawn: v.framesDrawn, mode: v.live } : { received: 0, drawn: 0 };
  });
  const first = await waitFor('drawn frames over HTTPS', async () => {
    const v = await viewer().catch(() => ({ drawn: 0 }));
    return v.drawn >= 2 ? v : null;
  }, 20000);
  await waitFor('live frames over the event stream', async () => (await viewer()).received >= first.received + 5, 10000);
  await page.screenshot({ path: path.join(out, 'furnace-https.png') });

  // Operating: the page's POSTs carry the https origin and pass its check.
  const liveOnServer = async () => (await getJson(base + '/api/status', ca)).displays.find((d) => d.display === first.display).live;
  await page.click('.mode');
  await waitFor('held over HTTPS', async () => (await page.getAttribute('.mode', 'data-mode')) === 'held' && !(await liveOnServer()));
  await sleep(700);
  const held = (await viewer()).received;
  await page.click('.mode');
  await waitFor('live again', async () => (await liveOnServer()) && (await viewer()).received > held + 1, 10000);
  assert.deepEqual(errors, []);
  console.log(`tls test passed: ${(await viewer()).received} frames over HTTPS`);
}, { tls: true }));
