// Item search in Chromium: every item field searches the server by code,
// name or any barcode and lists at most 50 matches, the newest answer only;
// Enter takes the exact code or barcode (a scanner types it and Enter), else
// the highlighted match; Enter in the last quantity adds a line. The item
// page asks the server one page at a time; other lists page in the browser.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin, keepScreenshot, pickItem
} = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

function entry(page) { return page.locator('[data-role="entry"]'); }
function lineRows(page) { return page.locator('[data-role="lines"] tbody tr'); }
function menuOptions(page) { return page.locator('.item-menu .item-option'); }

async function activeRole(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el) return '';
    if (el.hasAttribute('data-item-text')) return 'item-text';
    return el.getAttribute('data-l') || el.getAttribute('data-f') || el.tagName;
  });
}

async function expectFocus(page, role, what) {
  await waitUntil(async () => {
    const seen = await activeRole(page);
    return { ok: seen === role, seen };
  }, `${what}: focus on ${role}`);
}

// 60 apples (more than one list of matches), a banana with two barcodes, and
// an item whose code is another item's barcode.
async function seedItems(client) {
  const items = {};
  for (let i = 1; i <= 60; i++) {
    const code = `P${String(i).padStart(3, '0')}`;
    items[code] = await client.ok('POST', '/api/items', { code, name: `苹果${i}号`, tax_rate_bp: 900 });
  }
  items.X1 = await client.ok('POST', '/api/items', { code: 'X1', name: '香蕉', spec: '一级' });
  await client.ok('PUT', `/api/items/${items.X1.id}/barcodes`, { barcodes: ['6901111', '6902222'] });
  items.Y1 = await client.ok('POST', '/api/items', { code: 'Y1', name: '梨' });
  await client.ok('PUT', `/api/items/${items.Y1.id}/barcodes`, { barcodes: ['P001X'] });
  return items;
}

async function openSales(page) {
  await navigate(page, 'sales', '销售出库');
  await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), 'form ready');
}

test('item fields: name, code and barcode search, 50 matches at most, scanner + Enter, Enter adds a line', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const items = await seedItems(client);
  const searches = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/api/items') searches.push(url.search);
  });
  await openSales(page);
  equal(searches.filter((s) => s === '' || s === '?'), [], 'the whole item list is never read');

  const first = lineRows(page).nth(0);
  const text = first.locator('[data-item-text]');
  // A name: the one match, listed with its barcodes; ↓ and Enter take it.
  await text.fill('香蕉');
  await waitUntil(async () => ({ ok: (await menuOptions(page).count()) === 1 }), 'one match for 香蕉');
  equal(await menuOptions(page).first().locator('span').allTextContents(), ['X1 香蕉 一级', '6901111 / 6902222'],
    'match text with its barcodes');
  await text.press('Enter');
  await expectFocus(page, 'qty', 'after Enter on a name');
  equal(await first.locator('[data-l="item"]').inputValue(), String(items.X1.id), 'banana chosen');
  equal(await text.inputValue(), 'X1 香蕉 一级', 'the field shows the chosen item');

  // Many matches: 50 shown, in code order, with the hint to type more.
  await text.fill('苹果');
  await waitUntil(async () => ({ ok: (await menuOptions(page).count()) === 50 }), '50 matches');
  await expectText(page.locator('.item-menu .item-menu-more'), '只显示前 50 个匹配，请输入更多字符', 'more hint');
  equal(await menuOptions(page).nth(0).locator('span').first().textContent(), 'P001 苹果1号', 'first match');
  await keepScreenshot(page, 'item-search-menu-1280');
  await text.press('ArrowDown');
  await text.press('ArrowDown');
  await text.press('Enter');
  await expectFocus(page, 'qty', 'after Enter on the highlighted match');
  equal(await first.locator('[data-l="item"]').inputValue(), String(items.P003.id), 'the highlighted third match');
  equal(await first.locator('[data-l="rate"]').inputValue(), '9', 'the item\'s rate taken');

  // Enter in the last quantity adds a line with its item field focused.
  await first.locator('[data-l="qty"]').fill('2');
  await first.locator('[data-l="qty"]').press('Enter');
  await waitUntil(async () => ({ ok: (await lineRows(page).count()) === 2 }), 'a second line');
  await expectFocus(page, 'item-text', 'the new line');

  // A scanner: the barcode typed key by key and Enter, before any list shows.
  await page.keyboard.type('6902222', { delay: 5 });
  await page.keyboard.press('Enter');
  await expectFocus(page, 'qty', 'after a scan');
  equal(await lineRows(page).nth(1).locator('[data-l="item"]').inputValue(), String(items.X1.id), 'scanned banana');
  await page.keyboard.type('3');
  await page.keyboard.press('Enter');
  await waitUntil(async () => ({ ok: (await lineRows(page).count()) === 3 }), 'a third line');

  // A code equal to another item's barcode's start is no barcode match; the
  // exact code wins over the highlighted first match.
  const third = lineRows(page).nth(2);
  await third.locator('[data-item-text]').fill('P001');
  await waitUntil(async () => ({ ok: (await menuOptions(page).count()) === 2 }), 'P001 and the pear listed');
  await third.locator('[data-item-text]').press('ArrowDown');
  await third.locator('[data-item-text]').press('Enter');
  await expectFocus(page, 'qty', 'after an exact code');
  equal(await third.locator('[data-l="item"]').inputValue(), String(items.P001.id), 'the exact code, not the highlight');
  // An exact barcode of the pear, typed and Enter at once.
  await pickItem(third, 'P001X', items.Y1.id);

  // No match: the message, the text kept and selected for the next scan.
  await third.locator('[data-item-text]').fill('999999');
  await third.locator('[data-item-text]').press('Enter');
  await expectNotice(page, '未找到编码或条码为「999999」的商品', 'error');
  equal(await activeRole(page), 'item-text', 'focus stays in the item field');
  equal(await third.locator('[data-l="item"]').inputValue(), String(items.Y1.id), 'the earlier choice kept');
  // Leaving the field shows the chosen item again.
  await third.locator('[data-l="price"]').focus();
  equal(await third.locator('[data-item-text]').inputValue(), 'Y1 梨', 'text back to the chosen item');

  // A blank last line does not block the save; the document has three lines.
  await page.click('[data-action="add-line"]');
  await expectFocus(page, 'item-text', 'the added line');
  await entry(page).locator('[data-f="partner_id"]').selectOption({ index: 0 });
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/documents') posts.push(JSON.parse(r.postData()));
  });
  await page.click('[data-action="save-draft"]');
  await expectNotice(page, /^已存为草稿：/, 'ok');
  equal(posts[0].lines.map((l) => [l.item_id, l.qty]), [[items.P003.id, '2'], [items.X1.id, '3'], [items.Y1.id, '1']],
    'lines sent');
  noPageErrors(ctx);
});

