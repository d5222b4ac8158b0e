// The print view's pure parts: the sheet's markup, the page rule, the totals
// line, PDF file names, query joining and the layout questions that need no
// dialog.
'use strict';

const { test, table, equal, ok } = require('../lib/harness');
const built = require('../lib/built');

const app = require(built.appJs);

function model(over) {
  return Object.assign({
    title: '销售出库单',
    subtitle: '单号 XS-1；日期 2026-03-02',
    printed_at: '2026-03-02 10:00:00',
    header_text: '',
    footer_text: '',
    header_fields: [{ label: '往来单位', value: '华东<商贸>' }],
    columns: [
      { key: 'item_name', label: '商品名称', type: 'TEXT', align: 'LEFT', width_mm: 40, font_size_pt: 0, bold: false },
      { key: 'price_cents', label: '单价（元）', type: 'MONEY', align: 'RIGHT', width_mm: 0, font_size_pt: 12, bold: true }
    ],
    rows: [{ item_name: '苹果', price_cents: 12345 }, { item_name: '梨', price_cents: '—' }],
    totals: {},
    template: { font_size_pt: 11, page_size: 'A4', orientation: 'PORTRAIT', margin_mm: 12 },
    layout: { scale_percent: 88, table_width_mm: 58, width_mm: 210, height_mm: 297 }
  }, over || {});
}

test('printViewHtml: sheet, escaped texts, money in yuan, placeholders unchanged', () => {
  const html = app.printViewHtml(model({ header_text: '青柚 & 伙伴', footer_text: '第 {page} 页' }));
  ok(html.startsWith('<div class="print-sheet" style="width:58mm;zoom:0.88;font-size:11pt">'), html.slice(0, 90));
  const order = ['print-header', 'print-title', 'print-subtitle', 'print-fields', 'print-table', 'print-meta', 'print-footer']
    .map((c) => html.indexOf(`class="${c}"`));
  ok(order.every((v, i) => v > 0 && (i === 0 || v > order[i - 1])), `parts in order: ${order}`);
  ok(html.includes('<div class="print-header">青柚 &amp; 伙伴</div>'), 'header escaped');
  ok(html.includes('<b>往来单位</b>：华东&lt;商贸&gt;'), 'field escaped');
  ok(html.includes('<col style="width:40mm"><col>'), 'column widths, automatic without width');
  ok(html.includes('<th style="text-align:left">商品名称</th><th style="text-align:right">单价（元）</th>'), 'headings');
  ok(html.includes('<td class="whole" style="text-align:right;font-size:12pt;font-weight:600">123.45</td>'), 'money cell');
  ok(html.includes('<td style="text-align:left">苹果</td>'), 'text cell may wrap');
  ok(html.includes('>—</td>'), 'placeholder text unchanged');
  ok(html.includes('<div class="print-meta">打印时间：2026-03-02 10:00:00</div>'), 'printed at');
  ok(html.includes('<div class="print-footer">第 {page} 页</div>'), 'footer');
  ok(!html.includes('print-totals'), 'no totals without text');
});

test('printViewHtml: no rows, no header, no fields', () => {
  const html = app.printViewHtml(model({ rows: [], header_fields: [], columns: [], template: {}, layout: {} }));
  ok(html.includes('<td colspan="1" style="text-align:center">暂无数据</td>'), html);
  ok(!html.includes('print-header') && !html.includes('print-fields') && !html.includes('print-footer'), 'optional parts');
  ok(html.startsWith('<div class="print-sheet" style="width:auto;zoom:1;font-size:10pt">'), html.slice(0, 80));
  const three = app.printViewHtml(model({ rows: [], columns: [{ key: 'a' }, { key: 'b' }, { key: 'c' }] }));
  ok(three.includes('colspan="3"'), 'spans every column');
});

table('printViewHtml: zoom bounded to 10..100 %', [
  [5, 'zoom:0.1;'], [0, 'zoom:1;'], [undefined, 'zoom:1;'], [150, 'zoom:1;'], [59, 'zoom:0.59;']
], ([scale, expected]) => {
  const html = app.printViewHtml(model({ layout: { scale_percent: scale, table_width_mm: 100 } }));
  ok(html.includes(expected), `${scale}: ${html.slice(0, 80)}`);
});

