'use strict';
// The dashboard's screenshots for the documentation, at 1280 and 390 px, in Debian's chromium.
// Usage: node web/tests/screenshots.js BUILD_DIR [URL [SECONDS]]
// With a URL (a running demo), that page, left open SECONDS first to gather some history; without,
// the stand-in server with a fleet like the demo's: one device of each state and fault, a few
// state changes in the last hours, an hour of history.
const path = require('node:path');
const { launchChromium, startFakeServer, demoFleet, demoEvents, snapshot, sleep } = require('./support.js');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(process.argv[2] || 'build');

(async () => {
  let url = process.argv[3];
  let server = null;
  if (!url) {
    const devices = demoFleet();
    server = await startFakeServer(BUILD, () => snapshot(devices, { events: demoEvents() }));
    url = `http://127.0.0.1:${server.port}/`;
  }
  const browser = await launchChromium();
  // One context for both shots, so that the history gathered first is in both.
  const context = await browser.newContext({ colorScheme: 'light' });
  try {
    const gather = Number(process.argv[4] || 0);
    if (gather > 0) {
      const page = await context.newPage();
      await page.goto(url);
      await sleep(gather * 1000);
      await page.close();
    }
    for (const [width, height, file] of [[1280, 800, 'dashboard.png'], [390, 844, 'dashboard-phone.png']]) {
      const page = await context.newPage();
      await page.setViewportSize({ width, height });
      await page.goto(url);
      await page.waitForSelector('tr[data-state]', { timeout: 15000 });
      // The last hour of history, with a hole of ten minutes when nothing was polled, so that
      // the plot and the sparklines show what they do; then a reload reads it back.
      if (server) {
        await page.evaluate(async () => {
          const d = window.RigwardenDashboard;
          const s = d.read(await (await fetch('/api/devices')).json());
          const base = s.rows.map((r) => r.hashrate);
          const now = Date.now();
          for (let t = now - 3600e3, k = 0; t < now - 10e3; t += 10e3, k++) {
            if (t > now - 2400e3 && t < now - 1800e3) continue;
            s.rows.forEach((r, i) => {
              if (base[i] !== null) r.hashrate = base[i] * (1 + 0.02 * Math.sin(k / 9 + i));
            });
            s.fleet.hashrate = s.rows.reduce((sum, r) => sum + (r.hashrate || 0), 0);
            d.rememberSnapshot(s, t);
          }
          await d.flush();
        });
        await page.reload();
        await page.waitForSelector('tr[data-state]', { timeout: 15000 });
      }
      await sleep(1500);
      // The plot is drawn when it comes near the view, as for an operator scrolling to it: a
      // picture of the whole page does not scroll.
      await page.evaluate(() => document.getElementById('plot').scrollIntoView());
      await sleep(500);
      await page.evaluate(() => window.scrollTo(0, 0));
      await sleep(300);
      await page.screenshot({ path: path.join(ROOT, 'docs', file), fullPage: width > 1000 });
      await page.close();
    }
  } finally {
    await context.close();
    await browser.close();
    if (server) await server.close();
  }
})();
