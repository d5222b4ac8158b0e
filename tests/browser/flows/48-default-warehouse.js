// The warehouse a document form starts on: the first live warehouse by code
// among those marked 默认仓, else the first live one; a transfer's 调入 the
// first other. A new form, a form reset by a save or 取消编辑, and every
// rebuild of the selects start there; stored drafts, order conversions and
// restored local drafts keep their own warehouses, and so does a warehouse
// the user picked on the form being entered.
'use strict';

const { test, equal } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectNotice, signedInAdmin, keepScreenshot, pickItem, dialogText, answerDialog, TODAY,
  entryCard, entryLines, openEntryPage
} = require('../lib/flow');

function from(page) { return entryCard(page).locator('[data-f="warehouse_id"]'); }
function to(page) { return entryCard(page).locator('[data-f="target_warehouse_id"]'); }

// 主仓库 (MAIN, 默认仓 from the install) and, by code around it: A0 marked
// 默认仓 but not in use, CX and MD, ZZ marked 默认仓. An item in stock in each
// live warehouse, a supplier and a customer.
async function seed(client) {
  const w = { MAIN: { id: 1 } };
  for (const [code, name, isDefault, status] of [['MD', '门店仓', false, true], ['CX', '城西仓库', false, true],
    ['A0', '旧仓', true, false], ['ZZ', '备用仓', true, true]]) {
    w[code] = await client.ok('POST', '/api/warehouses', { code, name, is_default: isDefault, status });
  }
  const item = await client.ok('POST', '/api/items', { code: 'G1', name: '苹果' });
  for (const code of ['MAIN', 'MD', 'CX', 'ZZ']) {
    await client.ok('POST', '/api/documents', {
      doc_type: 'OTH_IN', warehouse_id: w[code].id, doc_date: TODAY, biz_category: 'OTHER', request_id: `stock-${code}`,
      lines: [{ item_id: item.id, qty: '20', price_cents: 300 }]
    });
  }
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });
  return { w, item, supplier, customer };
}

// Leaves a form holding unsaved input ("离开") for another menu entry.
async function leaveFor(page, key, title) {
  const button = page.locator(`#nav button[data-key="${key}"]`);
  if (!(await button.isVisible())) await page.click(`#nav [data-group-toggle="${await button.getAttribute('data-group')}"]`);
  await button.click();
  equal(await dialogText(page), '当前单据还有未保存的内容，离开后这些内容会丢失。');
  await answerDialog(page, '离开');
  await openEntryPage(page, key, title);
}

async function chosen(select) {
  return select.evaluate((s) => (s.selectedOptions[0] ? s.selectedOptions[0].textContent : ''));
}

async function expectWarehouse(select, text, what) {
  await waitUntil(async () => {
    const seen = await chosen(select);
    return { ok: seen === text, seen };
  }, `${what}: ${text}`);
}

// 刷新 with a warehouse added meanwhile: done once the selects offer it.
async function refreshWithNewWarehouse(page, client, code) {
  const added = await client.ok('POST', '/api/warehouses', { code, name: `新仓${code}` });
  await page.click('[data-action="refresh"]');
  await waitUntil(async () => ({ ok: (await from(page).locator(`option[value="${added.id}"]`).count()) === 1 }),
    `${code} offered after 刷新`);
}

async function setWarehouse(client, id, change) {
  const stored = (await client.ok('GET', '/api/warehouses')).find((x) => x.id === id);
  await client.ok('PUT', `/api/warehouses/${id}`, Object.assign({}, stored, change));
}

const FORMS = [
  ['purchase', '采购入库'], ['purchase-return', '采购退货'], ['sales', '销售出库'], ['sales-return', '销售退货'],
  ['other-in', '其他入库'], ['other-out', '其他出库'], ['stocktake', '库存盘点'], ['sales-orders', '销售订单'],
  ['purchase-orders', '采购订单']
];

