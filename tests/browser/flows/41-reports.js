// Report page in Chromium against the real server: every card against the
// API, the stock ledger's pager, exports, and one card failing on its own.
'use strict';

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin, signedInAdminAt, keepScreenshot
} = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

function reportCard(page, key) { return page.locator(`[data-report="${key}"]`); }
function cardTable(page, key) { return reportCard(page, key).locator('table[data-role="report-table"]'); }

async function tableTexts(table) {
  return table.locator('tbody tr').evaluateAll((rows) => rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));
}

async function cardLoaded(page, key) {
  const table = cardTable(page, key);
  await waitUntil(async () => ({ ok: (await table.getAttribute('aria-busy')) === 'false' }), `${key} loaded`);
  return table;
}

// A small ledger: receipts, an issue, a transfer and other flows, with
// `extraLines` more receipt lines of one item for the pager.
async function seedLedger(client, extraLines = 0) {
  const unit = await client.ok('POST', '/api/units', { code: 'XJ', name: '箱', qty_decimals: 2, status: true });
  const apple = await client.ok('POST', '/api/items', { code: 'A1', name: '苹果', unit_id: unit.id });
  const pear = await client.ok('POST', '/api/items', { code: 'P1', name: '梨', unit_id: unit.id });
  const w2 = await client.ok('POST', '/api/warehouses', { code: 'W2', name: '二号仓' });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });
  const post = (body) => client.ok('POST', '/api/documents', Object.assign({ doc_date: TODAY }, body));
  await post({
    doc_type: 'PUR_IN', warehouse_id: 1, partner_id: supplier.id, partner: supplier.name,
    lines: [{ item_id: apple.id, qty: '10', price_cents: 500 }, { item_id: pear.id, qty: '4', price_cents: 250 }]
  });
  await post({
    doc_type: 'SAL_OUT', warehouse_id: 1, partner_id: customer.id, partner: customer.name,
    lines: [{ item_id: apple.id, qty: '2', price_cents: 900 }]
  });
  await post({ doc_type: 'STK_TRF', warehouse_id: 1, target_warehouse_id: w2.id, lines: [{ item_id: pear.id, qty: '1', price_cents: 0 }] });
  await post({ doc_type: 'OTH_OUT', warehouse_id: 1, biz_category: 'LOSS', lines: [{ item_id: apple.id, qty: '1', price_cents: 0 }] });
  if (extraLines) {
    const lines = [];
    for (let i = 0; i < extraLines; i++) lines.push({ item_id: pear.id, qty: '1', price_cents: 100 });
    await post({ doc_type: 'PUR_IN', warehouse_id: 1, partner_id: supplier.id, partner: supplier.name, lines });
  }
  return { apple, pear, w2, supplier, customer };
}

const money = (c) => `${c < 0 ? '-' : ''}${Math.floor(Math.abs(c) / 100)}.${String(Math.abs(c) % 100).padStart(2, '0')}`;

