'use strict';
// What the browser tests and the dashboard benchmark share: Debian's chromium, a real
// rigwarden serving the laid-out dashboard from a temporary working directory, and a small
// stand-in server that serves the same files with device lists the test writes.
const { spawn, execSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

// Chromium from the setting RIGWARDEN_CHROMIUM, else the one on PATH.
function chromiumPath() {
  if (process.env.RIGWARDEN_CHROMIUM) return process.env.RIGWARDEN_CHROMIUM;
  return execSync('command -v chromium || command -v chromium-browser', { shell: '/bin/sh' }).toString().trim();
}

// Chromium for playwright, with nothing that talks to anything but loopback. Playwright
// passes --no-sandbox itself, which chromium needs when it runs as root.
const CHROMIUM_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--js-flags=--expose-gc', '--enable-precise-memory-info'];

function launchChromium() {
  const { chromium } = require('playwright-core');
  return chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
}

// Resolves with the first match of pattern in child's standard output.
function waitForOutput(child, pattern, ms) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error('timed out waiting for ' + pattern + ': ' + seen)), ms);
    const onData = (chunk) => {
      seen += chunk.toString();
      const m = pattern.exec(seen);
      if (m) {
        clearTimeout(timer);
        child.stdout.off('data', onData);
        resolve(m);
      }
    };
    child.stdout.on('data', onData);
  });
}

// A temporary working directory with build/web's files and the given asics.json.
function dashboardDir(build, asics) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'rigwarden-web-'));
  for (const f of fs.readdirSync(path.join(build, 'web'))) fs.copyFileSync(path.join(build, 'web', f), path.join(work, f));
  fs.writeFileSync(path.join(work, 'asics.json'), JSON.stringify(asics));
  return work;
}

// A child that dies with this process: a small shell holds it and kills it when its
// standard input, a pipe from here, closes, however this process ends. stop() closes it.
// The shell leads a process group of its own and kills the whole group, so that what the
// child started (rigwarden's log writer, a timer of an action) ends too and keeps no pipe of
// this process open.
function spawnOwned(file, args, options = {}) {
  const child = spawn('/bin/sh', ['-c', '"$@" </dev/null & read _; kill -9 0', 'sh', file, ...args],
    { ...options, detached: true, stdio: ['pipe', 'pipe', 'inherit'] });
  child.stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', resolve);
    child.stdin.end();
  });
  return child;
}

// rigwarden on a free port in work, with further command-line arguments if given; resolves
// with the process and its port.
async function startRigwarden(build, work, args = []) {
  const server = spawnOwned(path.join(build, 'rigwarden'), ['-p', '0', ...args], { cwd: work });
  const port = Number((await waitForOutput(server, /http:\/\/127\.0\.0\.1:(\d+)\n/, 10000))[1]);
  // Its console is read on, so that a full pipe never holds it up.
  server.stdout.resume();
  return { server, port };
}

// minersim serving the given ADDRESS:PORT[=MODES] arguments, once it is ready.
async function startMinersim(build, args) {
  const sim = spawnOwned(path.join(build, 'minersim'), args);
  await waitForOutput(sim, /minersim: ready/, 10000);
  sim.stdout.resume();
  return sim;
}

// A device of /api/devices: a healthy Avalon 1066 unless fields say otherwise.
function device(name, fields = {}) {
  const now = fields.now || Date.now() / 1000;
  const rate = 8.1e13;
  return {
    name, address: '127.0.0.2', type: 'A1066', typeName: 'Avalon 1066', site: '', rack: '',
    state: 'ok', reasons: [], failure: null, status: 'S', message: 'Summary', lastReply: now, pollSeconds: 0.004,
    hashrate: rate, average: 8.0e13,
    windows: [{ window: '30s', seconds: 30, hashrate: rate }, { window: '1m', seconds: 60, hashrate: rate },
      { window: 'av', seconds: 0, hashrate: 8.0e13 }],
    accepted: 40211, rejected: 87, hardwareErrors: 1290, difficultyAccepted: 1.2e12, difficultyRejected: 2.6e9,
    hardwarePercent: 0.0007, rejectedPercent: 0.216, uptime: 93784,
    temperature: { inlet: 25, max: 74, avg: 66 },
    boards: [1, 2, 3].map((index) => ({ index, hashrate: 2.7e13, max: 74, avg: 65 })),
    boardsWorking: 3, boardsExpected: 3,
    fans: [1, 2, 3, 4].map((index) => ({ index, rpm: 3670 + index })), fanDuty: 0.55,
    power: { fault: 0, watts: 3400 },
    pools: [{ index: 0, url: 'stratum+tcp://pool.example:3333', user: 'farm.worker1', status: 'Alive', alive: true,
      active: true, priority: 0, lastShare: Math.floor(now) - 5 }],
    firmware: '19101244_fe411a8_71edeca', model: '1066', program: '4.11.1',
    ...fields,
  };
}

// A device that does not answer: every figure unknown.
function deadDevice(name, fields = {}) {
  return device(name, {
    state: 'unreachable', reasons: ['connection refused'], failure: 'refused', status: null, message: null,
    lastReply: null, hashrate: null, average: null, windows: [], accepted: null, rejected: null, hardwareErrors: null,
    difficultyAccepted: null, difficultyRejected: null, hardwarePercent: null, rejectedPercent: null, uptime: null,
    temperature: { inlet: null, max: null, avg: null }, boards: [], boardsWorking: null, boardsExpected: null,
    fans: [], fanDuty: null, power: { fault: null, watts: null }, pools: [], firmware: '', model: '', program: '',
    ...fields,
  });
}

