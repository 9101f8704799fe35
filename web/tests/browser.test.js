'use strict';
// The dashboard in Debian's chromium, driven by playwright-core. Most tests drive it with a
// stand-in server whose device list each test writes, as the poller would publish it; the
// last one runs it against a real rigwarden polling minersim devices. Everything is started
// here, on loopback, and stopped at the end.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const core = require('../rigwarden-core.js');
const { launchChromium, startFakeServer, dashboardDir, startRigwarden, startMinersim, device, deadDevice, snapshot,
  sleep } = require('./support.js');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(ROOT, process.env.RIGWARDEN_BUILD || 'build');
const WAIT = { timeout: 10000 };

// The devices a test shows, changed as the test goes; each request gets a new snapshot unless
// frozen, and a change of state is recorded as an event, as the poller does.
class Fleet {
  constructor(devices, interval = 1) {
    this.devices = new Map(devices.map((d) => [d.name, d]));
    this.events = [];
    this.interval = interval;
    this.frozen = null;
    this.down = false;
  }
  set(d) {
    const old = this.devices.get(d.name);
    if (old && old.state !== d.state) {
      this.events.push({ time: Date.now() / 1000, device: d.name, from: old.state, to: d.state, reason: d.reasons.join('; ') });
    }
    this.devices.set(d.name, d);
  }
  document() {
    if (this.down) throw new Error('down');
    if (this.garbled) return { devices: 'none' };
    if (this.frozen) return this.frozen;
    return snapshot([...this.devices.values()], { interval: this.interval, events: this.events.slice() });
  }
  freeze() { this.frozen = this.document(); }
}

const hot = (name, fields = {}) => device(name, { state: 'degraded', reasons: ['TMax 96 °C above 90 °C'],
  temperature: { inlet: 30, max: 96, avg: 80 }, ...fields });
const idle = (name, fields = {}) => device(name, { state: 'not hashing', reasons: ['not hashing'], hashrate: 0, ...fields });

let browser;
const servers = [];

test.before(async () => { browser = await launchChromium(); });
test.after(async () => {
  if (browser) await browser.close();
  for (const s of servers) await s.close();
});

async function serve(fleet) {
  const server = await startFakeServer(BUILD, () => fleet.document());
  servers.push(server);
  return server;
}

async function open(server, options = {}) {
  const { refreshMs, ...contextOptions } = options;
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...contextOptions });
  if (refreshMs) {
    await context.addInitScript((ms) => {
      if (!localStorage.getItem('rigwarden.refreshMs')) localStorage.setItem('rigwarden.refreshMs', String(ms));
    }, refreshMs);
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForSelector('tr[data-state]', WAIT);
  return page;
}

const rowStates = (page) => page.$$eval('#devices tbody tr.dev', (rows) => rows.map((r) => [r.dataset.device, r.dataset.state]));
const favicon = (page) => page.$eval('link[rel=icon]', (l) => decodeURIComponent(l.href).match(/fill='([^']*)'/)[1]);
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a.dataset.device || a.dataset.sort || a.id || a.textContent;
});
const cells = (page, name) => page.$$eval(`tr[data-device="${name}"] td`, (tds) => tds.map((t) => t.textContent));

