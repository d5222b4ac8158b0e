// Pure functions of the document, order and settlement pages, in Node:
// line figures, money texts, the saved list filter, order states, the
// allocation check and the outcome of a desktop export.
'use strict';

const { test, table, equal, ok } = require('../lib/harness');
const built = require('../lib/built');

const app = require(built.appJs);

// [qty, price, rate, included] -> [amount, tax, total]; "—" for no amount.
table('line figures are exact, halves away from zero', [
  [['1.25', '10.01', '0', false], ['12.51', '0.00', '12.51']],
  [['1', '100.00', '13', true], ['100.00', '11.50', '100.00']],
  [['1', '100.00', '13', false], ['100.00', '13.00', '113.00']],
  [['1.5', '3.33', '', false], ['5.00', '0.00', '5.00']],
  [['1', '10.005', '0', false], ['10.01', '0.00', '10.01']],
  [['3', '0.015', '0', false], ['0.06', '0.00', '0.06']],
  [['1', '0.01', '50', false], ['0.01', '0.01', '0.02']],
  [['999999999.9999', '99999999.99', '13', false], ['99999999989990000.00', '12999999998698700.00', '112999999988688700.00']],
  [['0', '5', '13', false], ['0.00', '0.00', '0.00']],
  [['0.00005', '5', '13', false], ['—', '0.00', '0.00']],
  [['abc', '5', '13', true], ['—', '0.00', '0.00']],
  [['2', '', '13', false], ['0.00', '0.00', '0.00']]
], ([[qty, price, rate, included], expected]) => {
  const f = app.lineFigures({ qty, price, rate, included });
  equal([f.amountText, f.taxText, f.totalText], expected);
});

test('the totals line adds exact figures and counts an invalid quantity as 0', () => {
  const rows = [['1.25', '10.01', '0', false], ['1', '100.00', '13', true], ['x', '3', '0', false], ['0.5', '3.33', '9', false]]
    .map(([qty, price, rate, included]) => app.lineFigures({ qty, price, rate, included }));
  equal(app.linesTotalText(rows), '合计数量 2.75，金额 114.18，税额 11.65，价税合计 114.33');
});

// Rows as the line table holds them -> the totals line: the open row kept for
// the scanner (no item, quantity 1 or empty) counts in no total.
table('the totals line counts only rows with an item', [
  [[{ item_id: '1', qty: '2', price: '1', rate: '0' }, { item_id: '2', qty: '3', price: '1', rate: '0' },
    { item_id: '3', qty: '4', price: '1', rate: '0' }, { item_id: '', qty: '1', price: '0', rate: '0' }],
  '合计数量 9，金额 9.00，税额 0.00，价税合计 9.00'],
  [[{ item_id: '', qty: '', price: '', rate: '' }], '合计数量 0，金额 0.00，税额 0.00，价税合计 0.00'],
  [[{ item_id: '', qty: '5', price: '2', rate: '13' }, { item_id: '9', qty: '1.5', price: '2', rate: '13' }],
    '合计数量 1.5，金额 3.00，税额 0.39，价税合计 3.39'],
  [[], '合计数量 0，金额 0.00，税额 0.00，价税合计 0.00'],
  // A transfer's totals: its quantities only; a quantity that is none counts in none.
  [[{ item_id: '1', qty: '2', price: '', rate: '' }, { item_id: '2', qty: '690000000012', price: '', rate: '' },
    { item_id: '3', qty: '0.5', price: '', rate: '' }], '合计数量 2.5', true]
], ([rows, expected, quantitiesOnly]) => {
  equal(app.rowsTotalText(rows, quantitiesOnly), expected);
});

// The headings of the line table by kind: a transfer shows no price, tax or amount.
table('line headings by kind', [
  ['STK_TRF', ['商品', '数量', '']],
  ['STK_CNT', ['商品', '数量', '单价（元）', '金额（录入价）', '税率（%）', '含税', '税额（元）', '价税合计（元）', '']],
  ['SAL_OUT', ['商品', '数量', '单价（元）', '金额（录入价）', '税率（%）', '含税', '税额（元）', '价税合计（元）', '']],
  ['CST_ADJ', ['商品', '仓库', '调整金额（元）', '调整原因', '']]
], ([kind, expected]) => {
  const config = Object.values(app.DOC_PAGE_CONFIGS).find((c) => c.docType === kind);
  equal(app.lineHeadings(app.docKindFlags(config)), expected);
});

