'use strict';
// The dashboard in Debian's chromium, driven by playwright-core, against a real rigwarden that
// polls minersim devices on loopback. Everything is started here and stopped at the end.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { chromiumPath, waitForOutput, dashboardDir, startRigwarden } = require('./support.js');

const BUILD = path.resolve(__dirname, '..', '..', process.env.RIGWARDEN_BUILD || 'build');
const REFRESH_MS = 1000;

// A fleet like the demo's: one off, one not hashing, one at 60 %, one rejecting, one whose
// short window is 30 s, and names that only natural order sorts right.
const octet = 2 + Math.floor(Math.random() * 200);
const address = (i) => `127.91.${octet}.${i + 2}`;
const FLEET = [
  ['rack10', ''], ['rack9', ''], ['rack2-off', 'off'], ['rack2-idle', 'hashing=0'],
  ['rack2-slow', 'current=60'], ['rack3-rejects', 'rejects=6'], ['rack3-thirty', 'window=30'],
];

let work, sim, server, port, browser;

test.before(async () => {
  const asics = {};
  const simArgs = [];
  FLEET.forEach(([name, mode], i) => {
    asics[name] = { type: 'A1066', address: address(i) };
    if (mode !== 'off') simArgs.push(address(i) + ':4028' + (mode ? '=' + mode : ''));
  });
  work = dashboardDir(BUILD, { mode: 'manual', asics });
  sim = spawn(path.join(BUILD, 'minersim'), simArgs, { stdio: ['ignore', 'pipe', 'inherit'] });
  await waitForOutput(sim, /minersim: ready/, 10000);
  ({ server, port } = await startRigwarden(BUILD, work));
  // Chromium refuses to start as root without --no-sandbox, which playwright passes itself.
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--disable-gpu', '--disable-quic',
    '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
});

test.after(async () => {
  if (browser) await browser.close();
  if (server) { server.kill('SIGCONT'); server.kill('SIGKILL'); }
  if (sim) sim.kill('SIGKILL');
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function openDashboard(context) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.querySelectorAll('tr[data-state]').length >= 7);
  page.errors = errors;
  return page;
}

async function newContext(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  await context.addInitScript((ms) => localStorage.setItem('rigwarden.refreshMs', String(ms)), REFRESH_MS);
  return context;
}

const rowStates = (page) => page.$$eval('#devices tbody tr', (rows) => rows.map((r) => [r.dataset.device, r.dataset.state]));

test('each device has its state, problems first in natural order, and the title counts them', async () => {
  const context = await newContext();
  const page = await openDashboard(context);
  assert.deepStrictEqual(await rowStates(page), [
    ['rack2-off', 'unreachable'], ['rack2-idle', 'not hashing'], ['rack2-slow', 'degraded'],
    ['rack3-rejects', 'degraded'], ['rack3-thirty', 'ok'], ['rack9', 'ok'], ['rack10', 'ok'],
  ]);
  assert.strictEqual(await page.title(), '(4) rigwarden');
  assert.match(await page.textContent('#fleet'), /^4 of 7 devices need attention: rack2-off, rack2-idle, rack2-slow and 1 more · fleet [\d.]+ TH\/s · rejects [\d.]+ %$/);
  assert.match(await page.textContent('tr[data-device="rack2-slow"] td.st'), /degraded.*at (5|6)\d % of its average/);
  // The 30 s window has a column of its own, and the 5s column has a gap for that device.
  const headers = await page.$$eval('thead th', (ths) => ths.map((t) => t.textContent.replace(/ [▲▼]$/, '')));
  assert.deepStrictEqual(headers.slice(0, 6), ['Device', 'State', 'Current TH/s', '5s', '30s', '1m']);
  const thirty = await page.$$eval('tr[data-device="rack3-thirty"] td', (tds) => tds.map((t) => t.textContent));
  assert.strictEqual(thirty[3], '—');
  assert.match(thirty[4], /^\d+\.\d\d$/);
  assert.strictEqual(thirty[2], thirty[4]);
  // Sorting by a header: a real button, by keyboard too.
  await page.focus('thead th:nth-child(1) button');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#devices tbody tr').dataset.device === 'rack2-idle');
  assert.deepStrictEqual((await rowStates(page)).map((r) => r[0]),
    ['rack2-idle', 'rack2-off', 'rack2-slow', 'rack3-rejects', 'rack3-thirty', 'rack9', 'rack10']);
  // The filter narrows the rows by name.
  await page.fill('#filter', 'rack2');
  await page.waitForFunction(() => document.querySelectorAll('#devices tbody tr').length === 3);
  await page.fill('#filter', '');
  await page.waitForFunction(() => document.querySelectorAll('#devices tbody tr').length === 7);
  // A row opens its detail with Enter.
  await page.focus('tr[data-device="rack9"]');
  await page.keyboard.press('Enter');
  assert.match(await page.textContent('#detail'), /SUMMARY · MHS av/);
  assert.match(await page.textContent('#detail pre'), /^STATUS=S,When=/);
  await page.keyboard.press('Escape');
  assert.strictEqual(await page.$('#detail'), null);
  assert.deepStrictEqual(page.errors, []);
  await context.close();
});

