// The report pages at a shop's size: 10,000 items imported, each in stock
// (an opening stock and a receipt), and a 120-line sale. Every report table draws 100 rows at
// most under the count of all of them, its pager reaches the last row, and
// its totals row covers every row. Structure only: no timing here.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const { signedInAdmin, navigate, noPageErrors, waitUntil, expectText, keepScreenshot } = require('../lib/flow');
const { xlsxOf } = require('../lib/xlsx');

const ITEMS = 10000;
const SALE_LINES = 120;
const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();
const code = (i) => `G${String(i).padStart(5, '0')}`;
const money = (c) => `${c < 0 ? '-' : ''}${Math.floor(Math.abs(c) / 100)}.${String(Math.abs(c) % 100).padStart(2, '0')}`;

async function imported(client, path, rows, name) {
  const r = await client.upload(path, xlsxOf(rows), name);
  equal(r.status, 200, `${name}: ${JSON.stringify(r.data).slice(0, 300)}`);
}

// 10,000 items through the import API (5,000 a file), an opening stock of
// the first half, a receipt of the second, then a sale of the first 120.
async function shopAtSize(client) {
  const half = ITEMS / 2;
  for (const start of [0, half]) {
    const items = [['商品编码', '商品名称', '计量单位']];
    for (let i = start; i < start + half; i++) items.push([code(i), `商品${i}`, '件']);
    await imported(client, '/api/items/import', items, `items-${start}.xlsx`);
  }
  const stock = [['仓库编码', '商品编码', '数量', '成本单价（元）']];
  for (let i = 0; i < half; i++) stock.push(['MAIN', code(i), String(10 + (i % 7)), `${1 + (i % 50)}.25`]);
  await imported(client, '/api/openings/stock/import', stock, 'opening-stock.xlsx');
  const all = await client.ok('GET', '/api/items');
  equal(all.length, ITEMS, 'every item imported');
  const byCode = new Map(all.map((it) => [it.code, it.id]));
  const received = [];
  for (let i = half; i < ITEMS; i++) received.push({ item_id: byCode.get(code(i)), qty: '3', price_cents: 250 + (i % 90) });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id, lines: received
  });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });
  const lines = [];
  for (let i = 0; i < SALE_LINES; i++) lines.push({ item_id: byCode.get(code(i)), qty: '1', price_cents: 1990 });
  ok(lines.every((l) => l.item_id), 'the sold items found');
  await client.ok('POST', '/api/documents', { doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, lines });
}

// What a table shows: its rows but the totals row, the totals row, the hint.
async function tableState(page, table, hint) {
  return page.evaluate(([t, h]) => {
    const el = document.querySelector(t);
    const rows = Array.from(el.querySelectorAll('tbody tr')).filter((r) => !r.classList.contains('total-row') && !r.querySelector('td.state'));
    const total = el.querySelector('tbody tr.total-row');
    return {
      busy: el.getAttribute('aria-busy') !== 'false' || !!el.querySelector('td.state.loading'),
      count: rows.length,
      first: rows.length ? Array.from(rows[0].cells).map((c) => c.textContent) : null,
      last: rows.length ? Array.from(rows[rows.length - 1].cells).map((c) => c.textContent) : null,
      totals: total ? Array.from(total.cells).map((c) => c.textContent) : null,
      hint: h ? (document.querySelector(h) || {}).textContent || '' : ''
    };
  }, [table, hint]);
}

async function settled(page, table, hint) {
  const drawn = await waitUntil(async () => {
    const s = await tableState(page, table, hint);
    return { ok: !s.busy, seen: s };
  }, `${table} drawn`);
  return drawn.seen;
}

// Pages through a card to its last page: 100 rows a page, the hint counting
// every row, the last page holding the rest.
async function lastPage(page, scope, table, hint, total) {
  const pages = Math.ceil(total / 100);
  await page.locator(`${scope} [data-page-go]`, { hasText: '末页' }).first().click();
  await waitUntil(async () => {
    const s = await tableState(page, table, hint);
    return { ok: !s.busy && s.hint.includes(`第 ${(pages - 1) * 100 + 1}–${total} 行`), seen: s };
  }, `${scope} on its last page`);
  const s = await tableState(page, table, hint);
  equal(s.count, total - (pages - 1) * 100, `${scope}: the rest on the last page`);
  equal(await page.locator(`${scope} [data-page-go]`, { hasText: '下一页' }).first().isDisabled(), true, `${scope}: no page after`);
  return s;
}

