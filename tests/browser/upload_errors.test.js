'use strict';
// The ways an upload fails, as the directory page shows them: an error in a
// progress document, an error status from the server, a network error, the
// three-hour time-out; and a submit without a file.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const {
  launchBrowser, openSession, pollUntil, progressView, chooseAndSubmit, waitForText,
} = require('./support');
const { progressProbe, uploadTimeoutOnPageClock, progressDocument, RouteQueue } = require('./probe');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const isUpload = (url) => url.searchParams.has('progressId');
const isProgress = (url) => url.pathname === '/upload-progress';
const sentCount = (page) => page.evaluate(() => window.__probe.sent.length);

async function onPausedClock(page, url) {
  const start = Date.parse('2026-03-01T10:00:00Z');
  await page.clock.install({ time: start });
  await page.goto(url);
  await page.clock.pauseAt(start + 5000);
}

test('a progress document with an error stops polling and gives the controls back', async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  await page.addInitScript(progressProbe);
  const uploads = new RouteQueue();
  await page.route(isUpload, uploads.handler);
  await page.route(isProgress, (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: progressDocument({ filename: 'big.iso', total: 8192, current: 2048, percent: 25, complete: true, error: '保存文件失败: 设备上没有空间' }),
  }));
  await onPausedClock(page, s.server.url + '/');
  await chooseAndSubmit(page, 'big.iso', Buffer.alloc(9000, 1));
  await uploads.next();

  await page.clock.runFor(500);
  await waitForText(page, 'progressStatus', '上传失败');
  const view = await progressView(page);
  assert.deepEqual(
    [view.error, view.percent, view.bar, view.size, view.buttonDisabled, view.chooserDisabled],
    ['错误: 保存文件失败: 设备上没有空间', '25%', '25%', '2.0 KB / 8.0 KB', false, false]);
  await page.clock.runFor(10000);
  assert.equal(await sentCount(page), 1, 'no progress request after the error');
  s.assertNoPageErrors();
});

test('an error status after an error line was shown replaces the line with the status', async (t) => {
  // A directory in the way of the file makes the server fail to create it.
  const s = await openSession(t, browser, { files: { 'clash': null, 'clash/inside.txt': 'i\n' } });
  const { page } = s;
  let released;
  const errorShown = new Promise((resolve) => { released = resolve; });
  const statuses = [];
  await page.route(isUpload, async (route) => {
    const response = await route.fetch();
    statuses.push(response.status());
    await errorShown;
    await route.fulfill({ response });
  });
  await page.goto(s.server.url + '/');
  await chooseAndSubmit(page, 'clash', Buffer.from('would replace a directory\n'));

  await pollUntil(async () => (await progressView(page)).error.startsWith('错误: 创建文件失败: '),
    { what: 'the record\'s error in the display' });
  let view = await progressView(page);
  assert.equal(view.status, '上传失败');
  assert.equal(view.buttonDisabled, false);
  released();

  await waitForText(page, 'progressError', '上传失败: 服务器返回错误 500');
  view = await progressView(page);
  assert.deepEqual([view.status, view.buttonDisabled, view.chooserDisabled], ['上传失败', false, false]);
  assert.deepEqual(statuses, [500]);
  assert.ok(fs.statSync(path.join(s.dir, 'clash')).isDirectory(), 'the directory is untouched');
  s.assertNoPageErrors();
});

