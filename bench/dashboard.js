'use strict';
// The dashboard's own cost in Debian's chromium (playwright-core), after a reload with a full
// day of history in IndexedDB, as an operator's tab has it in the morning:
// 1. the main-thread time of one refresh from the device list (state, counts, groups, table,
//    sparklines, events, plot, layout), median of 15: goal 50 ms at 1000 devices, 150 ms at
//    10 000;
// 2. the JavaScript heap after garbage collection, typed arrays of the history included: goal
//    20 MB at 1000 devices;
// 3. the IndexedDB bytes per device and stored point (the origin's usage as chromium counts
//    it, once the store is opened again): goal 8 B.
// The device list comes from a stand-in server (the shapes of /api/devices); the day is laid
// down as the page keeps it: every point of the last hour, one a minute before.
// Usage: node bench/dashboard.js BUILD_DIR
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { chromiumPath, startFakeServer, device, deadDevice, snapshot } = require('../web/tests/support.js');

const BUILD = path.resolve(process.argv[2] || 'build');
const CHROMIUM_ARGS = ['--disable-gpu', '--js-flags=--expose-gc', '--enable-precise-memory-info',
  '--disable-background-networking', '--disable-component-update', '--no-first-run'];

// A fleet like a large farm's: 50 sites of racks of 20, 2 % unreachable, 1.7 % not hashing,
// 5 % degraded.
function fleet(count) {
  const devices = [];
  for (let i = 0; i < count; i++) {
    const name = `s${Math.floor(i / 200)}-r${Math.floor(i / 20) % 10}-${i % 20}`;
    const where = { site: 'site' + Math.floor(i / 200), rack: 'rack' + (Math.floor(i / 20) % 10), address: '127.0.1.' + (i % 250) };
    if (i % 50 === 7) devices.push(deadDevice(name, where));
    else if (i % 60 === 3) devices.push(device(name, { ...where, state: 'not hashing', reasons: ['not hashing'], hashrate: 0 }));
    else if (i % 20 === 11) devices.push(device(name, { ...where, state: 'degraded', reasons: ['TMax 96 °C above 90 °C'] }));
    else devices.push(device(name, { ...where, hashrate: 8.1e13 * (1 + 0.01 * Math.sin(i)) }));
  }
  const t = Date.now() / 1000;
  const events = devices.filter((d) => d.state !== 'ok').slice(0, 1000).map((d, k) => (
    { time: t - k * 60, device: d.name, from: 'ok', to: d.state, reason: d.reasons.join('; ') }));
  return snapshot(devices, { events });
}

// The times of a kept day, oldest first: one a minute for 23 h, then one every 10 s.
function dayOfTimes(now) {
  const times = [];
  for (let t = now - 24 * 3600e3 + 60e3; t < now - 3600e3; t += 60e3) times.push(t);
  for (let t = now - 3600e3; t <= now - 10e3; t += 10e3) times.push(t);
  return times;
}