// [code, message, items] -> the id of the item a refusal for want of stock names.
const STOCKED = [{ id: 1, code: 'SP1', name: '苹果' }, { id: 2, code: 'SP1 X', name: '梨' }, { id: 3, code: 'SP10', name: '桃' }];
table('a refusal for want of stock names its item', [
  ['STOCK_INSUFFICIENT', '库存不足：SP1 苹果 可用 1，需出库 2', STOCKED, 1],
  ['STOCK_INSUFFICIENT', '库存不足：SP1 X 梨 可用 0，需出库 1', STOCKED, 2],
  ['STOCK_INSUFFICIENT', '库存不足：SP10 桃 可用 0，需出库 1', STOCKED, 3],
  ['STOCK_WOULD_NEGATIVE', '结存数量不能为负：SP10 桃 当前结存 0，本次变动 -1', STOCKED, 3],
  // Renamed meanwhile: the code alone still names it.
  ['STOCK_INSUFFICIENT', '库存不足：SP10 新桃 可用 0，需出库 1', STOCKED, 3],
  ['STOCK_INSUFFICIENT', '库存不足：SP9 李 可用 0，需出库 1', STOCKED, null],
  ['INVALID_INPUT', '库存不足：SP1 苹果 可用 1，需出库 2', STOCKED, null],
  ['STOCK_INSUFFICIENT', '库存不足：SP1 苹果 可用 1，需出库 2', [null, STOCKED[0]], 1]
], ([code, message, items, expected]) => equal(app.shortStockItemId({ code, message }, items), expected));

// [warehouses, from] -> [the start warehouse, a transfer's 调入 from `from`].
const W = (id, code, isDefault, status) => ({ id, code, name: `仓${id}`, is_default: isDefault, status });
table('a form starts on the first live 默认仓 by code, a transfer arrives in the first other', [
  [[W(3, 'MD', false, true), W(1, 'MAIN', true, true), W(2, 'CX', false, true)], ['1', '2']],
  [[W(4, 'A0', true, false), W(1, 'MAIN', true, true), W(5, 'ZZ', true, true), W(2, 'CX', false, true)], ['1', '2']],
  [[W(5, 'ZZ', true, true), W(1, 'MAIN', false, true), W(2, 'CX', false, false)], ['5', '1']],
  [[W(1, 'MAIN', false, true), W(2, 'CX', false, true)], ['2', '1']],
  [[W(1, 'MAIN', true, true)], ['1', '1']],
  [[W(1, 'MAIN', true, false)], ['', '']],
  [[], ['', '']]
], ([warehouses, expected]) => {
  const start = app.startWarehouseId(warehouses);
  equal([start, app.otherWarehouseId(warehouses, start)], expected);
});

