'use strict';
// The dashboard's own cost in Debian's chromium (playwright-core), after a reload with a full
// day of history in IndexedDB, as an operator's tab has it in the morning, with figures that
// change on every refresh as a real fleet's do (hashrates, temperatures, counters, last
// replies, and a few devices changing state), medians of 15:
// 1. the main-thread time of one refresh, from the message of the page's reader of the device
//    list (which fetches and parses it in a worker) to the page drawn (state, counts, table,
//    farm, sparklines, events, plot, layout): goal 10 ms at 1000 devices, 50 ms at 10 000;
// 2. from the response to the first rows painted: goal 300 ms at 10 000;
// 3. the bytes transferred per refresh: goal 2 MB at 10 000 (the stand-in compresses as the
//    browser asks, as rigwarden's compressed answer does);
// 4. the main thread between refreshes (the page's one-second ticker): goal 2 ms per second;
// 5. one key typed into the filter, until its rows are laid out: goal 16 ms at 10 000;
// 6. the JavaScript heap after garbage collection, typed arrays of the history included: goal
//    20 MB at 1000 devices;
// 7. the IndexedDB bytes per device and stored point (the origin's usage as chromium counts
//    it, once the store is opened again): goal 8 B.
// Beside them, in the same page and alternated with the refreshes, a fixed piece of work (the
// anchor: a sort and a JSON round trip of fixed data), so that a loaded machine shows as a
// slow anchor rather than as a slow page; after them a second, for the layout (a plain
// table's cells given new texts and laid out), which is most of what a refresh costs.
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
  return devices;
}

// The fleet at its k-th cycle, as a real one moves: every hashrate, temperature, counter and
// last reply changes; one device in 300 goes down or comes back, a few states change with
// it, and the events grow.
function cycle(devices, k, events) {
  const t = Date.now() / 1000;
  devices.forEach((d, i) => {
    const down = (i * 7 + k) % 300 === 0;
    if (d.lastReply !== null) {
      d.lastReply = t - 0.3;
      d.uptime += 10;
      d.accepted += 3 + (i % 5);
      d.hashrate = d.state === 'not hashing' ? 0 : 8.1e13 * (1 + 0.03 * Math.sin(k / 3 + i));
      d.windows[0].hashrate = d.hashrate;
      d.temperature.max = 70 + ((i + k) % 9);
      d.power.watts = 3380 + ((i * 3 + k) % 41);
      d.pools[0].lastShare = Math.floor(t) - (i % 30);
    }
    const was = d.state;
    if (down && d.state === 'ok') Object.assign(d, { state: 'unreachable', reasons: ['reply timed out'], failure: 'reply timeout' });
    else if (!down && d.state === 'unreachable' && d.failure === 'reply timeout') Object.assign(d, { state: 'ok', reasons: [], failure: null });
    if (was !== d.state) events.unshift({ time: t, device: d.name, from: was, to: d.state, reason: d.reasons.join('; ') });
  });
  events.length = Math.min(events.length, 1000);
  return snapshot(devices, { time: t, events });
}

