'use strict';
// Real uploads through the directory page into the real server: the live
// display while the bytes travel, the reload, and the stored file.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const {
  launchBrowser, openSession, pollUntil, progressView, chooseAndSubmit, screenshotPath,
} = require('./support');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Watches the request path of every upload and progress request.
function recordRequests(page) {
  const seen = { uploads: [], progress: [] };
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/upload-progress') seen.progress.push(url);
    else if (request.method() === 'POST') seen.uploads.push(url);
  });
  return seen;
}

// Marks the document so that a reload can be told apart.
async function markDocument(page) {
  await page.evaluate(() => { window.__beforeReload = true; });
}

async function waitForReload(page) {
  await pollUntil(
    () => page.evaluate(() => window.__beforeReload === undefined && document.readyState === 'complete'),
    { timeout: 60000, what: 'the page to reload' });
}

function rowNames(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('table tbody a')].map((a) => a.textContent.replace(/^\s*\S+\s*/u, '').trim()));
}

test('a throttled upload of a few MiB shows live progress, reloads and stores the exact bytes', async (t) => {
  const s = await openSession(t, browser, { files: { 'existing.txt': 'already here\n' } });
  const { page } = s;
  await page.goto(s.server.url + '/');
  const seen = recordRequests(page);
  const cdp = await s.context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1024 * 1024,
  });

  const name = 'sample-4MiB.bin';
  const bytes = crypto.randomBytes(4 * 1024 * 1024);
  await markDocument(page);
  await chooseAndSubmit(page, name, bytes);

  // Sample the display while the bytes travel.
  const views = [];
  let shotsTaken = false;
  const deadline = Date.now() + 60000;
  for (;;) {
    const view = await progressView(page).catch(() => null);
    if (!view) break; // the page is reloading
    views.push(view);
    const percent = parseInt(view.percent, 10);
    if (!shotsTaken && view.status === '上传中...' && percent >= 20 && percent <= 70) {
      await page.screenshot({ path: screenshotPath('upload-1280.png'), fullPage: true });
      await page.setViewportSize({ width: 375, height: 800 });
      await page.screenshot({ path: screenshotPath('upload-375.png'), fullPage: true });
      await page.setViewportSize({ width: 1280, height: 900 });
      shotsTaken = true;
    }
    if (view.status === '上传完成，正在刷新...') break;
    assert.ok(Date.now() < deadline, 'upload finished within a minute');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
  });

  assert.ok(shotsTaken, 'screenshots taken during the upload');
  const uploading = views.filter((v) => v.status === '上传中...');
  assert.ok(uploading.length > 0, 'the display said 上传中...');
  for (const v of uploading) {
    assert.equal(v.shown, 'block');
    assert.equal(v.filename, name);
    assert.match(v.percent, /^\d{1,3}%$/);
    assert.equal(v.bar, v.percent);
    assert.match(v.size, /^\d+(\.\d)? (B|KB|MB) \/ \d+\.\d MB$/);
    assert.equal(v.buttonDisabled, true);
    assert.equal(v.chooserDisabled, true);
  }
  const percents = new Set(uploading.map((v) => parseInt(v.percent, 10)).filter((p) => p > 0 && p < 100));
  assert.ok(percents.size >= 3, `the bar moved through several percents: ${[...percents]}`);
  const moving = uploading.map((v) => parseInt(v.percent, 10));
  for (let i = 1; i < moving.length; i++) assert.ok(moving[i] >= moving[i - 1], 'the percent never goes back');

  const last = views[views.length - 1];
  assert.deepEqual([last.status, last.percent, last.bar, last.error], ['上传完成，正在刷新...', '100%', '100%', '']);

  await waitForReload(page);
  assert.ok((await rowNames(page)).includes(name), 'the new file stands in the table');
  const row = page.locator('table tbody tr', { hasText: name });
  assert.equal((await row.locator('td.file-size').textContent()).trim(), '4.0 MB');
  assert.equal((await progressView(page)).shown, 'none');

  const stored = fs.readFileSync(path.join(s.dir, name));
  assert.ok(stored.equals(bytes), 'the stored file is byte-identical');

  assert.equal(seen.uploads.length, 1);
  assert.equal(seen.uploads[0].pathname, '/');
  const id = seen.uploads[0].searchParams.get('progressId');
  assert.match(id, /^prog_\d{13,}_\d{1,4}$/);
  assert.ok(seen.progress.length >= 3);
  for (const url of seen.progress) assert.equal(url.searchParams.get('id'), id);
  s.assertNoPageErrors();
});

