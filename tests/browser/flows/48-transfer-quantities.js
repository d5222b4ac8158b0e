// A transfer moves stock at cost: its form and list show quantities only,
// with no price, tax or amount column, no amount total and no amount
// filter; 合计数量 stays. A stock count keeps its price.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, expectText, expectNotice, signedInAdmin, keepScreenshot, pickItem, TODAY, entryCard, entryLines,
  openEntryPage
} = require('../lib/flow');

function list(page) { return page.locator('[data-role="list"]'); }

async function seed(client) {
  const w2 = await client.ok('POST', '/api/warehouses', { code: 'W2', name: '二号仓' });
  const items = [];
  for (const [code, name] of [['G1', '苹果'], ['G2', '香蕉'], ['G3', '橙子']]) {
    items.push(await client.ok('POST', '/api/items', { code, name, tax_rate_bp: 1300 }));
  }
  await client.ok('POST', '/api/documents', {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, biz_category: 'OTHER', request_id: 'stock',
    lines: items.map((it) => ({ item_id: it.id, qty: '50', price_cents: 1234 }))
  });
  await client.ok('POST', '/api/documents', {
    doc_type: 'STK_TRF', warehouse_id: 1, target_warehouse_id: w2.id, doc_date: TODAY, request_id: 'moved',
    lines: [{ item_id: items[0].id, qty: '5', price_cents: 0 }]
  });
  // A draft an older form stored with a price on its line.
  const draft = await client.ok('POST', '/api/documents', {
    doc_type: 'STK_TRF', warehouse_id: 1, target_warehouse_id: w2.id, doc_date: TODAY, save_as_draft: true,
    request_id: 'draft', lines: [{ item_id: items[2].id, qty: '2', price_cents: 700, tax_rate_bp: 1300 }]
  });
  return { w2, items, draft };
}

// Every text the form's header, lines and totals show, with the inputs' kinds.
async function formWords(page) {
  return entryCard(page).evaluate((el) => ({
    text: el.textContent,
    fields: Array.from(el.querySelectorAll('[data-role="lines"] [data-l]')).map((f) => f.getAttribute('data-l'))
  }));
}

const PRICE_WORDS = /单价|金额|税|价税/;

test('the transfer form and list show quantities only; a stock count keeps its price', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { w2, items, draft } = await seed(client);
  // An amount filter left open by an older page.
  await page.evaluate(() => localStorage.setItem('mv.docFilter.STK_TRF', JSON.stringify({
    keyword: '', date_from: '', date_to: '', status: '', amount_min: '5', amount_max: '', amount_open: true
  })));
  const listed = [];
  const posts = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/documents' && r.method() === 'GET') listed.push(u.searchParams);
    if (u.pathname.startsWith('/api/documents') && r.method() !== 'GET' && r.postData()) posts.push(JSON.parse(r.postData()));
  });
  await openEntryPage(page, 'transfer', '库存调拨');

  equal(await page.locator('[data-role="lines"] thead th').allTextContents(), ['商品', '数量', ''], 'line headings');
  await entryCard(page).locator('[data-f="target_warehouse_id"]').selectOption(String(w2.id));
  await pickItem(entryLines(page).nth(0), 'G1', items[0].id);
  await page.keyboard.type('3');
  await page.keyboard.press('Enter');
  await pickItem(entryLines(page).nth(1), 'G2', items[1].id);
  await expectText(entryCard(page).locator('[data-role="totals"]'), '合计数量 4', 'totals: the quantity only');
  const words = await formWords(page);
  ok(!PRICE_WORDS.test(words.text), `no price, tax or amount on the form: ${words.text}`);
  equal([...new Set(words.fields)], ['item', 'qty', 'unit'], 'line fields');

  // The list: no amount column, total or filter; the open filter is not sent.
  await expectText(list(page).locator('[data-role="doc-summary"]'), '共 2 张', 'list summary');
  equal(await list(page).locator('thead th').allTextContents(),
    ['单据号', '日期', '调出仓库', '调入仓库', '备注', '数量', '状态', '操作'], 'list headings');
  equal(await list(page).locator('[data-list="amount"], [data-role="doc-amounts"], [name="amount_min"]').count(), 0,
    'no amount filter');
  ok(!PRICE_WORDS.test(await list(page).evaluate((el) => el.textContent)), 'no amount word in the list');
  ok(listed.length > 0 && listed.every((q) => q.get('amount_min') === '' && q.get('amount_max') === ''),
    'no amount bound asked');
  await keepScreenshot(page, 'transfer-quantities-1280');
  await page.setViewportSize({ width: 375, height: 800 });
  await keepScreenshot(page, 'transfer-quantities-375');
  await page.setViewportSize({ width: 1280, height: 800 });

  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：/, 'ok');
  equal(posts[0].lines, [
    { item_id: items[0].id, qty: '3', price_cents: 0, tax_rate_bp: 0, price_includes_tax: false },
    { item_id: items[1].id, qty: '1', price_cents: 0, tax_rate_bp: 0, price_includes_tax: false }
  ], 'lines sent: quantities, no price');
  await expectText(list(page).locator('[data-role="doc-summary"]'), '共 3 张', 'the new transfer listed');

  // A stored draft opens without its old price and is saved without it.
  await list(page).locator(`tr[data-id="${draft.id}"] [data-row="edit"]`).click();
  await expectNotice(page, `正在编辑草稿 ${draft.doc_no}`, 'ok');
  equal([...new Set((await formWords(page)).fields)], ['item', 'qty', 'unit'], 'the draft\'s line fields');
  await expectText(entryCard(page).locator('[data-role="totals"]'), '合计数量 2', 'the draft\'s totals');
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, '已保存并审核', 'ok');
  equal(posts[posts.length - 2].lines,
    [{ item_id: items[2].id, qty: '2', price_cents: 0, tax_rate_bp: 0, price_includes_tax: false }], 'the draft\'s lines sent');

  // A stock count values a gain at its price: the price, tax and amounts stay.
  await openEntryPage(page, 'stocktake', '库存盘点');
  equal(await page.locator('[data-role="lines"] thead th').allTextContents(),
    ['商品', '数量', '单价（元）', '金额（录入价）', '税率（%）', '含税', '税额（元）', '价税合计（元）', ''], 'count headings');
  await expectText(entryCard(page).locator('[data-role="totals"]'), '合计数量 0，金额 0.00，税额 0.00，价税合计 0.00', 'count totals');
  await expectText(list(page).locator('[data-role="doc-summary"]'), /^共 0 张，合计金额 0\.00 元$/, 'count list summary');
  equal(await list(page).locator('[data-list="amount"]').count(), 1, 'the count list keeps its amount filter');
  noPageErrors(ctx);
});
