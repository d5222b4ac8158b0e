// Document pages as a shop owner meets them: a list whose first load fails
// says so and offers 重试, a saved form puts the cursor where the next
// document starts, and codes read as words (document kinds, settlement
// states, merged records).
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

async function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    if (el.hasAttribute('data-item-text')) {
      const rows = Array.from(document.querySelectorAll('[data-role="lines"] tbody tr'));
      return `item-text of line ${rows.indexOf(el.closest('tr')) + 1}`;
    }
    return el.getAttribute('data-f') || el.getAttribute('data-l') || el.tagName;
  });
}

async function expectFocus(page, expected, what) {
  await waitUntil(async () => {
    const seen = await focused(page);
    return { ok: seen === expected, seen };
  }, `${what}: focus on ${expected}`);
}

// Answers every matching request with a server failure until lifted.
async function failRoute(page, pattern) {
  const handler = (route) => route.fulfill({
    status: 500, contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ code: 'INTERNAL', message: '服务器内部错误' })
  });
  await page.route(pattern, handler);
  return () => page.unroute(pattern, handler);
}

// [key, title, the list's count line]: a transfer has no amount to total.
const LIST_PAGES = [['sales', '销售出库', /^共 \d+ 张，合计金额 /], ['sales-orders', '销售订单', /^共 \d+ 张，合计金额 /],
  ['transfer', '库存调拨', /^共 \d+ 张$/]];

test('a failed first load of the document list shows the message and 重试, which loads it', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'G1', name: '苹果' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, biz_category: 'OTHER', request_id: 'seed',
    lines: [{ item_id: item.id, qty: '5', price_cents: 100 }]
  });
  for (const [key, title, counted] of LIST_PAGES) {
    const lift = await failRoute(page, '**/api/documents?*');
    await navigate(page, key, title);
    const list = page.locator('[data-role="list"]');
    await expectText(list.locator('td.state.error .state-text'), '服务器内部错误', `${key}: the failure in the list`);
    equal(await list.locator('[data-role="doc-summary"]').textContent(), '', `${key}: no count claimed`);
    ok(await entry(page).locator('[data-role="entry-body"]').isVisible(), `${key}: the form still usable`);
    if (key === 'sales') {
      await keepScreenshot(page, 'doc-list-failed-1280');
      await page.setViewportSize({ width: 375, height: 800 });
      await list.scrollIntoViewIfNeeded();
      await keepScreenshot(page, 'doc-list-failed-375');
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    await lift();
    await list.locator('[data-state-retry]').click();
    await waitUntil(async () => ({ ok: (await list.locator('td.state.error, td.state.loading').count()) === 0 }),
      `${key}: loaded after 重试`);
    await expectText(page.locator('#notice'), '', `${key}: the failure's notice gone`);
    await expectText(list.locator('[data-role="doc-summary"]'), counted, `${key}: the count`);
  }

  // A refused pick list: the entry card says so, the list loads anyway.
  const lift = await failRoute(page, '**/api/warehouses');
  await navigate(page, 'other-in', '其他入库');
  await expectText(entry(page).locator('.state.error .state-text'), '服务器内部错误', 'the pick lists refused');
  await expectText(page.locator('[data-role="doc-summary"]'), '共 1 张，合计金额 5.00 元', 'the list loaded');
  await lift();
  await entry(page).locator('[data-state-retry]').click();
  await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), 'form after 重试');
  noPageErrors(ctx);
});

test('after a save that clears the form the cursor is on the partner, else on the first item', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'G1', name: '苹果' });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });

  const kinds = [
    ['purchase', '采购入库', 'partner_id', supplier, /^已保存并审核：/],
    ['sales-orders', '销售订单', 'partner_id', customer, /^订单已确认：/],
    ['other-in', '其他入库', 'item-text of line 1', null, /^已保存并审核：/],
    ['transfer', '库存调拨', 'item-text of line 1', null, /^已保存并审核：/]
  ];
  const w2 = await client.ok('POST', '/api/warehouses', { code: 'W2', name: '二号仓' });
  for (const [key, title, expected, partner, saved] of kinds) {
    await navigate(page, key, title);
    await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), `${key} form`);
    if (partner) await entry(page).locator('[data-f="partner_id"]').selectOption(String(partner.id));
    if (key === 'transfer') await entry(page).locator('[data-f="target_warehouse_id"]').selectOption(String(w2.id));
    await pickItem(lineRows(page).nth(0), 'G1', item.id);
    await lineRows(page).nth(0).locator('[data-l="qty"]').fill('1');
    await page.click('[data-action="save-approve"]');
    await expectNotice(page, saved, 'ok');
    await expectFocus(page, expected, key);
    equal(await lineRows(page).count(), 1, `${key}: one fresh line`);
  }
  // From the partner, Tab order reaches the line's item field; Enter there
  // with a code and in the quantity builds the next document by keyboard.
  await navigate(page, 'purchase', '采购入库');
  await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), 'purchase form');
  await lineRows(page).nth(0).locator('[data-item-text]').focus();
  await page.keyboard.type('G1');
  await page.keyboard.press('Enter');
  await expectFocus(page, 'qty', 'Enter on a code');
  await page.keyboard.type('3');
  await page.keyboard.press('Enter');
  await expectFocus(page, 'item-text of line 2', 'Enter in the last quantity');
  await keepScreenshot(page, 'doc-keyboard-entry-1280');
  noPageErrors(ctx);
});

