// Stock page in Chromium: balances, the moves under the direction filter,
// and a cost difference turned into a cost-adjustment draft.
'use strict';

const { spawnSync } = require('child_process');
const path = require('path');
const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin, keepScreenshot
} = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

function card(page, head) {
  return page.locator('main .card', { has: page.locator('.card-head', { hasText: head }) });
}

async function rowTexts(table) {
  return table.locator('tbody tr').evaluateAll((rows) => rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));
}

test('stock: balances, a transfer under the direction filter, a cost difference becomes a draft', async (ctx) => {
  const { server, client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'G1', name: '苹果' });
  const other = await client.ok('POST', '/api/items', { code: 'G2', name: '梨' });
  const w2 = await client.ok('POST', '/api/warehouses', { code: 'W2', name: '二号仓' });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id, partner: supplier.name,
    lines: [{ item_id: item.id, qty: '10', price_cents: 500 }, { item_id: other.id, qty: '4', price_cents: 250 }]
  });
  await client.ok('POST', '/api/documents', {
    doc_type: 'STK_TRF', warehouse_id: 1, target_warehouse_id: w2.id, doc_date: TODAY,
    lines: [{ item_id: item.id, qty: '3', price_cents: 0 }]
  });
  await client.ok('POST', '/api/documents', {
    doc_type: 'CST_ADJ', warehouse_id: 1, doc_date: TODAY,
    lines: [{ item_id: other.id, qty: '0', price_cents: 0, warehouse_id: 1, adjust_cents: 100, adjust_reason: '补运费' }]
  });

  await navigate(page, 'stock', '库存');
  const balances = card(page, '库存余额').locator('table');
  await waitUntil(async () => ({ ok: (await balances.locator('tbody tr').count()) === 3 }), 'three balances');
  const shown = await rowTexts(balances);
  const api = await client.ok('GET', '/api/stock/balances');
  equal(shown.map((r) => r.slice(0, 4).concat([r[4]])).sort(),
    api.map((b) => [b.item_code, b.item_name, `${b.warehouse_name}（${b.warehouse_code}）`, b.qty, (b.amount_cents / 100).toFixed(2)]).sort(),
    'balances as the API has them');

  const moves = card(page, '库存流水').locator('table');
  const direction = card(page, '库存流水').locator('[data-role="direction"]');
  await waitUntil(async () => ({ ok: (await moves.locator('tbody tr').count()) === 5 }), 'five moves');
  const types = async () => (await rowTexts(moves)).map((r) => [r[1], r[5]]);
  ok((await types()).some(([t]) => t === '成本调整'), 'the money-only move is listed under 全部方向');
  // The filter reloads the card: wait for its rows, not its loading line.
  const settled = async () => (await moves.getAttribute('aria-busy')) === 'false' &&
    (await moves.locator('td.state').count()) === 0;
  await direction.selectOption('out');
  await waitUntil(async () => ({ ok: (await settled()) && (await moves.locator('tbody tr').count()) === 1 }), 'one issue');
  equal(await types(), [['调拨出库', '-3']]);
  await direction.selectOption('in');
  await waitUntil(async () => ({ ok: (await settled()) && (await moves.locator('tbody tr').count()) === 3 }),
    'three receipts');
  ok((await types()).every(([t, q]) => t !== '成本调整' && !q.startsWith('-')), 'receipts only');
  ok((await types()).some(([t, q]) => t === '调拨入库' && q === '3'), 'the transfer in');

  // Same books: the check agrees.
  const check = card(page, '成本重算核对');
  await check.locator('[data-action="check"]').click();
  await expectText(check.locator('td.state.empty'), '账面结存与重算结果一致');

  // A balance's money altered behind the program's back.
  const db = path.join(server.dataDir, 'app.db');
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db,
    `UPDATE stock_balance SET amount_cents = amount_cents + 123 WHERE item_id = ${other.id} AND warehouse_id = 1;`]);
  equal(r.status, 0, String(r.stderr));
  await check.locator('[data-action="check"]').click();
  await expectText(check.locator('[data-role="check-summary"]'), /差异 1 条（数量差异 0 条）$/);
  const diff = await rowTexts(check.locator('table'));
  equal(diff[0][0], 'G2 梨', 'the altered balance');
  equal([diff[0][4], diff[0][7].replace('-', '')], ['0', '1.23'], 'no quantity difference, 1.23 of money');
  const drafted = page.waitForResponse((res) => res.url().endsWith('/api/cost-adjustments/drafts'));
  await check.locator('[data-action="draft"]').click();
  const answer = await (await drafted).json();
  await expectNotice(page, `已生成成本调整草稿 ${answer.doc_no}`, 'ok');
  const drafts = await client.ok('GET', '/api/documents?doc_type=CST_ADJ&page=1');
  ok(JSON.stringify(drafts).includes(answer.doc_no), 'the draft is stored');
  await keepScreenshot(page, 'stock-1280');
  // The draft waits on the cost-adjustment page.
  await navigate(page, 'cost-adjust', '成本调整单');
  await waitUntil(async () => ({ ok: (await page.locator('[data-role="list"] tbody tr', { hasText: answer.doc_no }).count()) === 1 }),
    'the draft listed on the cost-adjustment page');
  noPageErrors(ctx);
});
