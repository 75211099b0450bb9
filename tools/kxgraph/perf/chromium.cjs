// The system's Chromium for the viewer's browser tests and load scripts:
// the one named by CHROMIUM, else the first chromium or chromium-browser on
// PATH (Playwright downloads no browser here), launched headless with the
// flags that keep it off the network and quiet.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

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

// Chromium through Playwright's CHROMIUM_TYPE (require('playwright-core').chromium), with EXTRA flags.
function launchChromium(chromiumType, extra = []) {
  return chromiumType.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extra],
  });
}

module.exports = { findChromium, launchChromium };