test('item search draws only the newest answer', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await seedItems(client);
  await openSales(page);
  // The answer for "P0" comes after the answer for "P05".
  let held = null;
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route('**/api/items?q=P0&*', async (route) => {
    held = true;
    await gate;
    await route.continue();
  });
  const text = lineRows(page).nth(0).locator('[data-item-text]');
  await text.fill('P0');
  await waitUntil(async () => ({ ok: held === true }), 'the first search sent');
  await text.fill('P05');
  await waitUntil(async () => ({ ok: (await menuOptions(page).count()) === 10 }), 'P050-P059 listed');
  const answered = page.waitForResponse((r) => r.url().includes('q=P0&'));
  release();
  await answered;
  await page.waitForTimeout(300);
  equal(await menuOptions(page).count(), 10, 'the older answer is not drawn');
  equal(await menuOptions(page).first().locator('span').first().textContent(), 'P050 苹果50号', 'still the newest');
  noPageErrors(ctx);
});

test('report filters: the item is searched; a barcode + Enter filters the stock balance', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const items = await seedItems(client);
  await client.ok('POST', '/api/documents', {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, biz_category: 'OTHER',
    lines: [{ item_id: items.X1.id, qty: '5', price_cents: 100 }, { item_id: items.P001.id, qty: '7', price_cents: 100 }]
  });
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/reports/stock-balance')) asked.push(new URL(r.url()).search); });
  await navigate(page, 'reports', '报表');
  const card = page.locator('[data-report="stock-balance"]');
  const stockRows = card.locator('tbody tr:not(.total-row)');
  await waitUntil(async () => ({ ok: (await stockRows.count()) === 2 }), 'both items in stock');
  await pickItem(card, '6901111', items.X1.id);
  await waitUntil(async () => ({ ok: asked.some((q) => q.includes(`item_id=${items.X1.id}&`)) }), 'asked for the banana');
  await waitUntil(async () => ({ ok: (await stockRows.count()) === 1 }), 'one row');
  await keepScreenshot(page, 'item-filter-stock-balance-1280');
  // Emptied: all items again.
  await card.locator('[data-item-text]').fill('');
  await card.locator('[data-item-text]').press('Enter');
  await waitUntil(async () => ({ ok: (await stockRows.count()) === 2 }), 'all items again');
  equal(await card.locator('.item-pick input[type="hidden"]').inputValue(), '0', 'nothing chosen');

  await navigate(page, 'sales-report', '销售报表');
  const salesAsked = [];
  page.on('request', (r) => { if (r.url().includes('/api/reports/sales-')) salesAsked.push(new URL(r.url()).search); });
  const filters = page.locator('main .filters');
  await filters.locator('[data-item-text]').fill('香');
  await waitUntil(async () => ({ ok: (await menuOptions(page).count()) === 1 }), 'the banana listed');
  await filters.locator('[data-item-text]').press('Enter');
  await waitUntil(async () => ({ ok: salesAsked.some((q) => q.includes(`item_id=${items.X1.id}&`)) }), 'sales filtered');
  noPageErrors(ctx);
});

