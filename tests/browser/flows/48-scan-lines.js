// Scans on a document form, typed as a scanner types (keys 5 ms apart, the
// next code 150 ms later): each scan is a line of quantity 1, also when the
// code lands in the quantity the last scan focused and when the server is
// slow to answer; a valid quantity stays a quantity; any other quantity is
// marked on its line, counts in no total and stops the save with the line's
// number; a refusal for want of stock marks every line of that item.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, signedInAdmin, keepScreenshot, holdRoute, pickItem, TODAY, entryCard,
  entryLines, openEntryPage
} = require('../lib/flow');

function totals(page) { return entryCard(page).locator('[data-role="totals"]'); }

// Items SP00010-SP00015 with barcodes 690000000010-15, a stock of each in
// 主仓库 (SP00015 only 1), an item coded "25" (a valid quantity), a customer.
async function seed(client) {
  const items = {};
  for (let n = 10; n <= 15; n++) {
    const code = `SP000${n}`;
    items[code] = await client.ok('POST', '/api/items', { code, name: `青柚${n}号`, barcode: `6900000000${n}` });
  }
  items['25'] = await client.ok('POST', '/api/items', { code: '25', name: '二十五号' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, biz_category: 'OTHER', request_id: 'stock',
    lines: Object.keys(items).map((code) => ({ item_id: items[code].id, qty: code === 'SP00015' ? '1' : '100', price_cents: 500 }))
  });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });
  return { items, customer };
}

// What the lines hold: [item id or '', quantity text] per row.
async function lines(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('[data-role="lines"] tbody tr')).map((tr) => [
    tr.querySelector('[data-l="item"]').value, tr.querySelector('[data-l="qty"]').value]));
}

// Where the focus is: the row (from 1), the field, and whether its whole text is selected.
async function focusPlace(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const tr = el && el.closest('[data-role="lines"] tbody tr');
    if (!tr) return null;
    const rows = Array.from(tr.parentNode.rows);
    const field = el.hasAttribute('data-item-text') ? 'item' : el.getAttribute('data-l');
    const whole = el.selectionStart === 0 && el.selectionEnd === el.value.length && el.value.length > 0;
    return { row: rows.indexOf(tr) + 1, field, selected: whole };
  });
}

async function scan(page, code) {
  await page.keyboard.type(code, { delay: 5 });
  await page.keyboard.press('Enter');
}

// Three scans 150 ms apart from the first line's item field.
async function scanThree(page) {
  await entryLines(page).nth(0).locator('[data-item-text]').focus();
  await scan(page, '690000000011');
  await page.waitForTimeout(150);
  await scan(page, '690000000012');
  await page.waitForTimeout(150);
  await scan(page, '690000000013');
}

async function expectThreeScanned(page, items, what) {
  const want = [[String(items.SP00011.id), '1'], [String(items.SP00012.id), '1'], [String(items.SP00013.id), '1']];
  await waitUntil(async () => {
    const seen = { lines: await lines(page), focus: await focusPlace(page) };
    const settled = JSON.stringify(seen.lines) === JSON.stringify(want) && seen.focus && seen.focus.row === 3;
    return { ok: settled, seen };
  }, `${what}: three lines of quantity 1`);
  equal(await focusPlace(page), { row: 3, field: 'qty', selected: true }, `${what}: the third line's quantity, selected`);
  await expectText(totals(page), '合计数量 3，金额 0.00，税额 0.00，价税合计 0.00', `${what}: totals`);
  equal(await entryCard(page).locator('[aria-invalid="true"]').count(), 0, `${what}: no line marked`);
}

test('scans typed like a scanner: every scan a line of quantity 1, with a quick and a slow server', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items } = await seed(client);
  await openEntryPage(page, 'sales', '销售出库');

  await scanThree(page);
  await expectThreeScanned(page, items, 'quick answers');
  await keepScreenshot(page, 'scan-lines-1280');

  // The server answers no exact look-up until all three codes are typed:
  // the keys wait for each answer and land where it leaves the focus.
  for (let n = 3; n > 0; n--) await entryLines(page).nth(n - 1).locator('[data-action="remove-line"]').click();
  await page.click('[data-action="add-line"]');
  equal(await lines(page), [['', '']], 'one empty line');
  const held = await holdRoute(page, '**/api/items?exact=*');
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/items?exact=')) asked.push(new URL(r.url()).searchParams.get('exact')); });
  await scanThree(page);
  await page.keyboard.type('2');   // a count typed after the last scan: the third line's quantity
  await waitUntil(async () => ({ ok: asked.length === 1 }), 'the first look-up sent');
  equal(await lines(page), [['', '']], 'nothing typed into the form while the look-up is out');
  await held.release();
  const want = [[String(items.SP00011.id), '1'], [String(items.SP00012.id), '1'], [String(items.SP00013.id), '2']];
  await waitUntil(async () => {
    const seen = await lines(page);
    return { ok: JSON.stringify(seen) === JSON.stringify(want), seen };
  }, 'slow answers: three lines, the count on the third');
  equal(asked, ['690000000011', '690000000012', '690000000013'], 'one look-up per scan, in order');
  equal(await focusPlace(page), { row: 3, field: 'qty', selected: false }, 'the focus after the count');
  await expectText(totals(page), '合计数量 4，金额 0.00，税额 0.00，价税合计 0.00', 'totals after slow answers');
  noPageErrors(ctx);
});

