'use strict';
// The dashboard in Debian's chromium, driven by playwright-core. Most tests run it against a
// real rigwarden polling minersim devices; a stand-in server serves what a real one cannot be
// made to send at will (exact figures, a device the page cannot read, a stuck poller, an answer
// that is no device list). Everything is started here, on loopback, and stopped at the end.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const core = require('../rigwarden-core.js');
const { launchChromium, startFakeServer, dashboardDir, startRigwarden, startMinersim, device, deadDevice, snapshot,
  demoFleet, sleep } = require('./support.js');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(ROOT, process.env.RIGWARDEN_BUILD || 'build');
const WAIT = { timeout: 10000 };

// The devices a stand-in server shows: a new snapshot for each request unless frozen (a stuck
// poller), no answer at all when down, an answer that is no device list when garbled.
class Fleet {
  constructor(devices, interval = 1) {
    this.devices = devices;
    this.interval = interval;
    this.frozen = null;
    this.down = false;
    this.garbled = false;
  }
  document() {
    if (this.down) throw new Error('down');
    if (this.garbled) return { devices: 'none' };
    if (this.frozen) return this.frozen;
    return snapshot(this.devices, { interval: this.interval });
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
  const { refreshMs, localViews, ...contextOptions } = options;
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...contextOptions });
  if (refreshMs) {
    await context.addInitScript((ms) => {
      if (!localStorage.getItem('rigwarden.refreshMs')) localStorage.setItem('rigwarden.refreshMs', String(ms));
    }, refreshMs);
  }
  if (localViews !== undefined) await context.addInitScript((n) => localStorage.setItem('rigwarden.localViews', String(n)), localViews);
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
// The texts of a device's cells, shown or not, in the columns' order.
const cells = (page, name) => page.$$eval(`tr[data-device="${name}"] td`, (tds) => tds.map((t) => t.textContent));
// The headers of the columns shown.
const shownHeaders = (page) => page.$$eval('thead th', (ths) => ths.filter((t) => getComputedStyle(t).display !== 'none')
  .map((t) => t.textContent.replace(/ [▲▼]$/, '')));