// [texts, kind, row number] -> the line sent or the refusal.
table('the lines a save sends', [
  [[{ item_id: '7', qty: '1.50', price: '10.005', rate: '13', included: true }, 'SAL_OUT'],
    { line: { item_id: 7, qty: '1.5', price_cents: 1001, tax_rate_bp: 1300, price_includes_tax: true } }],
  [[{ item_id: '7', qty: '0', price: '1', rate: '0' }, 'SAL_OUT', 2], { error: '第 2 行数量无效' }],
  [[{ item_id: '7', qty: '690000000012', price: '1', rate: '0' }, 'SAL_OUT', 3], { error: '第 3 行数量无效' }],
  [[{ item_id: '7', qty: '', price: '1', rate: '0' }, 'SAL_ORDER', 1], { error: '第 1 行数量无效' }],
  [[{ item_id: '7', qty: '0', price: '1', rate: '0' }, 'STK_CNT'],
    { line: { item_id: 7, qty: '0', price_cents: 100, tax_rate_bp: 0, price_includes_tax: false } }],
  [[{ item_id: '7', qty: '0.00005', price: '1', rate: '0' }, 'PUR_IN', 5], { error: '第 5 行数量无效' }],
  [[{ item_id: '', qty: '1', price: '1', rate: '0' }, 'PUR_IN'], { error: '请检查明细行的商品与数量' }],
  [[{ item_id: '7', qty: '1', price: '-1', rate: '0' }, 'PUR_IN'], { error: '单价必须是不小于 0 的数字' }],
  [[{ item_id: '7', qty: '1', price: '1', rate: '100.01' }, 'PUR_IN'], { error: '税率应在 0–100 之间' }],
  [[{ item_id: '7', qty: '3', price: '2.5' }, 'SAL_ORDER'], { line: { item_id: 7, qty: '3', price_cents: 250 } }],
  [[{ item_id: '7', qty: '2.50', price: '', rate: '' }, 'STK_TRF'],
    { line: { item_id: 7, qty: '2.5', price_cents: 0, tax_rate_bp: 0, price_includes_tax: false } }],
  [[{ item_id: '7', qty: 'x', price: '', rate: '' }, 'STK_TRF', 1], { error: '第 1 行数量无效' }],
  [[{ item_id: '7', warehouse_id: '1', adjust: '-0.005', reason: ' 盘亏 ' }, 'CST_ADJ'],
    { line: { item_id: 7, qty: '0', price_cents: 0, warehouse_id: 1, adjust_cents: -1, adjust_reason: '盘亏' } }],
  [[{ item_id: '7', warehouse_id: '1', adjust: '0.00', reason: 'x' }, 'CST_ADJ'], { error: '请检查明细行的商品、仓库与调整金额' }],
  [[{ item_id: '7', warehouse_id: '', adjust: '1', reason: 'x' }, 'CST_ADJ'], { error: '请检查明细行的商品、仓库与调整金额' }],
  [[{ item_id: '7', warehouse_id: '1', adjust: '1', reason: ' ' }, 'CST_ADJ'], { error: '请填写调整原因' }]
], ([[texts, kind, rowNo], expected]) => equal(app.lineFromTexts(texts, kind, rowNo), expected));

// Yuan as typed -> cents, never through a JavaScript number.
table('money texts to cents', [
  ['10.005', false, 1001], ['10.004', false, 1000], ['0.015', false, 2], ['12', false, 1200], ['12.3', false, 1230],
  ['.5', false, 50], ['-10.005', true, -1001], ['-1', false, null], ['1e3', false, null], ['', false, null],
  ['12.34.5', false, null], ['90071992547409.91', false, 9007199254740991], ['90071992547409.92', false, null],
  ['100000000000000000', false, null], [' 8.80 ', false, 880]
], ([text, negative, expected]) => equal(app.moneyTextToCents(text, negative), expected));

test('the saved list filter: every field checked on its own, anything else the default', () => {
  const now = new Date(2026, 0, 9);
  const def = app.defaultDocFilter(now);
  equal(def, { keyword: '', date_from: '2026-01-01', date_to: '2026-01-09', status: '', amount_min: '', amount_max: '',
    amount_open: false }, 'default: this month');
  const cases = [
    [null, def], ['not json', def], ['[1,2]', def], ['42', def], ['"text"', def],
    [JSON.stringify({ keyword: '青柚', date_from: '2025-12-01', date_to: '', status: 'approved', amount_min: '10',
      amount_max: '20.5', amount_open: true }),
    { keyword: '青柚', date_from: '2025-12-01', date_to: '', status: 'approved', amount_min: '10', amount_max: '20.5',
      amount_open: true }],
    [JSON.stringify({ keyword: 5, date_from: '2025-1-1', date_to: '2025-12-31', status: 'settled', amount_min: 3,
      amount_open: 'yes' }),
    { keyword: '', date_from: '2026-01-01', date_to: '2025-12-31', status: '', amount_min: '', amount_max: '',
      amount_open: false }]
  ];
  cases.forEach(([raw, expected], i) => equal(app.parseSavedDocFilter(raw, now), expected, `case ${i}`));
  equal(['', '12', '12.3', '12.30', '12.345', '-1', '1e2', '.5'].map(app.amountFilterOk),
    [true, true, true, true, false, false, false, false], 'amount bounds');
  equal(app.docListQuery('SAL_OUT', 2, 20, Object.assign({}, def, { keyword: '单 & 号', amount_min: '5', amount_open: false })),
    '?doc_type=SAL_OUT&page=2&page_size=20&keyword=%E5%8D%95%20%26%20%E5%8F%B7&date_from=2026-01-01&date_to=2026-01-09' +
    '&status=&amount_min=&amount_max=', 'every parameter, amounts empty while the row is closed');
  equal([0, 1, 20, 21].map((n) => app.docPageCount(n, 20)), [1, 1, 1, 2], 'page counts');
});

