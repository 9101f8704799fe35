'use strict';
// Actions from the dashboard in Debian's chromium, against a real rigwarden with an operators
// file and minersim devices that record what they are told: the token asked once per tab, the
// dry run's state and reasons before the confirmation, every result, and a page of another
// origin that cannot act whatever it tries.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { launchChromium, dashboardDir, startRigwarden, startMinersim } = require('./support.js');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(ROOT, process.env.RIGWARDEN_BUILD || 'build');
const WAIT = { timeout: 10000 };
const TOKEN = 'alice-browser-token-0123456789';

let browser, backend;

async function untilPolled(port) {
  for (let i = 0; i < 100; i++) {
    const text = await (await fetch(`http://127.0.0.1:${port}/api/devices`)).text();
    if ((text.match(/"state":"ok"/g) || []).length >= 2) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the devices were not polled');
}

test.before(async () => {
  browser = await launchChromium();
  const octet = 2 + Math.floor(Math.random() * 200);
  const w1 = `127.94.${octet}.2`, ro = `127.94.${octet}.3`;
  const work = dashboardDir(BUILD, { mode: 'manual', interval: 2, asics: {
    w1: { type: 'A1066', address: w1 }, ro: { type: 'A1066', address: ro } } });
  const ops = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'rigwarden-ops-')), 'operators');
  fs.writeFileSync(ops, `alice ${TOKEN}\n`, { mode: 0o600 });
  const told = path.join(work, 'told.txt');
  fs.writeFileSync(told, '');
  const sim = await startMinersim(BUILD, ['--actions', told, `${w1}:4028=allow=W:127.0.0.1`, `${ro}:4028`]);
  const { server, port } = await startRigwarden(BUILD, work, ['--operators', ops]);
  backend = { sim, server, port, told: () => fs.readFileSync(told, 'utf8') };
  await untilPolled(port);
});

test.after(async () => {
  if (browser) await browser.close();
  if (backend) { await backend.server.stop(); await backend.sim.stop(); }
});

async function open() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${backend.port}/`);
  await page.waitForSelector('tr.dev[data-device="w1"]', WAIT);
  await page.evaluate(() => window.RigwardenActions.ready);
  return { context, page };
}

test('the detail dialog asks for the token once, shows the state before confirming, then the result', async () => {
  const { context, page } = await open();
  await page.click('tr.dev[data-device="w1"]');
  const section = page.locator('#detail-actions');
  await section.locator('input[type=password]').fill('not-the-token-of-anyone');
  await section.locator('button[type=submit]').click();
  await section.getByText('Token refused.').waitFor(WAIT);
  await section.locator('input[type=password]').fill(TOKEN);
  await section.locator('button[type=submit]').click();
  await section.getByText('Signed in as alice.').waitFor(WAIT);

  await section.getByRole('button', { name: 'Locate on' }).click();
  const confirm = section.locator('.confirm');
  await confirm.getByText('w1 — ok').waitFor(WAIT);
  assert.strictEqual(backend.told(), '', 'nothing is sent before the confirmation');
  await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
  const violations = await page.evaluate(async () => (await window.axe.run(document)).violations
    .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')));
  assert.deepStrictEqual(violations, [], 'the sign-in form, the actions and the confirmation');
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await confirm.getByText('w1: locate-on done (STATUS=S, ASC 0 set OK)').waitFor(WAIT);
  assert.match(backend.told(), / write ascset\|0,led,1-1\n/);

  // Kept for the tab: a reload is signed in without asking again.
  await page.reload();
  await page.evaluate(() => window.RigwardenActions.ready);
  await page.locator('#batch-actions').getByText('Signed in as alice.').waitFor(WAIT);
  await context.close();
});

test('a selection of rows runs as a batch and shows each device\'s result, a refused privilege in words', async () => {
  const { context, page } = await open();
  await page.evaluate((t) => sessionStorage.setItem('rigwarden.actionToken', t), TOKEN);
  await page.reload();
  await page.evaluate(() => window.RigwardenActions.ready);
  const card = page.locator('#batch-actions');
  await card.getByRole('button', { name: 'Take the rows shown' }).click();
  await card.getByRole('button', { name: 'Select all' }).click();
  await card.getByRole('button', { name: 'Locate off' }).click();
  await card.locator('.confirm').getByText('Confirm locate-off of 2 devices:').waitFor(WAIT);
  await card.getByRole('button', { name: 'Confirm' }).click();
  await card.getByText('Finished: 1 done, 0 refused, 1 denied, 0 failed.').waitFor(WAIT);
  const results = await card.locator('.results li').allTextContents();
  assert.ok(results.some((r) => r.startsWith('w1: locate-off done')), results.join('\n'));
  assert.ok(results.some((r) => r.startsWith('ro: locate-off denied') &&
    r.endsWith('the device\'s API access list does not give rigwarden write access: add W:127.0.0.1')), results.join('\n'));
  await context.close();
});

test('a page of another origin cannot act: its request with the token fails at the preflight', async () => {
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const before = backend.told();
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${other.address().port}/`);
  const outcome = await page.evaluate(async ({ port, token }) => {
    const url = `http://127.0.0.1:${port}/api/actions`;
    const body = JSON.stringify({ action: 'restart', device: 'w1' });
    const seen = {};
    try {
      await fetch(url, { method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }, body });
      seen.withHeader = 'answered';
    } catch (e) { seen.withHeader = 'blocked'; }
    // A form-like request needs no preflight, but it carries no token and names its origin.
    try {
      await fetch(url, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body });
      seen.simple = 'sent';
    } catch (e) { seen.simple = 'blocked'; }
    return seen;
  }, { port: backend.port, token: TOKEN });
  assert.strictEqual(outcome.withHeader, 'blocked');
  await new Promise((r) => setTimeout(r, 300));
  assert.strictEqual(backend.told(), before, 'the device was told nothing');
  await context.close();
  await new Promise((r) => other.close(r));
});
