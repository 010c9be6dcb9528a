'use strict';
// A page whose name is made to resolve to the server's address (DNS
// rebinding): the browser sends that name in Host and takes the server for
// the page's own origin, so only the server can tell. It answers none of the
// page's requests, reads and uploads alike.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const { launchBrowser, makeTree, startServer } = require('./support');

const rebound = 'rebind.attacker.example';

let browser;
before(async () => {
  browser = await launchBrowser([`--host-resolver-rules=MAP ${rebound} 127.0.0.1`]);
});
after(async () => { await browser.close(); });

test('a page under a rebound name is refused, and its upload writes nothing', async (t) => {
  const dir = makeTree({ 'index.html': '<p>home</p>\n' });
  const server = await startServer(dir);
  const context = await browser.newContext();
  t.after(async () => {
    await context.close().catch(() => {});
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const page = await context.newPage();

  // Under its own address the server answers as ever.
  let response = await page.goto(`${server.url}/index.html`);
  assert.equal(response.status(), 200);

  response = await page.goto(`http://${rebound}:${server.port}/`);
  assert.equal(response.status(), 403);
  assert.equal(await page.textContent('body'), '禁止访问\n');

  // From that page, same-origin to the browser: an upload over index.html, a
  // read of it and a progress query.
  const statuses = await page.evaluate(async () => {
    const form = new FormData();
    form.append('file', new Blob(['<p>replaced</p>\n']), 'index.html');
    const post = await fetch('/?progressId=rebound', { method: 'POST', body: form });
    const get = await fetch('/index.html');
    const progress = await fetch('/upload-progress?id=rebound');
    return [post.status, get.status, await get.text(), progress.status];
  });
  assert.deepEqual(statuses, [403, 403, '禁止访问\n', 403]);
  assert.equal(fs.readFileSync(path.join(dir, 'index.html'), 'utf8'), '<p>home</p>\n');
});
