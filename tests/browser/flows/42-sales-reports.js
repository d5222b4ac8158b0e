// Sales report, dashboard and statement in Chromium against the real server.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const { noPageErrors, waitUntil, expectText, navigate, signedInAdmin, keepScreenshot } = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

async function seedSales(client, detailLines) {
  const item = await client.ok('POST', '/api/items', { code: 'A1', name: '苹果' });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });
  const seller = await client.ok('POST', '/api/employees', { code: 'E1', name: '王小青' });
  const post = (body) => client.ok('POST', '/api/documents', Object.assign({ doc_date: TODAY }, body));
  await post({
    doc_type: 'PUR_IN', warehouse_id: 1, partner_id: supplier.id, partner: supplier.name,
    lines: [{ item_id: item.id, qty: String(detailLines + 10), price_cents: 600 }]
  });
  const lines = [];
  for (let i = 0; i < detailLines; i++) lines.push({ item_id: item.id, qty: '1', price_cents: 1000 });
  await post({ doc_type: 'SAL_OUT', warehouse_id: 1, partner_id: customer.id, partner: customer.name, salesperson_id: seller.id, lines });
  return { item, supplier, customer, seller };
}

async function rowTexts(table) {
  return table.locator('tbody tr').evaluateAll((rows) => rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));
}

test('sales report: by customer, then by salesperson with a 201-row detail on three pages', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await seedSales(client, 201);
  const detailUrls = [];
  page.on('request', (r) => { if (r.url().includes('/api/reports/sales-detail')) detailUrls.push(r.url()); });
  await navigate(page, 'sales-report', '销售报表');
  const summary = page.locator('[data-role="summary"]');
  await waitUntil(async () => ({ ok: (await rowTexts(summary)).length === 2 }), 'one customer and the totals');
  const rows = await rowTexts(summary);
  equal(rows[0].slice(0, 5), ['上海青柚贸易', '1', '201', '2010.00', '0.00']);
  equal(rows[1][0], '合计');
  equal(rows[1][rows[1].length - 1], '100.00%');
  await expectText(page.locator('[data-role="pager"] span'), '第 1 / 3 页');

  await page.click('[data-dimension="salesperson"]');
  await waitUntil(async () => ({ ok: ((await rowTexts(summary))[0] || [])[0] === '王小青' }), 'by salesperson');
  equal(await page.locator('[data-role="summary"] th').first().textContent(), '业务员');
  await page.locator('[data-role="pager"] [data-page-go]', { hasText: '末页' }).click();
  await expectText(page.locator('[data-role="detail-hint"]'), '共 201 行，当前显示第 201–201 行；导出始终全量');
  ok(detailUrls.some((u) => u.includes('limit=100&offset=200') && u.includes('dimension=salesperson')), detailUrls.join(' '));
  const detail = await rowTexts(page.locator('[data-role="detail"]'));
  equal(detail[detail.length - 1], ['合计', '—', '—', '—', '201', '2010.00', '804.00'], 'salesperson totals row');
  await keepScreenshot(page, 'sales-report-1280');
  noPageErrors(ctx);
});

test('dashboard and a statement with two reversed receipts', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { customer } = await seedSales(client, 3);
  const key = `C:${customer.id}`;
  const receipt = (amount) => client.ok('POST', '/api/settlements', {
    direction: 1, partner_key: key, amount_cents: amount, account_id: 1, method: 'CASH', settled_on: TODAY, allocations: []
  });
  for (const amount of [500, 700]) {
    const r = await receipt(amount);
    await client.ok('POST', `/api/settlements/${r.id}/reverse`, {});
  }

  await navigate(page, 'dashboard', '经营看板');
  const metrics = page.locator('[data-role="metrics"] .metric');
  await waitUntil(async () => ({ ok: (await metrics.count()) === 5 }), 'five metrics');
  const d = await client.ok('GET', '/api/reports/dashboard');
  const labels = await metrics.locator('.metric-label:first-child').allTextContents();
  equal(labels, ['今日销售额', '今日毛利', '本月销售额', '本月毛利', '库存总额']);
  const money = (c) => `${Math.floor(c / 100)}.${String(c % 100).padStart(2, '0')}`;
  equal(await metrics.locator('[data-role="metric-value"]').allTextContents(),
    [d.today.net_cents, d.today.profit_cents, d.month.net_cents, d.month.profit_cents, d.stock_value_cents].map(money));
  equal(await rowTexts(page.locator('[data-role="debtors"]')), [['上海青柚贸易', money(d.top_debtors[0].outstanding_cents)]]);

  await navigate(page, 'statement', '对账单');
  await expectText(page.locator('[data-role="heading"]'), '上海青柚贸易 应收对账单');
  const summary = await rowTexts(page.locator('[data-role="summary"]'));
  equal(summary[0][3], '12.00（2 笔）', '其中撤销');
  const lines = await rowTexts(page.locator('[data-role="lines"]'));
  equal(lines.length, 5, 'the sale, two receipts and their reversals');
  equal(await page.locator('[data-role="lines"] tr.reverse-row').count(), 2);
  await keepScreenshot(page, 'statement-1280');
  noPageErrors(ctx);
});

test('report pickers offer survivors only, also after a merge made elsewhere since they were read', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { customer, supplier, item } = await seedSales(client, 1);
  const branch = await client.ok('POST', '/api/customers', { code: 'C2', name: '青柚分号' });
  const farm = await client.ok('POST', '/api/suppliers', { code: 'S2', name: '山下农场' });
  // A customer stands as a partner once it has a document.
  await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', doc_date: TODAY, warehouse_id: 1, partner_id: branch.id, partner: branch.name,
    lines: [{ item_id: item.id, qty: '1', price_cents: 1000 }]
  });
  const options = async (select) => {
    await waitUntil(async () => ({ ok: (await select.locator('option').count()) > 1 }), 'picker options');
    return select.locator('option').allTextContents();
  };
  const customers = page.locator('[data-f="customer_id"]');
  const suppliers = page.locator('[data-report="purchase"] [data-filter="supplier"]');
  await navigate(page, 'sales-report', '销售报表');
  ok((await options(customers)).some((t) => t.includes('青柚分号')), 'offered before the merge');
  await navigate(page, 'reports', '报表');
  ok((await options(suppliers)).some((t) => t.includes('山下农场')), 'offered before the merge');

  // Merged through the API while the page keeps its lists.
  const partners = await client.ok('GET', '/api/partners');
  const partnerOfSupplier = (id) => partners.find((p) => (p.supplier_ids || []).includes(id)).id;
  await client.ok('POST', '/api/partners/merge', { target_id: customer.id, source_ids: [branch.id] });
  await client.ok('POST', '/api/partners/merge',
    { target_id: partnerOfSupplier(supplier.id), source_ids: [partnerOfSupplier(farm.id)] });

  await navigate(page, 'sales-report', '销售报表');
  const afterCustomers = await options(customers);
  ok(!afterCustomers.some((t) => t.includes('青柚分号')), 'the merged customer is not offered');
  ok(afterCustomers.some((t) => t.includes('上海青柚贸易')), 'the survivor is');
  await navigate(page, 'reports', '报表');
  const afterSuppliers = await options(suppliers);
  ok(!afterSuppliers.some((t) => t.includes('山下农场')), 'the merged supplier is not offered');
  ok(afterSuppliers.some((t) => t.includes('青柚农场')), 'the survivor is');
  noPageErrors(ctx);
});
