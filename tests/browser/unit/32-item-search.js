// Pure functions behind the item search fields and list paging, in Node:
// which answer Enter takes, which line a save passes over, the page text.
'use strict';

const { table, equal } = require('../lib/harness');
const built = require('../lib/built');

const app = require(built.appJs);

const banana = { id: 1, code: 'X1', barcode: '6901111', barcodes: ['6901111', '6902222'] };
const pear = { id: 2, code: 'Y1', barcode: 'X1', barcodes: ['X1'] };
const plum = { id: 3, code: 'Z1', barcode: '7000', barcodes: [] };

// [answer of the exact lookup, text] -> id taken, or null.
table('Enter takes an equal code before an equal barcode', [
  [[[banana, pear], 'X1'], 1],
  [[[pear, banana], 'X1'], 1],
  [[[banana], '6902222'], 1],
  [[[plum], '7000'], 3],
  [[[banana], 'x1'], null],
  [[[banana], '690111'], null],
  [[[], 'X1'], null],
  [[null, 'X1'], null]
], ([[list, text], expected]) => {
  const item = app.exactItem(list, text);
  equal(item ? item.id : null, expected);
});

table('search and lookup paths carry the text whole', [
  [app.itemSearchPath('苹果 1&2'), '/api/items?q=%E8%8B%B9%E6%9E%9C%201%262&limit=50'],
  [app.itemExactPath('69_%01'), '/api/items?exact=69_%2501'],
  [app.itemNotFoundText('6901234'), '未找到编码或条码为「6901234」的商品']
], ([got, expected]) => equal(got, expected));

// [texts of a row, kind] -> passed over by a save.
table('a save passes over rows never filled, never a row with input', [
  [[{ item_id: '', qty: '1', price: '0.00' }, 'SAL_OUT'], true],
  [[{ item_id: '', qty: '', price: '' }, 'PUR_IN'], true],
  [[{ item_id: '', qty: '2', price: '0.00' }, 'SAL_OUT'], false],
  [[{ item_id: '', qty: '1', price: '3.50' }, 'SAL_OUT'], false],
  [[{ item_id: '7', qty: '1', price: '0.00' }, 'SAL_OUT'], false],
  [[{ item_id: '', adjust: '0.00', reason: '' }, 'CST_ADJ'], true],
  [[{ item_id: '', adjust: '-1.00', reason: '' }, 'CST_ADJ'], false],
  [[{ item_id: '', adjust: '0.00', reason: '盘点' }, 'CST_ADJ'], false]
], ([[texts, kind], expected]) => equal(app.blankLine(texts, kind), expected));

table('list page text', [
  [[0, 50, null], '第 1–50 条'],
  [[50, 12, null], '第 51–62 条'],
  [[50, 6, 56], '第 51–56 条，共 56 条'],
  [[0, 0, 0], '共 0 条'],
  [[0, 0, null], '']
], ([[offset, shown, total], expected]) => equal(app.listPageText(offset, shown, total), expected));

table('item field markup: the chosen id, the empty value, user text escaped', [
  [['data-l="item"', '', { next: '[data-l="qty"]' }], /data-item-next="\[data-l=&quot;qty&quot;\]".*<input type="hidden" data-l="item" value="">/],
  [['data-filter="item"', '0', { empty: '0', placeholder: '全部商品' }], /placeholder="全部商品" value="">.*data-item-empty="0" value="0">/],
  [['data-l="item"', '42', {}], /value="商品 #42">/]
], ([[attrs, id, options], pattern]) => {
  const html = app.itemPickerHtml(attrs, id, options);
  if (!pattern.test(html)) throw new Error(`markup ${html} does not match ${pattern}`);
});

table('match list: codes beside the name, markup as text', [
  [[{ id: 1, code: 'A<b>', name: '甲', barcode: '1', barcodes: ['1', '2'] }], 1, /A&lt;b&gt; 甲<\/span><span class="item-option-codes">1 \/ 2<\/span>/],
  [[], 0, /没有匹配的商品/]
], ([list, count, pattern]) => {
  const html = app.itemMenuHtml(list, 0);
  equal((html.match(/class="item-option[ "]/g) || []).length, count);
  if (!pattern.test(html)) throw new Error(`menu ${html} does not match ${pattern}`);
});

// [text, label] -> refusal or "".
table('business dates: real calendar dates from 2000-01-01 to 2099-12-31', [
  [['2000-01-01', '单据日期'], ''],
  [['2099-12-31', '单据日期'], ''],
  [['2024-02-29', '单据日期'], ''],
  [['1999-12-31', '单据日期'], '单据日期应在 2000-01-01 至 2099-12-31 之间'],
  [['2100-01-01', '订单日期'], '订单日期应在 2000-01-01 至 2099-12-31 之间'],
  [['0001-12-01', '单据日期'], '单据日期应在 2000-01-01 至 2099-12-31 之间'],
  [['2023-02-29', '日期'], '日期应在 2000-01-01 至 2099-12-31 之间'],
  [['2024-13-01', '日期'], '日期应在 2000-01-01 至 2099-12-31 之间'],
  [['', '日期'], '日期应在 2000-01-01 至 2099-12-31 之间'],
  [['2024-1-01', '日期'], '日期应在 2000-01-01 至 2099-12-31 之间']
], ([[text, label], expected]) => equal(app.bizDateProblem(text, label), expected));