// The times of a kept day, oldest first: one a minute for 23 h, then one every 10 s.
function dayOfTimes(now) {
  const times = [];
  for (let t = now - 24 * 3600e3 + 60e3; t < now - 3600e3; t += 60e3) times.push(t);
  for (let t = now - 3600e3; t <= now - 10e3; t += 10e3) times.push(t);
  return times;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The anchor: a fixed sort and a JSON round trip of fixed data, the same work on every run.
function anchor() {
  let x = 12345;
  const a = new Float64Array(200000);
  for (let i = 0; i < a.length; i++) { x = (x * 1103515245 + 12345) % 2147483648; a[i] = x; }
  const t0 = performance.now();
  a.sort();
  const doc = { rows: Array.from({ length: 4000 }, (_, i) => ({ name: 'rig-' + i, value: a[i], list: [i, i + 1, i + 2] })) };
  JSON.parse(JSON.stringify(doc));
  return performance.now() - t0;
}

// A second anchor, for the layout: a plain table of 20 rows of 14 cells, all of whose texts
// change, laid out; the page's refresh is mostly the layout of the cells whose texts changed,
// and this engine's cost of one such cell varies with the machine far more than its scripts.
function layoutAnchor() {
  const box = document.createElement('div');
  box.style.cssText = 'position:absolute;left:0;top:0;width:1200px;visibility:hidden';
  box.innerHTML = '<table style="table-layout:fixed;width:100%;border-collapse:collapse"><tbody></tbody></table>';
  const body = box.querySelector('tbody');
  for (let i = 0; i < 20; i++) body.insertRow().innerHTML = '<td>0</td>'.repeat(14);
  document.body.appendChild(box);
  const cells = box.querySelectorAll('td');
  const times = [];
  for (let k = 0; k < 15; k++) {
    void document.body.offsetHeight;
    cells.forEach((td, i) => { td.textContent = ((i * 7919 + k * 104729) % 100000 / 1000).toFixed(2); });
    const t0 = performance.now();
    void document.body.offsetHeight;
    times.push(performance.now() - t0);
  }
  box.remove();
  return times.sort((a, b) => a - b)[7];
}

// One refresh as the page makes it (the device list read in the page's worker), timed on the
// page's main thread: taking in the reader's document and laying out the rows in view, then
// the rest (farm, events, plot) at the start of the next frame; from the response to the end
// of that frame, which paints them all; and the bytes that came over the wire.
async function refresh() {
  const r = await window.RigwardenDashboard.refresh();
  return { ...r, refreshMs: r.tableMs + r.restMs };
}

// One key typed into the filter, until the rows it lists are laid out: the page's reader
// filters the fleet and the page lays out what it sends back, so the time is the key's
// latency (the reader's work and both messages included), not only the main thread's share.
async function filterKey(text) {
  const f = document.getElementById('filter');
  const t0 = performance.now();
  f.value = text;
  f.dispatchEvent(new Event('input'));
  if (window.RigwardenDashboard.settled) await window.RigwardenDashboard.settled();
  void document.body.offsetHeight;
  return performance.now() - t0;
}

async function measure(count) {
  const devices = fleet(count);
  const events = [];
  let k = 0;
  const server = await startFakeServer(BUILD, () => cycle(devices, ++k, events), { compress: true });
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
      for (let j = 0; j < times.length; j++) {
        for (let i = 0; i < s.rows.length; i++) {
          const r = s.rows[i];
          if (r.hashrate !== null && r.hashrate > 0) r.hashrate = 8.1e13 * (1 + 0.03 * Math.sin(j / 7 + i));
        }
        d.rememberSnapshot(s, times[j]);
        if (j % 200 === 0) await d.flush();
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

    // Refreshes, each with the fleet's next cycle, alternated with the anchor. Beside the
    // refresh's own figure, the main thread's whole busy time from its start to two frames
    // after its rest (chromium's own counter: style, layout, paint, layerization and the
    // compositor's commit included, which the refresh's figure leaves to the frames after it).
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const runs = [], anchors = [];
    for (let j = 0; j < 17; j++) {
      anchors.push(await page.evaluate(anchor));
      const before = await busy();
      const run = await page.evaluate(refresh);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
      run.busyMs = ((await busy()) - before) * 1000;
      // The first two warm the page's code up.
      if (j >= 2) runs.push(run);
      await page.waitForTimeout(50);
    }
    // The same count around a refresh that does nothing: what the measuring itself (the
    // evaluations and the two frames waited for) costs the main thread.
    const emptyRuns = [];
    for (let j = 0; j < 15; j++) {
      const before = await busy();
      await page.evaluate(() => performance.now());
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
      emptyRuns.push(((await busy()) - before) * 1000);
      await page.waitForTimeout(50);
    }
    // Between refreshes: the main thread's busy time over 5 s of the page on its own.
    await page.waitForTimeout(1200);
    const busyBefore = await busy();
    await page.waitForTimeout(5000);
    const idleMsPerS = ((await busy()) - busyBefore) * 1000 / 5;
    // A name typed into the filter key by key, then taken back.
    const word = devices[Math.floor(count / 2)].name;
    const keys = [];
    for (let j = 1; j <= word.length; j++) keys.push(await page.evaluate(filterKey, word.slice(0, j)));
    for (let j = word.length - 1; keys.length < 15; j--) keys.push(await page.evaluate(filterKey, word.slice(0, Math.max(j, 0))));
    const heapMb = (await page.evaluate(async () => {
      for (let i = 0; i < 3; i++) {
        window.gc();
        await new Promise((r) => setTimeout(r, 100));
      }
      return performance.memory.usedJSHeapSize;
    })) / 1e6;
    const layoutMs = await page.evaluate(layoutAnchor);
    const pick = (key) => median(runs.map((r) => r[key]));
    return { count, points, anchorMs: median(anchors), layoutMs, refreshMs: pick('refreshMs'), busyMs: pick('busyMs'), emptyBusyMs: median(emptyRuns), tableMs: pick('tableMs'), paintedMs: pick('paintedMs'), parseMs: pick('parseMs'),
      transferMb: pick('transferBytes') / 1e6, jsonMb: pick('bodyBytes') / 1e6, idleMsPerS, keyMs: median(keys), heapMb,
      bytesPerPoint: usage / (count * points) };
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
  const x = (m, r) => `${m.toFixed(1)} ms (${(m / r.anchorMs).toFixed(2)}x the anchor)`;
  const goals = [
    ['refresh, 1000 devices, changing figures (median of 15)', x(small.refreshMs, small), '<= 10 ms', small.refreshMs <= 10],
    ['refresh, 10 000 devices, changing figures (median of 15)', x(large.refreshMs, large), '<= 50 ms', large.refreshMs <= 50],
    ['response to first rows painted, 10 000 devices', x(large.paintedMs, large), '<= 300 ms', large.paintedMs <= 300],
    ['transferred per refresh, 10 000 devices', `${large.transferMb.toFixed(2)} MB`, '<= 2 MB', large.transferMb <= 2],
    ['main thread between refreshes, 10 000 devices', `${large.idleMsPerS.toFixed(2)} ms per s`, '<= 2 ms per s', large.idleMsPerS <= 2],
    ['a key in the filter, 10 000 devices (median of 15)', x(large.keyMs, large), '<= 16 ms', large.keyMs <= 16],
    [`JS heap, 1000 devices, a day of history (${small.points} points)`, `${small.heapMb.toFixed(1)} MB`, '<= 20 MB', small.heapMb <= 20],
    ['IndexedDB per device and point, 1000 devices', `${small.bytesPerPoint.toFixed(2)} B`, '<= 8 B', small.bytesPerPoint <= 8],
  ];
  const rows = ['| Dashboard after a reload with a day of history (headless chromium) | figure | goal |', '|---|---|---|']
    .concat(goals.map((g) => `| ${g[0]} | ${g[1]} | ${g[2]} |`))
    .concat([`| for comparison: the anchor (a fixed sort and JSON round trip) at 1000 / 10 000 | ${small.anchorMs.toFixed(1)} / ${large.anchorMs.toFixed(1)} ms | |`,
      `| for comparison: the layout anchor (280 cells of a plain table, each text changed, laid out) at 1000 / 10 000 | ${small.layoutMs.toFixed(1)} / ${large.layoutMs.toFixed(1)} ms | |`,
      `| for comparison: of the refresh, the rows in view laid out, at 1000 / 10 000 | ${small.tableMs.toFixed(1)} / ${large.tableMs.toFixed(1)} ms | |`,
      `| for comparison: the main thread's whole time a refresh, its frames included, at 1000 / 10 000 | ${small.busyMs.toFixed(1)} / ${large.busyMs.toFixed(1)} ms | |`,
      `| for comparison: the same count around a refresh that does nothing (the measuring's own cost), at 1000 / 10 000 | ${small.emptyBusyMs.toFixed(1)} / ${large.emptyBusyMs.toFixed(1)} ms | |`,
      `| for comparison: 1000 devices: first rows painted; filter key; between refreshes | ${small.paintedMs.toFixed(1)} ms; ${small.keyMs.toFixed(1)} ms; ${small.idleMsPerS.toFixed(2)} ms per s | |`,
      `| for comparison: JS heap at 10 000 devices; IndexedDB per device and point | ${large.heapMb.toFixed(1)} MB; ${large.bytesPerPoint.toFixed(2)} B | |`,
      `| for comparison: the device list at 1000 / 10 000 devices: JSON, transferred, JSON.parse in the worker | ${small.jsonMb.toFixed(1)} / ${large.jsonMb.toFixed(1)} MB; ${small.transferMb.toFixed(2)} / ${large.transferMb.toFixed(2)} MB; ${small.parseMs.toFixed(1)} / ${large.parseMs.toFixed(1)} ms | |`]);
  console.log('\n' + rows.join('\n') + '\n');
  fs.writeFileSync(path.join(BUILD, 'bench-dashboard.md'), rows.join('\n') + '\n');
  for (const r of [small, large]) {
    const n = r.count;
    console.log(`BENCH dashboard.anchor_${n}.ms=${r.anchorMs.toFixed(2)} unit=ms`);
    console.log(`BENCH dashboard.layout_anchor_${n}.ms=${r.layoutMs.toFixed(2)} unit=ms`);
    console.log(`BENCH dashboard.refresh_${n}_day.ms=${r.refreshMs.toFixed(2)} anchor_ratio=${(r.refreshMs / r.anchorMs).toFixed(2)} unit=ms`);
    console.log(`BENCH dashboard.refresh_busy_${n}_day.ms=${r.busyMs.toFixed(2)} anchor_ratio=${(r.busyMs / r.anchorMs).toFixed(2)} unit=ms`);
    console.log(`BENCH dashboard.painted_${n}.ms=${r.paintedMs.toFixed(2)} unit=ms`);
    console.log(`BENCH dashboard.transfer_${n}.mb=${r.transferMb.toFixed(3)} json_mb=${r.jsonMb.toFixed(3)} unit=MB`);
    console.log(`BENCH dashboard.idle_${n}.ms_per_s=${r.idleMsPerS.toFixed(3)} unit=ms`);
    console.log(`BENCH dashboard.filter_key_${n}.ms=${r.keyMs.toFixed(2)} unit=ms`);
    console.log(`BENCH dashboard.heap_${n}_day.mb=${r.heapMb.toFixed(2)} points=${r.points} unit=MB`);
    console.log(`BENCH dashboard.indexeddb_${n}_day.bytes_per_device_point=${r.bytesPerPoint.toFixed(2)} unit=B`);
  }
  for (const g of goals) console.log(`GOAL ${pass(g[3])} dashboard ${g[0]}: ${g[1]} ${g[2]}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
