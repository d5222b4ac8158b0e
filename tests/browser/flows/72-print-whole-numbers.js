// Prints keep numbers, dates, times and document numbers whole: a sales issue
// with long amounts, the stock ledger on narrow A5 paper, and a worst-case
// model, each printed to a PDF by Chromium and read back with
// `pdftotext -layout`. The PDFs and their text stay under output/.
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { test, equal, ok, fail } = require('../lib/harness');
const { OUTPUT_DIR } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, expectText, mountedTitle,
  noPageErrors, waitUntil, dialogText, answerDialog, keepScreenshot
} = require('../lib/flow');

// Records print calls instead of opening the browser's dialog; as in the
// desktop shell no after-print event arrives, so the sheet stays mounted
// while the test switches media and prints PDFs of it.
const PRINT_RECORDER = () => {
  window.__printCalls = 0;
  window.print = () => { window.__printCalls += 1; };
  window.addEventListener('afterprint', (e) => e.stopImmediatePropagation(), true);
};

const DAY = '2026-12-17';

async function printingAdmin(ctx) {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const page = await openPage(ctx, PRINT_RECORDER);
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '商品', 'first page');
  return { server, client, page };
}

let requestNo = 0;
async function postDocument(client, docType, lines, partnerId) {
  requestNo += 1;
  return client.ok('POST', '/api/documents', {
    doc_type: docType, warehouse_id: 1, doc_date: DAY, partner_id: partnerId || 0,
    request_id: `whole-${requestNo}`, lines
  });
}

async function printVia(page, renderPath, calls) {
  await page.evaluate((p) => { window.MirvelPages.printTarget(p); }, renderPath);
  await waitUntil(async () => {
    const seen = await page.evaluate(() => window.__printCalls);
    return { ok: seen === calls, seen };
  }, `print called ${calls} time(s)`);
}

// The PDF Chromium prints of the mounted sheet, as `pdftotext -layout` reads it.
async function pdfText(page, name) {
  const file = path.join(OUTPUT_DIR, `${name}.pdf`);
  fs.writeFileSync(file, await page.pdf({ preferCSSPageSize: true, printBackground: true }));
  const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
  fs.writeFileSync(path.join(OUTPUT_DIR, `${name}.txt`), text);
  return text;
}

function expectWholeLines(text, values, what) {
  const lines = text.split('\n');
  const broken = values.filter((v) => !lines.some((line) => line.includes(v)));
  if (broken.length) fail(`${what}: not whole on one line: ${broken.join(' | ')}\n${text}`);
}

// In print media no whole cell is wider than its column and no cell of the
// sheet reaches past the sheet.
async function expectNothingClipped(page, what) {
  await page.emulateMedia({ media: 'print' });
  const found = await page.evaluate(() => {
    const out = [];
    const sheet = document.querySelector('.print-view .print-sheet').getBoundingClientRect();
    document.querySelectorAll('.print-view td').forEach((td) => {
      if (td.classList.contains('whole') && td.scrollWidth > td.clientWidth + 1) out.push(`overflows: ${td.textContent}`);
      const box = td.getBoundingClientRect();
      if (box.right > sheet.right + 1) out.push(`past the sheet: ${td.textContent}`);
    });
    return out;
  });
  await page.emulateMedia({ media: null });
  equal(found, [], `${what}: nothing clipped`);
}