test('new and reset forms start on the first live 默认仓 by code, a transfer arrives in the first other', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { w, item, supplier } = await seed(client);
  for (const [key, title] of FORMS) {
    await openEntryPage(page, key, title);
    await expectWarehouse(from(page), 'MAIN 主仓库', `${key}: the 默认仓`);
  }
  await openEntryPage(page, 'transfer', '库存调拨');
  await expectWarehouse(from(page), 'MAIN 主仓库', 'transfer: 调出 the 默认仓');
  await expectWarehouse(to(page), 'CX 城西仓库', 'transfer: 调入 the first other by code');
  // 调入 nobody chose follows 调出; one the user chose stays.
  await from(page).selectOption(String(w.CX.id));
  await expectWarehouse(to(page), 'MAIN 主仓库', '调入 after 调出 CX');
  await to(page).selectOption(String(w.MD.id));
  await from(page).selectOption(String(w.ZZ.id));
  await expectWarehouse(to(page), 'MD 门店仓', '调入 as chosen');
  await keepScreenshot(page, 'default-warehouse-transfer-1280');

  // A purchase booked where the user put it; the next form starts again on the 默认仓.
  await leaveFor(page, 'purchase', '采购入库');
  await entryCard(page).locator('[data-f="partner_id"]').selectOption(String(supplier.id));
  await from(page).selectOption(String(w.MD.id));
  await pickItem(entryLines(page).nth(0), 'G1', item.id);
  await page.keyboard.type('2');
  // 刷新 keeps a choice made on the form being entered.
  await refreshWithNewWarehouse(page, client, 'MA');
  await expectWarehouse(from(page), 'MD 门店仓', 'the user\'s choice through 刷新');
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：/, 'ok');
  await expectWarehouse(from(page), 'MAIN 主仓库', 'the reset form');
  const saved = (await client.ok('GET', '/api/documents?doc_type=PUR_IN&page=1&page_size=20&keyword=&date_from=&date_to=&status=&amount_min=&amount_max=')).rows;
  equal(saved.map((d) => d.warehouse_name), ['门店仓'], 'the purchase booked in 门店仓');

  // Every rebuild of a form nobody touched starts on the 默认仓 as it is now:
  // ZZ once MAIN is unmarked, the first live by code (CX) once ZZ is not in use.
  await setWarehouse(client, w.MAIN.id, { is_default: false });
  await page.click('[data-action="refresh"]');
  await expectWarehouse(from(page), 'ZZ 备用仓', 'ZZ the only live 默认仓');
  await setWarehouse(client, w.ZZ.id, { status: false });
  await page.click('[data-action="refresh"]');
  await expectWarehouse(from(page), 'CX 城西仓库', 'no live 默认仓: the first live by code');
  noPageErrors(ctx);
});

test('stored drafts, order conversions and restored local drafts keep their own warehouses', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { w, item, supplier, customer } = await seed(client);
  const purchase = await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: w.CX.id, doc_date: TODAY, partner_id: supplier.id, partner: supplier.name,
    save_as_draft: true, request_id: 'draft-pur', lines: [{ item_id: item.id, qty: '3', price_cents: 300 }]
  });
  const transfer = await client.ok('POST', '/api/documents', {
    doc_type: 'STK_TRF', warehouse_id: w.MD.id, target_warehouse_id: w.ZZ.id, doc_date: TODAY, save_as_draft: true,
    request_id: 'draft-trf', lines: [{ item_id: item.id, qty: '1', price_cents: 0 }]
  });
  const order = await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_ORDER', warehouse_id: w.MD.id, doc_date: TODAY, partner_id: customer.id, partner: customer.name,
    request_id: 'order', lines: [{ item_id: item.id, qty: '4', price_cents: 900 }]
  });

  await openEntryPage(page, 'purchase', '采购入库');
  await page.locator(`[data-role="list"] tr[data-id="${purchase.id}"] [data-row="edit"]`).click();
  await expectNotice(page, `正在编辑草稿 ${purchase.doc_no}`, 'ok');
  await expectWarehouse(from(page), 'CX 城西仓库', 'the stored draft\'s warehouse');
  await refreshWithNewWarehouse(page, client, 'CA');
  await expectWarehouse(from(page), 'CX 城西仓库', 'the stored draft\'s warehouse through 刷新');
  await page.click('[data-action="cancel-edit"]');
  await expectWarehouse(from(page), 'MAIN 主仓库', 'after 取消编辑');

  await openEntryPage(page, 'transfer', '库存调拨');
  await page.locator(`[data-role="list"] tr[data-id="${transfer.id}"] [data-row="edit"]`).click();
  await expectNotice(page, `正在编辑草稿 ${transfer.doc_no}`, 'ok');
  await expectWarehouse(from(page), 'MD 门店仓', 'the stored transfer\'s 调出');
  await expectWarehouse(to(page), 'ZZ 备用仓', 'the stored transfer\'s 调入');

  await openEntryPage(page, 'sales-orders', '销售订单');
  await page.locator(`[data-role="list"] tr[data-id="${order.id}"] [data-row="convert"]`).click();
  const card = page.locator('[data-role="convert"]');
  await waitUntil(async () => ({ ok: await card.isVisible() }), 'conversion card');
  await expectWarehouse(card.locator('[data-c="warehouse_id"]'), 'MD 门店仓', 'the order\'s warehouse');
  await expectWarehouse(from(page), 'MAIN 主仓库', 'the order form beside it');

  // A form left unsaved in 城西仓库 comes back there.
  await openEntryPage(page, 'other-out', '其他出库');
  await from(page).selectOption(String(w.CX.id));
  await pickItem(entryLines(page).nth(0), 'G1', item.id);
  await leaveFor(page, 'other-in', '其他入库');
  await page.goto(page.url().replace(/#.*$/, '#/other-out'));
  await page.reload();
  await answerDialog(page, '恢复');
  await expectNotice(page, '已恢复本地草稿，可继续填写', 'ok');
  await expectWarehouse(from(page), 'CX 城西仓库', 'the restored draft\'s warehouse');
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：/, 'ok');
  await expectWarehouse(from(page), 'MAIN 主仓库', 'the form after the restored draft was saved');
  noPageErrors(ctx);
});
