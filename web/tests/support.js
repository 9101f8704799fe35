'use strict';
// What the browser tests and the dashboard benchmark share: Debian's chromium, and a real
// rigwarden serving the laid-out dashboard from a temporary working directory.
const { spawn, execSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Chromium from the setting RIGWARDEN_CHROMIUM, else the one on PATH.
function chromiumPath() {
  if (process.env.RIGWARDEN_CHROMIUM) return process.env.RIGWARDEN_CHROMIUM;
  return execSync('command -v chromium || command -v chromium-browser', { shell: '/bin/sh' }).toString().trim();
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

// rigwarden on a free port in work; resolves with the process and its port.
async function startRigwarden(build, work) {
  const server = spawn(path.join(build, 'rigwarden'), ['-p', '0'], { cwd: work, stdio: ['ignore', 'pipe', 'inherit'] });
  const port = Number((await waitForOutput(server, /http:\/\/127\.0\.0\.1:(\d+)\n/, 10000))[1]);
  // Its console is read on, so that a full pipe never holds it up.
  server.stdout.resume();
  return { server, port };
}

module.exports = { chromiumPath, waitForOutput, dashboardDir, startRigwarden };