test('print: long amounts, quantities, a 9.05% rate and the document number stay whole in the sales issue', async (ctx) => {
  const { client, page } = await printingAdmin(ctx);
  const kg = (await client.ok('POST', '/api/units', { code: 'KG4', name: '公斤', qty_decimals: 4 })).id;
  const item = (await client.ok('POST', '/api/items', { code: 'W001', name: '进口车厘子礼盒（特大果 JJJ 级）', tax_rate_bp: 905, unit_id: kg })).id;
  const other = (await client.ok('POST', '/api/items', { code: 'W002', name: '云南高原蓝莓', tax_rate_bp: 905, unit_id: kg })).id;
  const customer = (await client.ok('POST', '/api/customers', { code: 'KH01', name: '华东商贸有限公司' })).id;
  const supplier = (await client.ok('POST', '/api/suppliers', { code: 'GY01', name: '绿源果业' })).id;
  await postDocument(client, 'PUR_IN', [{ item_id: item, qty: '10', price_cents: 99999999 },
    { item_id: other, qty: '10', price_cents: 100 }], supplier);
  await postDocument(client, 'SAL_OUT', [{ item_id: other, qty: '1', price_cents: 100 }], customer);
  // 919446.12 with 9.05% tax (83209.87) is 1002655.99.
  const sale = await postDocument(client, 'SAL_OUT', [
    { item_id: other, qty: '3.3333', price_cents: 1234, price_includes_tax: false },
    { item_id: item, qty: '1', price_cents: 91944612, price_includes_tax: false },
    { item_id: other, qty: '1.0005', price_cents: 100, price_includes_tax: false }
  ], customer);
  equal(sale.doc_no, 'XSCK20261217-0002', 'second sales issue of the day');

  // A5 portrait squeezes the eleven document columns (210 mm) into 124 mm.
  const a5 = await client.ok('POST', '/api/print-templates', {
    code: 'A5-OUT', name: '出库单 A5', target_type: 'DOC', target_key: 'SAL_OUT', page_size: 'A5', margin_mm: 12,
    is_default: true, columns: [['line_no', 10], ['item_code', 26], ['item_name', 40], ['spec', 22], ['unit', 10], ['qty', 14],
      ['price_cents', 18], ['amount_cents', 20], ['tax_rate_text', 12], ['tax_cents', 18], ['with_tax_cents', 20]]
      .map(([k, w]) => ({ column_key: k, width_mm: w }))
  });
  const renderPath = `/api/print/render?target_type=DOC&target_key=SAL_OUT&doc_id=${sale.id}&template_id=${a5.id}`;
  const model = await client.ok('GET', renderPath);
  equal(model.layout.warn, 'font_too_small', 'the plan already warns on A5');
  await page.evaluate((p) => { window.MirvelPages.printTarget(p); }, renderPath);
  await dialogText(page);
  await answerDialog(page, '继续');
  await waitUntil(async () => ({ ok: (await page.evaluate(() => window.__printCalls)) === 1 }), 'printed');

  const row = await page.locator('.print-view .print-table tbody tr').nth(1).locator('td').allTextContents();
  equal(row.slice(5), ['1', '919446.12', '919446.12', '9.05%', '83209.87', '1002655.99'], 'second line');
  await expectNothingClipped(page, 'sales issue on A5');
  await page.emulateMedia({ media: 'print' });
  await keepScreenshot(page, 'print-whole-sales-issue-a5');
  await page.emulateMedia({ media: null });
  const text = await pdfText(page, 'print-whole-sales-issue-a5');
  expectWholeLines(text, ['3.3333', '1.0005', '9.05%', '919446.12', '83209.87', '1002655.99', 'XSCK20261217-0002'],
    'sales issue on A5');

  // The stock ledger: times, document numbers, negative quantities and amounts.
  await printVia(page, `/api/print/render?target_type=REPORT&target_key=stock-ledger&from=${DAY}&to=${DAY}`, 2);
  const ledger = await client.ok('GET', `/api/stock/ledger?from=${DAY}&to=${DAY}`);
  const rows = Array.isArray(ledger) ? ledger : ledger.rows;
  const times = [...new Set(rows.map((r) => r.biz_time))];
  ok(times.length > 0 && times.every((t) => /^2026-12-17 \d\d:\d\d:\d\d$/.test(t)), `times ${times}`);
  await expectNothingClipped(page, 'stock ledger');
  const ledgerText = await pdfText(page, 'print-whole-stock-ledger');
  expectWholeLines(ledgerText, [...times, 'XSCK20261217-0001', 'XSCK20261217-0002', '-3.3333', '-1.0005', '9999999.90'],
    'stock ledger');
  noPageErrors(ctx);
});