const { STATES } = require('../rigwarden-core.js');

// A fleet like the demo's (\`make demo\`), for the screenshots and the layout checks: one device of
// each state and fault, over two sites of racks, and the state changes of the last hours.
function demoFleet() {
  const at = (site, rack) => ({ site, rack });
  const degraded = (name, where, reasons, fields = {}) => device(name, { ...where, state: 'degraded', reasons, ...fields });
  const boards = (n) => [1, 2, 3].map((index) => ({ index, hashrate: index === n ? 0 : 2.7e13, max: 74, avg: 65 }));
  return [
    device('rack1-a', at('hall-a', 'rack1')), device('rack1-b', at('hall-a', 'rack1')),
    degraded('rack1-c', at('hall-a', 'rack1'), ['TMax 96 °C above 90 °C'], { temperature: { inlet: 31, max: 96, avg: 84 } }),
    deadDevice('rack2-a', { ...at('hall-a', 'rack2'), address: '127.0.0.5', lastReply: Date.now() / 1000 - 7260 }),
    device('rack2-b', { ...at('hall-a', 'rack2'), state: 'not hashing', reasons: ['not hashing'], hashrate: 0 }),
    // Its exchange of the last cycle is still in flight: the figures are those of its last reply.
    degraded('rack2-c', at('hall-a', 'rack2'), ['hashrate 60 % of average'],
      { hashrate: 4.8e13, lastReply: Date.now() / 1000 - 14, inFlightSince: Date.now() / 1000 - 12 }),
    degraded('rack3-a', at('hall-b', 'rack3'), ['fan 1 stopped'],
      { fans: [{ index: 1, rpm: 0 }, { index: 2, rpm: 3700 }, { index: 3, rpm: 3680 }, { index: 4, rpm: 3690 }] }),
    degraded('rack3-b', at('hall-b', 'rack3'), ['board 2 of 3 not hashing'], { boards: boards(2), boardsWorking: 2, hashrate: 5.4e13 }),
    degraded('rack3-c', at('hall-b', 'rack3'), ['power supply fault 2'], { power: { fault: 2, watts: 3310 },
      pools: [{ index: 0, url: 'stratum+tcp://eu-west.btc.pool.example:3333', user: 'farm.rack3-c', status: 'Alive', alive: true,
        active: true, priority: 0, lastShare: Date.now() / 1000 - 20 }] }),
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


// The whole document of /api/devices around these devices.
function snapshot(devices, fields = {}) {
  const counts = Object.fromEntries(STATES.map((s) => [s, 0]));
  for (const d of devices) if (d && counts[d.state] !== undefined) counts[d.state]++;
  const time = fields.time || Date.now() / 1000;
  return {
    time, interval: 10, pollSeconds: 0.41, lastSuccess: time, config: { valid: true, message: '' },
    states: STATES, counts,
    thresholds: [{ key: 'temperatureMax', value: 90, unit: '°C', text: 'hottest chip above this: the boards throttle' },
      { key: 'shareAge', value: 900, unit: 's', text: 'no share accepted for this long' }],
    devices: devices.slice().sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)),
    events: [],
    ...fields,
  };
}

// A stand-in for rigwarden: the files of build/web, and /api/devices from document(), which
// the test may change at any time (or make throw, to play a dead server: the connection is
// then destroyed without an answer); with compress, gzip-compressed for a client that accepts
// it. Resolves with { port, close, requests, notModified }.
function startFakeServer(build, document, options = {}) {
  const web = path.join(build, 'web');
  const state = { requests: 0, notModified: 0, document };
  const server = http.createServer((req, res) => {
    if (req.url === '/api/devices') {
      state.requests++;
      let doc;
      try {
        doc = state.document();
      } catch (e) {
        req.socket.destroy();
        return;
      }
      // As rigwarden does: a weak tag of the snapshot's time, and 304 to a client holding it.
      const tag = doc && typeof doc.time === 'number' ? `W/"${doc.time}"` : null;
      if (tag && req.headers['if-none-match'] === tag) {
        state.notModified++;
        res.writeHead(304, { ETag: tag });
        res.end();
        return;
      }
      const body = JSON.stringify(doc);
      const tagged = tag ? { ETag: tag } : {};
      if (options.compress && /\bgzip\b/.test(req.headers['accept-encoding'] || '')) {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip', ...tagged });
        res.end(zlib.gzipSync(body));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json', ...tagged });
      res.end(body);
      return;
    }
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<meta charset="UTF-8"><script defer src="/index.js"></script>');
      return;
    }
    const file = path.join(web, path.basename(req.url));
    if (req.url.endsWith('.js') && fs.existsSync(file)) {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(fs.readFileSync(file));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, options.host || '127.0.0.1', () => {
      state.port = server.address().port;
      state.close = () => new Promise((done) => { server.closeAllConnections(); server.close(done); });
      resolve(state);
    });
  });
}

// Resolves after ms.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

module.exports = { chromiumPath, launchChromium, waitForOutput, dashboardDir, startRigwarden, startMinersim, startFakeServer, device,
  deadDevice, snapshot, demoFleet, demoEvents, sleep };