test('a network error fails the upload; a second upload starts over the old error line and succeeds', async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  // The first upload gets one progress answer, then its connection breaks.
  let answered;
  const firstAnswer = new Promise((resolve) => { answered = resolve; });
  await page.route(isProgress, async (route) => {
    await route.fulfill({
      status: 200, contentType: 'application/json',
      body: progressDocument({ total: 4000, current: 1000, percent: 25 }),
    });
    answered();
  }, { times: 1 });
  let abortNext = true;
  await page.route(isUpload, async (route) => {
    if (!abortNext) return route.continue();
    abortNext = false;
    await firstAnswer;
    await new Promise((resolve) => setTimeout(resolve, 300));
    return route.abort('connectionreset');
  });
  await page.goto(s.server.url + '/');
  await chooseAndSubmit(page, 'first.txt', Buffer.from('first\n'));
  await waitForText(page, 'progressError', '网络错误，上传失败');
  let view = await progressView(page);
  assert.deepEqual([view.status, view.buttonDisabled, view.chooserDisabled], ['上传失败', false, false]);
  assert.deepEqual([view.percent, view.bar, view.size], ['25%', '25%', '1000 B / 3.9 KB']);

  // A new upload starts over what is shown: it changes only as answers come.
  const content = Buffer.from('second try\n'.repeat(100));
  await page.evaluate(() => { window.__beforeReload = true; });
  await page.setInputFiles('#file', { name: 'second.txt', mimeType: 'text/plain', buffer: content });
  const [viewAtStart] = await Promise.all([
    page.evaluate(() => new Promise((resolve) => {
      document.getElementById('uploadForm').addEventListener('submit', () => {
        const text = (id) => document.getElementById(id).textContent;
        resolve({
          error: text('progressError'), percent: text('progressPercent'), status: text('progressStatus'),
          filename: text('progressFilename'), size: text('progressSize'),
          bar: document.getElementById('progressBar').style.width,
        });
      });
    })),
    page.click('#uploadButton'),
  ]);
  assert.deepEqual(viewAtStart, {
    error: '网络错误，上传失败', percent: '25%', status: '上传失败',
    filename: 'second.txt', size: '0 / 1.1 KB', bar: '25%',
  });
  await pollUntil(() => page.evaluate(() => window.__beforeReload === undefined && document.readyState === 'complete'),
    { what: 'the reload after the second upload' });
  assert.ok(fs.readFileSync(path.join(s.dir, 'second.txt')).equals(content));
  assert.equal(fs.existsSync(path.join(s.dir, 'first.txt')), false);
  s.assertNoPageErrors();
});

test('an upload request still running after three hours times out', async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  await page.addInitScript(progressProbe);
  await page.addInitScript(uploadTimeoutOnPageClock);
  const uploads = new RouteQueue();
  await page.route(isUpload, uploads.handler); // held: the upload never ends by itself
  await onPausedClock(page, s.server.url + '/');
  await chooseAndSubmit(page, 'slow.bin', Buffer.alloc(2048, 2));
  await uploads.next();
  assert.deepEqual(await page.evaluate(() => window.__uploadTimeouts), [3 * 60 * 60 * 1000]);

  await page.clock.runFor(500);
  await waitForText(page, 'progressStatus', '等待开始...');
  await page.clock.fastForward(3 * 60 * 60 * 1000 - 500 - 1);
  let view = await progressView(page);
  assert.deepEqual([view.error, view.buttonDisabled], ['', true], 'not yet timed out');

  await page.clock.runFor(1);
  await waitForText(page, 'progressError', '上传超时');
  view = await progressView(page);
  assert.deepEqual([view.status, view.buttonDisabled, view.chooserDisabled], ['上传失败', false, false]);
  const sent = await sentCount(page);
  await page.clock.runFor(10000);
  assert.equal(await sentCount(page), sent, 'polling stopped with the time-out');
  s.assertNoPageErrors();
});

test('a submit without a chosen file changes nothing', async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  const posts = [];
  page.on('request', (request) => { if (request.method() === 'POST') posts.push(request.url()); });
  await page.goto(s.server.url + '/');
  await page.click('#uploadButton'); // the browser refuses: the chooser is required
  const defaultPrevented = await page.evaluate(() => {
    const event = new Event('submit', { cancelable: true });
    document.getElementById('uploadForm').dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(defaultPrevented, true);
  await new Promise((resolve) => setTimeout(resolve, 800));
  const view = await progressView(page);
  assert.deepEqual([view.shown, view.buttonDisabled, view.chooserDisabled], ['none', false, false]);
  assert.deepEqual(posts, []);
  s.assertNoPageErrors();
});