table('printViewHtml: totals lines', [
  [{ text: '合计 3 行，金额 40.00 元' }, '合计 3 行，金额 40.00 元'],
  [{ total_qty: '3.5', total_amount_text: '49.99' }, '合计数量 3.5，合计金额 49.99 元'],
  [{ total_qty: '3.5', total_amount_text: '49.99', total_tax_text: '2.60', total_with_tax_text: '52.59' },
    '合计数量 3.5，合计金额 49.99 元\n税额 2.60 元\n价税合计 52.59 元'],
  [{ opening_text: '10.00', closing_text: '20.00' }, '期初余额 10.00 元，期末余额 20.00 元'],
  [{ opening_text: '10.00', closing_text: '20.00', reverse_text: '1 笔 5.00 元', settle_net_text: '3.00 元' },
    '期初余额 10.00 元，期末余额 20.00 元；本期撤销收付款 1 笔 5.00 元，期间核销净额 3.00 元'],
  [{}, '']
], ([totals, expected]) => {
  equal(app.printTotalsText(totals), expected);
  const html = app.printViewHtml(model({ totals }));
  if (expected) ok(html.includes(`<div class="print-totals">${expected}</div>`), html);
});

// Every character 2 mm wide at 10 pt, so widths are easy to follow.
const twoMm = (text) => [...text].length * 2;
function fitModel(columns, rows, layout) {
  return { columns, rows, template: { font_size_pt: 10 }, layout: Object.assign({ scale_percent: 100 }, layout || {}) };
}
const col = (key, type, width) => ({ key, label: key, type, align: 'LEFT', width_mm: width, font_size_pt: 0, bold: false });

table('printColumnWhole: numbers, dates, times and document numbers', [
  [col('qty', 'INTEGER', 14), true], [col('amount_cents', 'MONEY', 18), true], [col('margin', 'PERCENT', 12), true],
  [col('tax_rate_text', 'TEXT', 12), true], [col('doc_no', 'TEXT', 26), true], [col('biz_time', 'TEXT', 22), true],
  [col('date', 'TEXT', 22), true], [col('ratio', 'TEXT', 16), true],
  [col('item_name', 'TEXT', 40), false], [col('summary', 'TEXT', 42), false], [col('unit', 'TEXT', 10), false]
], ([c, expected]) => equal(app.printColumnWhole(c), expected, c.key));

test('printColumnFit: whole columns widen to their widest cell, text columns pay down to 12 mm', () => {
  const columns = [col('item_name', 'TEXT', 40), col('doc_no', 'TEXT', 20), col('amount_cents', 'MONEY', 14)];
  // XSCK20261217-0002: 17 characters, 34 mm + 3.9 mm padding; -1080.00: 8 characters, 16 + 3.9 mm.
  const rows = [{ item_name: '苹果', doc_no: 'XSCK20261217-0002', amount_cents: -108000 }, { doc_no: 'X1', amount_cents: 5 }];
  const fit = app.printColumnFit(fitModel(columns, rows, { table_width_mm: 74 }), twoMm);
  equal(fit.font_pt, 10, 'font kept');
  equal(fit.widths, [16.2, 37.9, 19.9], 'widened, the text column gave the rest');
  equal(fit.whole, [false, true, true]);
  equal(fit.sheet_mm, 74, 'sheet keeps the planned width');
  equal(fit.effective_pt, 10);
});

test('printColumnFit: an empty text column gives its width before a full one wraps', () => {
  const columns = [col('item_name', 'TEXT', 40), col('spec', 'TEXT', 22), col('amount_cents', 'MONEY', 14)];
  const rows = [{ item_name: '进口车厘子礼盒特大果每箱五公斤装进口车厘子礼盒', spec: '', amount_cents: 100265599 }];
  const fit = app.printColumnFit(fitModel(columns, rows, { table_width_mm: 76 }), twoMm);
  equal(fit.widths, [40, 12.1, 23.9]);
});

test('printColumnFit: nothing to widen keeps the template widths; automatic columns count 18 mm', () => {
  const columns = [col('item_name', 'TEXT', 0), col('qty', 'INTEGER', 16)];
  const fit = app.printColumnFit(fitModel(columns, [{ item_name: '很长很长很长很长很长很长很长很长的名称', qty: '3.3333' }], { table_width_mm: 34 }), twoMm);
  equal(fit.widths, [18, 16]);
  equal(fit.font_pt, 10);
  const none = app.printColumnFit(fitModel([col('qty', 'INTEGER', 14)], [], { table_width_mm: 14 }), twoMm);
  equal(none.widths, [14], 'no rows');
  equal(app.printColumnFit(fitModel([], [], {}), twoMm), null, 'no columns');
});