// Uploads `file` from the page of the directory `dir` and waits until the
// upload request has ended one way or the other; returns the requests seen.
async function uploadFromDirectoryPage(s, dir, file, content, byLink) {
  const { page } = s;
  if (byLink) {
    await page.goto(s.server.url + '/');
    await Promise.all([
      page.waitForURL((url) => url.pathname !== '/'),
      page.locator('table a', { hasText: dir }).click(),
    ]);
  } else {
    await page.goto(s.server.url + '/' + encodeURIComponent(dir) + '/');
  }
  assert.equal(decodeURIComponent(new URL(page.url()).pathname), `/${dir}/`);
  assert.equal(await page.evaluate(() => directoryPath), `/${dir}/`);

  const seen = recordRequests(page);
  await markDocument(page);
  await chooseAndSubmit(page, file, content, 'text/plain');
  await pollUntil(async () => {
    const reloaded = await page.evaluate(() => window.__beforeReload === undefined).catch(() => false);
    if (reloaded) return true;
    const view = await progressView(page).catch(() => ({}));
    return view.status === '上传完成，正在刷新...' || view.status === '上传失败';
  }, { what: 'the upload request to end' });

  assert.ok(fs.readFileSync(path.join(s.dir, dir, file)).equals(content), 'stored in the directory of the page');
  assert.equal(fs.existsSync(path.join(s.dir, file)), false, 'nothing stored at the top');
  assert.equal(seen.uploads.length, 1);
  assert.equal(decodeURIComponent(seen.uploads[0].pathname), `/${dir}/`);
  assert.match(seen.uploads[0].searchParams.get('progressId'), /^prog_\d{13,}_\d{1,4}$/);
  for (const url of seen.progress) assert.equal(url.pathname, '/upload-progress');
  return seen;
}

async function assertReloadedWith(s, dir, file) {
  const { page } = s;
  await waitForReload(page);
  assert.equal(decodeURIComponent(new URL(page.url()).pathname), `/${dir}/`);
  assert.ok((await rowNames(page)).includes(file), 'the new file stands in the table');
}

const content = Buffer.from('第一行\nsecond line\n'.repeat(200));

test('an upload from a subdirectory page whose name holds Chinese, quotes and a space lands there', async (t) => {
  const dir = '资料 it\'s "季度"';
  const file = '报告 一.txt';
  const s = await openSession(t, browser, { files: { [dir]: null, 'root.txt': 'r\n' } });
  await uploadFromDirectoryPage(s, dir, file, content, true);
  await assertReloadedWith(s, dir, file);
  s.assertNoPageErrors();
});

// #, ? and % are URL syntax: the upload address encodes the directory's
// path segment by segment so that they stay part of the name.
const hashDirectory = '50% a#b ?c';

test('an upload from the page of a directory named with #, ? and % is stored in that directory', async (t) => {
  const s = await openSession(t, browser, { files: { [hashDirectory]: null } });
  await uploadFromDirectoryPage(s, hashDirectory, 'notes #1.txt', content, false);
  s.assertNoPageErrors();
});

test('an upload from the page of a directory named with #, ? and % ends with the reload',
  async (t) => {
    const s = await openSession(t, browser, { files: { [hashDirectory]: null } });
    await uploadFromDirectoryPage(s, hashDirectory, 'notes #1.txt', content, false);
    assert.equal((await progressView(s.page).catch(() => ({ error: '' }))).error, '');
    await assertReloadedWith(s, hashDirectory, 'notes #1.txt');
  });