test('item page asks the server page by page; other lists page 50 rows in the browser', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const items = await seedItems(client);
  for (let i = 1; i <= 55; i++) {
    await client.ok('POST', '/api/warehouses', { code: `W${String(i).padStart(2, '0')}`, name: `仓${i}` });
  }
  const asked = [];
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname === '/api/items') asked.push(u.search); });
  await navigate(page, 'unit', '计量单位');
  await navigate(page, 'item', '商品');
  const rows = page.locator('main table[data-role="table"] tbody tr');
  await waitUntil(async () => ({ ok: (await rows.count()) === 50 }), '50 items shown');
  await expectText(page.locator('[data-role="page-text"]'), '第 1–50 条', 'first page');
  ok(asked.includes('?limit=51&offset=0'), `first page asked: ${asked.join(' ')}`);
  await page.click('[data-action="page-next"]');
  await expectText(page.locator('[data-role="page-text"]'), '第 51–62 条', 'second page');
  equal(await rows.count(), 12, 'the rest');
  ok(asked.includes('?limit=51&offset=50'), 'second page asked of the server');
  ok(await page.locator('[data-action="page-next"]').isDisabled(), 'no page after the last');
  await keepScreenshot(page, 'item-page-paged-1280');

  // A search starts at the first page, on the server.
  await page.fill('[data-filter="q"]', '6902222');
  await page.press('[data-filter="q"]', 'Enter');
  await waitUntil(async () => ({ ok: (await rows.count()) === 1 }), 'the barcode found');
  equal((await rows.first().locator('td').allTextContents()).slice(0, 2), ['X1', '香蕉'], 'found by barcode');
  ok(asked.includes('?q=6902222&limit=51&offset=0'), `search asked: ${asked.slice(-2).join(' ')}`);
  ok(await page.locator('[data-role="pager"]').isHidden(), 'one page: no pager');
  equal(items.X1.code, 'X1');

  // Warehouses: the whole list read once, 50 rows a page.
  await navigate(page, 'warehouse', '仓库');
  const whRows = page.locator('main table[data-role="table"] tbody tr');
  await waitUntil(async () => ({ ok: (await whRows.count()) === 50 }), '50 warehouses shown');
  await expectText(page.locator('[data-role="page-text"]'), '第 1–50 条，共 56 条', 'count of the whole list');
  await page.click('[data-action="page-next"]');
  await expectText(page.locator('[data-role="page-text"]'), '第 51–56 条，共 56 条', 'browser page two');
  equal(await whRows.count(), 6, 'the rest of the warehouses');
  await page.setViewportSize({ width: 375, height: 800 });
  await keepScreenshot(page, 'warehouse-page-paged-375');
  noPageErrors(ctx);
});

test('item search at 375 px: the list fits the screen', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await seedItems(client);
  await openSales(page);
  await page.setViewportSize({ width: 375, height: 800 });
  const text = lineRows(page).nth(0).locator('[data-item-text]');
  await text.scrollIntoViewIfNeeded();
  await text.fill('苹果1');
  await waitUntil(async () => ({ ok: (await menuOptions(page).count()) === 11 }), 'eleven matches');
  const box = await page.locator('.item-menu').boundingBox();
  ok(box.x >= 0 && box.x + box.width <= 375, `menu within the screen: ${JSON.stringify(box)}`);
  await keepScreenshot(page, 'item-search-menu-375');
  noPageErrors(ctx);
});
