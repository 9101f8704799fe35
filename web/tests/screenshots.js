'use strict';
// The dashboard's screenshots for the documentation, at 1280 and 390 px, in Debian's chromium.
// Usage: node web/tests/screenshots.js BUILD_DIR [URL [SECONDS]]
// With a URL (a running demo), that page, left open SECONDS first to gather some history; without,
// the stand-in server with a fleet like the demo's: one device of each state and fault, a few
// state changes in the last hours, an hour of history.
const path = require('node:path');
const { launchChromium, startFakeServer, device, deadDevice, snapshot, sleep } = require('./support.js');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(process.argv[2] || 'build');

function demoFleet() {
  const at = (site, rack) => ({ site, rack });
  const degraded = (name, where, reasons, fields = {}) => device(name, { ...where, state: 'degraded', reasons, ...fields });
  const boards = (n) => [1, 2, 3].map((index) => ({ index, hashrate: index === n ? 0 : 2.7e13, max: 74, avg: 65 }));
  return [
    device('rack1-a', at('hall-a', 'rack1')), device('rack1-b', at('hall-a', 'rack1')),
    degraded('rack1-c', at('hall-a', 'rack1'), ['TMax 96 °C above 90 °C'], { temperature: { inlet: 31, max: 96, avg: 84 } }),
    deadDevice('rack2-a', { ...at('hall-a', 'rack2'), address: '127.0.0.5', lastReply: Date.now() / 1000 - 7260 }),
    device('rack2-b', { ...at('hall-a', 'rack2'), state: 'not hashing', reasons: ['not hashing'], hashrate: 0 }),
    degraded('rack2-c', at('hall-a', 'rack2'), ['hashrate 60 % of average'], { hashrate: 4.8e13 }),
    degraded('rack3-a', at('hall-b', 'rack3'), ['fan 1 stopped'],
      { fans: [{ index: 1, rpm: 0 }, { index: 2, rpm: 3700 }, { index: 3, rpm: 3680 }, { index: 4, rpm: 3690 }] }),
    degraded('rack3-b', at('hall-b', 'rack3'), ['board 2 of 3 not hashing'], { boards: boards(2), boardsWorking: 2, hashrate: 5.4e13 }),
    degraded('rack3-c', at('hall-b', 'rack3'), ['power supply fault 2'], { power: { fault: 2, watts: 3310 } }),
    degraded('rack4-a', at('hall-b', 'rack4'), ['no pool alive'], { pools: [{ index: 0, url: 'stratum+tcp://pool.example:3333',
      user: 'farm.worker1', status: 'Dead', alive: false, active: false, priority: 0, lastShare: Date.now() / 1000 - 2400 }] }),
    degraded('rack4-b', at('hall-b', 'rack4'), ['rejected 5.98 %'], { rejectedPercent: 5.98 }),
    device('rack10-a', at('hall-b', 'rack10')),
  ];
}

function demoEvents() {
  const t = Date.now() / 1000;
  return [
    { time: t - 7250, device: 'rack2-a', from: 'ok', to: 'unreachable', reason: 'connection refused' },
    { time: t - 5400, device: 'rack3-a', from: 'ok', to: 'degraded', reason: 'fan 1 stopped' },
    { time: t - 3000, device: 'rack1-b', from: 'ok', to: 'unreachable', reason: 'reply timed out' },
    { time: t - 2940, device: 'rack1-b', from: 'unreachable', to: 'ok', reason: '' },
    { time: t - 600, device: 'rack1-c', from: 'ok', to: 'degraded', reason: 'TMax 96 °C above 90 °C' },
  ];
}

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
      await page.screenshot({ path: path.join(ROOT, 'docs', file), fullPage: width > 1000 });
      await page.close();
    }
  } finally {
    await context.close();
    await browser.close();
    if (server) await server.close();
  }
})();