test('the server\'s states, reasons and figures, problems first; a device the page cannot read is an error', async () => {
  const fleet = new Fleet([device('rack10'), device('rack9', { boardsWorking: 2, power: { fault: 0, watts: 2834 } }),
    deadDevice('rack2-off'), idle('rack2-idle'), hot('rack3-hot'),
    device('rack3-err', { state: 'error', reasons: ['Access denied to \'estats\' command'] }),
    { name: 'toString', state: 'weird' }, device('__proto__')]);
  const page = await open(await serve(fleet));
  assert.deepStrictEqual(await rowStates(page), [
    ['rack2-off', 'unreachable'], ['rack3-err', 'error'], ['toString', 'error'], ['rack2-idle', 'not hashing'],
    ['rack3-hot', 'degraded'], ['__proto__', 'ok'], ['rack9', 'ok'], ['rack10', 'ok'],
  ]);
  assert.strictEqual(await page.title(), '(5) rigwarden');
  assert.strictEqual(await favicon(page), core.faviconColor(5, false));
  assert.strictEqual(await page.textContent('#counts'), '1 unreachable · 2 error · 1 not hashing · 1 degraded · 3 ok');
  assert.match(await page.textContent('tr[data-device="toString"] td.st'), /^errordashboard cannot show this device: unknown state "weird"$/);
  assert.match(await page.textContent('tr[data-device="rack3-hot"] td.st'), /^degradedTMax 96 °C above 90 °C$/);
  const headers = await page.$$eval('thead th', (ths) => ths.map((t) => t.textContent.replace(/ [▲▼]$/, '')));
  assert.deepStrictEqual(headers, ['Device', 'State', 'Hashrate TH/s', 'TMax °C', 'Fans rpm', 'Boards', 'Pool', 'Power W',
    'J/TH', 'Rejected', 'Uptime', 'Last reply', 'Last hour']);
  assert.deepStrictEqual((await cells(page, 'rack9')).slice(2, 12),
    ['81.00', '74', 'min 3671', '2/3', 'pool.example:3333', '2834', '35.0', '0.22 %', '1 d 2 h', 'just now']);
  assert.deepStrictEqual((await cells(page, 'rack2-off')).slice(2, 12), ['—', '—', '—', '—', '—', '—', '—', '—', '—', 'never']);
  // The help names the server's thresholds.
  await page.click('text=What the states mean');
  assert.match(await page.textContent('#thresholds'), /TMax above 90 °C: the chips throttle/);
  // No sideways scrolling at a laptop's width.
  const [scroll, client] = await page.$eval('.scroll', (s) => [s.scrollWidth, s.clientWidth]);
  assert.ok(scroll <= client, `table ${scroll} px in ${client} px`);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('the state counts filter when clicked, and the filter matches state, reason, site and rack', async () => {
  const fleet = new Fleet([device('a1', { site: 'north', rack: 'r7' }), deadDevice('b2', { site: 'south', rack: 'r1' }),
    hot('c3', { site: 'south', rack: 'r7' }), hot('d4', { site: 'north', rack: 'r2', reasons: ['fan 1 stopped'] }), idle('e5')]);
  const page = await open(await serve(fleet));
  const names = async () => (await rowStates(page)).map((r) => r[0]);
  await page.click('#counts button[data-state="degraded"]');
  await page.waitForFunction(() => document.querySelectorAll('tr.dev').length === 2, null, WAIT);
  assert.deepStrictEqual(await names(), ['d4', 'c3']);
  assert.strictEqual(await page.getAttribute('#counts button[data-state="degraded"]', 'aria-pressed'), 'true');
  await page.click('#counts button[data-state="degraded"]');
  await page.waitForFunction(() => document.querySelectorAll('tr.dev').length === 5, null, WAIT);
  for (const [query, expected] of [['degraded', ['d4', 'c3']], ['stopped', ['d4']], ['refused', ['b2']], ['south', ['b2', 'c3']],
    ['r7', ['a1', 'c3']], ['not hashing', ['e5']], ['', ['e5', 'd4', 'a1', 'b2', 'c3']]]) {
    await page.fill('#filter', query);
    await page.waitForFunction((n) => document.querySelectorAll('tr.dev').length === n, expected.length, WAIT);
    assert.deepStrictEqual(await names(), expected, query);
  }
  await page.context().close();
});

test('groups: by site, then rack, with counts and hashrate, collapsible, problems first inside', async () => {
  const fleet = new Fleet([device('n-1', { site: 'north', rack: 'r10' }), deadDevice('n-2', { site: 'north', rack: 'r10' }),
    device('n-3', { site: 'north', rack: 'r9' }), hot('s-1', { site: 'south', rack: 'r1' })]);
  const page = await open(await serve(fleet));
  const body = () => page.$$eval('#devices tbody tr', (rows) => rows.map((r) => r.dataset.group || r.dataset.device));
  assert.deepStrictEqual(await body(), ['site/north', 'rack/north/r9', 'n-3', 'rack/north/r10', 'n-2', 'n-1',
    'site/south', 'rack/south/r1', 's-1']);
  assert.strictEqual(await page.textContent('tr[data-group="site/north"]'), '▾ site north3 devices · 1 unreachable · 162.00 TH/s');
  assert.strictEqual(await page.textContent('tr[data-group="rack/south/r1"]'), '▾ rack r11 device · 1 degraded · 81.00 TH/s');
  await page.click('tr[data-group="site/north"] button');
  await page.waitForFunction(() => !document.querySelector('tr[data-device="n-1"]'), null, WAIT);
  assert.deepStrictEqual(await body(), ['site/north', 'site/south', 'rack/south/r1', 's-1']);
  assert.strictEqual(await page.getAttribute('tr[data-group="site/north"] button', 'aria-expanded'), 'false');
  // It stays collapsed across refreshes, and opens again.
  await sleep(1500);
  assert.deepStrictEqual(await body(), ['site/north', 'site/south', 'rack/south/r1', 's-1']);
  await page.click('tr[data-group="site/north"] button');
  await page.waitForSelector('tr[data-device="n-1"]', WAIT);
  await page.context().close();
});

test('events: a device that dies and comes back is listed newest first, on the page and in its detail', async () => {
  const fleet = new Fleet([device('rig-1'), device('rig-2')]);
  const page = await open(await serve(fleet));
  assert.match(await page.textContent('#events-since'), /^No state change since /);
  fleet.set(deadDevice('rig-2'));
  await page.waitForSelector('#event-list li', WAIT);
  await sleep(1100);
  fleet.set(device('rig-2'));
  await page.waitForFunction(() => document.querySelectorAll('#event-list li').length === 2, null, WAIT);
  assert.match(await page.textContent('#events-since'), /^since \d{4}-\d\d-\d\d \d\d:\d\d:$/);
  const items = await page.$$eval('#event-list li', (lis) => lis.map((l) => l.textContent));
  assert.match(items[0], /^\d\d:\d\d:\d\d rig-2: unreachable → ok$/);
  assert.match(items[1], /^\d\d:\d\d:\d\d rig-2: ok → unreachable \(connection refused\)$/);
  await page.click('tr[data-device="rig-2"]');
  assert.deepStrictEqual(await page.$$eval('#detail .device-events li', (lis) => lis.map((l) => l.textContent)), items);
  await page.keyboard.press('Escape');
  await page.click('tr[data-device="rig-1"]');
  assert.strictEqual(await page.$('#detail .device-events'), null);
  await page.context().close();
});

test('the detail dialog: heading focused, focus kept inside, live updates, a true last reply', async () => {
  const fleet = new Fleet([deadDevice('rig-off'), device('rig-ok')]);
  const page = await open(await serve(fleet));
  await page.focus('tr[data-device="rig-off"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#detail[open]', WAIT);
  assert.strictEqual(await focused(page), 'detail-title');
  assert.strictEqual(await page.textContent('#detail-title'), 'rig-off: unreachable');
  assert.strictEqual(await page.$eval('#detail', (d) => d.scrollTop), 0);
  const facts = () => page.$$eval('#detail dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextSibling.textContent])));
  assert.strictEqual((await facts())['Last reply'], 'never answered');
  // Tab and Shift+Tab never leave it.
  for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.ok(await page.evaluate(() => document.getElementById('detail').contains(document.activeElement)), key);
  }
  // It follows the device while open.
  fleet.set(device('rig-off', { hashrate: 1.2e14, power: { fault: 0, watts: 3000 } }));
  await page.waitForFunction(() => document.getElementById('detail-title').textContent === 'rig-off: ok', null, WAIT);
  const now = await facts();
  assert.match(now['Last reply'], /^\d\d:\d\d:\d\d \(just now\)$/);
  assert.strictEqual(now.Hashrate, '120.00 TH/s');
  assert.strictEqual(now.Efficiency, '25.0 J/TH');
  assert.strictEqual(now.Uptime, '1 d 2 h');
  assert.strictEqual(now['Power supply'], '3000 W, no fault');
  assert.match(await page.textContent('#detail'), /Hash boards.*Board.*Max °C/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#detail:not([open])', { state: 'attached', ...WAIT });
  assert.strictEqual(await focused(page), 'rig-off');
  await page.context().close();
});

test('the focus stays on the sort button and on the focused row across refreshes that reorder', async () => {
  const fleet = new Fleet([device('a', { hashrate: 7e13 }), device('b', { hashrate: 8e13 }), device('c', { hashrate: 9e13 })]);
  const page = await open(await serve(fleet));
  await page.focus('button[data-sort="hashrate"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('tr.dev').dataset.device === 'c', null, WAIT);
  assert.strictEqual(await focused(page), 'hashrate');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('tr.dev').dataset.device === 'a', null, WAIT);
  assert.strictEqual(await focused(page), 'hashrate');
  await page.click('button[data-sort="state"]');
  await page.focus('tr[data-device="c"]');
  fleet.set(deadDevice('c'));
  await page.waitForFunction(() => document.querySelector('tr.dev').dataset.device === 'c', null, WAIT);
  assert.strictEqual(await focused(page), 'c');
  await page.context().close();
});

test('staleness reaches the title, the favicon, the banner and the fleet line, and leaves with fresh data', async () => {
  const fleet = new Fleet([device('rig-1'), hot('rig-2')]);
  const page = await open(await serve(fleet));
  assert.strictEqual(await page.title(), '(1) rigwarden');
  // The server answers, but with the same snapshot: the poller is stuck.
  fleet.freeze();
  await page.waitForSelector('#stale:not([hidden])', WAIT);
  assert.strictEqual(await page.title(), 'stale · (1) rigwarden');
  assert.strictEqual(await favicon(page), core.faviconColor(1, true));
  assert.strictEqual(await page.$eval('#fleet', (f) => getComputedStyle(f).opacity), '0.45');
  const first = await page.textContent('#stale');
  assert.match(first, /^Stale: no update for \d+ s; the figures below may be out of date\.$/);
  await page.waitForFunction((t) => document.getElementById('stale').textContent !== t, first, WAIT);
  fleet.frozen = null;
  await page.waitForSelector('#stale[hidden]', { state: 'attached', ...WAIT });
  assert.strictEqual(await page.title(), '(1) rigwarden');
  // Then the server itself is gone: the first failed request leaves no colour of health.
  fleet.down = true;
  await page.waitForFunction(() => /cannot be reached/.test(document.getElementById('status').textContent), null, WAIT);
  assert.strictEqual(await favicon(page), core.faviconColor(0, true));
  await page.waitForFunction(() => document.title === 'stale · (1) rigwarden', null, WAIT);
  fleet.down = false;
  await page.waitForFunction(() => document.title === '(1) rigwarden', null, WAIT);
  await page.context().close();
});

test('a failure of the page\'s own code says "dashboard error", a garbled answer says so, neither "cannot be reached"', async () => {
  const fleet = new Fleet([device('rig-1')]);
  const server = await serve(fleet);
  const context = await browser.newContext();
  // A chart library that throws: uPlot's own script cannot replace it.
  await context.addInitScript(() => Object.defineProperty(window, 'uPlot', { value: function () { throw new Error('no canvas'); } }));
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForFunction(() => /^dashboard error: no canvas$/.test(document.getElementById('status').textContent), null, WAIT);
  assert.strictEqual(await page.title(), 'dashboard error · rigwarden');
  assert.strictEqual(await favicon(page), core.faviconColor(0, true));
  await context.close();
  // An answer that is no device list is the server's fault, and says what it is.
  const garbled = new Fleet([device('rig-1')]);
  garbled.garbled = true;
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${(await serve(garbled)).port}/`);
  await other.waitForFunction(() => /^rigwarden sent an answer that is not a device list\.$/.test(document.getElementById('status').textContent),
    null, WAIT);
  assert.strictEqual(await favicon(other), core.faviconColor(0, true));
  await other.close();
});

test('history survives a reload: with no refresh after it, only the stored points can fill it', async () => {
  const fleet = new Fleet([device('rig-1'), device('rig-2')]);
  const server = await serve(fleet);
  const page = await open(server, { refreshMs: 300 });
  await page.waitForFunction(() => window.RigwardenDashboard.historyPoints() >= 5, null, WAIT);
  await page.evaluate(() => localStorage.setItem('rigwarden.refreshMs', '3600000'));
  await sleep(400);
  const before = await page.evaluate(() => window.RigwardenDashboard.historyPoints());
  const requests = server.requests;
  await page.reload();
  const after = await page.evaluate(() => window.RigwardenDashboard.historyLoaded);
  // The one request of the reloaded page adds one point at most.
  assert.strictEqual(server.requests - requests, 1);
  assert.ok(after >= before, `${after} points after the reload, ${before} before`);
  await page.context().close();
});

test('phone cards: an unreachable device shows its name, state, reason and last reply only', async () => {
  const fleet = new Fleet([deadDevice('rig-off'), device('rig-ok')]);
  const page = await open(await serve(fleet), { viewport: { width: 390, height: 844 } });
  const visible = (name) => page.$$eval(`tr[data-device="${name}"] td`, (tds) => tds.filter((t) => t.offsetParent !== null)
    .map((t) => t.className.split(' ')[0] + '=' + t.textContent));
  assert.deepStrictEqual(await visible('rig-off'), ['name=rig-off', 'st=unreachableconnection refused', 'last=never']);
  assert.deepStrictEqual(await visible('rig-ok'), ['name=rig-ok', 'st=ok', 'num=81.00', 'num=74', 'num=min 3671', 'num=3/3',
    'last=just now']);
  // Without a header, each figure names itself and its unit.
  assert.strictEqual(await page.getAttribute('tr[data-device="rig-ok"] td.num', 'data-label'), 'Hashrate TH/s');
  // Two lines for a device that does not answer, four at most for one that does.
  for (const [name, most] of [['rig-off', 60], ['rig-ok', 100]]) {
    const height = await page.$eval(`tr[data-device="${name}"]`, (tr) => tr.getBoundingClientRect().height);
    assert.ok(height < most, `${height} px for ${name}`);
  }
  await page.context().close();
});

test('skip links lead to the plot and to the events', async () => {
  const page = await open(await serve(new Fleet([device('rig-1')])));
  for (const [tabs, target] of [[1, 'plot'], [2, 'events']]) {
    await page.reload();
    await page.waitForSelector('tr[data-state]', WAIT);
    for (let i = 0; i < tabs; i++) await page.keyboard.press('Tab');
    assert.strictEqual(await page.evaluate(() => document.activeElement.className), 'skip');
    await page.keyboard.press('Enter');
    assert.strictEqual(await focused(page), target);
  }
  await page.context().close();
});

test('axe-core finds no violation at 1280 and 390 px, light and dark, with the dialog closed and open', async () => {
  const axe = require.resolve('axe-core/axe.min.js');
  const fleet = new Fleet([deadDevice('rig-off', { site: 'north', rack: 'r1' }), hot('rig-hot', { site: 'north', rack: 'r1' }),
    device('rig-ok', { site: 'south', rack: 'r2' })]);
  fleet.set(deadDevice('rig-hot'));
  fleet.set(hot('rig-hot'));
  const server = await serve(fleet);
  for (const width of [1280, 390]) {
    for (const colorScheme of ['light', 'dark']) {
      const page = await open(server, { viewport: { width, height: 844 }, colorScheme });
      await page.addScriptTag({ path: axe });
      const run = () => page.evaluate(async () => (await window.axe.run(document)).violations
        .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')));
      assert.deepStrictEqual(await run(), [], `${width} px, ${colorScheme}`);
      await page.click('tr[data-device="rig-hot"]');
      await page.waitForSelector('#detail[open]', WAIT);
      assert.deepStrictEqual(await run(), [], `${width} px, ${colorScheme}, dialog open`);
      await page.context().close();
    }
  }
});

// The state and reasons of each device in the exposition, from rigwarden_device_state and
// rigwarden_device_up.
function metricStates(text) {
  const states = new Map();
  const labels = (s) => new Map([...s.matchAll(/(\w+)="((?:[^"\\]|\\.)*)"/g)].map((m) => [m[1], JSON.parse('"' + m[2] + '"')]));
  for (const m of text.matchAll(/^rigwarden_device_(state|up)\{([^}]*)\} (\S+)$/gm)) {
    const l = labels(m[2]);
    const entry = states.get(l.get('device')) || {};
    if (m[1] === 'up') entry.up = Number(m[3]);
    else if (m[3] === '1') entry.state = l.get('state');
    states.set(l.get('device'), entry);
  }
  return states;
}

test('a real rigwarden and minersim: /api/devices, /metrics and the page agree on every fixture', async (t) => {
  const table = path.join(ROOT, 'tests', 'fixtures', 'devices.json');
  if (!fs.existsSync(table)) return t.skip('no fixture table yet');
  const fixtures = JSON.parse(fs.readFileSync(table, 'utf8'));
  const octet = 2 + Math.floor(Math.random() * 200);
  const asics = {};
  const simArgs = fixtures.map((f, i) => {
    const address = `127.93.${octet}.${i + 2}`;
    asics[f.name] = { type: 'A1066', address };
    return `${address}:4028=reply=${path.join(path.dirname(table), 'devices', f.reply)}`;
  });
  const work = dashboardDir(BUILD, { mode: 'manual', interval: 2, asics });
  const sim = await startMinersim(BUILD, simArgs);
  const { server, port } = await startRigwarden(BUILD, work);
  try {
    const get = async (p) => (await fetch(`http://127.0.0.1:${port}${p}`)).text();
    let doc = null;
    for (let i = 0; i < 100 && !(doc && doc.time > 0); i++) {
      const text = await get('/api/devices');
      if (text === '') return t.skip('this build serves no /api/devices yet');
      doc = JSON.parse(text);
      if (!(doc.time > 0)) await sleep(100);
    }
    assert.ok(doc.time > 0, 'no snapshot within 10 s');
    const metrics = metricStates(await get('/metrics'));
    const page = await open({ port });
    await page.waitForFunction((n) => document.querySelectorAll('tr.dev').length === n, fixtures.length, WAIT);
    const shown = new Map(await page.$$eval('tr.dev', (rows) => rows.map((r) => {
      const why = r.querySelector('td.st .why');
      return [r.dataset.device, { state: r.dataset.state, reasons: why ? why.textContent : '' }];
    })));
    // Every disagreement at once, each as what was expected and what each side said.
    const differences = [];
    for (const f of fixtures) {
      const api = doc.devices.find((d) => d.name === f.name) || {};
      const said = {
        api: [api.state, api.reasons],
        metrics: metrics.get(f.name),
        page: shown.get(f.name),
      };
      const expected = {
        api: [f.expected.state, f.expected.reasons],
        metrics: { state: f.expected.state, up: f.expected.up },
        page: { state: f.expected.state, reasons: f.expected.reasons.join('; ') },
      };
      for (const side of Object.keys(said)) {
        if (!util.isDeepStrictEqual(said[side], expected[side])) {
          differences.push(`${f.name} in ${side}: ${JSON.stringify(said[side])}, expected ${JSON.stringify(expected[side])}`);
        }
      }
    }
    assert.deepStrictEqual(differences, []);
    assert.deepStrictEqual(page.errors, []);
    await page.context().close();
  } finally {
    await server.stop();
    await sim.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