test('a valid quantity stays a quantity; any other is marked, counts in no total and stops the save', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seed(client);
  await openEntryPage(page, 'sales', '销售出库');
  await entryCard(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await scanThree(page);
  await expectThreeScanned(page, items, 'three scans');

  // "25" is an item's code, and a quantity: the quantity wins.
  await page.keyboard.type('25');
  await page.keyboard.press('Enter');
  await waitUntil(async () => ({ ok: (await lines(page)).length === 4 }), 'Enter in the last quantity adds a line');
  equal((await lines(page)).slice(0, 3).map((l) => l[1]), ['1', '1', '25'], 'the quantity 25 kept');
  equal((await lines(page))[3], ['', ''], 'a new empty line, not item 25');
  equal(await focusPlace(page), { row: 4, field: 'item', selected: false }, 'the new line\'s item field');

  // Neither a quantity nor an item: marked on its line, in no total, said.
  const second = entryLines(page).nth(1).locator('[data-l="qty"]');
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/documents') posts.push(JSON.parse(r.postData()));
  });
  for (const text of ['690000009999', '1.00005', '0', 'abc']) {
    await second.fill(text);
    equal(await focusPlace(page), { row: 2, field: 'qty', selected: false }, `${text}: typed`);
    await second.press('Enter');
    // The refusal selects the text for a retry (after the look-up's answer, where one is asked).
    await waitUntil(async () => {
      const seen = await focusPlace(page);
      return { ok: JSON.stringify(seen) === JSON.stringify({ row: 2, field: 'qty', selected: true }), seen };
    }, `${text}: the quantity selected for a retry`);
    await expectNotice(page, '第 2 行数量无效', 'error');
    equal(await second.getAttribute('aria-invalid'), 'true', `${text}: the quantity marked`);
    equal(await lines(page).then((l) => l.length), 4, `${text}: no line added`);
    await expectText(totals(page), '合计数量 26，金额 0.00，税额 0.00，价税合计 0.00', `${text}: in no total`);
  }
  equal(await entryCard(page).locator('[aria-invalid="true"]').count(), 1, 'only that line marked');
  await keepScreenshot(page, 'scan-lines-marked-1280');
  await page.setViewportSize({ width: 375, height: 800 });
  await second.scrollIntoViewIfNeeded();
  await keepScreenshot(page, 'scan-lines-marked-375');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, '第 2 行数量无效', 'error');
  equal((await focusPlace(page) || {}).row, 2, 'the save points at the line');
  equal((await focusPlace(page) || {}).field, 'qty', 'the save points at the quantity');
  equal(posts.length, 0, 'nothing sent');

  // Mended: the mark goes, the total counts it, the document is saved.
  await second.fill('2');
  equal(await second.getAttribute('aria-invalid'), null, 'the mark gone');
  await expectText(totals(page), '合计数量 28，金额 0.00，税额 0.00，价税合计 0.00', 'counted once valid');
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：/, 'ok');
  equal(posts[0].lines.map((l) => [l.item_id, l.qty]),
    [[items.SP00011.id, '1'], [items.SP00012.id, '2'], [items.SP00013.id, '25']], 'lines saved');
  noPageErrors(ctx);
});

test('a refusal for want of stock marks every line of that item', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items } = await seed(client);
  await openEntryPage(page, 'sales', '销售出库');
  // SP00015 (1 in stock) on lines 1 and 3, SP00010 between them, by code
  // and count.
  for (const [n, code] of [[0, 'SP00015'], [1, 'SP00010'], [2, 'SP00015']]) {
    await pickItem(entryLines(page).nth(n), code, items[code].id);
    await page.keyboard.type('1');
    await page.keyboard.press('Enter');
  }
  await waitUntil(async () => ({ ok: (await lines(page)).length === 4, seen: await lines(page) }), 'three lines and a new one');
  equal((await lines(page)).map((l) => l[0]),
    [String(items.SP00015.id), String(items.SP00010.id), String(items.SP00015.id), ''], 'the items');
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^库存不足：SP00015 青柚15号 可用 /, 'error');
  const marked = await page.evaluate(() => Array.from(document.querySelectorAll('[data-role="lines"] tbody tr'))
    .map((tr) => tr.querySelector('[data-l="qty"]').getAttribute('aria-invalid') === 'true'));
  equal(marked, [true, false, true, false], 'both lines of SP00015 marked, the others not');
  equal(await focusPlace(page), { row: 1, field: 'qty', selected: false }, 'the first marked line focused');
  await keepScreenshot(page, 'scan-lines-short-1280');

  // One of them removed: the other's mark stays until it is saved again.
  await entryLines(page).nth(2).locator('[data-action="remove-line"]').click();
  equal(await entryLines(page).nth(0).locator('[data-l="qty"]').getAttribute('aria-invalid'), 'true', 'still marked');
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：/, 'ok');
  equal(await entryCard(page).locator('[aria-invalid="true"]').count(), 0, 'no mark on the fresh form');
  const docs = await client.ok('GET', '/api/documents?doc_type=SAL_OUT');
  const list = Array.isArray(docs) ? docs : docs.rows;
  ok(list.length === 1, 'one sales issue stored');
  noPageErrors(ctx);
});
