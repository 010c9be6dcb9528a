'use strict';
// Shared pieces of the browser tests: a served temporary tree, the real
// server on a free loopback port, and Debian's chromium driven headless.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const outDir = path.join(__dirname, 'out');

const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function serverBinary() {
  const bin = process.env.MOSSGATE_BIN;
  assert.ok(bin, 'MOSSGATE_BIN must name the built server binary');
  assert.ok(fs.existsSync(bin), `MOSSGATE_BIN ${bin} does not exist`);
  return bin;
}

// The server prints the port it was given, not the one the kernel chose, so
// the test picks a free port itself: bind to 0, read it, let it go.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function getOnce(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.setTimeout(2000, () => req.destroy(new Error('no answer')));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A temporary directory to serve; paths in `files` are relative, a value of
// null makes a directory.
function makeTree(files = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'mossgate-browser-'));
  for (const [rel, content] of Object.entries(files)) {
    const full = path.join(root, rel);
    if (content === null) {
      fs.mkdirSync(full, { recursive: true });
    } else {
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, content);
    }
  }
  return root;
}

// Starts the real server over `dir` and waits until it answers.
async function startServer(dir) {
  const bin = serverBinary();
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn(bin, ['-p', String(port), '-d', dir], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    let exited = false;
    const exit = new Promise((resolve) => child.once('exit', () => { exited = true; resolve(); }));
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 15000;
    while (!exited && Date.now() < deadline) {
      try {
        await getOnce(url + '/');
        return {
          port,
          url,
          dir,
          output: () => output,
          async stop() {
            if (!exited) {
              child.kill('SIGTERM');
              const killer = setTimeout(() => child.kill('SIGKILL'), 3000);
              await exit;
              clearTimeout(killer);
            }
          },
        };
      } catch (e) {
        await sleep(50);
      }
    }
    if (!exited) {
      child.kill('SIGKILL');
      await exit;
    }
    lastError = new Error(`server did not answer on port ${port}:\n${output}`);
  }
  throw lastError;
}

function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...chromiumArgs, ...extraArgs] });
}

// One served tree, one server and one page for a test; everything is torn
// down when the test ends. Script errors in the page fail the test.
async function openSession(t, browser, { files = {}, viewport = { width: 1280, height: 900 } } = {}) {
  const dir = makeTree(files);
  const server = await startServer(dir);
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (msg) => consoleLines.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => pageErrors.push(err));
  t.after(async () => {
    await context.close().catch(() => {});
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return {
    dir,
    server,
    context,
    page,
    consoleLines,
    assertNoPageErrors() {
      assert.deepEqual(pageErrors.map(String), [], 'the page script threw');
    },
  };
}

// Polls `check` until it returns a truthy value; errors (a page in the middle
// of a navigation) count as not yet.
async function pollUntil(check, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      lastError = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}` + (lastError ? `: ${lastError.message}` : ''));
}

function textOf(page, id) {
  return page.evaluate((elementId) => document.getElementById(elementId).textContent, id);
}

async function waitForText(page, id, expected, timeout = 15000) {
  await pollUntil(async () => (await textOf(page, id)) === expected, {
    timeout,
    what: `#${id} to read ${JSON.stringify(expected)}`,
  }).catch(async (e) => {
    const actual = await textOf(page, id).catch(() => '(unreadable)');
    throw new Error(`${e.message}; it reads ${JSON.stringify(actual)}`);
  });
}

// The display's texts and the bar width, read at once.
function progressView(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      shown: getComputedStyle(document.getElementById('progressContainer')).display,
      filename: text('progressFilename'),
      percent: text('progressPercent'),
      size: text('progressSize'),
      status: text('progressStatus'),
      error: text('progressError'),
      bar: document.getElementById('progressBar').style.width,
      buttonDisabled: document.getElementById('uploadButton').disabled,
      chooserDisabled: document.getElementById('file').disabled,
    };
  });
}

// Puts a file in the chooser and submits the form by its button.
async function chooseAndSubmit(page, name, buffer, mimeType = 'application/octet-stream') {
  await page.setInputFiles('#file', { name, mimeType, buffer });
  await page.click('#uploadButton');
}

function screenshotPath(name) {
  fs.mkdirSync(outDir, { recursive: true });
  return path.join(outDir, name);
}

module.exports = {
  chooseAndSubmit,
  launchBrowser,
  makeTree,
  openSession,
  pollUntil,
  progressView,
  screenshotPath,
  sleep,
  startServer,
  textOf,
  waitForText,
};
