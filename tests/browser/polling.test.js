'use strict';
// How the upload client polls: the page's timers run on the test clock, the
// upload request is held by the test, and every progress request is answered
// (or failed) by the test.

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const { launchBrowser, openSession, pollUntil, progressView, chooseAndSubmit, waitForText } = require('./support');
const { progressProbe, progressDocument, RouteQueue } = require('./probe');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const fileBytes = Buffer.alloc(5000, 7);
const localSizeText = '4.9 KB';

async function pollingSession(t) {
  const s = await openSession(t, browser, { files: { 'keep.txt': 'k\n' } });
  const { page } = s;
  await page.addInitScript(progressProbe);
  const progress = new RouteQueue();
  const uploads = new RouteQueue();
  await page.route((url) => url.pathname === '/upload-progress', progress.handler);
  await page.route((url) => url.searchParams.has('progressId'), uploads.handler);
  const start = Date.parse('2026-03-01T10:00:00Z');
  await page.clock.install({ time: start });
  await page.goto(s.server.url + '/');
  await page.clock.pauseAt(start + 5000);

  const session = {
    ...s,
    progress,
    uploads,
    async submit() {
      session.submittedAt = await page.evaluate(() => Date.now());
      await chooseAndSubmit(page, 'f.bin', fileBytes);
      session.upload = await uploads.next();
      return session.upload;
    },
    sent: () => page.evaluate(() => window.__probe.sent.slice()),
    finished: () => page.evaluate(() => window.__probe.finished()),
    async waitFinished(n) {
      await pollUntil(async () => (await session.finished()) >= n, { what: `${n} finished progress requests` });
    },
    // Advances the clock and answers the progress requests that left
    // meanwhile, one after another, each with the next of `answers`.
    async step(ms, ...answers) {
      const before = (await session.sent()).length;
      await page.clock.runFor(ms);
      const after = (await session.sent()).length;
      assert.equal(after - before, answers.length, `progress requests sent in ${ms} ms`);
      const routes = [];
      for (const answer of answers) {
        const route = await progress.next();
        routes.push(route);
        const done = await session.finished();
        await answer(route);
        await session.waitFinished(done + 1);
      }
      return routes;
    },
    failures: () => s.consoleLines.filter((l) => l.text.startsWith('获取进度失败:')).length,
  };
  return session;
}

const notFound = (route) => route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '未找到上传进度\n' });
const fail = (route) => route.abort('failed');
const doc = (fields) => (route) => route.fulfill({ status: 200, contentType: 'application/json', body: progressDocument(fields) });
const hold = (held) => (route) => { held.push(route); };

function gaps(times, from) {
  const all = [from, ...times];
  return times.map((time, i) => time - all[i]);
}

test('404s before the record exists keep waiting; percents never go back; equal percents are accepted', async (t) => {
  const s = await pollingSession(t);
  const upload = await s.submit();
  const id = new URL(upload.request().url()).searchParams.get('progressId');
  assert.match(id, /^prog_\d{13,}_\d{1,4}$/);

  let view = await progressView(s.page);
  assert.equal(view.shown, 'block');
  assert.equal(view.filename, 'f.bin');
  assert.equal(view.size, `0 / ${localSizeText}`);
  assert.equal(view.status, '等待开始...');
  assert.equal(view.buttonDisabled, true);
  assert.equal(view.chooserDisabled, true);

  // Nothing leaves before the first half second.
  await s.step(499);
  const [firstRoute] = await s.step(1, notFound);
  const request = firstRoute.request();
  const asked = new URL(request.url());
  assert.equal(asked.pathname, '/upload-progress');
  assert.equal(asked.searchParams.get('id'), id);
  assert.equal(request.method(), 'GET');

  await s.step(500, notFound);
  view = await progressView(s.page);
  assert.deepEqual([view.status, view.percent, view.size, view.error], ['等待开始...', '0%', `0 / ${localSizeText}`, '']);

  await s.step(500, doc({ total: 0, current: 1000, percent: 10 }));
  view = await progressView(s.page);
  assert.deepEqual([view.status, view.percent, view.bar, view.size], ['上传中...', '10%', '10%', `1000 B / ${localSizeText}`]);

  await s.step(500, doc({ total: 10240, current: 4096, percent: 40 }));
  await s.step(500, doc({ total: 10240, current: 3072, percent: 30 }));
  view = await progressView(s.page);
  assert.deepEqual([view.percent, view.bar, view.size], ['40%', '40%', '3.0 KB / 10.0 KB']);

  await s.step(500, doc({ total: 10240, current: 4200, percent: 40 }));
  view = await progressView(s.page);
  assert.deepEqual([view.percent, view.bar, view.size, view.status], ['40%', '40%', '4.1 KB / 10.0 KB', '上传中...']);

  const times = await s.sent();
  assert.deepEqual(gaps(times, s.submittedAt), [500, 500, 500, 500, 500, 500]);
  s.assertNoPageErrors();
});

