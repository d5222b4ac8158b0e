// What a form and its list show against what is saved: totals over the
// lines that have an item, the transfer with both warehouses and one note,
// the item list's first click on 编辑, master-data pages in the shop's words.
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
function listRows(page) { return page.locator('[data-role="list"] table tbody tr[data-id]'); }

async function openDocPage(page, key, title) {
  await navigate(page, key, title);
  await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), `${key} form ready`);
  await waitUntil(async () => ({ ok: (await page.locator('[data-role="list"] td.state.loading').count()) === 0 }), `${key} list`);
}

async function seedItems(client, count) {
  const items = [];
  for (let i = 1; i <= count; i++) {
    items.push(await client.ok('POST', '/api/items', { code: `F${String(i).padStart(3, '0')}`, name: `核对商品${i}` }));
  }
  return items;
}

test('line totals: the open scanner line counts in no total and shows no quantity', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const items = await seedItems(client, 3);
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'GY1', name: '青柚农场' });
  await openDocPage(page, 'purchase', '采购入库');
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(supplier.id));
  const totals = entry(page).locator('[data-role="totals"]');
  equal(await lineRows(page).nth(0).locator('[data-l="qty"]').inputValue(), '', 'the empty line shows no quantity');
  await expectText(totals, '合计数量 0，金额 0.00，税额 0.00，价税合计 0.00', 'nothing counted before an item');

  // As with a scanner: code, Enter, quantity, Enter (a new empty line).
  const quantities = ['2', '3', '4'];
  for (let i = 0; i < 3; i++) {
    const row = lineRows(page).nth(i);
    await pickItem(row, items[i].code, items[i].id);
    equal(await row.locator('[data-l="qty"]').inputValue(), '1', 'a chosen item starts at 1');
    await row.locator('[data-l="qty"]').fill(quantities[i]);
    await row.locator('[data-l="price"]').fill('1.5');
    await row.locator('[data-l="qty"]').press('Enter');
  }
  await waitUntil(async () => ({ ok: (await lineRows(page).count()) === 4 }), 'four rows, the last empty');
  equal(await lineRows(page).nth(3).locator('[data-l="qty"]').inputValue(), '', 'the open line shows no quantity');
  await expectText(totals, '合计数量 9，金额 13.50，税额 0.00，价税合计 13.50', 'totals of the three lines');
  await keepScreenshot(page, 'figures-scanner-totals-1280');

  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：\S+$/, 'ok');
  const saved = await client.ok('GET', '/api/documents?doc_type=PUR_IN&page=1');
  equal(saved.rows.map((r) => r.total_qty), ['9'], 'saved as counted on screen');
  noPageErrors(ctx);
});