test('printColumnFit: when 12 mm text columns are not enough the font shrinks', () => {
  const columns = [col('item_name', 'TEXT', 20), col('with_tax_cents', 'MONEY', 15), col('tax_cents', 'MONEY', 15)];
  // 1002655.99 is 10 characters: 23.9 mm at 10 pt; two of them and 12 mm of text exceed 50 mm.
  // At 7.5 pt each takes 15 + 3.9 mm, and the text column keeps 12.2 mm.
  const rows = [{ item_name: '梨', with_tax_cents: 100265599, tax_cents: 100265599 }];
  const fit = app.printColumnFit(fitModel(columns, rows, { table_width_mm: 50 }), twoMm);
  equal(fit.font_pt, 7.5, 'font');
  equal(fit.widths, [12.2, 18.9, 18.9], 'widths');
  equal(fit.effective_pt, 7.5);
});

// The plan's zoom goes into printed widths and fonts, never into CSS zoom.
test('printColumnFit: the plan\'s zoom is applied to widths and fonts', () => {
  const columns = [col('item_name', 'TEXT', 40), col('amount_cents', 'MONEY', 20)];
  const data = fitModel(columns, [{ item_name: '梨', amount_cents: 100 }], { table_width_mm: 60, scale_percent: 50 });
  const fit = app.printColumnFit(data, twoMm);
  equal([fit.sheet_mm, fit.font_pt, fit.base_font_pt, fit.effective_pt], [30, 5, 5, 5], 'half of everything');
  equal(fit.widths, [20, 10]);
  const html = app.printViewHtml(data, fit);
  ok(html.startsWith('<div class="print-sheet" style="width:30mm;font-size:5pt">'), html.slice(0, 80));
  ok(html.includes('<col style="width:20mm"><col style="width:10mm">'), 'printed widths');
});

test('printColumnFit: columns set narrower than their padding zoom the sheet instead of clipping', () => {
  const columns = [col('qty', 'INTEGER', 2), col('amount_cents', 'MONEY', 2)];
  const fit = app.printColumnFit(fitModel(columns, [{ qty: '1', amount_cents: 1 }], { table_width_mm: 4 }), twoMm);
  equal(fit.font_pt, 2, 'smallest font');
  ok(fit.zoom < 1, `zoom ${fit.zoom}`);
  ok(Math.abs(fit.sheet_mm * fit.zoom - 4) < 0.05, 'printed at the planned width');
  const html = app.printViewHtml(fitModel(columns, [{ qty: '1', amount_cents: 1 }], { table_width_mm: 4 }), fit);
  ok(html.includes(`width:${fit.sheet_mm}mm;zoom:${Math.round(fit.zoom * 10000) / 10000};`), html.slice(0, 90));
});

test('printViewHtml with a fit: its widths and the reduced table font', () => {
  const columns = [col('item_name', 'TEXT', 20), Object.assign(col('amount_cents', 'MONEY', 20), { font_size_pt: 12 })];
  const data = fitModel(columns, [{ item_name: 'a', amount_cents: 1 }], { table_width_mm: 40 });
  const html = app.printViewHtml(data, { widths: [15, 25], sheet_mm: 40, font_pt: 8, base_font_pt: 10, zoom: 1 });
  ok(html.includes('<table class="print-table" style="font-size:8pt"><colgroup><col style="width:15mm"><col style="width:25mm">'), html);
  ok(html.includes('<td class="whole" style="text-align:left;font-size:9.6pt">0.01</td>'), 'own font reduced alike');
});

table('printPageCss: paper from the plan, else the template; margin from the template', [
  [{ margin_mm: 12 }, { width_mm: 148, height_mm: 210 }, '@page { size: 148mm 210mm; margin: 12mm; }'],
  [{ page_size: 'CUSTOM', paper_width_mm: 241, paper_height_mm: 140, margin_mm: 5 }, {},
    '@page { size: 241mm 140mm; margin: 5mm; }'],
  [{ orientation: 'LANDSCAPE', margin_mm: 0 }, null, '@page { size: 297mm 210mm; margin: 0mm; }'],
  [{}, {}, '@page { size: 210mm 297mm; margin: 0mm; }'],
  [{ page_size: 'CUSTOM', paper_width_mm: 0, paper_height_mm: 140, orientation: 'PORTRAIT', margin_mm: 8 }, {},
    '@page { size: 210mm 297mm; margin: 8mm; }']
], ([template, layout, expected]) => equal(app.printPageCss(template, layout), expected));

table('pdfFileName replaces what file systems refuse', [
  ['采购/退货:2026', '采购_退货_2026.pdf'],
  ['a\\b*c?d"e<f>g|h', 'a_b_c_d_e_f_g_h.pdf'],
  ['  库存余额表  ', '库存余额表.pdf'],
  ['', '导出.pdf'],
  [null, '导出.pdf'],
  ['   ', '导出.pdf']
], ([name, expected]) => equal(app.pdfFileName(name), expected));