table('order states in their order of precedence', [
  [{ status: 'DRAFT', order_status: 'CONFIRMED', converted_qty: '1' }, 'DRAFT', '草稿'],
  [{ status: 'APPROVED', order_status: 'CLOSED', converted_qty: '1' }, 'CLOSED', '已关闭'],
  [{ status: 'APPROVED', order_status: 'CONVERTED', converted_qty: '3' }, 'CONVERTED', '已转出库'],
  [{ status: 'APPROVED', order_status: 'CONFIRMED', converted_qty: '1.5' }, 'PARTIAL', '部分转出'],
  [{ status: 'APPROVED', order_status: 'CONFIRMED', converted_qty: '0' }, 'CONFIRMED', '已确认'],
  [{ status: 'APPROVED', order_status: 'CONFIRMED' }, 'CONFIRMED', '已确认']
], ([summary, state, label]) => {
  equal(app.orderState(summary), state);
  equal(app.orderStateText(state, app.ORDER_PAGE_DEFAULTS), label);
});

table('conversion lines: only quantities above 0, a price only when changed', [
  [[{ order_line_id: '11', qty: '1.5', price: '12.50', order_price_cents: '1250' },
    { order_line_id: '12', qty: '0', price: '1', order_price_cents: '100' }], { lines: [{ order_line_id: 11, qty: '1.5' }] }],
  [[{ order_line_id: '11', qty: '2', price: '13', order_price_cents: '1250' }],
    { lines: [{ order_line_id: 11, qty: '2', price_cents: 1300 }] }],
  [[{ order_line_id: '11', qty: '0', price: '1', order_price_cents: '100' }], { error: '请填写要下推的数量' }],
  [[{ order_line_id: '11', qty: '1.00001', price: '1', order_price_cents: '100' }], { error: '数量格式不正确，最多 4 位小数' }],
  [[{ order_line_id: '11', qty: '1', price: '-2', order_price_cents: '100' }], { error: '单价必须是不小于 0 的数字' }]
], ([rows, expected]) => equal(app.conversionLines(rows), expected));

// Tax on the order line's terms, half away from zero on whole cents.
table('conversion figures: what the partner will owe, before sending', [
  [[{ qty: '4', price: '11.70', rate_bp: 1145, open: true }], [536], 5216, 536],
  [[{ qty: '1', price: '9.99', rate_bp: 1300, includes_tax: true, open: true }], [115], 999, 115],
  [[{ qty: '3.3333', price: '3.35', rate_bp: 900, open: true }, { qty: '2', price: '1', rate_bp: 0, open: true }],
    [101, 0], 1418, 101],
  [[{ qty: '4', price: '11.70', rate_bp: 1145, open: false }, { qty: 'x', price: '1', rate_bp: 900, open: true }],
    [null, null], 0, 0]
], ([rows, taxes, owed, tax]) => {
  const f = app.conversionFigures(rows);
  equal(f.lines.map((l) => (l ? l.tax_cents : null)), taxes, 'line taxes');
  equal([f.owed_cents, f.tax_cents], [owed, tax], 'owed and tax');
});

