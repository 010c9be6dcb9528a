'use strict';
// The directory page as a browser lays it out: wide and narrow screens, the
// size column, the hidden progress display, the footer, names that need
// escaping, and the page script's own helpers.

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const { launchBrowser, openSession, screenshotPath } = require('./support');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const awkwardName = 'a<b & "c" \'d\' 中文 e.txt';
const awkwardContent = 'awkward name content\n';

const tree = {
  [awkwardName]: awkwardContent,
  'notes.txt': 'x'.repeat(1280),
  'docs': null,
  'docs/inner.txt': 'inner\n',
};

function box(page, selector) {
  return page.locator(selector).boundingBox();
}

const widths = [
  { width: 1280, stacked: false },
  { width: 769, stacked: false },
  { width: 768, stacked: true },
  { width: 375, stacked: true },
];

for (const { width, stacked } of widths) {
  test(`at ${width}px the chooser and the button are ${stacked ? 'stacked' : 'side by side'}`, async (t) => {
    const s = await openSession(t, browser, { files: tree, viewport: { width, height: 900 } });
    await s.page.goto(s.server.url + '/');
    if (width === 1280 || width === 375) {
      await s.page.screenshot({ path: screenshotPath(`listing-${width}.png`), fullPage: true });
    }
    const row = await box(s.page, '.upload-controls');
    const chooser = await box(s.page, '#file');
    const button = await box(s.page, '#uploadButton');
    if (stacked) {
      assert.ok(Math.abs(button.width - row.width) <= 1, `button ${button.width}px wide in a ${row.width}px row`);
      assert.ok(chooser.y + chooser.height <= button.y + 0.5, 'chooser above the button');
    } else {
      assert.ok(button.width < row.width / 2, `button ${button.width}px wide in a ${row.width}px row`);
      assert.ok(button.x >= chooser.x + chooser.width, 'button right of the chooser');
      assert.ok(Math.abs(button.y + button.height / 2 - (chooser.y + chooser.height / 2)) <= 2, 'same line');
      assert.ok(chooser.width > button.width, 'the chooser takes the free width');
    }
    // The page never grows wider than the screen.
    const scrollWidth = await s.page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scrollWidth <= width, `page ${scrollWidth}px wide on a ${width}px screen`);
    s.assertNoPageErrors();
  });
}

test('at 375px the chooser stays inside the upload box', async (t) => {
  const s = await openSession(t, browser, { files: tree, viewport: { width: 375, height: 900 } });
  await s.page.goto(s.server.url + '/');
  const row = await box(s.page, '.upload-controls');
  const chooser = await box(s.page, '#file');
  assert.ok(chooser.x + chooser.width <= row.x + row.width + 0.5, `chooser ends at ${chooser.x + chooser.width}, row at ${row.x + row.width}`);
});

const narrowTree = {
  ...tree,
  'a-rather-long-file-name-without-any-blank-2024-03-05.tar.gz': 'y'.repeat(5 * 1024 * 1024 + 300 * 1024),
  '文件夹 名字 有点长': null,
};

test('at 375px the table stays inside the card and scrolls sideways in it', async (t) => {
  const s = await openSession(t, browser, { files: narrowTree, viewport: { width: 375, height: 900 } });
  await s.page.goto(s.server.url + '/');
  const facts = await s.page.evaluate(() => {
    const card = document.querySelector('.container');
    const table = document.querySelector('table');
    return {
      card: { width: card.clientWidth, content: card.scrollWidth },
      table: { width: table.clientWidth, content: table.scrollWidth },
    };
  });
  assert.ok(facts.card.content <= facts.card.width, `card content ${facts.card.content}px wide in ${facts.card.width}px`);
  assert.ok(facts.table.content > facts.table.width, 'the rows are wider than a 375px card: the table scrolls');
  await s.page.locator('table').evaluate((el) => { el.scrollLeft = el.scrollWidth; });
  await s.page.screenshot({ path: screenshotPath('listing-375-scrolled.png'), fullPage: true });
  s.assertNoPageErrors();
});

