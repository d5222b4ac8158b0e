// The conversion card of an order shows, before it is sent, each line's tax
// on the order's terms and what the partner will owe; the figure shown is the
// receivable or payable the conversion creates.
'use strict';

const { test, equal } = require('../lib/harness');
const {
  signedInAdmin, navigate, expectNotice, noPageErrors, waitUntil, keepScreenshot
} = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

function listRows(page) { return page.locator('[data-role="list"] table tbody tr[data-id]'); }

async function confirmedOrder(client, docType, partnerId, lines) {
  const order = await client.ok('POST', '/api/documents', {
    doc_type: docType, warehouse_id: 1, doc_date: TODAY, partner_id: partnerId, request_id: `order-${docType}-${Date.now()}`, lines
  });
  return order;
}

async function openCard(page, key, title) {
  await navigate(page, key, title);
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 1 }), 'the order listed');
  await listRows(page).first().locator('[data-row="convert"]').click();
  const card = page.locator('[data-role="convert"]');
  await card.locator('tbody tr').first().waitFor();
  return card;
}

async function cardCells(card) {
  return card.locator('tbody tr').evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('td')]
    .filter((td, i) => i === 0 || td.classList.contains('num')).map((td) => td.textContent)));
}

test('conversion card: a quote of 46.80 shown as 52.16 owed before it is sent, a gross price not taxed twice', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const pear = await client.ok('POST', '/api/items', { code: 'G01', name: '库尔勒香梨（特级，每箱十二只装）', tax_rate_bp: 1145 });
  const tea = await client.ok('POST', '/api/items', { code: 'G02', name: '明前龙井', tax_rate_bp: 1300 });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S01', name: '绿源果业' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id, request_id: 'stock-in',
    lines: [{ item_id: pear.id, qty: '100', price_cents: 500 }, { item_id: tea.id, qty: '100', price_cents: 500 }]
  });
  const customer = await client.ok('POST', '/api/customers', { code: 'C01', name: '华东商贸' });
  await confirmedOrder(client, 'SAL_ORDER', customer.id, [
    { item_id: pear.id, qty: '4', price_cents: 1170 }, { item_id: tea.id, qty: '1', price_cents: 999, price_includes_tax: true }
  ]);
  // The item's rate changes after the quote; the conversion keeps the quote's terms.
  const [stored] = await client.ok('GET', `/api/items?ids=${pear.id}`);
  await client.ok('PUT', `/api/items/${pear.id}`, Object.assign({}, stored, { tax_rate_bp: 0 }));

  const card = await openCard(page, 'sales-orders', '销售订单');
  equal(await card.locator('thead th').allTextContents(),
    ['商品', '订单数量', '已下推', '剩余', '本次数量', '单价（元）', '税率', '税额（元）'], 'headings');
  const cells = await cardCells(card);
  equal(cells.map((c) => c.slice(4)), [['11.45%', '5.36'], ['13%（含税价）', '1.15']], 'rate and tax per line');
  // 46.80 + 5.36, and 9.99 that holds its 1.15 of tax.
  const total = card.locator('[data-role="convert-total"]');
  equal(await total.textContent(), '应收合计 62.15 元（含税 6.51 元）', 'total before sending');

  // Only the pear this time, at the quoted quantity: the figure follows the inputs.
  await card.locator('tbody tr').nth(1).locator('[data-c="qty"]').fill('0');
  equal(await total.textContent(), '应收合计 52.16 元（含税 5.36 元）', 'total follows the quantities');
  await card.locator('tbody tr').nth(0).locator('[data-c="qty"]').fill('4.x');
  equal(await card.locator('tbody tr').nth(0).locator('[data-role="tax"]').textContent(), '—', 'an unreadable quantity has no tax');
  await card.locator('tbody tr').nth(0).locator('[data-c="qty"]').fill('4');
  await keepScreenshot(page, 'convert-card-tax-1280');
  await page.setViewportSize({ width: 375, height: 800 });
  await card.scrollIntoViewIfNeeded();
  await keepScreenshot(page, 'convert-card-tax-375');
  await page.setViewportSize({ width: 1280, height: 800 });
  const shown = await total.textContent();

  await card.locator('[data-action="convert-submit"]').click();
  await expectNotice(page, /^已生成销售出库单：\S+$/, 'ok');
  const entries = await client.ok('GET', '/api/ar-ap?direction=1');
  equal(entries.length, 1, 'one receivable');
  equal(`应收合计 ${(entries[0].amount_cents / 100).toFixed(2)} 元（含税 5.36 元）`, shown, 'the receivable created is the figure shown');
  noPageErrors(ctx);
});

test('conversion card of a purchase order: 应付合计 equals the payable created', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const kg = await client.ok('POST', '/api/units', { code: 'JIN', name: '斤', qty_decimals: 4 });
  const rice = await client.ok('POST', '/api/items', { code: 'M01', name: '五常大米', tax_rate_bp: 900, unit_id: kg.id });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S01', name: '北大荒粮油' });
  await confirmedOrder(client, 'PUR_ORDER', supplier.id, [{ item_id: rice.id, qty: '3.3333', price_cents: 333 }]);

  const card = await openCard(page, 'purchase-orders', '采购订单');
  // 3.3333 × 3.33 = 11.10, tax 9% 1.00.
  equal((await cardCells(card))[0].slice(4), ['9%', '1.00'], 'rate and tax');
  await card.locator('[data-c="price"]').fill('3.35');
  const total = card.locator('[data-role="convert-total"]');
  // 3.3333 × 3.35 = 11.17, tax 1.01.
  equal(await total.textContent(), '应付合计 12.18 元（含税 1.01 元）', 'total with the changed price');
  await card.locator('[data-action="convert-submit"]').click();
  await expectNotice(page, /^已生成采购入库单：\S+$/, 'ok');
  const entries = await client.ok('GET', '/api/ar-ap?direction=-1');
  equal(entries.map((e) => e.amount_cents), [1218], 'the payable created is the figure shown');
  noPageErrors(ctx);
});