test('conversion total text', () => {
  equal(app.conversionTotalText('应收合计', { owed_cents: 5216, tax_cents: 536 }), '应收合计 52.16 元（含税 5.36 元）');
  equal(app.conversionTotalText('应付合计', { owed_cents: 0, tax_cents: 0 }), '应付合计 0.00 元（含税 0.00 元）');
});

// The server's rule: signed allocations may not exceed the amount. A
// return's share is negative whether typed with its minus or without; what
// the amount leaves over the ticked rows becomes an advance.
table('allocation check', [
  ['70.00', [{ entry_id: 1, outstanding_cents: 10000, amount: '100.00' }, { entry_id: 2, outstanding_cents: -3000, amount: '30.00' }],
    { amountCents: 7000, allocations: [{ entry_id: 1, amount_cents: 10000 }, { entry_id: 2, amount_cents: -3000 }], advanceCents: 0 }],
  ['2804.66', [{ entry_id: 1, outstanding_cents: -452, amount: '-4.52' }, { entry_id: 2, outstanding_cents: 271200, amount: '2712.00' },
    { entry_id: 3, outstanding_cents: 8814, amount: '88.14' }],
  { amountCents: 280466, allocations: [{ entry_id: 1, amount_cents: -452 }, { entry_id: 2, amount_cents: 271200 },
    { entry_id: 3, amount_cents: 8814 }], advanceCents: 904 }],
  ['10', [{ entry_id: 1, outstanding_cents: -452, amount: '-4.52' }],
    { amountCents: 1000, allocations: [{ entry_id: 1, amount_cents: -452 }], advanceCents: 1452 }],
  ['70.00', [{ entry_id: 1, outstanding_cents: 10000, amount: '70.01' }], { error: '分摊合计不能超过收付款金额' }],
  ['50', [], { amountCents: 5000, allocations: [], advanceCents: 0 }],
  ['0', [], { error: '请输入大于 0 的金额' }],
  ['abc', [], { error: '请输入大于 0 的金额' }],
  ['10', [{ entry_id: 1, outstanding_cents: 500, amount: '0' }], { error: '分摊金额必须大于 0' }],
  ['10', [{ entry_id: 1, outstanding_cents: 500, amount: '-5' }], { error: '分摊金额必须大于 0' }],
  ['10', [{ entry_id: 1, outstanding_cents: -500, amount: '-0' }], { error: '分摊金额必须大于 0' }],
  ['10.005', [{ entry_id: 1, outstanding_cents: 5000, amount: '10.005' }],
    { amountCents: 1001, allocations: [{ entry_id: 1, amount_cents: 1001 }], advanceCents: 0 }]
], ([amount, rows, expected]) => equal(app.allocationPlan(amount, rows), expected));

// 金额 follows this sum: exact cents, the return's share negative, none
// while a ticked row holds no amount.
table('the signed sum of the ticked rows', [
  [[{ outstanding_cents: -452, amount: '-4.52' }, { outstanding_cents: 271200, amount: '2712.00' },
    { outstanding_cents: 8814, amount: '88.14' }], '279562'],
  [[{ outstanding_cents: 10, amount: '0.10' }, { outstanding_cents: 20, amount: '0.20' }], '30'],
  [[{ outstanding_cents: -452, amount: '4.52' }], '-452'],
  [[], '0'],
  [[{ outstanding_cents: 100, amount: '' }], null],
  [[{ outstanding_cents: 100, amount: '1.00' }, { outstanding_cents: 100, amount: 'x' }], null]
], ([rows, expected]) => {
  const sum = app.allocationSum(rows);
  equal(typeof sum === 'bigint' ? sum.toString() : sum, expected);
});

test('an amount beyond the ticked rows is asked about as an advance', () => {
  equal(app.advanceQuestion(1, 904), '多出 9.04 元将记为预收款，继续吗？');
  equal(app.advanceQuestion(-1, 123456), '多出 1234.56 元将记为预付款，继续吗？');
});