test('codes read as words: receivable kinds and states, the merge log by name and code', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'G1', name: '苹果' });
  const keep = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });
  const dup = await client.ok('POST', '/api/customers', { code: 'C2', name: '上海青柚贸易有限公司' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, biz_category: 'OTHER', request_id: 'stock',
    lines: [{ item_id: item.id, qty: '10', price_cents: 100 }]
  });
  for (const [n, qty] of [[1, '2'], [2, '1']]) {
    await client.ok('POST', '/api/documents', {
      doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: keep.id, partner: keep.name,
      request_id: `sale${n}`, lines: [{ item_id: item.id, qty, price_cents: 1000 }]
    });
  }
  const entries = await client.ok('GET', `/api/ar-ap?direction=1&partner_key=C:${keep.id}`);
  await client.ok('POST', '/api/settlements', {
    direction: 1, partner_key: `C:${keep.id}`, amount_cents: 500, account_id: 1, method: 'CASH', request_id: 'part',
    allocations: [{ entry_id: entries[0].id, amount_cents: 500 }]
  });

  await navigate(page, 'ar-ap', '收付款');
  await page.locator('[data-s="partner"]').selectOption(`C:${keep.id}`);
  const table = page.locator('[data-role="entries"]');
  await waitUntil(async () => ({ ok: (await table.locator('tbody tr[data-id]').count()) === 2 }), 'two receivables');
  const rows = await table.locator('tbody tr[data-id]').evaluateAll((trs) => trs.map((tr) =>
    [tr.cells[1].textContent, tr.cells[7].textContent]));
  equal(rows.map((r) => r[0]), ['销售出库', '销售出库'], 'document kind as a word');
  equal(rows.map((r) => r[1]).sort(), ['未核销', '部分核销'].sort(), 'states as words');
  await keepScreenshot(page, 'ar-ap-words-1280');

  // The merge log names both records as they were: "名称（编码）".
  const partners = await client.ok('GET', '/api/partners?role=customer');
  const idOf = (code) => partners.find((p) => p.code === code).id;
  await client.ok('POST', '/api/partners/merge', { target_id: idOf('C1'), source_ids: [idOf('C2')] });
  await navigate(page, 'customer', '客户');
  await page.click('[data-merge-action="open"]');
  const logRow = page.locator('[data-role="merge-log"] tbody tr').first();
  await expectText(logRow.locator('td').nth(1), '上海青柚贸易（C1）', 'kept record');
  equal(await logRow.locator('td').nth(2).textContent(), '上海青柚贸易有限公司（C2）', 'merged record');
  await keepScreenshot(page, 'merge-log-words-1280');
  await page.setViewportSize({ width: 375, height: 800 });
  await keepScreenshot(page, 'merge-log-words-375');
  noPageErrors(ctx);
});