table('withQuery joins one query, replacing same-named parameters', [
  ['/api/print/render?target_type=REPORT&target_key=purchase-detail', '?from=2026-01-01&to=2026-01-31',
    '/api/print/render?target_type=REPORT&target_key=purchase-detail&from=2026-01-01&to=2026-01-31'],
  ['/api/print/render?target_type=REPORT&target_key=stock-balance&hide_zero=1', 'hide_zero=0',
    '/api/print/render?target_type=REPORT&target_key=stock-balance&hide_zero=0'],
  ['/api/print/render', 'target_key=%E5%BA%93', '/api/print/render?target_key=%E5%BA%93'],
  ['/api/print/render?a=1', '', '/api/print/render?a=1'],
  ['/api/print/render?a=1', null, '/api/print/render?a=1']
], ([url, query, expected]) => equal(app.withQuery(url, query), expected));

test('confirmPrintLayout prints without a question when nothing is wrong', async () => {
  equal(await app.confirmPrintLayout({ warn: 'none' }, { effective_pt: 6 }), true, 'a 6 pt table is readable');
  for (const layout of [null, {}, { warn: 'none' }, { warn: '' }, { warn: 'paper_unknown', warn_text: '自定义纸张宽高缺失，已按 A4 处理' }]) {
    equal(await app.confirmPrintLayout(layout), true, JSON.stringify(layout));
  }
});

// [row heights, room, first, head, tail] -> rows per page.
table('rows cut into printed pages', [
  [[[10, 10, 10], 100, 20, 5, 10], [3]],
  [[[10, 10, 10, 10], 50, 20, 5, 0], [2, 2]],
  [[[10, 10, 10], 50, 20, 5, 10], [2, 1]],
  [[[10, 10], 40, 10, 5, 10], [2, 0]],
  [[[60, 10], 50, 0, 5, 0], [1, 1]],
  [[[], 100, 20, 5, 10], [0]]
], ([[heights, room, first, head, tail], expected]) => {
  equal(app.printPageRows(heights, room, first, head, tail), expected);
});

table('the printed height of a page less its margins', [
  [[{ margin_mm: 12 }, { height_mm: 297 }], 273],
  [[{ page_size: 'A5', margin_mm: 8 }, {}], 194],
  [[{ page_size: 'A4', orientation: 'LANDSCAPE', margin_mm: 10 }, {}], 190],
  [[{ page_size: 'CUSTOM', paper_width_mm: 80, paper_height_mm: 200, margin_mm: 5 }, {}], 190],
  [[{ margin_mm: 200 }, { height_mm: 297 }], 0]
], ([[template, layout], expected]) => {
  equal(app.printContentHeightMm(template, layout), expected);
});

test('page numbers read 第 n 页 / 共 m 页', () => {
  equal(app.printPageNoText(2, 14), '第 2 页 / 共 14 页');
});

// Before a report of more than 1,000 rows is laid out: its rows and about
// how many pages (rows ÷ rows a page holds, a part page counting whole).
table('a long print says its rows and about how many pages', [
  [[100000, 13], 7693, '本次打印共 100,000 行，约 7,693 页，排版和打印需要较长时间。\n也可以导出 Excel（筛选条件相同），查看全部数据。'],
  [[1001, 44], 23, '本次打印共 1,001 行，约 23 页，排版和打印需要较长时间。\n也可以导出 Excel（筛选条件相同），查看全部数据。'],
  [[1320, 44], 30, '本次打印共 1,320 行，约 30 页，排版和打印需要较长时间。\n也可以导出 Excel（筛选条件相同），查看全部数据。'],
  [[5000, 0], 0, '本次打印共 5,000 行，排版和打印需要较长时间。\n也可以导出 Excel（筛选条件相同），查看全部数据。']
], ([[rows, perPage], pages, text]) => {
  equal(app.printPagesAbout(rows, perPage), pages, 'pages');
  equal(app.longPrintText(rows, pages), text, 'text');
});

table('the rows measured for a page are spread over the whole print', [
  [[5, 200], [0, 1, 2, 3, 4]],
  [[1000, 4], [0, 250, 500, 750]],
  [[1001, 200], Array.from({ length: 200 }, (_, i) => i * 5)],
  [[0, 200], []]
], ([[n, count], expected]) => {
  equal(app.printSampleRows(Array.from({ length: n }, (_, i) => i), count), expected);
});