test('axe-core finds no violation at 1280 and 390 px, light and dark', async () => {
  const axe = require.resolve('axe-core/axe.min.js');
  for (const width of [1280, 390]) {
    for (const colorScheme of ['light', 'dark']) {
      const context = await newContext({ viewport: { width, height: 844 }, colorScheme });
      const page = await openDashboard(context);
      await page.addScriptTag({ path: axe });
      const violations = await page.evaluate(async () => (await window.axe.run(document)).violations
        .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')));
      assert.deepStrictEqual(violations, [], `${width} px, ${colorScheme}`);
      if (width === 1280) {
        // No sideways scrolling at desktop width.
        const [scroll, client] = await page.$eval('.scroll', (s) => [s.scrollWidth, s.clientWidth]);
        assert.ok(scroll <= client, `table ${scroll} px in ${client} px`);
      }
      await context.close();
    }
  }
});

test('a stalled rigwarden turns the page stale, and it recovers by itself', async () => {
  const context = await newContext();
  const page = await openDashboard(context);
  assert.strictEqual(await page.isHidden('#stale'), true);
  server.kill('SIGSTOP');
  try {
    await page.waitForSelector('#stale:not([hidden])', { timeout: 10000 });
    assert.match(await page.textContent('#stale'), /^Stale: no update since /);
    assert.strictEqual(await page.$eval('main', (m) => m.classList.contains('stale')), true);
  } finally {
    server.kill('SIGCONT');
  }
  await page.waitForSelector('#stale[hidden]', { state: 'attached', timeout: 15000 });
  assert.match(await page.textContent('#status'), /^updated /);
  await context.close();
});

test('history survives a reload, with the last answer intact', async () => {
  const context = await newContext();
  const page = await openDashboard(context);
  await page.waitForFunction(() => window.RigwardenDashboard.historyPoints() >= 3, null, { timeout: 10000 });
  const before = await page.evaluate(() => window.RigwardenDashboard.historyPoints());
  await page.reload();
  await page.waitForFunction((n) => window.RigwardenDashboard && window.RigwardenDashboard.historyPoints() >= n, before,
    { timeout: 5000 });
  await page.waitForFunction(() => document.querySelectorAll('tr[data-state]').length >= 7);
  assert.strictEqual(await page.textContent('tr[data-device="rack9"] td:nth-last-child(2)'), 'just now');
  assert.strictEqual(await page.textContent('tr[data-device="rack2-off"] td:nth-last-child(2)'), 'never');
  assert.match(await page.textContent('#plot-title'), /^Fleet hashrate, last 1 h$/);
  await page.click('text=24 h');
  assert.match(await page.textContent('#plot-title'), /last 24 h$/);
  await context.close();
});
