'use strict';
// Uploads sent by another site's page: a page served from a second origin (on
// another loopback port, so a different origin) submits a form POST with a
// file to the server. The browser says where the request comes from, and the
// server refuses it: nothing is written. The directory page's own upload
// still works.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { test, before, after } = require('node:test');
const { launchBrowser, openSession, pollUntil, chooseAndSubmit } = require('./support');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A second origin: one page whose form posts a file to `target`.
function startOtherSite(target) {
  const page = `<!doctype html><meta charset="utf-8"><title>other site</title>
<form id="f" method="post" enctype="multipart/form-data" action="${target}">
  <input type="file" name="file" id="file"><button id="send">send</button>
</form>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

function treeNames(dir) {
  return fs.readdirSync(dir).sort();
}

for (const [kind, host] of [['same-site (another port)', '127.0.0.1'], ['cross-site', 'localhost']]) {
  test(`a ${kind} page's form POST writes nothing`, async (t) => {
    const s = await openSession(t, browser, { files: { 'victim.txt': 'original\n' } });
    const other = await startOtherSite(`${s.server.url}/?progressId=from-elsewhere`);
    t.after(() => other.close());
    const { page } = s;

    const seen = [];
    page.on('request', (request) => {
      if (request.method() === 'POST') seen.push(request.headers());
    });
    await page.goto(`http://${host}:${other.port}/`);
    await page.setInputFiles('#file', { name: 'victim.txt', mimeType: 'text/plain', buffer: Buffer.from('overwritten\n') });
    await Promise.all([page.waitForNavigation(), page.click('#send')]);

    assert.equal(seen.length, 1, 'the form was posted');
    assert.match(await page.textContent('body'), /禁止访问/);
    assert.equal(fs.readFileSync(path.join(s.dir, 'victim.txt'), 'utf8'), 'original\n');
    assert.deepEqual(treeNames(s.dir), ['victim.txt']);
    const progress = await fetch(`${s.server.url}/upload-progress?id=from-elsewhere`);
    assert.equal(progress.status, 404, 'no progress record was made');
  });
}

test("the directory page's own upload is still stored", async (t) => {
  const s = await openSession(t, browser, { files: { 'victim.txt': 'original\n' } });
  const { page } = s;
  await page.goto(s.server.url + '/');
  await chooseAndSubmit(page, 'mine.txt', Buffer.from('from the page itself\n'), 'text/plain');
  const stored = path.join(s.dir, 'mine.txt');
  await pollUntil(() => fs.existsSync(stored) && fs.readFileSync(stored, 'utf8') === 'from the page itself\n',
    { what: 'the upload to be stored' });
  assert.equal(fs.readFileSync(path.join(s.dir, 'victim.txt'), 'utf8'), 'original\n');
  s.assertNoPageErrors();
});