// Every cell's text can be brought into view inside the table, whole; sizes,
// dates and headings stay on one line.
for (const width of [375, 768, 1280]) {
  test(`at ${width}px every cell is whole and reachable, sizes and headings unbroken`, async (t) => {
    const s = await openSession(t, browser, { files: narrowTree, viewport: { width, height: 900 } });
    await s.page.goto(s.server.url + '/');
    const problems = await s.page.evaluate(() => {
      const found = [];
      const table = document.querySelector('table');
      for (const cell of document.querySelectorAll('th, td')) {
        const text = cell.textContent.trim();
        if (text === '') continue;
        cell.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const range = document.createRange();
        range.selectNodeContents(cell);
        const r = range.getBoundingClientRect();
        const t = table.getBoundingClientRect();
        if (r.left < t.left - 0.5 || r.right > t.right + 0.5 || r.left < -0.5 || r.right > window.innerWidth + 0.5) {
          found.push(`"${text}" at ${r.left}..${r.right}, table ${t.left}..${t.right}`);
        }
        const oneLine = cell.tagName === 'TH' || cell.classList.contains('file-size') || cell.classList.contains('file-date');
        if (oneLine) {
          const lines = new Set([...range.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top)));
          if (lines.size > 1) found.push(`"${text}" breaks over ${lines.size} lines`);
        }
      }
      return found;
    });
    assert.deepEqual(problems, []);
    s.assertNoPageErrors();
  });
}

test('size column is right-aligned, progress display hidden, footer dated', async (t) => {
  const s = await openSession(t, browser, { files: tree });
  await s.page.goto(s.server.url + '/');
  const facts = await s.page.evaluate(() => {
    const style = (el) => getComputedStyle(el);
    return {
      sizeAligns: [...document.querySelectorAll('th.file-size, td.file-size')].map((el) => style(el).textAlign),
      progressDisplay: style(document.getElementById('progressContainer')).display,
      barWidth: document.getElementById('progressBar').getBoundingClientRect().width,
      footer: document.querySelector('.footer').textContent.trim(),
      status: document.getElementById('progressStatus').textContent,
      filename: document.getElementById('progressFilename').textContent,
      percent: document.getElementById('progressPercent').textContent,
      size: document.getElementById('progressSize').textContent,
      error: document.getElementById('progressError').textContent,
      chooserRequired: document.getElementById('file').required,
      buttonText: document.getElementById('uploadButton').textContent.trim(),
    };
  });
  assert.ok(facts.sizeAligns.length >= 4, 'heading and three rows');
  for (const align of facts.sizeAligns) assert.equal(align, 'right');
  assert.equal(facts.progressDisplay, 'none');
  assert.equal(facts.barWidth, 0);
  assert.match(facts.footer, /^Powered by brannoc \| \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.deepEqual(
    [facts.filename, facts.percent, facts.size, facts.status, facts.error],
    ['准备上传...', '0%', '0 / 0', '等待开始...', ''],
  );
  assert.equal(facts.chooserRequired, true);
  assert.equal(facts.buttonText, '上传文件');
  s.assertNoPageErrors();
});

test('a name holding <, &, quotes, a space and Chinese shows as written and its link works', async (t) => {
  const s = await openSession(t, browser, { files: tree });
  await s.page.goto(s.server.url + '/');
  const names = await s.page.evaluate(() =>
    [...document.querySelectorAll('table a')].map((a) => a.textContent.replace(/^\s*\S+\s*/u, '').trim()));
  assert.ok(names.includes(awkwardName), `names shown: ${JSON.stringify(names)}`);
  const link = s.page.locator('table a', { hasText: awkwardName });
  await Promise.all([s.page.waitForURL((url) => url.pathname !== '/'), link.click()]);
  const body = await s.page.evaluate(() => document.body.innerText);
  assert.equal(body.trim(), awkwardContent.trim());
});

test('the page script sizes like the listing with the tenth rounded half up, and makes progress ids', async (t) => {
  const s = await openSession(t, browser, { files: tree });
  await s.page.goto(s.server.url + '/docs/');
  const result = await s.page.evaluate(() => ({
    sizes: [0, 1023, 1024, 1075, 1280, 1048575, 1048576, 1572864, 1073741824, 3758096384, -5].map(formatFileSize),
    ids: Array.from({ length: 50 }, generateProgressId),
    directoryPath,
    now: Date.now(),
  }));
  assert.deepEqual(result.sizes, [
    '0 B', '1023 B', '1.0 KB', '1.0 KB', '1.3 KB', '1024.0 KB', '1.0 MB', '1.5 MB', '1.0 GB', '3.5 GB', '-5 B',
  ]);
  for (const id of result.ids) {
    const m = /^prog_(\d{13,})_(\d{1,4})$/.exec(id);
    assert.ok(m, `progress id ${id}`);
    assert.ok(Math.abs(Number(m[1]) - result.now) < 5000, 'milliseconds since the epoch');
    assert.ok(!(m[2].length > 1 && m[2].startsWith('0')), 'no leading zeros');
  }
  assert.equal(result.directoryPath, '/docs/');
  s.assertNoPageErrors();
});