test('10,000 items: report tables draw 100 rows at most, count all, page to the last row, total every row', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await shopAtSize(client);
  const from = `${TODAY.slice(0, 8)}01`;

  await navigate(page, 'reports', '报表');
  const keys = await page.locator('[data-report]').evaluateAll((els) => els.map((e) => e.getAttribute('data-report'))
    .filter((k) => k !== 'purchase'));
  equal(keys.length, 11, `eleven cards: ${keys}`);
  for (const key of keys) {
    const s = await settled(page, `[data-report="${key}"] table[data-role="report-table"]`, `[data-report="${key}"] [data-role="report-hint"]`);
    ok(s.count <= 100, `${key}: ${s.count} rows drawn`);
    if (s.count) ok(/^共 \d+ 行/.test(s.hint), `${key} counts its rows: ${s.hint}`);
  }
  await keepScreenshot(page, 'reports-at-size-1280');

  // The stock balance: every item, the route's own pages, its totals whole.
  const balance = await client.ok('GET', '/api/reports/stock-balance?warehouse_id=0&item_id=0&hide_zero=0');
  equal(balance.length, ITEMS);
  const card = '[data-report="stock-balance"]';
  const table = `${card} table[data-role="report-table"]`;
  const hint = `${card} [data-role="report-hint"]`;
  let s = await tableState(page, table, hint);
  equal(s.hint, `共 ${ITEMS} 行，当前显示第 1–100 行；可翻页或导出 CSV / Excel 查看全部`);
  await expectText(page.locator(`${card} [data-role="pager"] span`), `第 1 / 100 页（共 ${ITEMS} 行）`);
  const amount = balance.reduce((sum, r) => sum + r.amount_cents, 0);
  equal(s.totals, [`合计 ${ITEMS} 行`, '', '', '', money(amount)], 'the totals row covers every row');
  s = await lastPage(page, card, table, hint, ITEMS);
  equal(s.last[0], balance[ITEMS - 1].item_code, 'the last row is the last item');
  equal(s.totals, [`合计 ${ITEMS} 行`, '', '', '', money(amount)], 'the same totals on the last page');

  // The inventory summary and the goods flow: the same.
  const summary = await client.ok('GET', `/api/reports/inventory-summary?from=${from}&to=${TODAY}`);
  s = await lastPage(page, '[data-report="inventory-summary"]', '[data-report="inventory-summary"] table[data-role="report-table"]',
    '[data-report="inventory-summary"] [data-role="report-hint"]', summary.length);
  equal(s.last[0], summary[summary.length - 1].item_code, 'the summary\'s last item');
  equal(s.totals[11], money(summary.reduce((sum, r) => sum + r.closing_amount_cents, 0)), 'closing money of every row');
  const flow = await client.ok('GET', `/api/reports/goods-flow?from=${from}&to=${TODAY}`);
  s = await lastPage(page, '[data-report="goods-flow"]', '[data-report="goods-flow"] table[data-role="report-table"]',
    '[data-report="goods-flow"] [data-role="report-hint"]', flow.length);
  equal(s.totals[7], money(flow.reduce((sum, r) => sum + r.in_amount_cents, 0)), 'receipts of every row');
  // The sales profit: 120 items sold, the margin over all of them.
  const profit = await client.ok('GET', `/api/reports/sales-profit?from=${from}&to=${TODAY}`);
  equal(profit.length, SALE_LINES);
  s = await lastPage(page, '[data-report="sales-profit"]', '[data-report="sales-profit"] table[data-role="report-table"]',
    '[data-report="sales-profit"] [data-role="report-hint"]', SALE_LINES);
  equal(s.totals[3], money(SALE_LINES * 1990), 'revenue of every row');

  // 销售报表: the 120-line detail on two pages of the route.
  await navigate(page, 'sales-report', '销售报表');
  const detail = await settled(page, '[data-role="detail"]', '[data-role="detail-hint"]');
  equal(detail.count, 100, 'the detail draws 100 rows');
  equal(detail.hint, `共 ${SALE_LINES} 行，当前显示第 1–100 行；导出始终全量`);
  equal(detail.totals[6], String(SALE_LINES), 'its totals row counts every line');
  s = await lastPage(page, '[data-role="pager"]', '[data-role="detail"]', '[data-role="detail-hint"]', SALE_LINES);
  equal(s.totals[8], money(SALE_LINES * 1990), 'amount of every line');

  // 库存: 10,000 balances read once and paged here; the newest 200 moves.
  await navigate(page, 'stock', '库存');
  const balances = await settled(page, '[data-role="balances"]', '[data-role="balances-count"]');
  equal(balances.count, 100, 'balances drawn 100 at a time');
  equal(balances.hint, `共 ${ITEMS} 行，当前显示第 1–100 行；可翻页查看全部`);
  s = await lastPage(page, '[data-role="balances-pager"]', '[data-role="balances"]', '[data-role="balances-count"]', ITEMS);
  equal(s.last[0], balance[ITEMS - 1].item_code, 'the last balance');
  const moves = await settled(page, '[data-role="moves"]', '[data-role="moves-count"]');
  equal(moves.count, 100, 'moves drawn 100 at a time');
  equal(moves.hint, '共 200 行，当前显示第 1–100 行；可翻页查看全部');
  await keepScreenshot(page, 'stock-at-size-1280');
  noPageErrors(ctx);
});
