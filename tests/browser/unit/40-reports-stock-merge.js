// Pure functions of the report, stock, category and merge pages, in Node:
// margins, pager and hint texts, the stock direction filter, the category
// parent choices and what a merge asks.
'use strict';

const { table, equal } = require('../lib/harness');
const built = require('../lib/built');

const app = require(built.appJs);

// A tree four levels deep (level 4 exists only in stored data).
const tree = [
  { id: 1, parent_id: 0, name: '食品', path: '/1/', depth: 1 },
  { id: 2, parent_id: 1, name: '水果', path: '/1/2/', depth: 2 },
  { id: 3, parent_id: 2, name: '苹果', path: '/1/2/3/', depth: 3 },
  { id: 4, parent_id: 3, name: '红富士', path: '/1/2/3/4/', depth: 4 },
  { id: 12, parent_id: 0, name: '日用', path: '/12/', depth: 1 }
];

// [editing id or null, parent asked for] -> [labels offered, value chosen]
table('category parent choices', [
  [[null, 0], [['一级分类', '食品', '\u3000水果', '日用'], 0]],
  [[null, 2], [['一级分类', '食品', '\u3000水果', '日用'], 2]],
  // Editing 食品 leaves out itself and its subtree, not /12/.
  [[1, null], [['一级分类', '日用'], 0]],
  [[2, null], [['一级分类', '食品', '日用'], 1]],
  // A level-4 category keeps its level-3 parent through "当前上级".
  [[4, null], [['一级分类', '食品', '\u3000水果', '日用', '当前上级'], 3]]
], ([[editingId, parentId], [labels, selected]]) => {
  const editing = editingId === null ? null : tree.find((r) => r.id === editingId);
  const plan = app.categoryParentChoices(tree, editing, editing ? editing.parent_id : parentId);
  equal([plan.choices.map((c) => c.label), plan.selected], [labels, selected]);
});

const partners = [
  { id: 1, name: '青柚甲', merged_into: 0, status: true },
  { id: 2, name: '青柚乙', merged_into: 0, status: true },
  { id: 3, name: '青柚丙', merged_into: 0, status: true }
];
const preview = { candidates: [{ match: '税号', match_value: '9133', rows: [{ name: '青柚甲' }, { name: '青柚乙' }] }] };

// [ticked, kept] -> the refusal or [sources, question]
table('merge plan', [
  [[[1, 2], 0], { error: '请选择保留档案' }],
  [[[1], 1], { error: '请至少勾选一条要并入的档案，且不能只选保留档案' }],
  [[[1, 2], 1], [[2], '将把以下 1 条档案合并到「青柚甲」：\n青柚乙\n\n预览结果：税号：9133\n\n' +
    '合并后这些档案不再出现在列表与下拉，历史台账、账龄与对账单归到保留档案。确认继续？']],
  [[[3, 9], 1], [[3, 9], '将把以下 2 条档案合并到「青柚甲」：\n青柚丙、#9\n\n预览结果：未命中自动候选，按人工选择合并\n\n' +
    '合并后这些档案不再出现在列表与下拉，历史台账、账龄与对账单归到保留档案。确认继续？']]
], ([[ticked, kept], expected]) => {
  const plan = app.mergePlan(partners, preview, ticked, kept);
  equal(plan.error ? { error: plan.error } : [plan.sourceIds, plan.question], expected);
});

table('partners offered for merging and their origin', [
  [[{ id: 1, merged_into: 0, status: true }, { id: 2, merged_into: 1, status: true }, { id: 3, merged_into: 0, status: false }], [1]]
], ([rows, ids]) => equal(app.mergeablePartners(rows).map((p) => p.id), ids));

table('origin texts', [['AUTO_ARCHIVE', '自动补建'], ['MANUAL', '手工/合并'], ['X', 'X'], ['', '—']],
  ([code, text]) => equal(app.partnerOriginText(code), text));

// [direction, qty] -> kept
table('stock moves under the direction filter', [
  [['', '0'], true], [['in', '2.5'], true], [['out', '2.5'], false], [['out', '-1'], true], [['in', '-1'], false],
  [['in', '0'], false], [['out', '-0.0000'], false]
], ([[direction, qty], kept]) => equal(app.stockMoveKept(direction, qty), kept));

// [profit, revenue] -> margin text
table('margins from integer cents, halves away from zero', [
  [[-5000, 100000], '-5.0%'], [[0, 0], '—'], [[123, 0], '—'], [[1, 2000], '0.1%'], [[-1, 2000], '-0.1%'],
  [[1, 2001], '0.0%'], [[33333, 100000], '33.3%'], [[-7000, -100000], '7.0%'], [['9007199254740993', '9007199254740993'], '100.0%']
], ([[profit, revenue], text]) => equal(app.marginText(profit, revenue), text));

// [total, page, with total] -> pager text; [total, offset, shown] -> hint
table('pager and hint texts', [
  [['pager', 450, 1, true], '第 1 / 5 页（共 450 行）'],
  [['pager', 100, 1, true], ''],
  [['pager', 101, 2, false], '第 2 / 2 页'],
  [['hint', 450, 0, 100], '共 450 行，当前显示第 1–100 行；可翻页或导出 CSV / Excel 查看全部'],
  [['hint', 450, 400, 50], '共 450 行，当前显示第 401–450 行；可翻页或导出 CSV / Excel 查看全部'],
  [['hint', 80, 0, 80], '共 80 行'],
  [['hint', undefined, 0, 0], '共 0 行']
], ([[kind, total, a, b], text]) => {
  const got = kind === 'pager' ? app.pagerText(total, a, b) : app.pagedHintText(total, a, b, '可翻页或导出 CSV / Excel 查看全部');
  equal(got, text);
});

// [page, total, rows on it] -> page to jump to (0: stay)
table('an empty page beyond the first jumps to the last page', [
  [[5, 450, 50], 0], [[5, 350, 0], 4], [[3, 80, 0], 1], [[1, 0, 0], 0], [[2, 0, 0], 1]
], ([[page, total, rows], to]) => equal(app.pageToShow(page, total, rows), to));

// [rows in the list, page asked] -> [page shown, first row, rows shown]
table('one page of a list read whole; a page past the end shows the last', [
  [[0, 1], [1, 0, 0]], [[100, 1], [1, 0, 100]], [[101, 2], [2, 100, 1]], [[10000, 100], [100, 9900, 100]],
  [[250, 7], [3, 200, 50]], [[250, 0], [1, 0, 100]]
], ([[count, page], want]) => {
  const rows = Array.from({ length: count }, (_, i) => i);
  const got = app.answerPage(rows, page);
  equal([got.page, got.offset, got.rows.length], want);
  if (got.rows.length) equal(got.rows[0], got.offset, 'the page starts at its offset');
});

table('the purchase average needs a receipt', [
  [{ has_inbound: true, avg_price_cents: 1234 }, '12.34'], [{ has_inbound: false, avg_price_cents: 0 }, '—']
], ([row, text]) => equal(app.purchaseAverageText(row), text));

table('the period defaults to the local month so far', [
  [new Date(2026, 0, 1, 7, 30), { from: '2026-01-01', to: '2026-01-01' }],
  [new Date(2026, 11, 17, 23, 59), { from: '2026-12-01', to: '2026-12-17' }]
], ([date, period]) => equal(app.reportPeriodDefaults(date), period));

table('statement reversal cell', [[[12345, 2], '123.45（2 笔）'], [[0, 0], '—']],
  ([[cents, count], text]) => equal(app.statementReverseText(cents, count), text));