test('a completion document stops polling and reloads the page a second later', async (t) => {
  const s = await openSession(t, browser, { files: { 'keep.txt': 'k\n' } });
  const { page } = s;
  await page.addInitScript(progressProbe);
  const progress = new RouteQueue();
  const uploads = new RouteQueue();
  await page.route((url) => url.pathname === '/upload-progress', progress.handler);
  await page.route((url) => url.searchParams.has('progressId'), uploads.handler);
  const start = Date.parse('2026-03-01T10:00:00Z');
  await page.clock.install({ time: start });
  await page.goto(s.server.url + '/');
  await page.clock.pauseAt(start + 5000);
  await page.evaluate(() => { window.__samePage = true; });
  await chooseAndSubmit(page, 'f.bin', fileBytes);
  await uploads.next();

  // Two requests in flight when the third reports completion.
  await page.clock.runFor(1500);
  const first = await progress.next();
  const second = await progress.next();
  const third = await progress.next();
  await third.fulfill({ status: 200, contentType: 'application/json',
    body: progressDocument({ total: 5000, current: 5000, percent: 100, complete: true }) });
  await pollUntil(async () => (await progressView(page)).status === '上传完成，正在刷新...', { what: 'completion' });
  let view = await progressView(page);
  assert.deepEqual([view.percent, view.bar, view.buttonDisabled], ['100%', '100%', true]);

  // The in-flight answers are still applied, by the same rules.
  await first.fulfill({ status: 200, contentType: 'application/json',
    body: progressDocument({ total: 5000, current: 2000, percent: 40 }) });
  await second.fulfill({ status: 404, body: '未找到上传进度\n' });
  await pollUntil(async () => (await page.evaluate(() => window.__probe.finished())) === 3, { what: 'answers' });
  view = await progressView(page);
  assert.deepEqual([view.percent, view.bar, view.size], ['100%', '100%', '2.0 KB / 4.9 KB']);

  await page.clock.runFor(999);
  assert.equal(await page.evaluate(() => window.__samePage), true, 'not reloaded before a second has passed');
  assert.equal(progress.count, 3, 'no progress request after completion');
  await page.clock.runFor(1);
  await pollUntil(() => page.evaluate(() => window.__samePage === undefined && document.readyState === 'complete'),
    { what: 'the reload' });
  await page.clock.runFor(5000);
  assert.equal(progress.count, 3, 'the reloaded page does not poll');
  assert.equal((await progressView(page)).shown, 'none');
  s.assertNoPageErrors();
});

test('a failed request of the first poller doubles the period once; failures of the restarted poller leave it', async (t) => {
  const s = await pollingSession(t);
  await s.submit();

  await s.step(500, fail);
  let view = await progressView(s.page);
  assert.equal(view.status, '获取进度失败，上传可能仍在进行...');
  assert.equal(s.failures(), 1);

  // The restarted poller ticks every 1000 ms from the failure on.
  await s.step(999);
  await s.step(1, fail);
  await s.step(2000, fail, fail);
  assert.equal(s.failures(), 4);
  await s.step(3000, doc({ total: 5000, current: 1000, percent: 20 }), notFound, fail);
  view = await progressView(s.page);
  // The restarted poller does not write "上传中...".
  assert.deepEqual([view.status, view.percent, view.bar], ['获取进度失败，上传可能仍在进行...', '20%', '20%']);
  assert.equal(s.failures(), 5);

  const times = await s.sent();
  assert.deepEqual(gaps(times, s.submittedAt), [500, 1000, 1000, 1000, 1000, 1000, 1000]);

  // Completion stops the restarted poller; nothing leaves afterwards.
  await s.step(1000, doc({ total: 5000, current: 5000, percent: 100, complete: true }));
  view = await progressView(s.page);
  assert.deepEqual([view.status, view.percent, view.bar], ['上传完成，正在刷新...', '100%', '100%']);
  await s.page.clock.runFor(999);
  assert.equal((await s.sent()).length, 8);
  s.assertNoPageErrors();
});