async function measure(count) {
  const doc = fleet(count);
  const body = JSON.stringify(doc);
  const server = await startFakeServer(BUILD, () => ({ ...doc, time: Date.now() / 1000 }));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rigwarden-bench-'));
  const context = await chromium.launchPersistentContext(profile, { executablePath: chromiumPath(), args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 } });
  try {
    let page = context.pages()[0] || await context.newPage();
    await page.addInitScript(() => localStorage.setItem('rigwarden.refreshMs', '3600000'));
    const url = `http://127.0.0.1:${server.port}/`;
    await page.goto(url);
    await page.waitForFunction(() => window.RigwardenDashboard);
    await page.evaluate(() => window.RigwardenDashboard.historyLoaded);
    const usageBefore = await page.evaluate(async () => (await navigator.storage.estimate()).usage);
    // The day, each point with moving figures, as the page stores it.
    await page.evaluate(async (times) => {
      const d = window.RigwardenDashboard;
      const s = d.read(await (await fetch('/api/devices')).json());
      for (let k = 0; k < times.length; k++) {
        for (let i = 0; i < s.rows.length; i++) {
          const r = s.rows[i];
          if (r.hashrate !== null && r.hashrate > 0) r.hashrate = 8.1e13 * (1 + 0.03 * Math.sin(k / 7 + i));
        }
        d.rememberSnapshot(s, times[k]);
        if (k % 200 === 0) await d.flush();
      }
      await d.flush();
      return d.historyPoints();
    }, dayOfTimes(Date.now()));

    // The tab is closed and opened again, as after a night: chromium closes the store a few
    // seconds after its last page, and on opening it again drops the files that its writes
    // made obsolete, so that what is measured is what the day keeps, not what compaction
    // has not yet removed.
    await page.close();
    await new Promise((r) => setTimeout(r, 5000));
    page = await context.newPage();
    await page.addInitScript(() => localStorage.setItem('rigwarden.refreshMs', '3600000'));
    await page.goto(url);
    await page.waitForFunction(() => window.RigwardenDashboard);
    const points = await page.evaluate(() => window.RigwardenDashboard.historyLoaded);
    await page.waitForSelector('tr[data-state]');
    // Opening it may compact the store in the background: the usage 8 s later.
    await page.waitForTimeout(8000);
    const usage = (await page.evaluate(async () => (await navigator.storage.estimate()).usage)) - usageBefore;

    // Refreshes with a new snapshot each time; the document is parsed before the clock starts,
    // as fetch hands it over.
    const parseMs = await page.evaluate((text) => {
      const t0 = performance.now();
      window.benchDoc = JSON.parse(text);
      return performance.now() - t0;
    }, body);
    const times = [];
    for (let k = 0; k < 15; k++) {
      times.push(await page.evaluate(() => {
        const doc = window.benchDoc;
        doc.time = Date.now() / 1000;
        const t0 = performance.now();
        window.RigwardenDashboard.render(doc);
        void document.body.offsetHeight;
        return performance.now() - t0;
      }));
      await page.waitForTimeout(50);
    }
    times.sort((a, b) => a - b);
    const refreshMs = times[Math.floor(times.length / 2)];
    const heapMb = (await page.evaluate(async () => {
      window.benchDoc = null;
      for (let i = 0; i < 3; i++) {
        window.gc();
        await new Promise((r) => setTimeout(r, 100));
      }
      return performance.memory.usedJSHeapSize;
    })) / 1e6;
    return { count, points, parseMs, refreshMs, heapMb, bytesPerPoint: usage / (count * points), jsonMb: body.length / 1e6 };
  } finally {
    await context.close();
    await server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

(async () => {
  const small = await measure(1000);
  const large = await measure(10000);
  const pass = (ok) => (ok ? 'PASS' : 'FAIL');
  const goals = [
    [`refresh, 1000 devices, a day of history (median of 15)`, `${small.refreshMs.toFixed(1)} ms`, '<= 50 ms', small.refreshMs <= 50],
    [`JS heap, 1000 devices, a day of history (${small.points} points)`, `${small.heapMb.toFixed(1)} MB`, '<= 20 MB', small.heapMb <= 20],
    [`IndexedDB per device and point, 1000 devices`, `${small.bytesPerPoint.toFixed(2)} B`, '<= 8 B', small.bytesPerPoint <= 8],
    [`refresh, 10 000 devices, a day of history (median of 15)`, `${large.refreshMs.toFixed(1)} ms`, '<= 150 ms', large.refreshMs <= 150],
  ];
  const rows = ['| Dashboard after a reload with a day of history (headless chromium) | figure | goal |', '|---|---|---|']
    .concat(goals.map((g) => `| ${g[0]} | ${g[1]} | ${g[2]} |`))
    .concat([`| for comparison: JS heap at 10 000 devices; IndexedDB per device and point | ${large.heapMb.toFixed(1)} MB; ${large.bytesPerPoint.toFixed(2)} B | |`,
      `| for comparison: the device list's JSON at 1000 / 10 000 devices, and its JSON.parse | ${small.jsonMb.toFixed(1)} MB / ${large.jsonMb.toFixed(1)} MB; ${small.parseMs.toFixed(1)} ms / ${large.parseMs.toFixed(1)} ms | |`]);
  console.log('\n' + rows.join('\n') + '\n');
  fs.writeFileSync(path.join(BUILD, 'bench-dashboard.md'), rows.join('\n') + '\n');
  console.log(`BENCH dashboard.refresh_1000_day.ms=${small.refreshMs.toFixed(2)} unit=ms`);
  console.log(`BENCH dashboard.heap_1000_day.mb=${small.heapMb.toFixed(2)} points=${small.points} unit=MB`);
  console.log(`BENCH dashboard.indexeddb_1000_day.bytes_per_device_point=${small.bytesPerPoint.toFixed(2)} unit=B`);
  console.log(`BENCH dashboard.refresh_10000_day.ms=${large.refreshMs.toFixed(2)} unit=ms`);
  for (const g of goals) console.log(`GOAL ${pass(g[3])} dashboard ${g[0]}: ${g[1]} ${g[2]}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