test('print: the sheet widens whole columns, shrinks the font, and asks below 6 pt', async (ctx) => {
  const { page } = await printingAdmin(ctx);
  const column = (key, label, type, width) => ({ key, label, type, align: type === 'TEXT' ? 'LEFT' : 'RIGHT', width_mm: width, font_size_pt: 0, bold: false });
  const model = (paper) => ({
    title: '收发明细', subtitle: '', printed_at: '2026-12-17 16:40:00', header_text: '', footer_text: '', header_fields: [],
    columns: [
      column('biz_time', '时间', 'TEXT', 14), column('doc_no', '单据号', 'TEXT', 14), column('item_name', '商品名称', 'TEXT', 108),
      column('qty', '数量', 'INTEGER', 10), column('margin', '毛利率', 'PERCENT', 10), column('amount_cents', '金额（元）', 'MONEY', 12),
      column('balance_cents', '余额（元）', 'MONEY', 12)
    ],
    rows: [
      { biz_time: '2026-12-17 16:34:31', doc_no: 'XSCK20261217-0002', item_name: '进口车厘子礼盒（特大果 JJJ 级）每箱五公斤装',
        qty: '-1.1234', margin: '9.05%', amount_cents: -108000, balance_cents: 100265599 },
      { biz_time: '2026-12-17 09:05:00', doc_no: 'CGRK20261217-0001', item_name: '蓝莓', qty: '3.3333', margin: '—',
        amount_cents: 99999999, balance_cents: 100265599 }
    ],
    totals: { text: '合计 2 行' },
    template: { font_size_pt: 10, page_size: 'CUSTOM', orientation: 'PORTRAIT', paper_width_mm: paper, paper_height_mm: 200, margin_mm: 5 },
    layout: { width_mm: paper, height_mm: 200, margin_mm: 5, table_width_mm: 180, scale_percent: 100, warn: 'none' }
  });

  // 190 mm paper: the columns fit once widened, at the template's font.
  await page.evaluate((m) => { window.MirvelPages.printWithTemplate(m); }, model(190));
  await waitUntil(async () => ({ ok: (await page.evaluate(() => window.__printCalls)) === 1 }), 'printed at once');
  const fontOf = () => page.evaluate(() => document.querySelector('.print-view .print-table').style.fontSize);
  const values = ['2026-12-17 16:34:31', 'XSCK20261217-0002', '-1.1234', '9.05%', '-1080.00', '1002655.99', '999999.99', '3.3333'];
  await expectNothingClipped(page, 'narrow sheet');
  const widths = await page.evaluate(() => [...document.querySelectorAll('.print-view col')].map((c) => parseFloat(c.style.width)));
  ok(widths[2] >= 12 && widths[2] < 108, `the text column gave width: ${widths}`);
  ok(Math.abs(widths.reduce((a, b) => a + b, 0) - 180) < 0.1, `the sheet keeps its width: ${widths}`);
  equal(await fontOf(), '', 'the template\'s font');
  equal(await page.locator('.confirm-mask').count(), 0, 'no question');
  expectWholeLines(await pdfText(page, 'print-whole-narrow'), values, 'narrow sheet');

  // A table planned at 40 mm cannot hold these at any readable size: ask first.
  const tiny = model(50);
  tiny.layout.table_width_mm = 36;
  tiny.columns = tiny.columns.map((c) => Object.assign({}, c, { width_mm: c.key === 'item_name' ? 12 : 4 }));
  await page.evaluate((m) => { window.MirvelPages.printWithTemplate(m); }, tiny);
  const question = await dialogText(page);
  ok(/^为使数字、日期和单号完整显示，表格字号需缩小到约 [\d.]+pt，低于 6pt 不易阅读，建议改横向或精简列\n\n仍要继续吗？$/.test(question), question);
  await answerDialog(page, '返回调整');
  equal(await page.evaluate(() => window.__printCalls), 1, 'not printed after 返回调整');
  await page.evaluate((m) => { window.MirvelPages.printWithTemplate(m); }, tiny);
  await dialogText(page);
  await answerDialog(page, '继续');
  await waitUntil(async () => ({ ok: (await page.evaluate(() => window.__printCalls)) === 2 }), 'printed after 继续');
  ok(parseFloat(await fontOf()) < 6, `reduced font ${await fontOf()}`);
  await expectNothingClipped(page, 'tiny sheet');
  expectWholeLines(await pdfText(page, 'print-whole-tiny'), values, 'tiny sheet');
  noPageErrors(ctx);
});