test('business dates outside 2000-01-01 to 2099-12-31 are refused beside the field, nothing sent', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'G1', name: '苹果' });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, biz_category: 'OTHER', request_id: 'stock',
    lines: [{ item_id: item.id, qty: '10', price_cents: 100 }]
  });
  const order = await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_ORDER', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, partner: customer.name,
    request_id: 'order', lines: [{ item_id: item.id, qty: '2', price_cents: 500 }]
  });
  const writes = [];
  page.on('request', (r) => {
    if (r.method() !== 'GET' && /^\/api\/(documents|settlements)/.test(new URL(r.url()).pathname)) writes.push(r.url());
  });
  const besideText = (input) => input.locator('xpath=ancestor::label[1]').locator('.field-error');

  await navigate(page, 'sales', '销售出库');
  await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), 'form');
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await pickItem(lineRows(page).nth(0), 'G1', item.id);
  const date = entry(page).locator('[data-f="doc_date"]');
  for (const bad of ['0001-12-01', '1999-12-31', '2100-01-01']) {
    await date.fill(bad);
    await page.click('[data-action="save-approve"]');
    await expectText(besideText(date), '单据日期应在 2000-01-01 至 2099-12-31 之间', `${bad} refused`);
    equal(await focused(page), 'doc_date', `${bad}: the date field focused`);
  }
  await keepScreenshot(page, 'doc-date-refused-1280');
  await page.setViewportSize({ width: 375, height: 800 });
  await date.scrollIntoViewIfNeeded();
  await keepScreenshot(page, 'doc-date-refused-375');
  await page.setViewportSize({ width: 1280, height: 800 });
  equal(writes, [], 'nothing sent');
  await date.fill('2000-01-01');
  equal(await besideText(date).count(), 0, 'the refusal goes when the date changes');
  await page.click('[data-action="save-draft"]');
  await expectNotice(page, /^已存为草稿：/, 'ok');
  equal(writes.length, 1, 'an in-range date is sent');

  // The order's date and the conversion's date.
  await navigate(page, 'sales-orders', '销售订单');
  await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), 'order form');
  await entry(page).locator('[data-f="doc_date"]').fill('2100-01-01');
  await page.click('[data-action="save-approve"]');
  await expectText(besideText(entry(page).locator('[data-f="doc_date"]')), '订单日期应在 2000-01-01 至 2099-12-31 之间', 'order');
  const listRow = page.locator(`[data-role="list"] tr[data-id="${order.id}"]`);
  await listRow.locator('[data-row="convert"]').click();
  const convertDate = page.locator('[data-role="convert"] [data-c="doc_date"]');
  await convertDate.waitFor();
  await convertDate.fill('1999-01-01');
  await page.click('[data-action="convert-submit"]');
  await expectText(besideText(convertDate), '出库日期应在 2000-01-01 至 2099-12-31 之间', 'conversion');
  equal(writes.length, 1, 'no order or conversion sent');

  // The settlement's date.
  await navigate(page, 'ar-ap', '收付款');
  await page.locator('[data-s="partner"]').selectOption(`C:${customer.id}`);
  await page.locator('[data-s="amount"]').fill('1.00');
  const settled = page.locator('[data-s="date"]');
  await settled.fill('2100-12-31');
  await page.click('[data-action="save-settlement"]');
  await expectText(besideText(settled), '日期应在 2000-01-01 至 2099-12-31 之间', 'settlement');
  equal(writes.length, 1, 'no settlement sent');

  // The openings page tells the range of opening dates.
  await navigate(page, 'openings', '期初导入');
  await expectText(page.locator('[data-kind="receivable"] [data-role="opening-dates"]'),
    '业务日期与到期日期应在 1970-01-01 至 2099-12-31 之间，到期日期可留空', 'opening range');
  noPageErrors(ctx);
});

test('a draft changed by someone else: the form keeps its lines, says so and reads the stored draft again', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'G1', name: '苹果' });
  const pear = await client.ok('POST', '/api/items', { code: 'G2', name: '梨' });
  const draft = await client.ok('POST', '/api/documents', {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, biz_category: 'OTHER', request_id: 'draft', save_as_draft: true,
    lines: [{ item_id: item.id, qty: '2', price_cents: 100 }]
  });
  await navigate(page, 'other-in', '其他入库');
  const listRow = page.locator(`[data-role="list"] tr[data-id="${draft.id}"]`);
  await listRow.locator('[data-row="edit"]').click();
  await expectNotice(page, `正在编辑草稿 ${draft.doc_no}`, 'ok');
  await lineRows(page).nth(0).locator('[data-l="qty"]').fill('7');
  // Someone else changes the draft meanwhile.
  const stored = await client.ok('GET', `/api/documents/${draft.id}`);
  await client.ok('PUT', `/api/documents/${draft.id}`, {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, biz_category: 'OTHER', version: stored.version,
    lines: [{ item_id: pear.id, qty: '5', price_cents: 300 }]
  });
  await page.click('[data-action="save-draft"]');
  const bar = entry(page).locator('[data-role="conflict"]');
  await expectText(bar.locator('span'), '该记录已被他人修改，请刷新后再改', 'conflict bar');
  equal(await lineRows(page).nth(0).locator('[data-l="qty"]').inputValue(), '7', 'the typed quantity kept');
  await keepScreenshot(page, 'draft-conflict-1280');
  await bar.locator('[data-conflict-reload]').click();
  await expectNotice(page, '已重新读取该记录，修改前请核对', 'ok');
  equal(await bar.count(), 0, 'the bar gone');
  await waitUntil(async () => ({ ok: (await lineRows(page).nth(0).locator('[data-item-text]').inputValue()) === 'G2 梨' }),
    'the stored line shows its item');
  equal(await lineRows(page).nth(0).locator('[data-l="qty"]').inputValue(), '5', 'the stored quantity');
  await page.click('[data-action="save-draft"]');
  await expectNotice(page, '草稿已保存', 'ok');
  noPageErrors(ctx);
});