test('reports: stock cards equal the API, totals add money only', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await seedLedger(client);
  await navigate(page, 'reports', '报表');

  const balance = await cardLoaded(page, 'stock-balance');
  const apiBalance = await client.ok('GET', '/api/reports/stock-balance?warehouse_id=0&item_id=0&hide_zero=0');
  const shown = await tableTexts(balance);
  equal(shown.slice(0, -1), apiBalance.map((r) => [r.item_code, r.item_name, `${r.warehouse_name}（${r.warehouse_code}）`, r.qty,
    money(r.amount_cents)]));
  equal(shown[shown.length - 1], [`合计 ${apiBalance.length} 行`, '', '', '',
    money(apiBalance.reduce((s, r) => s + r.amount_cents, 0))], 'totals row sums money only');

  const ledger = await cardLoaded(page, 'stock-ledger');
  const from = TODAY.slice(0, 8) + '01';
  const apiLedger = await client.ok('GET', `/api/reports/stock-ledger?from=${from}&to=${TODAY}&limit=100&offset=0`);
  const ledgerRows = await tableTexts(ledger);
  equal(ledgerRows.length, apiLedger.rows.length + 1, 'rows and totals');
  equal(ledgerRows[0][3], apiLedger.rows[0].doc_no, 'first row');
  equal(ledgerRows[ledgerRows.length - 1].slice(6), [apiLedger.totals.qty, money(apiLedger.totals.amount_cents)], 'ledger totals');
  await expectText(reportCard(page, 'stock-ledger').locator('[data-role="report-hint"]'), `共 ${apiLedger.total} 行`);
  equal(await reportCard(page, 'stock-ledger').locator('[data-role="pager"]').isHidden(), true, 'no pager for a short ledger');

  const summary = await cardLoaded(page, 'inventory-summary');
  const apiSummary = await client.ok('GET', `/api/reports/inventory-summary?from=${from}&to=${TODAY}`);
  const summaryRows = await tableTexts(summary);
  equal(summaryRows[0].slice(0, 2), [apiSummary[0].item_code, apiSummary[0].item_name], 'first summary row');
  equal(summaryRows[summaryRows.length - 1][11], money(apiSummary.reduce((s, r) => s + r.closing_amount_cents, 0)),
    'closing money total');

  // The category filter of the ledger reloads that card alone.
  await reportCard(page, 'stock-ledger').locator('[data-filter="biz_category"]').selectOption('LOSS');
  await waitUntil(async () => ({ ok: (await tableTexts(ledger)).length === 2 }), 'the loss row and the totals');
  equal((await tableTexts(ledger))[0][2], '报损');
  await keepScreenshot(page, 'reports-1280');
  noPageErrors(ctx);
});

test('reports: a 450-row stock ledger pages by 100 to its last rows, a narrower filter goes back to page 1', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await seedLedger(client, 450);
  await navigate(page, 'reports', '报表');
  const card = reportCard(page, 'stock-ledger');
  await cardLoaded(page, 'stock-ledger');
  const total = (await client.ok('GET', `/api/reports/stock-ledger?from=${TODAY.slice(0, 8)}01&to=${TODAY}&limit=1`)).total;
  ok(total > 450, `total ${total}`);
  await expectText(card.locator('[data-role="pager"] span'), `第 1 / 5 页（共 ${total} 行）`);
  await expectText(card.locator('[data-role="report-hint"]'), `共 ${total} 行，当前显示第 1–100 行；可翻页或导出 CSV / Excel 查看全部`);
  equal(await card.locator('[data-page-go]', { hasText: '上一页' }).isDisabled(), true, '上一页 disabled on page 1');
  await card.locator('[data-page-go]', { hasText: '下一页' }).click();
  await expectText(card.locator('[data-role="pager"] span'), /^第 2 \/ 5 页/);
  await card.locator('[data-page-go]', { hasText: '末页' }).click();
  await expectText(card.locator('[data-role="report-hint"]'), `共 ${total} 行，当前显示第 401–${total} 行；可翻页或导出 CSV / Excel 查看全部`);
  equal(await card.locator('[data-page-go]', { hasText: '下一页' }).isDisabled(), true, '下一页 disabled on the last page');

  // Only the losses now: one row, and the pager starts again at page 1.
  await card.locator('[data-filter="biz_category"]').selectOption('LOSS');
  await expectText(card.locator('[data-role="report-hint"]'), '共 1 行');
  equal(await card.locator('[data-role="pager"]').isHidden(), true);
  noPageErrors(ctx);
});