test('transfer: one 备注 on every form without partners; list and print name both warehouses, no prices', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const [item] = await seedItems(client, 1);
  const south = await client.ok('POST', '/api/warehouses', { code: 'NAN', name: '南区仓' });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'GY1', name: '青柚农场' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id, request_id: 'seed-in',
    lines: [{ item_id: item.id, qty: '10', price_cents: 1250 }]
  });
  const transfer = await client.ok('POST', '/api/documents', {
    doc_type: 'STK_TRF', warehouse_id: 1, target_warehouse_id: south.id, doc_date: TODAY, remark: '补南区货架',
    request_id: 'seed-transfer', lines: [{ item_id: item.id, qty: '3', price_cents: 0 }]
  });

  for (const [key, title] of [['other-in', '其他入库'], ['other-out', '其他出库'], ['stocktake', '库存盘点'],
    ['transfer', '库存调拨']]) {
    await openDocPage(page, key, title);
    const labels = await entry(page).locator('.doc-head label.field > span').allTextContents();
    equal(labels.filter((t) => t === '备注').length, 1, `${title}: one 备注`);
    equal(await entry(page).locator('[data-role="lines"] thead th', { hasText: '备注' }).count(), 0,
      `${title}: no note in the line table`);
  }

  const headings = await page.locator('[data-role="list"] table thead th').allTextContents();
  ok(headings.indexOf('调出仓库') >= 0 && headings.indexOf('调入仓库') === headings.indexOf('调出仓库') + 1,
    `both warehouses listed: ${headings.join(',')}`);
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 1 }), 'transfer listed');
  const cells = await listRows(page).first().locator('td').allTextContents();
  const at = (title) => cells[headings.indexOf(title)];
  equal([at('调出仓库'), at('调入仓库'), at('备注')], ['主仓库', '南区仓', '补南区货架'], 'list row');
  await keepScreenshot(page, 'figures-transfer-1280');
  await page.setViewportSize({ width: 375, height: 812 });
  await keepScreenshot(page, 'figures-transfer-375');
  await page.setViewportSize({ width: 1280, height: 800 });

  // The print, as the list's 打印 button mounts it (the dialog itself is
  // replaced by a recorder).
  await page.evaluate(() => { window.print = () => { window.__printed = (window.__printed || 0) + 1; }; });
  await listRows(page).first().locator('[data-row="print"]').click();
  await waitUntil(async () => ({ ok: (await page.evaluate(() => window.__printed)) === 1 }), 'printed');
  await expectText(page.locator('.print-view .print-title'), '库存调拨单', 'title');
  const printed = await page.locator('.print-view .print-table').first().locator('thead th').allTextContents();
  equal(printed, ['序号', '商品编码', '商品名称', '规格', '单位', '数量'], 'no price, amount or tax columns');
  const fields = await page.locator('.print-view .print-fields > div').allTextContents();
  equal(fields, [`单号：${transfer.doc_no}`, `日期：${TODAY}`, '调出仓库：主仓库', '调入仓库：南区仓', '备注：补南区货架',
    '状态：已审核'], 'header fields');
  await expectText(page.locator('.print-view .print-subtitle'),
    `单号 ${transfer.doc_no}；日期 ${TODAY}；调出仓库 主仓库；调入仓库 南区仓；状态 已审核`, 'subtitle');
  await expectText(page.locator('.print-view .print-totals'), '合计数量 3', 'quantity only');
  noPageErrors(ctx);
});

test('items: after a search the first click on 编辑 opens the form', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await seedItems(client, 12);
  await navigate(page, 'item', '商品');
  const rows = page.locator('main table[data-role="table"] tbody tr[data-id]');
  await waitUntil(async () => ({ ok: (await rows.count()) === 12 }), 'all items listed');
  for (const code of ['F007', 'F011']) {
    const search = page.locator('[data-filter="q"]');
    await search.fill(code);
    await search.press('Enter');
    await waitUntil(async () => {
      const texts = await rows.allTextContents();
      return { ok: texts.length === 1 && texts[0].includes(code), seen: texts };
    }, `search for ${code}`);
    let reads = 0;
    const counter = (r) => { if (new URL(r.url()).pathname === '/api/items' && r.method() === 'GET') reads += 1; };
    page.on('request', counter);
    await rows.first().locator('[data-action="edit"]').click();
    await waitUntil(async () => ({ ok: await page.locator('[data-role="form-card"]').isVisible() }), 'form opened by one click');
    equal(await page.locator('[data-role="form"] [data-field="code"]').inputValue(), code, 'the clicked item');
    page.off('request', counter);
    equal(reads, 0, 'the list is not read again');
    await page.click('[data-action="cancel"]');
  }
  noPageErrors(ctx);
});

test('master data: subtitles say what each page keeps, never a route', async (ctx) => {
  const { page } = await signedInAdmin(ctx);
  const pages = [['item', '商品'], ['unit', '计量单位'], ['warehouse', '仓库'], ['customer', '客户'], ['supplier', '供应商'],
    ['employee', '职员'], ['fund_account', '资金账户']];
  for (const [key, title] of pages) {
    await navigate(page, key, title);
    const subs = await page.locator('main > section.page .page-head .page-sub').allTextContents();
    ok(subs.every((t) => !/\/api\/|^\s*$/.test(t)), `${title}: ${JSON.stringify(subs)}`);
  }
  await keepScreenshot(page, 'figures-fund-accounts-1280');
  noPageErrors(ctx);
});