test('late failures of the first poller step the period up to 3000 ms and never beyond', async (t) => {
  const s = await pollingSession(t);
  await s.submit();

  // Five requests of the first poller in flight, then all fail one by one.
  const held = [];
  await s.page.clock.runFor(2500);
  for (let i = 0; i < 5; i++) held.push(await s.progress.next());
  for (const [i, route] of held.entries()) {
    const done = await s.finished();
    await route.abort('failed');
    await s.waitFinished(done + 1);
    assert.equal(s.failures(), i + 1);
  }

  await s.step(2999);
  await s.step(1, fail);
  await s.step(3000, notFound);
  await s.step(6000, fail, doc({ total: 5000, current: 100, percent: 2 }));
  const times = await s.sent();
  assert.deepEqual(gaps(times, s.submittedAt), [500, 500, 500, 500, 500, 3000, 3000, 3000, 3000]);

  // An error document from the restarted poller ends polling too.
  await s.step(3000, doc({ total: 5000, current: 100, percent: 2, error: '保存文件失败: 连接中断' }));
  const view = await progressView(s.page);
  assert.deepEqual([view.error, view.status, view.buttonDisabled, view.chooserDisabled],
    ['错误: 保存文件失败: 连接中断', '上传失败', false, false]);
  await s.step(10000);
  s.assertNoPageErrors();
});

test('after the upload request has ended, a failed or refused progress request starts no poller', async (t) => {
  const s = await pollingSession(t);
  const upload = await s.submit();

  await s.page.clock.runFor(1000);
  const late = [await s.progress.next(), await s.progress.next()];
  await upload.fulfill({ status: 500, contentType: 'text/html; charset=utf-8', body: '<!DOCTYPE html><p>错误</p>' });
  await pollUntil(async () => (await progressView(s.page)).status === '上传失败', { what: 'the request end' });
  let view = await progressView(s.page);
  assert.deepEqual([view.error, view.buttonDisabled, view.chooserDisabled], ['上传失败: 服务器返回错误 500', false, false]);

  await late[0].fulfill({ status: 404, body: '未找到上传进度\n' });
  await s.waitFinished(1);
  await late[1].abort('failed');
  await s.waitFinished(2);
  view = await progressView(s.page);
  assert.equal(view.status, '获取进度失败，上传可能仍在进行...');
  assert.equal(view.error, '上传失败: 服务器返回错误 500');
  assert.equal(s.failures(), 1);

  await s.step(20000);
  assert.equal(s.progress.count, 2);
  s.assertNoPageErrors();
});

test('an answer that is OK but not JSON counts as a failed request', async (t) => {
  const s = await pollingSession(t);
  await s.submit();
  await s.step(500, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<html>proxy page</html>' }));
  assert.equal((await progressView(s.page)).status, '获取进度失败，上传可能仍在进行...');
  assert.equal(s.failures(), 1);
  await s.step(999);
  await s.step(1, notFound);
  s.assertNoPageErrors();
});

test('the late end of an earlier upload leaves a later upload on the same page alone', async (t) => {
  const s = await pollingSession(t);
  const first = await s.submit();
  await s.step(500, doc({ total: 5000, current: 100, percent: 2, error: '保存文件失败: 连接中断' }));
  let view = await progressView(s.page);
  assert.deepEqual([view.error, view.status, view.buttonDisabled], ['错误: 保存文件失败: 连接中断', '上传失败', false]);

  // The user tries again while the first request is still running.
  const second = await s.submit();
  assert.notEqual(
    new URL(second.request().url()).searchParams.get('progressId'),
    new URL(first.request().url()).searchParams.get('progressId'));
  await first.fulfill({ status: 500, contentType: 'text/html; charset=utf-8', body: '<!DOCTYPE html><p>错误</p>' });
  await s.step(500, doc({ total: 5000, current: 250, percent: 5 }));
  view = await progressView(s.page);
  assert.deepEqual(
    [view.error, view.status, view.percent, view.bar, view.buttonDisabled, view.chooserDisabled],
    ['错误: 保存文件失败: 连接中断', '上传中...', '5%', '5%', true, true]);
  await s.step(500, notFound);
  await second.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!DOCTYPE html><p>ok</p>' });
  await waitForText(s.page, 'progressStatus', '上传完成，正在刷新...');
  s.assertNoPageErrors();
});