test('reports: exports carry one byte-order mark and the server file name; a failing card fails alone', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await seedLedger(client);
  // The inventory summary's route fails; every other card still loads.
  let failing = true;
  await page.route('**/api/reports/inventory-summary*', (route) => (failing
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"ok":false,"code":"X","message":"汇总读取失败"}' })
    : route.continue()));
  await navigate(page, 'reports', '报表');
  const summary = cardTable(page, 'inventory-summary');
  await expectText(summary.locator('td.state.error .state-text'), '汇总读取失败');
  await cardLoaded(page, 'stock-balance');
  ok((await tableTexts(cardTable(page, 'stock-balance'))).length > 1, 'the balance card shows its data');
  failing = false;
  await summary.locator('[data-state-retry]').click();
  await waitUntil(async () => ({ ok: (await tableTexts(summary)).length > 1 }), 'summary after 重试');

  for (const key of ['stock-balance', 'stock-ledger', 'inventory-summary']) {
    const download = page.waitForEvent('download');
    await reportCard(page, key).locator('[data-report-action="csv"]').click();
    const file = await download;
    const bytes = fs.readFileSync(await file.path());
    equal([bytes[0], bytes[1], bytes[2]], [0xef, 0xbb, 0xbf], `${key} starts with a byte-order mark`);
    ok(!(bytes[3] === 0xef && bytes[4] === 0xbb), `${key} has one mark`);
    ok(/\.csv$/.test(file.suggestedFilename()) && file.suggestedFilename().length > 4, file.suggestedFilename());
    await expectNotice(page, '已导出 CSV', 'ok');
  }
  noPageErrors(ctx);
});

test('reports: at 375 px a table scrolls inside its card', async (ctx) => {
  const { client, page } = await signedInAdminAt(ctx, 375, 800);
  await seedLedger(client);
  await page.goto(page.url().replace(/#.*$/, '') + '#/reports');
  await cardLoaded(page, 'inventory-summary');
  const widths = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    view: window.innerWidth
  }));
  ok(widths.page <= widths.view + 1, `the page does not scroll sideways: ${JSON.stringify(widths)}`);
  await keepScreenshot(page, 'reports-375');
  noPageErrors(ctx);
});

test('reports: fund balances as of the period end; 未指定账户 lists the settlements without an account', async (ctx) => {
  const { server, client, page } = await signedInAdmin(ctx);
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '上海青柚贸易' });
  const receipt = (amount, day) => client.ok('POST', '/api/settlements', {
    direction: 1, partner_key: `C:${customer.id}`, amount_cents: amount, account_id: 1, method: 'CASH', settled_on: day,
    allocations: []
  });
  await receipt(10000, '2026-03-10');
  await receipt(5000, '2026-03-20');
  // A settlement from before settlements carried an account.
  const db = path.join(server.dataDir, 'app.db');
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db,
    "INSERT INTO settlement (settle_no, direction, partner_key, partner_name, amount_cents, settled_on, note, reverses_id, " +
    `created_at) VALUES ('SK-OLD-1', 1, 'C:${customer.id}', '上海青柚贸易', 700, '2026-03-05', '', 0, '');`]);
  equal(r.status, 0, String(r.stderr));

  await navigate(page, 'reports', '报表');
  await cardLoaded(page, 'fund-balances');
  await page.locator('[data-role="from"]').fill('2026-03-01');
  await page.locator('[data-role="to"]').fill('2026-03-15');
  await page.locator('[data-role="to"]').dispatchEvent('change');
  const balances = cardTable(page, 'fund-balances');
  const apiRows = await client.ok('GET', '/api/reports/fund-balances?as_of=2026-03-15');
  const cash = apiRows.find((a) => a.id === 1);
  equal(cash.inflow_cents, 10000, 'the 20th is after the cut-off');
  await waitUntil(async () => {
    const rows = await tableTexts(balances);
    return { ok: rows.some((t) => t[0] === cash.code && t[4] === money(cash.inflow_cents)), seen: rows };
  }, 'balances as of the period end');
  ok((await tableTexts(balances)).some((t) => t[1] === '未指定账户' && t[4] === '7.00'), 'the unassigned line');

  const ledger = reportCard(page, 'fund-ledger');
  await ledger.locator('[data-filter="account"]').selectOption('0');
  await waitUntil(async () => {
    const rows = await tableTexts(cardTable(page, 'fund-ledger'));
    return { ok: rows.length === 2 && rows[1][2] === 'SK-OLD-1', seen: rows };
  }, 'the opening line and the settlement without account');
  noPageErrors(ctx);
});