test('lists read a page and one row more: the pager says which rows', () => {
  equal(app.windowQuery(1), 'limit=101&offset=0');
  equal(app.windowQuery(3), 'limit=101&offset=200');
  equal(app.windowPagerHtml(1, 40, false), '', 'one page: no pager');
  const pager = (html) => [html.match(/<span>([^<]*)<\/span>/)[1], (html.match(/disabled/g) || []).length];
  equal(pager(app.windowPagerHtml(1, 100, true)), ['第 1–100 行', 1], 'first page: 上一页 off');
  equal(pager(app.windowPagerHtml(2, 100, true)), ['第 101–200 行', 0]);
  equal(pager(app.windowPagerHtml(3, 5, false)), ['第 201–205 行', 1], 'last page: 下一页 off');
});

test('row buttons follow status and rights', () => {
  const labels = (status, who) => app.docRowActions(status, who).map((a) => a[1]);
  const admin = { writable: true, canApprove: true, printable: true };
  equal(labels('DRAFT', admin), ['打印', '导出 PDF', 'CSV', 'Excel', '审核', '编辑', '删除']);
  equal(labels('APPROVED', admin), ['打印', '导出 PDF', 'CSV', 'Excel', '反审核']);
  equal(labels('VOIDED', admin), ['打印', '导出 PDF', 'CSV', 'Excel']);
  equal(labels('DRAFT', { writable: true, canApprove: false, printable: false }), ['CSV', 'Excel', '编辑'], 'no cost.adjust');
  equal(labels('APPROVED', { writable: true, canApprove: false, printable: false }), ['CSV', 'Excel']);
  equal(labels('DRAFT', { writable: false, canApprove: true, printable: false }), ['CSV', 'Excel'], 'viewer');
  const order = (s, o) => app.orderRowActions({ status: s, order_status: o },
    { writable: true, printable: false, convertAction: '转出库' }).map((a) => a[1]);
  equal([order('DRAFT', ''), order('APPROVED', 'CONFIRMED'), order('APPROVED', 'CONVERTED'), order('APPROVED', 'CLOSED')],
    [['确认', '编辑', '删除'], ['转出库', '关闭'], [], []]);
});

test('a stored document is checked against what was sent after a lost answer', () => {
  const body = { doc_type: 'SAL_OUT', lines: [{ item_id: 7, qty: '1.5', price_cents: 100, tax_rate_bp: 1300, price_includes_tax: false }] };
  const detail = { status: 'APPROVED', lines: [{ item_id: 7, qty: '1.50', price_cents: 100, tax_rate_bp: 1300, price_includes_tax: false }] };
  ok(app.submissionMatches(detail, body, false), 'same lines, approved');
  ok(!app.submissionMatches(detail, body, true), 'a draft was asked for');
  ok(!app.submissionMatches(Object.assign({}, detail, { lines: [Object.assign({}, detail.lines[0], { qty: '2' })] }), body, false),
    'another quantity');
  ok(!app.submissionMatches(Object.assign({}, detail, { lines: [] }), body, false), 'another number of lines');
});

// A stand-in for the desktop shell's export handler with a reply.
test('a desktop export reports what the shell answered', async () => {
  const handler = (reply) => ({ postMessage: () => (reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply)) });
  equal(await app.shellSave(handler({ ok: true, code: 'SAVED' }), {}), 'saved');
  equal(await app.shellSave(handler({ ok: false, code: 'CANCELED' }), {}), 'cancelled');
  equal(await app.shellSave(handler(undefined), {}), 'unknown', 'a shell that answers nothing claims nothing');
  const failures = [
    [handler({ ok: false, code: 'WRITE_FAILED', message: '导出失败：磁盘已满' }), '导出失败：磁盘已满'],
    [handler({ ok: false }), '导出失败'],
    [handler(new Error('桌面程序拒绝了请求')), '桌面程序拒绝了请求']
  ];
  for (const [h, message] of failures) {
    let err = null;
    try { await app.shellSave(h, {}); } catch (e) { err = e; }
    equal(err && err.message, message);
  }
});
