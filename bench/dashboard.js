'use strict';
// The dashboard's own cost, in Debian's chromium (playwright-core), with 1000 devices:
// 1. the main-thread time of one refresh (parse, states, table, sparklines, plot, layout),
//    median of 15 (goal <= 50 ms);
// 2. the JavaScript heap that a day of history takes: 24 h of refreshes every 10 s on a made-up
//    clock, thinned as the page thins it (goal: within the stated bound and <= 50 MB).
// Usage: node bench/dashboard.js BUILD_DIR
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { chromiumPath, dashboardDir, startRigwarden } = require('../web/tests/support.js');

const BUILD = path.resolve(process.argv[2] || 'build');
const DEVICES = 1000;
// The bound the page states: at most 1740 points per device (every refresh of the last hour
// at 10 s, then one a minute for 23 h), about 5 bytes per device and point.
const BOUND_MB = (1740 * DEVICES * 5) / 1e6 + 5;

function reply(i, t) {
  const rate = 80e6 * (1 + 0.03 * Math.sin(t / 9e4 + i));
  const current = i % 50 === 0 ? 0 : rate * (i % 37 === 0 ? 0.6 : 1);
  return `STATUS=S,When=${Math.floor(t / 1000)},Code=11,Msg=Summary,Description=cgminer 4.9.2|SUMMARY,` +
    `Elapsed=${3600 + i},MHS av=${rate.toFixed(2)},MHS ${i % 3 === 0 ? '30s' : '5s'}=${current.toFixed(2)},` +
    `MHS 1m=${rate.toFixed(2)},MHS 5m=${rate.toFixed(2)},MHS 15m=${rate.toFixed(2)},Accepted=${1000 + i},` +
    `Rejected=${i % 41 === 0 ? 90 : 2},Hardware Errors=0|`;
}

function fleet(t) {
  const asics = {};
  for (let i = 0; i < DEVICES; i++) asics['rack' + Math.floor(i / 20) + '-' + (i % 20)] = i % 97 === 0 ? '' : reply(i, t);
  return { asics };
}

// Main-thread milliseconds of one refresh from doc, style and layout included; the median of
// count refreshes with moving figures.
async function refreshMs(page, count) {
  const times = [];
  for (let k = 0; k < count; k++) {
    times.push(await page.evaluate((d) => {
      const t0 = performance.now();
      window.RigwardenDashboard.render(d, Date.now());
      void document.body.offsetHeight;
      return performance.now() - t0;
    }, fleet(Date.now() + k * 10000)));
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

(async () => {
  const work = dashboardDir(BUILD, { mode: 'manual', asics: {} });
  const { server, port } = await startRigwarden(BUILD, work);
  const executablePath = chromiumPath();
  const browser = await chromium.launch({ executablePath, args: ['--disable-gpu', '--js-flags=--expose-gc',
    '--enable-precise-memory-info', '--disable-background-networking'] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.addInitScript(() => localStorage.setItem('rigwarden.refreshMs', '3600000'));
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForFunction(() => window.RigwardenDashboard);
    const oneRefreshMs = await refreshMs(page, 15);
    // The page shows 100 rows at first; with every row on screen the layout of the table
    // dominates. Shown for comparison, not a goal.
    while (await page.isVisible('#more')) await page.click('#more');
    const allMs = await refreshMs(page, 5);

    const memory = await browser.newPage();
    await memory.addInitScript(() => localStorage.setItem('rigwarden.refreshMs', '3600000'));
    await memory.goto(`http://127.0.0.1:${port}/`);
    await memory.waitForFunction(() => window.RigwardenDashboard);
    // Collected three times with pauses, so that garbage of the refreshes is not counted as
    // history: one collection alone sometimes left 30 MB of it.
    const heap = async () => memory.evaluate(async () => {
      for (let i = 0; i < 3; i++) {
        window.gc();
        await new Promise((r) => setTimeout(r, 100));
      }
      return performance.memory.usedJSHeapSize;
    });
    const before = await heap();
    const start = Date.now() - 24 * 3600e3;
    const doc = fleet(start);
    const points = await memory.evaluate(({ d, t0 }) => {
      for (let t = t0; t <= t0 + 24 * 3600e3; t += 10000) window.RigwardenDashboard.remember(d, t);
      return window.RigwardenDashboard.historyPoints();
    }, { d: doc, t0: start });
    const historyMb = ((await heap()) - before) / 1e6;

    const rows = [
      '| Dashboard, 1000 devices (headless chromium) | figure | goal |',
      '|---|---|---|',
      `| main-thread time of one refresh (median of 15; the first 100 rows shown, problems first) | ${oneRefreshMs.toFixed(1)} ms | <= 50 ms |`,
      `| the same with all 1000 rows shown ("Show more" to the end; median of 5) | ${allMs.toFixed(1)} ms | |`,
      `| history after 24 h of refreshes every 10 s | ${historyMb.toFixed(1)} MB in ${points} points | <= ${BOUND_MB.toFixed(1)} MB (stated bound), <= 50 MB |`,
    ];
    console.log('\n' + rows.join('\n') + '\n');
    fs.writeFileSync(path.join(BUILD, 'bench-dashboard.md'), rows.join('\n') + '\n');
    console.log(`BENCH dashboard.refresh_1000.ms=${oneRefreshMs.toFixed(2)} unit=ms`);
    console.log(`BENCH dashboard.refresh_1000_all_rows.ms=${allMs.toFixed(2)} unit=ms`);
    console.log(`BENCH dashboard.history_24h_1000.mb=${historyMb.toFixed(2)} points=${points} unit=MB`);
    console.log(`GOAL ${oneRefreshMs <= 50 ? 'PASS' : 'FAIL'} dashboard refresh <= 50 ms with 1000 devices`);
    console.log(`GOAL ${historyMb <= Math.min(BOUND_MB, 50) ? 'PASS' : 'FAIL'} dashboard history within its bound and <= 50 MB`);
  } finally {
    await browser.close();
    server.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  }
})();