test('the server\'s states, reasons and figures, problems first; a device the page cannot read is an error', async () => {
  const fleet = new Fleet([device('rack10'), device('rack9', { boardsWorking: 2, power: { fault: 0, watts: 2834 }, nominal: 9.5e13, ofNominal: 85.26 }),
    deadDevice('rack2-off'), idle('rack2-idle'), hot('rack3-hot'),
    device('rack3-err', { state: 'error', reasons: ['Access denied to \'estats\' command'] }),
    { name: 'toString', state: 'weird' }, device('__proto__')]);
  const page = await open(await serve(fleet));
  assert.deepStrictEqual(await rowStates(page), [
    ['rack2-off', 'unreachable'], ['rack3-err', 'error'], ['toString', 'error'], ['rack2-idle', 'not hashing'],
    ['rack3-hot', 'degraded'], ['__proto__', 'ok'], ['rack9', 'ok'], ['rack10', 'ok'],
  ]);
  assert.strictEqual(await page.title(), '(5) rigwarden');
  assert.match(await page.textContent('#status'), /^snapshot (just now|\d+ s ago) · every 1 s$/);
  assert.strictEqual(await favicon(page), core.faviconColor(5, false));
  assert.strictEqual(await page.textContent('#counts'), '1 unreachable · 2 error · 1 not hashing · 1 degraded · 3 ok');
  assert.match(await page.textContent('tr[data-device="toString"] td.st'), /^errordashboard cannot show this device: unknown state "weird"$/);
  assert.match(await page.textContent('tr[data-device="rack3-hot"] td.st'), /^degradedTMax 96 °C above 90 °C$/);
  assert.deepStrictEqual(await shownHeaders(page), ['Device', 'State', 'Hashrate (30s) TH/s', 'Of nominal', 'TMax °C', 'Slowest fan rpm',
    'Boards', 'Pool', 'Power W', 'J/TH', 'Last reply', 'Last hour']);
  // Every column's figure, those a choice shows (average, rejected, uptime) too.
  const rack9 = await cells(page, 'rack9');
  assert.deepStrictEqual(rack9.slice(2, 13), ['81.00', '80.00', '85 %', '74', '3671', '2/3', 'pool.example:3333', '2834', '35.0', '0.22 %',
    '1 d 2 h']);
  // Its reply is as old as the test: the age says so in whole minutes at most.
  assert.match(rack9[13], /^(just now|under 1 min ago)$/);
  assert.deepStrictEqual((await cells(page, 'rack2-off')).slice(2, 14), ['—', '—', '—', '—', '—', '—', '—', '—', '—', '—', '—', 'never']);
  // The help names the server's thresholds.
  await page.click('text=What the states mean');
  assert.deepStrictEqual(await page.$$eval('#thresholds li', (lis) => lis.map((l) => l.textContent)),
    ['90 °C — hottest chip above this: the boards throttle', '15 min — no share accepted for this long']);
  // No sideways scrolling at a laptop's width.
  const [scroll, client] = await page.$eval('.scroll', (s) => [s.scrollWidth, s.clientWidth]);
  assert.ok(scroll <= client, `table ${scroll} px in ${client} px`);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

// What is cut at the page's width: the headers and cells shown (and their lines) whose text is
// wider than their box, and the filter, given its placeholder as its text.
function clipped(page) {
  return page.evaluate(() => {
    const cut = [];
    const shown = (e) => e.getClientRects().length > 0;
    document.querySelectorAll('#devices th, #devices td, #devices td > span, #devices th button').forEach((e) => {
      if (!shown(e) || e.closest('tr.spacer')) return;
      const label = (e.closest('tr').dataset.device || 'head') + ' ' + e.className + ' "' + e.textContent + '"';
      if (e.scrollWidth > e.clientWidth) cut.push(`${label}: ${e.scrollWidth} px in ${e.clientWidth}`);
      if (e.scrollHeight > e.clientHeight + 1 && e.tagName === 'SPAN') cut.push(`${label}: ${e.scrollHeight} px high in ${e.clientHeight}`);
    });
    const filter = document.getElementById('filter');
    const typed = filter.value;
    filter.value = filter.placeholder;
    if (filter.scrollWidth > filter.clientWidth) cut.push(`the filter's placeholder: ${filter.scrollWidth} px in ${filter.clientWidth}`);
    filter.value = typed;
    const scroll = document.querySelector('.scroll');
    if (scroll.scrollWidth > scroll.clientWidth) cut.push(`the table: ${scroll.scrollWidth} px in ${scroll.clientWidth}`);
    return cut;
  });
}

test('at 1280 px no header, cell or placeholder is cut; the columns shown are a remembered choice', async () => {
  const fleet = new Fleet(demoFleet());
  const page = await open(await serve(fleet));
  await page.waitForSelector('tr[data-device="rack2-c"].held', WAIT);
  assert.deepStrictEqual(await clipped(page), []);
  // An operator swaps two columns for two others: the choice holds across a reload, and still fits.
  await page.click('#columns summary');
  await page.uncheck('#columns input[data-column="ofNominal"]');
  await page.uncheck('#columns input[data-column="efficiency"]');
  await page.check('#columns input[data-column="uptime"]');
  await page.check('#columns input[data-column="average"]');
  const chosen = ['Device', 'State', 'Hashrate (30s) TH/s', 'Average TH/s', 'TMax °C', 'Slowest fan rpm', 'Boards', 'Pool', 'Power W',
    'Uptime', 'Last reply', 'Last hour'];
  assert.deepStrictEqual(await shownHeaders(page), chosen);
  assert.deepStrictEqual(await page.$$eval('tr[data-device="rack4-b"] td', (tds) => tds.filter((t) => t.getClientRects().length)
    .map((t) => t.textContent).slice(2, 10)), ['81.00', '80.00', '74', '3671', '3/3', 'pool.example:3333', '3400', '1 d 2 h']);
  // The rows that span the table span what is shown.
  assert.strictEqual(await page.$eval('tr.note td', (td) => td.colSpan), chosen.length);
  await page.reload();
  await page.waitForSelector('tr[data-device="rack2-c"].held', WAIT);
  assert.deepStrictEqual(await shownHeaders(page), chosen);
  assert.deepStrictEqual(await clipped(page), []);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('columns beyond 1280 px scroll sideways in the table\'s box, the device\'s name kept in view', async () => {
  const page = await open(await serve(new Fleet(demoFleet())));
  await page.click('#columns summary');
  for (const c of ['average', 'rejected', 'uptime']) await page.check(`#columns input[data-column="${c}"]`);
  const at = () => page.evaluate(() => {
    const box = document.querySelector('.scroll').getBoundingClientRect();
    const row = document.querySelector('tr[data-device="rack1-a"]');
    const name = row.querySelector('td.name').getBoundingClientRect();
    const spark = row.querySelector('td.spark').getBoundingClientRect();
    return { nameLeft: Math.round(name.left - box.left), sparkRight: Math.round(spark.right - box.left), boxWidth: Math.round(box.width),
      rowWidth: Math.round(row.getBoundingClientRect().width) };
  });
  const before = await at();
  // The rows are as wide as their columns, wider than the box, and the last column is whole in them.
  assert.ok(before.sparkRight > before.boxWidth, JSON.stringify(before));
  assert.ok(before.sparkRight - before.nameLeft <= before.rowWidth, JSON.stringify(before));
  await page.$eval('.scroll', (s) => { s.scrollLeft = s.scrollWidth; });
  await page.waitForFunction(() => document.querySelector('.scroll').scrollLeft > 0, null, WAIT);
  const after = await at();
  assert.strictEqual(after.nameLeft, before.nameLeft, JSON.stringify(after));
  assert.ok(after.sparkRight <= after.boxWidth, JSON.stringify(after));
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('a device still waited for says since when, in its row and its dialog, and that its figures are its last reply\'s', async () => {
  const now = Date.now() / 1000;
  const fleet = new Fleet([device('rig-waited', { lastReply: now - 14, inFlightSince: now - 12, hashrate: 7.7e13 }),
    device('rig-new', { state: 'pending', reasons: [], lastReply: null, status: null, hashrate: null, inFlightSince: now - 3 }),
    device('rig-fresh')]);
  const page = await open(await serve(fleet));
  const since = core.formatClock((now - 12) * 1000, Date.now());
  const row = (name) => page.$eval(`tr[data-device="${name}"]`, (tr) => ({ held: tr.classList.contains('held'), label: tr.getAttribute('aria-label'),
    last: tr.querySelector('td.last').textContent, italic: getComputedStyle(tr.querySelector('td.c-hashrate')).fontStyle }));
  const waited = await row('rig-waited');
  assert.deepStrictEqual([waited.held, waited.italic], [true, 'italic']);
  assert.match(waited.last, new RegExp(`^(just now|under 1 min ago)waiting since ${since}$`));
  assert.match(waited.label, new RegExp(`^rig-waited, ok, waiting for its reply since ${since} \\(1\\d s\\); its figures are from its last reply$`));
  // One that never answered waits too; one whose exchange ended shows nothing of the kind.
  assert.match((await row('rig-new')).last, /^neverwaiting since \d\d:\d\d:\d\d$/);
  const fresh = await row('rig-fresh');
  assert.deepStrictEqual([fresh.held, fresh.italic, fresh.last.replace(/^(just now|under 1 min ago)$/, '')], [false, 'normal', '']);
  // On a phone, since when takes a line of its own in the card, whole.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForFunction(() => !document.querySelector('thead').getClientRects().length, null, WAIT);
  assert.ok(await page.$eval('tr[data-device="rig-waited"]', (tr) => {
    const line = tr.querySelector('td.last .sub').getBoundingClientRect(), card = tr.getBoundingClientRect();
    return line.width > 0 && line.bottom <= card.bottom && line.right <= card.right;
  }));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('tr[data-device="rig-waited"]');
  await page.waitForFunction(() => /Waiting/.test(document.getElementById('detail').innerText), null, WAIT);
  const facts = await page.$$eval('#detail dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextSibling.textContent])));
  assert.match(facts.Waiting, new RegExp(`^for its reply since ${since} \\(1\\d s\\); its figures are from its last reply$`));
  assert.match(facts['Last reply'], /^\d\d:\d\d:\d\d \(1\d s ago\)$/);
  assert.strictEqual(facts.Hashrate, '77.00 TH/s');
  // When the exchange ends, the row and the dialog say so no more.
  fleet.devices = [device('rig-waited'), device('rig-fresh')];
  await page.waitForFunction(() => !/Waiting/.test(document.getElementById('detail').innerText), null, WAIT);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('tr[data-device="rig-waited"]').classList.contains('held'), null, WAIT);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('staleness reaches the title, the favicon, the banner and the fleet line, and leaves with fresh data', async () => {
  const fleet = new Fleet([device('rig-1'), hot('rig-2')]);
  const server = await serve(fleet);
  const page = await open(server);
  assert.strictEqual(await page.title(), '(1) rigwarden');
  // The server answers, but with the same snapshot: the poller is stuck.
  fleet.freeze();
  await page.waitForSelector('#stale:not([hidden])', WAIT);
  assert.strictEqual(await page.title(), 'stale · (1) rigwarden');
  assert.strictEqual(await favicon(page), core.faviconColor(1, true));
  // Dimmed by losing its colours, not its contrast.
  assert.strictEqual(await page.$eval('#fleet', (f) => getComputedStyle(f).filter), 'grayscale(1)');
  const first = await page.textContent('#stale');
  assert.match(first, /^Stale: no update for \d+ s; the figures below may be out of date\.$/);
  // Said once in the live region, not every second: neither the banner nor the status line,
  // which count on, is one.
  await page.waitForFunction(() => /^The figures are stale: no update since \d\d:\d\d:\d\d\.$/
    .test(document.getElementById('announce').textContent), null, WAIT);
  const said = await page.textContent('#announce');
  assert.deepStrictEqual(await page.$$eval('#stale, #status', (els) => els.map((e) => e.closest('[role],[aria-live]'))), [null, null]);
  await page.waitForFunction((t) => document.getElementById('stale').textContent !== t, first, WAIT);
  assert.strictEqual(await page.textContent('#announce'), said);
  // Dimmed, the page keeps its contrast.
  await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
  assert.deepStrictEqual(await page.evaluate(async () => (await window.axe.run(document)).violations.map((v) => v.id)), []);
  // The same snapshot was not sent again: the page held it, and still went stale.
  assert.ok(server.notModified > 0);
  const frozenAt = fleet.frozen.time * 1000;
  fleet.frozen = null;
  await page.waitForSelector('#stale[hidden]', { state: 'attached', ...WAIT });
  assert.strictEqual(await page.title(), '(1) rigwarden');
  assert.strictEqual(await page.textContent('#announce'), 'The figures are up to date again.');
  // The stuck time is a hole in the fleet plot, shaded, not a line across.
  await page.waitForFunction((t) => window.RigwardenDashboard.plotGaps().some((g) => g[0] === t && g[1] > t + 4000),
    frozenAt, WAIT);
  // Then the server itself is gone: the first failed request leaves no colour of health.
  fleet.down = true;
  await page.waitForFunction(() => /cannot be reached/.test(document.getElementById('status').textContent), null, WAIT);
  assert.strictEqual(await favicon(page), core.faviconColor(0, true));
  await page.waitForFunction(() => document.title === 'stale · (1) rigwarden', null, WAIT);
  fleet.down = false;
  await page.waitForFunction(() => document.title === '(1) rigwarden', null, WAIT);
  await page.context().close();
});

test('a server that cannot be reached is asked again after 2, 4 and 8 s, not once an interval', async () => {
  const fleet = new Fleet([device('rig-1')]);
  fleet.down = true;
  const server = await serve(fleet);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // An interval of ten minutes: only the back-off can bring the next request within the wait.
  await context.addInitScript(() => localStorage.setItem('rigwarden.refreshMs', '600000'));
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.port}/`);
  for (const s of [2, 4, 8]) {
    await page.waitForFunction((t) => document.getElementById('status').textContent.endsWith(t),
      `cannot be reached; retrying in ${s} s`, { timeout: 30000 });
  }
  fleet.down = false;
  await page.waitForSelector('tr[data-state]', { timeout: 30000 });
  await context.close();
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

// Ten thousand devices at three sites of twenty racks, about 3 % unreachable and 2 % degraded,
// some in every rack.
test('read through its worker, the page shows what it shows reading each whole document itself', async () => {
  // The worker hands the page only what the rows read, and texts only where they changed:
  // across refreshes that change states, reasons, figures and the fleet itself, the page must
  // show what a page reading every whole document shows, the detail included.
  const fleetAt = (k) => {
    const devices = [
      device('marker', { hashrate: (k + 1) * 1e12 }),
      device('flip', k % 2 ? { state: 'degraded', reasons: ['TMax 96 °C above 90 °C', 'fan 2 stopped'] } : {}),
      hot('hot', { temperature: { inlet: 30, max: 90 + k, avg: 80 }, site: 'north', rack: 'r' + (k % 2) }),
      deadDevice('dead', k === 2 ? { reasons: ['reply timed out'], failure: 'timeout' } : {}),
      device('none-alive', { pools: [{ index: 0, url: 'stratum+tcp://a.example:1', user: 'u', status: 'Dead', alive: false, active: false }] }),
      device('twice'), device('twice', { hashrate: 4e13 + k }),
      device('of', { ofNominal: 90 + k, fans: [{ index: 1, rpm: 4000 - k }, { index: 2, rpm: 'fast' }] }),
      { name: 'odd', state: ['ok'] },
      // In the document's order (by bytes) rig10 comes before rig9; in the table's, after.
      device('rig9'), device('rig10'),
    ];
    if (k >= 2) devices.push(device('added', { site: 'south', rack: 'r9' }));
    return devices;
  };
  const fleet = new Fleet(fleetAt(0));
  const server = await serve(fleet);
  // Every view made by the worker on one page; on another, those the page can make of the
  // worker's lists itself (a key taken back, a key added to a query of few matches).
  const worker = await open(server, { refreshMs: 300, localViews: 0 });
  const here = await open(server, { refreshMs: 300 });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    localStorage.setItem('rigwarden.refreshMs', '300');
    window.Worker = undefined;
  });
  const whole = await context.newPage();
  await whole.goto(`http://127.0.0.1:${server.port}/`);
  const shown = (page) => page.evaluate(() => ({
    fleet: document.getElementById('fleet').textContent,
    counts: document.getElementById('counts').textContent,
    rows: Array.from(document.querySelectorAll('#devices tr')).map((tr) => tr.getAttribute('aria-label') + '|' +
      Array.from(tr.cells).map((td) => td.textContent + '/' + (td.getAttribute('data-label') || '')).join('|')),
    farm: Array.from(document.querySelectorAll('#farm svg.tiles')).map((c) => c.getAttribute('aria-label')),
    detail: document.getElementById('detail').open ? document.getElementById('detail').innerText : null,
  }));
  // Ages count on between refreshes, page by page: they are not what is compared.
  const alike = async (page) => JSON.parse(JSON.stringify(await shown(page))
    .replace(/(\d+ (d|h|min|s) )*\d+ (d|h|min|s) ago|just now|under 1 min ago/g, 'ago'));
  for (let k = 0; k < 4; k++) {
    fleet.devices = fleetAt(k);
    const marker = `${k + 1}.00`;
    for (const page of [worker, here, whole]) {
      await page.waitForFunction((m) => {
        const td = document.querySelector('tr[data-device="marker"] td.c-hashrate');
        return td && td.textContent === m;
      }, marker, WAIT);
    }
    if (k === 3) {
      for (const page of [worker, here, whole]) {
        await page.click('tr[data-device="of"]');
        await page.waitForFunction(() => /Hash boards/.test(document.getElementById('detail').innerText), null, WAIT);
      }
    }
    // Both have this snapshot; the next one may come to either in the meantime: frozen.
    fleet.freeze();
    await sleep(700);
    assert.deepStrictEqual(await alike(worker), await alike(whole), 'refresh ' + k);
    assert.deepStrictEqual(await alike(here), await alike(whole), 'here: refresh ' + k);
    // The worker makes the table's views of the lists it read; the page without one makes
    // them itself: the filter, a sort, the groups and the state chosen give the same rows.
    if (k === 2) {
      const steps = [['click', '#counts button[data-state="ok"]'], ['click', '#counts button[data-state="ok"]'],
        ['fill', 'e'], ['fill', 'e d'], ['fill', 'e'], ['fill', 'north r'], ['fill', ''], ['click', 'button[data-sort="temperature"]'],
        ['click', 'button[data-sort="temperature"]'], ['click', 'button[data-sort="state"]'], ['click', '#grouping'],
        ['click', 'tr.group.site button'], ['click', '#counts button[data-state="degraded"]'],
        ['click', '#counts button[data-state="degraded"]'], ['click', 'tr.group.site button'], ['click', '#grouping']];
      for (const [what, arg] of steps) {
        for (const page of [worker, here, whole]) {
          if (what === 'fill') await page.fill('#filter', arg);
          else await page.click(arg);
          await page.evaluate(() => window.RigwardenDashboard.settled());
        }
        const wanted = await alike(whole);
        assert.deepStrictEqual(await alike(worker), wanted, `${what} ${arg}`);
        assert.deepStrictEqual(await alike(here), wanted, `here: ${what} ${arg}`);
      }
    }
    fleet.frozen = null;
  }
  assert.deepStrictEqual(worker.errors, []);
  assert.deepStrictEqual(here.errors, []);
  await worker.context().close();
  await here.context().close();
  await context.close();
});

test('a refresh that moves one device keeps the other rows where they are', async () => {
  // A row moved is styled and laid out anew: when a device leaves the problems, only its row
  // may move, not every row after it.
  const names = Array.from({ length: 12 }, (_, i) => 'rig' + (i + 1));
  const fleetWith = (dead) => names.map((n) => (dead.includes(n) ? deadDevice(n) : device(n)));
  const fleet = new Fleet(fleetWith(['rig2', 'rig5', 'rig7', 'rig9']));
  const page = await open(await serve(fleet), { refreshMs: 300 });
  await page.evaluate(() => {
    window.movedRows = [];
    new MutationObserver((ms) => ms.forEach((m) => m.removedNodes.forEach((n) => {
      if (n.dataset && n.dataset.device) window.movedRows.push(n.dataset.device);
    }))).observe(document.querySelector('#devices tbody'), { childList: true });
  });
  fleet.devices = fleetWith(['rig5', 'rig7', 'rig9']);
  await page.waitForFunction(() => document.querySelector('tr[data-device="rig2"]').dataset.state === 'ok', null, WAIT);
  assert.deepStrictEqual((await rowStates(page)).map((r) => r[0]),
    ['rig5', 'rig7', 'rig9', 'rig1', 'rig2', 'rig3', 'rig4', 'rig6', 'rig8', 'rig10', 'rig11', 'rig12']);
  assert.deepStrictEqual(await page.evaluate(() => window.movedRows), ['rig2']);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('a refresh draws its rows, its farm and its events in one frame', async () => {
  // Each frame's update (style, paint, the layerization of the whole page, the compositor's
  // commit) costs the main thread milliseconds however little changed: the rest of a refresh
  // drawn in the frame after its rows' paid for two. Here a device goes down, and its row,
  // its tile and its event must all change before the frame that paints the row is out.
  const devices = ['rig1', 'rig2', 'rig3', 'rig4'].map((n) => device(n, { site: 'north', rack: 'r1' }));
  const events = [];
  const server = await startFakeServer(BUILD, () => snapshot(devices, { interval: 1, events }));
  servers.push(server);
  const page = await open(server, { refreshMs: 300 });
  await page.waitForSelector('svg[data-rack] path', WAIT);
  await page.evaluate(() => {
    // Counts the frames that are out: a task posted in a frame's callbacks runs after it.
    window.framesOut = 0;
    const tick = () => requestAnimationFrame(() => { setTimeout(() => { window.framesOut++; }, 0); tick(); });
    tick();
    window.drawnIn = {};
    const part = (m) => {
      if (m.type === 'attributes' && m.attributeName === 'data-state' && m.target.dataset.device === 'rig2') return 'row';
      if (m.type === 'attributes' && m.target.closest && m.target.closest('svg[data-rack]')) return 'tiles';
      if (m.type === 'childList' && m.target.id === 'event-list') return 'events';
      return null;
    };
    new MutationObserver((ms) => ms.forEach((m) => {
      const p = part(m);
      if (p && !(p in window.drawnIn)) window.drawnIn[p] = window.framesOut;
    })).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  devices[1] = deadDevice('rig2', { site: 'north', rack: 'r1' });
  events.unshift({ time: Date.now() / 1000, device: 'rig2', from: 'ok', to: 'unreachable', reason: 'connection refused' });
  await page.waitForFunction(() => Object.keys(window.drawnIn).length === 3, null, WAIT);
  const drawn = await page.evaluate(() => window.drawnIn);
  assert.strictEqual(drawn.tiles, drawn.row, JSON.stringify(drawn));
  assert.strictEqual(drawn.events, drawn.row, JSON.stringify(drawn));
  assert.match(await page.textContent('#event-list'), /rig2: ok → unreachable/);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('the history keeps one list of names while changing states reorder the table', async () => {
  // A device that goes down and comes back on every refresh moves to the top and back: the
  // names the history stores with its points stay one list.
  const fleet = new Fleet([]);
  let k = 0;
  fleet.document = function () {
    k++;
    this.devices = [device('a1'), device('a2'), k % 2 ? deadDevice('z9') : device('z9')];
    return Fleet.prototype.document.call(this);
  };
  const page = await open(await serve(fleet), { refreshMs: 300 });
  await page.waitForFunction(() => window.RigwardenDashboard.historyPoints() >= 6, null, WAIT);
  const stored = await page.evaluate(() => window.RigwardenDashboard.flush().then(() => new Promise((resolve, reject) => {
    const req = indexedDB.open('rigwarden-history');
    req.onerror = () => reject(req.error);
    req.onsuccess = () => {
      const count = req.result.transaction('names').objectStore('names').count();
      count.onsuccess = () => { resolve(count.result); req.result.close(); };
    };
  })));
  assert.strictEqual(stored, 1);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

function largeFleet() {
  const devices = [];
  for (let i = 0; i < 10000; i++) {
    const where = { site: 's' + (i % 3), rack: 'r' + (Math.floor(i / 3) % 20) };
    const name = `${where.site}-${where.rack}-${i}`;
    if (i % 37 === 4) devices.push(deadDevice(name, where));
    else if (i % 53 === 7) devices.push(hot(name, where));
    else devices.push(device(name, where));
  }
  return devices;
}

test('10 000 devices: rows laid out only in view, each reached by scrolling, keys and filter; problems first', async () => {
  const devices = largeFleet();
  const page = await open(await serve(new Fleet(devices, 30)));
  const laidOut = () => page.$$eval('tr.dev', (rows) => rows.map((r) => r.dataset.device));
  const dead = devices.filter((d) => d.state === 'unreachable').map((d) => d.name).sort(core.naturalCompare);
  const rows = await laidOut();
  assert.ok(rows.length < 150, `${rows.length} rows laid out`);
  assert.deepStrictEqual(rows.slice(0, 10), dead.slice(0, 10));
  assert.strictEqual(await page.getAttribute('#devices', 'aria-rowcount'), String(10000 + 2 + 1));
  const healthy = devices.filter((d) => d.state === 'ok').length;
  // The first screen counts the others below.
  assert.strictEqual(await page.textContent('tr[data-note="attention"]'),
    `${10000 - healthy} devices need attention, worst first; ${healthy} others below`);
  // Scrolled to the end, the last healthy device in name order is there.
  const last = devices.filter((d) => d.state === 'ok').map((d) => d.name).sort(core.naturalCompare).pop();
  await page.$eval('.scroll', (s) => { s.scrollTop = s.scrollHeight; });
  await page.waitForSelector(`tr[data-device="${last}"]`, WAIT);
  // The keyboard: End, Home and the arrows move past rows that are not laid out.
  await page.$eval('.scroll', (s) => { s.scrollTop = 0; });
  await page.waitForSelector(`tr[data-device="${dead[0]}"]`, WAIT);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.strictEqual(await focused(page), dead[0]);
  for (const [key, name] of [['End', last], ['Home', dead[0]], ['ArrowDown', dead[1]], ['PageDown', null]]) {
    await page.keyboard.press(key);
    if (name) assert.strictEqual(await focused(page), name, key);
  }
  assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('tabindex')), '0');
  // A key typed into the filter starts the list at the top again.
  await page.$eval('.scroll', (s) => { s.scrollTop = s.scrollHeight; });
  await page.waitForSelector(`tr[data-device="${last}"]`, WAIT);
  await page.type('#filter', 's');
  await page.waitForFunction(() => document.querySelector('.scroll').scrollTop === 0, null, WAIT);
  // The filter reaches one deep in the list.
  await page.fill('#filter', last);
  await page.waitForFunction(() => document.querySelectorAll('tr.dev').length === 1, null, WAIT);
  assert.deepStrictEqual(await laidOut(), [last]);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('the farm: racks as tiles, each rack told by its counts, a tile opening its device by pointer or keyboard', async () => {
  const devices = largeFleet();
  for (const width of [1280, 390]) {
    const page = await open(await serve(new Fleet(devices, 30)), { viewport: { width, height: 844 } });
    assert.strictEqual(await page.$$eval('#farm svg.tiles', (c) => c.length), 60);
    const inRack = devices.filter((d) => d.site === 's0' && d.rack === 'r0').map((d) => d.name).sort(core.naturalCompare);
    const label = await page.getAttribute('svg[data-rack="rack/s0/r0"]', 'aria-label');
    const problems = devices.filter((d) => d.site === 's0' && d.rack === 'r0' && d.state !== 'ok');
    const deadCount = problems.filter((d) => d.state === 'unreachable').length;
    assert.ok(deadCount > 0 && problems.length > deadCount);
    assert.match(label, new RegExp(`^rack r0 of site s0: ${inRack.length} devices, ${deadCount} unreachable, ` +
      `${problems.length - deadCount} degraded; [\\d.]+ PH/s · [\\d.]+ kW · [\\d.]+ J/TH\\. `));
    // Every tile fits the width: no sideways scrolling, even at 390 px.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${width} px`);
    // The second tile, by pointer.
    const box = await page.$eval('svg[data-rack="rack/s0/r0"]', (c) => { c.scrollIntoView(); const b = c.getBoundingClientRect(); return [b.left, b.top]; });
    await page.mouse.click(box[0] + 11 + 4, box[1] + 4);
    await page.waitForSelector('#detail[open]', WAIT);
    assert.strictEqual(await page.textContent('#detail-title'), `${inRack[1]}: ${devices.find((d) => d.name === inRack[1]).state}`);
    await page.keyboard.press('Escape');
    // A tile per device, and a hole in each of those that need attention.
    const squares = (d) => (d.match(/M/g) || []).length;
    const drawn = await page.$eval('svg[data-rack="rack/s0/r0"]', (svg) => Array.from(svg.querySelectorAll('path')).map((p) =>
      [p.getAttribute('class'), p.getAttribute('d')]));
    assert.strictEqual(drawn.filter((p) => p[0] !== 'holes').reduce((n, p) => n + squares(p[1]), 0), inRack.length);
    assert.strictEqual(drawn.filter((p) => p[0] === 'holes').reduce((n, p) => n + squares(p[1]), 0), problems.length);
    // By keyboard, from the tile last opened: the fourth.
    await page.focus('svg[data-rack="rack/s0/r0"]');
    for (const key of ['ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowLeft', 'Enter']) await page.keyboard.press(key);
    await page.waitForSelector('#detail[open]', WAIT);
    assert.match(await page.textContent('#detail-title'), new RegExp(`^${inRack[3]}: `));
    await page.keyboard.press('Escape');
    // Coloured by temperature, the legend says so, and the choice is kept.
    await page.click('#farm button[data-mode="temperature"]');
    assert.match(await page.textContent('#farm .legend'), /^below 60 °C/);
    await page.reload();
    await page.waitForSelector('#farm svg.tiles', WAIT);
    assert.strictEqual(await page.getAttribute('#farm button[data-mode="temperature"]', 'aria-pressed'), 'true');
    assert.deepStrictEqual(page.errors, []);
    await page.context().close();
  }
});

test('a rack far out of view is described with the counts of the latest refresh', async () => {
  const devices = largeFleet();
  const page = await open(await serve(new Fleet(devices, 1)));
  const rack = 'svg[data-rack="rack/s2/r19"]';
  // The last site sits below the farm's own scrolling box, so its tiles are not drawn.
  assert.ok(!(await page.$eval(rack, (c) => { const b = c.getBoundingClientRect(); return b.top < window.innerHeight && b.bottom > 0; })));
  const dead = (label) => Number((label.match(/(\d+) unreachable/) || [0, 0])[1]);
  const before = dead(await page.getAttribute(rack, 'aria-label'));
  const i = devices.findIndex((d) => d.site === 's2' && d.rack === 'r19' && d.state === 'ok');
  devices[i] = deadDevice(devices[i].name, { site: 's2', rack: 'r19' });
  await page.waitForFunction(([sel, n]) => new RegExp(`\\b${n} unreachable`).test(document.querySelector(sel).getAttribute('aria-label')),
    [rack, before + 1], WAIT);
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

// ---- against a real rigwarden polling minersim devices ----

// name, site, rack, minersim modes ("off": no simulator; "own": a simulator of its own that
// the tests stop and start again). The states come from the server's reading.
const REAL_FLEET = [
  ['north-1', 'north', 'r1', ''], ['north-2', 'north', 'r1', 'hot'], ['north-3', 'north', 'r1', 'own'],
  ['north-9', 'north', 'r9', 'off'], ['north-10', 'north', 'r10', 'fanstop'],
  ['south-1', 'south', 'r1', 'hashing=0'], ['south-2', 'south', 'r1', 'boarddown'], ['south-3', 'south', 'r2', ''],
];
const REAL_STATES = { 'north-1': 'ok', 'north-2': 'degraded', 'north-3': 'ok', 'north-9': 'unreachable',
  'north-10': 'degraded', 'south-1': 'not hashing', 'south-2': 'degraded', 'south-3': 'ok' };
let realBackend = null;

async function devicesOf(port) {
  return JSON.parse(await (await fetch(`http://127.0.0.1:${port}/api/devices`)).text());
}

// Resolves once the poller's snapshot has every device in the given states.
async function untilStates(port, states) {
  for (let i = 0; i < 150; i++) {
    const doc = await devicesOf(port);
    if (doc.devices.every((d) => !(d.name in states) || d.state === states[d.name])) return doc;
    await sleep(100);
  }
  throw new Error('the devices did not reach ' + JSON.stringify(states));
}

// The real fleet, started once for the tests that use it, every device in its state.
function real() {
  if (realBackend) return realBackend;
  realBackend = (async () => {
    const octet = 2 + Math.floor(Math.random() * 200);
    const b = { children: [] };
    const asics = {};
    const simArgs = [];
    REAL_FLEET.forEach(([name, site, rack, modes], i) => {
      const address = `127.92.${octet}.${i + 2}`;
      asics[name] = { type: 'A1066', address, site, rack };
      if (modes === 'own') b.ownAddress = address + ':4028';
      else if (modes !== 'off') simArgs.push(address + ':4028' + (modes ? '=' + modes : ''));
    });
    b.work = dashboardDir(BUILD, { mode: 'manual', interval: 2, asics });
    b.children.push(await startMinersim(BUILD, simArgs));
    b.own = await startMinersim(BUILD, [b.ownAddress]);
    const { server, port } = await startRigwarden(BUILD, b.work);
    b.children.push(server);
    b.port = port;
    await untilStates(port, REAL_STATES);
    return b;
  })();
  return realBackend;
}

test.after(async () => {
  if (!realBackend) return;
  const b = await realBackend;
  for (const child of [b.own, ...b.children]) await child.stop();
  fs.rmSync(b.work, { recursive: true, force: true });
});

const deviceRows = async (page) => (await rowStates(page)).map((r) => r[0]);

test('the state counts filter when clicked, and the filter matches state, reason, site and rack', async () => {
  const page = await open(await real());
  assert.strictEqual(await page.textContent('#counts'), '1 unreachable · 1 not hashing · 3 degraded · 3 ok');
  await page.click('#counts button[data-state="degraded"]');
  await page.waitForFunction(() => document.querySelectorAll('tr.dev').length === 3, null, WAIT);
  assert.deepStrictEqual(await deviceRows(page), ['north-2', 'north-10', 'south-2']);
  assert.strictEqual(await page.getAttribute('#counts button[data-state="degraded"]', 'aria-pressed'), 'true');
  await page.click('#counts button[data-state="degraded"]');
  await page.waitForFunction(() => document.querySelectorAll('tr.dev').length === 8, null, WAIT);
  for (const [query, expected] of [['degraded', ['north-2', 'north-10', 'south-2']], ['refused', ['north-9']],
    ['fan stopped', ['north-10']], ['south', ['south-1', 'south-2', 'south-3']], ['r10', ['north-10']],
    ['not hashing', ['south-1', 'south-2']], ['zzz', []]]) {
    await page.fill('#filter', query);
    await page.waitForFunction((n) => document.querySelectorAll('tr.dev').length === n, expected.length, WAIT);
    assert.deepStrictEqual(await deviceRows(page), expected, query);
  }
  await page.context().close();
});

test('problems first across the fleet; groups a remembered choice, collapsible; a column sorts the fleet', async () => {
  const page = await open(await real());
  const body = () => page.$$eval('#devices tbody tr:not(.spacer)', (rows) => rows.map((r) => r.dataset.group || r.dataset.note || r.dataset.device));
  const problems = ['north-9', 'south-1', 'north-2', 'north-10', 'south-2'];
  assert.deepStrictEqual(await body(), ['attention', ...problems, 'others', 'north-1', 'north-3', 'south-3']);
  assert.strictEqual(await page.textContent('tr[data-note="others"]'), '3 other devices: 3 ok');
  // Grouped, every device that needs attention stays above every healthy one; the choice
  // outlives a reload.
  await page.check('#grouping');
  await page.reload();
  await page.waitForSelector('tr[data-group]', WAIT);
  assert.deepStrictEqual(await body(), ['attention', ...problems, 'others', 'site/north', 'rack/north/r1', 'north-1', 'north-3',
    'site/south', 'rack/south/r2', 'south-3']);
  assert.match(await page.textContent('tr[data-group="site/north"]'), /^▾ site north2 devices · [\d.]+ TH\/s$/);
  await page.click('tr[data-group="site/north"] button');
  await page.waitForFunction(() => !document.querySelector('tr[data-device="north-1"]'), null, WAIT);
  assert.strictEqual(await page.getAttribute('tr[data-group="site/north"] button', 'aria-expanded'), 'false');
  // It stays collapsed across refreshes, and opens again.
  await sleep(2500);
  assert.deepStrictEqual(await body(), ['attention', ...problems, 'others', 'site/north', 'site/south', 'rack/south/r2', 'south-3']);
  await page.click('tr[data-group="site/north"] button');
  await page.waitForSelector('tr[data-device="north-1"]', WAIT);
  // A column's sort orders the whole fleet, across sites and racks, missing figures last.
  await page.click('button[data-sort="temperature"]');
  await page.waitForFunction(() => !document.querySelector('tr[data-group]'), null, WAIT);
  const temperatures = await page.$$eval('tr.dev td.c-temperature', (tds) => tds.map((t) => t.textContent));
  const known = temperatures.filter((t) => t !== '—').map(Number);
  assert.deepStrictEqual(known, known.slice().sort((a, b) => b - a));
  assert.deepStrictEqual(temperatures.slice(known.length), temperatures.slice(known.length).map(() => '—'));
  assert.strictEqual(known.length + 1, temperatures.length);
  await page.context().close();
});

test('a device that dies and comes back: the focused row kept, its events newest first, its dialog live', async () => {
  const b = await real();
  const page = await open(b);
  // The row moves when its device dies; the focus goes with it.
  await page.focus('tr[data-device="north-3"]');
  await b.own.stop();
  await page.waitForFunction(() => document.querySelector('tr[data-note="attention"] + tr').dataset.device === 'north-3',
    null, WAIT);
  assert.strictEqual(await focused(page), 'north-3');
  await page.waitForFunction(() => /north-3: ok → unreachable/.test(document.getElementById('event-list').textContent), null, WAIT);
  assert.match(await page.textContent('#events-since'), /^since \d{4}-\d\d-\d\d \d\d:\d\d:$/);
  // The lines shown stay as they are when a newer one comes on top.
  await page.$$eval('#event-list li', (lis) => lis.forEach((l) => { l.shownBefore = true; }));
  // Its detail: the heading has the focus, Tab and Shift+Tab stay inside, the last reply is
  // the one before it died.
  await page.keyboard.press('Enter');
  await page.waitForSelector('#detail[open]', WAIT);
  assert.strictEqual(await focused(page), 'detail-title');
  assert.strictEqual(await page.textContent('#detail-title'), 'north-3: unreachable');
  assert.strictEqual(await page.$eval('#detail', (d) => d.scrollTop), 0);
  for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.ok(await page.evaluate(() => document.getElementById('detail').contains(document.activeElement)), key);
  }
  const facts = () => page.$$eval('#detail dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextSibling.textContent])));
  assert.match((await facts())['Last reply'], /^\d\d:\d\d:\d\d \((just now|\d+ s ago)\)$/);
  b.own = await startMinersim(BUILD, [b.ownAddress]);
  await page.waitForFunction(() => document.getElementById('detail-title').textContent === 'north-3: ok', null, WAIT);
  const now = await facts();
  assert.match(now.Hashrate, /^[\d.]+ TH\/s$/);
  assert.match(now.Efficiency, /^[\d.]+ J\/TH$/);
  // minersim gives each device an uptime of its own, from hours to days.
  assert.match(now.Uptime, /^(\d+ d( \d+ h)?|\d+ h( \d+ min)?)$/);
  assert.match(now['Power supply'], /^\d+ W, no fault$/);
  const own = await page.$$eval('#detail .device-events li', (lis) => lis.map((l) => l.textContent));
  assert.match(own[0], /^\d\d:\d\d:\d\d north-3: unreachable → ok$/);
  assert.match(own[1], /^\d\d:\d\d:\d\d north-3: ok → unreachable \(connection refused\)$/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#detail:not([open])', { state: 'attached', ...WAIT });
  assert.strictEqual(await focused(page), 'north-3');
  const all = await page.$$eval('#event-list li', (lis) => lis.map((l) => l.textContent));
  assert.deepStrictEqual(all.slice(0, 2), own.slice(0, 2));
  assert.deepStrictEqual(await page.$$eval('#event-list li', (lis) => lis.slice(0, 2).map((l) => l.shownBefore === true)), [false, true]);
  // A device that never answered says so.
  await page.click('tr[data-device="north-9"]');
  assert.strictEqual((await facts())['Last reply'], 'never answered');
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('the focus stays on the sort button when the order changes', async () => {
  const page = await open(await real());
  await page.focus('button[data-sort="hashrate"]');
  for (const order of ['descending', 'ascending']) {
    await page.keyboard.press('Enter');
    await page.waitForFunction((o) => document.querySelector('button[data-sort="hashrate"]').parentNode.getAttribute('aria-sort') === o,
      order, WAIT);
    assert.strictEqual(await focused(page), 'hashrate');
  }
  // And across a refresh.
  await sleep(2500);
  assert.strictEqual(await focused(page), 'hashrate');
  await page.context().close();
});

test('a fresh browser takes the plot and the events from the store, and says when the list is cut', async () => {
  // A fresh browser, with no refresh after its first: the fleet plot has the store's points.
  const page = await open(await real(), { refreshMs: 3600000 });
  await page.waitForFunction(() => window.RigwardenDashboard.serverPoints() >= 1, null, WAIT);
  await page.context().close();
  // 105 devices that refuse: 105 state changes in the first cycle, and the starts.
  const octet = 2 + Math.floor(Math.random() * 200);
  const asics = {};
  for (let i = 0; i < 105; i++) asics['dead-' + i] = { type: 'A1066', address: `127.93.${octet}.${i + 2}` };
  const work = dashboardDir(BUILD, { mode: 'manual', interval: 2, asics });
  const { server, port } = await startRigwarden(BUILD, work);
  try {
    let total = 0;
    for (let i = 0; i < 150 && total < 107; i++) {
      total = (await (await fetch(`http://127.0.0.1:${port}/api/events`)).json()).total || 0;
      if (total < 107) await sleep(100);
    }
    const fresh = await open({ port });
    await fresh.waitForFunction((t) => document.getElementById('events-cut').textContent === `100 of ${t} events: show more`,
      total, WAIT);
    assert.strictEqual(await fresh.$$eval('#event-list li', (lis) => lis.length), 100);
    await fresh.click('#events-more');
    await fresh.waitForFunction((t) => document.querySelectorAll('#event-list li').length === t, total, WAIT);
    assert.ok(await fresh.$eval('#events-cut', (p) => p.hidden));
    assert.match(await fresh.textContent('#event-list li:last-child'), /rigwarden: poller started \(rigwarden started\)$/);
    assert.deepStrictEqual(fresh.errors, []);
    await fresh.context().close();
  } finally {
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('history survives a reload: with no refresh after it, only the stored points can fill it', async () => {
  const b = await real();
  const page = await open(b, { refreshMs: 300 });
  await page.waitForFunction(() => window.RigwardenDashboard.historyPoints() >= 3, null, { timeout: 15000 });
  await page.evaluate(() => localStorage.setItem('rigwarden.refreshMs', '3600000'));
  await sleep(400);
  const before = await page.evaluate(() => window.RigwardenDashboard.historyPoints());
  await page.reload();
  const after = await page.evaluate(() => window.RigwardenDashboard.historyLoaded);
  // The one request of the reloaded page adds one point at most; the rest is the store's.
  assert.ok(after >= before, `${after} points after the reload, ${before} before`);
  assert.ok(before >= 3);
  await page.context().close();
});

test('phone cards: an unreachable device shows its name, state, reason and last reply only', async () => {
  const page = await open(await real(), { viewport: { width: 390, height: 844 } });
  const visible = (name) => page.$$eval(`tr[data-device="${name}"] td`, (tds) => tds.filter((t) => t.offsetParent !== null)
    .map((t) => [t.className.split(' ')[0], t.textContent]));
  assert.deepStrictEqual(await visible('north-9'), [['name', 'north-9'], ['st', 'unreachableconnection refused'], ['last', 'never']]);
  // One that answers: its hashrate, hottest temperature, slowest fan and boards.
  assert.deepStrictEqual((await visible('north-1')).map((c) => c[0]), ['name', 'st', 'num', 'num', 'num', 'num', 'last']);
  // Without a header, each figure names itself and its unit.
  assert.match(await page.getAttribute('tr[data-device="north-1"] td.num', 'data-label'), /^Hashrate \(\w+\) TH\/s$/);
  // Two lines for a device that does not answer, four at most for one that does.
  for (const [name, most] of [['north-9', 60], ['north-1', 100]]) {
    const height = await page.$eval(`tr[data-device="${name}"]`, (tr) => tr.getBoundingClientRect().height);
    assert.ok(height < most, `${height} px for ${name}`);
  }
  await page.context().close();
});

test('the fleet plot below the fold is drawn as it comes near, and keeps its picture through a resize', async () => {
  // Twenty racks make the farm tall enough to put the plot well below the view.
  const devices = Array.from({ length: 60 }, (_, i) => device('rig' + i, { site: 'north', rack: 'r' + (i % 20) }));
  const fleet = new Fleet(devices);
  const page = await open(await serve(fleet), { refreshMs: 300 });
  const points = () => page.evaluate(() => [window.RigwardenDashboard.plotPoints(), window.RigwardenDashboard.historyPoints()]);
  await page.waitForFunction(() => window.RigwardenDashboard.historyPoints() >= 5, null, WAIT);
  // No refresh draws anything from here on: only coming near can.
  fleet.frozen = fleet.document();
  await page.waitForTimeout(1000);
  const [far, kept] = await points();
  assert.ok(far < kept, `out of view it waits: ${far} of ${kept} points drawn`);
  await page.evaluate(() => document.getElementById('plot').scrollIntoView());
  await page.waitForFunction((n) => window.RigwardenDashboard.plotPoints() >= n, kept, WAIT);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.setViewportSize({ width: 1200, height: 700 });
  await page.waitForTimeout(500);
  assert.ok((await points())[0] >= kept, 'a resize out of view leaves the plot drawn');
  assert.deepStrictEqual(page.errors, []);
  await page.context().close();
});

test('skip links lead to the devices, the farm, the plot and the events', async () => {
  const page = await open(await real());
  for (const [tabs, target] of [[1, 'north-9'], [2, 'farm'], [3, 'plot'], [4, 'events']]) {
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
  const b = await real();
  for (const width of [1280, 390]) {
    for (const colorScheme of ['light', 'dark']) {
      const page = await open(b, { viewport: { width, height: 844 }, colorScheme });
      await page.addScriptTag({ path: axe });
      const run = () => page.evaluate(async () => (await window.axe.run(document)).violations
        .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')));
      assert.deepStrictEqual(await run(), [], `${width} px, ${colorScheme}`);
      await page.click('tr[data-device="south-2"]');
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
    asics[f.name] = { type: f.type || 'A1066', address };
    const file = (name) => path.join(path.dirname(table), 'devices', name);
    // A type asked one command per exchange answers each from its own file.
    if (f.replies) {
      return `${address}:4028=` + Object.entries(f.replies).map(([c, name]) => `replyfor=${c}:${file(name)}`).join(',');
    }
    return `${address}:4028=reply=${file(f.reply)}`;
  });
  const work = dashboardDir(BUILD, { mode: 'manual', interval: 2, asics });
  const sim = await startMinersim(BUILD, simArgs);
  const { server, port } = await startRigwarden(BUILD, work);
  try {
    const get = async (p) => (await fetch(`http://127.0.0.1:${port}${p}`)).text();
    let doc = null;
    // Every device asked: until its exchange ends, a device is listed as pending.
    const judged = (d) => d && d.time > 0 && d.counts && d.counts.pending === 0;
    for (let i = 0; i < 100 && !judged(doc); i++) {
      const text = await get('/api/devices');
      if (text === '') return t.skip('this build serves no /api/devices yet');
      doc = JSON.parse(text);
      if (!judged(doc)) await sleep(100);
    }
    assert.ok(judged(doc), 'no snapshot of every device within 10 s');
    const metrics = metricStates(await get('/metrics'));
    // Tall enough that the table lays out every fixture's row at once.
    const page = await open({ port }, { viewport: { width: 1280, height: 60 * fixtures.length + 600 } });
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

// The body of target as sent to a client that asks for no compression.
function plainBody(port, target) {
  return new Promise((resolve, reject) => {
    require('node:http').get({ host: '127.0.0.1', port, path: target, headers: { 'Accept-Encoding': 'identity' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ encoding: res.headers['content-encoding'], text: Buffer.concat(chunks).toString('utf8') }));
    }).on('error', reject);
  });
}

test('chromium reads the compressed device list and exposition of many device groups whole', { timeout: 60000 }, async () => {
  // Three groups of devices, half of them slow to answer: the snapshots made while replies
  // arrive keep the compressed pieces of the groups that did not change.
  const octet = 2 + 2 * Math.floor(Math.random() * 100);
  const asics = {};
  const simArgs = [];
  for (let i = 0; i < 300; i++) {
    const address = `127.95.${octet + Math.floor(i / 250)}.${(i % 250) + 2}`;
    asics['rig' + i] = { type: 'A1066', address };
    simArgs.push(address + ':4028' + (i >= 150 ? '=slow' : ''));
  }
  const work = dashboardDir(BUILD, { mode: 'manual', interval: 3600, asics });
  const sim = await startMinersim(BUILD, simArgs);
  const { server, port } = await startRigwarden(BUILD, work);
  try {
    // Read plain here: only chromium's reading of the compressed forms is under test.
    for (let i = 0; i < 150; i++) {
      const doc = JSON.parse((await plainBody(port, '/api/devices')).text);
      if (doc.counts.ok === 300) break;
      await sleep(100);
    }
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/api/devices`);
    // The exposition ends with the counts that each request takes afresh.
    const cut = (target, text) => (target === '/metrics' ? text.slice(0, text.indexOf('# HELP rigwarden_log_lines')) : text);
    for (const target of ['/api/devices', '/metrics']) {
      // The last exchange's snapshot may come between the two requests: asked again then.
      let seen, plain;
      for (let i = 0; i < 20; i++) {
        seen = await page.evaluate(async (t) => {
          const res = await fetch(t);
          return { encoding: res.headers.get('content-encoding'), text: await res.text() };
        }, target);
        plain = await plainBody(port, target);
        if (cut(target, seen.text) === cut(target, plain.text)) break;
        await sleep(200);
      }
      assert.strictEqual(seen.encoding, 'gzip', target);
      assert.strictEqual(plain.encoding, undefined, target);
      assert.ok(plain.text.length > 100000, target);
      assert.strictEqual(cut(target, seen.text), cut(target, plain.text), target);
    }
    await page.close();
  } finally {
    await server.stop();
    await sim.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
