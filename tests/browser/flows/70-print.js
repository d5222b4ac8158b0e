// Printing in Chromium: a sales issue and a long stock report printed
// through MirvelPages.printTarget, with window.print replaced by a recorder;
// the sheet, the layout question, print media, and the PDF's paper and page
// count. The PDFs and screenshots stay under output/ for a person to look at.
'use strict';

const fs = require('fs');
const path = require('path');
const { test, equal, ok, fail } = require('../lib/harness');
const { OUTPUT_DIR } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, expectText, mountedTitle,
  noPageErrors, waitUntil, expectNotice, dialogText, answerDialog, keepScreenshot, navigate
} = require('../lib/flow');

// Records print calls instead of opening the browser's dialog.
const PRINT_RECORDER = () => {
  window.__printCalls = 0;
  window.print = () => { window.__printCalls += 1; };
};

// Paper sizes in PDF points (1 mm = 72 / 25.4 pt).
const PT = (mm) => (mm * 72) / 25.4;
const A4 = [PT(210), PT(297)];
const A5 = [PT(148), PT(210)];

async function printingAdmin(ctx) {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const page = await openPage(ctx, PRINT_RECORDER);
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '商品', 'first page');
  return { server, client, page };
}

// Documents are dated today, so the document list's default period shows them.
const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

let requestNo = 0;
async function postDocument(client, docType, lines, partnerId) {
  requestNo += 1;
  return client.ok('POST', '/api/documents', {
    doc_type: docType, warehouse_id: 1, doc_date: TODAY, partner_id: partnerId || 0,
    request_id: `print-flow-${requestNo}`, lines
  });
}

// Goods received from a supplier made for the purpose.
async function receive(client, lines) {
  const supplier = await client.ok('POST', '/api/suppliers', { code: `GYS${requestNo + 1}`, name: '绿源果业' });
  return postDocument(client, 'PUR_IN', lines, supplier.id);
}

async function seedItems(client, count) {
  const ids = [];
  for (let i = 1; i <= count; i++) {
    const code = `P${String(i).padStart(3, '0')}`;
    ids.push((await client.ok('POST', '/api/items', { code, name: `打印测试商品${i}` })).id);
  }
  return ids;
}

async function printCalls(page) {
  return page.evaluate(() => window.__printCalls);
}

// Calls the page's own print entry and waits until the recorder saw it.
async function printVia(page, renderPath, calls) {
  await page.evaluate((p) => { window.MirvelPages.printTarget(p); }, renderPath);
  await waitUntil(async () => ({ ok: (await printCalls(page)) === calls, seen: await printCalls(page) }),
    `print called ${calls} time(s)`);
}

async function sheetHeadings(page) {
  return page.locator('.print-view .print-table thead th').allTextContents();
}

// Every page's MediaBox and the page count of a Chromium PDF.
function pdfPages(bytes) {
  const text = bytes.toString('latin1');
  const boxes = [];
  const re = /\/MediaBox\s*\[\s*([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*\]/g;
  let m;
  while ((m = re.exec(text))) boxes.push([Number(m[3]) - Number(m[1]), Number(m[4]) - Number(m[2])]);
  const pages = (text.match(/\/Type\s*\/Page(?![a-zA-Z])/g) || []).length;
  return { boxes, pages };
}

async function keepPdf(page, name) {
  const bytes = await page.pdf({ preferCSSPageSize: true, printBackground: true });
  fs.writeFileSync(path.join(OUTPUT_DIR, `${name}.pdf`), bytes);
  return pdfPages(bytes);
}

function expectPaper(pdf, size, what) {
  ok(pdf.boxes.length > 0, `${what}: no MediaBox in the PDF`);
  for (const [w, h] of pdf.boxes) {
    if (Math.abs(w - size[0]) > 1.5 || Math.abs(h - size[1]) > 1.5) {
      fail(`${what}: page of ${w.toFixed(1)} x ${h.toFixed(1)} pt, expected ${size[0].toFixed(1)} x ${size[1].toFixed(1)}`);
    }
  }
}

test('print: a sales issue on its template\'s A5 paper, headings in template order, money in yuan', async (ctx) => {
  const { client, page } = await printingAdmin(ctx);
  const [apple, pear] = await seedItems(client, 2);
  const customer = (await client.ok('POST', '/api/customers', { code: 'KH01', name: '华东商贸' })).id;
  await receive(client, [{ item_id: apple, qty: '10', price_cents: 800 }, { item_id: pear, qty: '10', price_cents: 300 }]);
  const sale = await postDocument(client, 'SAL_OUT',
    [{ item_id: apple, qty: '2', price_cents: 1250 }, { item_id: pear, qty: '3', price_cents: 399 }], customer);
  await client.ok('POST', '/api/print-templates', {
    code: 'OUT-A5', name: '出库单 A5', target_type: 'DOC', target_key: 'SAL_OUT', page_size: 'A5', margin_mm: 8,
    is_default: true, header_text: '{company_name}销售出库 {doc_no}',
    columns: [{ column_key: 'qty' }, { column_key: 'item_name', width_mm: 40 }, { column_key: 'price_cents' },
      { column_key: 'amount_cents', bold: true }]
  });

  await printVia(page, `/api/print/render?target_type=DOC&target_key=SAL_OUT&doc_id=${sale.id}`, 1);
  await expectText(page.locator('.print-view .print-title'), '销售出库单', 'title');
  equal(await sheetHeadings(page), ['数量', '商品名称', '单价（元）', '金额（录入价）'], 'headings in template order');
  const fields = await page.locator('.print-view .print-fields > div').allTextContents();
  equal(fields.slice(0, 4), [`单号：${sale.doc_no}`, `日期：${TODAY}`, '仓库：主仓库', '往来单位：华东商贸'], 'header fields');
  equal(await page.locator('.print-view .print-table tbody tr').first().locator('td').allTextContents(),
    ['2', '打印测试商品1', '12.50', '25.00'], 'first row, money in yuan');
  equal(await page.locator('.print-view .print-header').textContent(), `销售出库 ${sale.doc_no}`, 'header text');
  const totals = await page.locator('.print-view .print-totals').innerText();
  equal(totals.split('\n'), ['合计数量 5，合计金额 36.97 元', '税额 0.00 元', '价税合计 36.97 元'], 'three totals lines');
  const pageRule = await page.evaluate(() => document.querySelector('style[data-print-view]').textContent);
  equal(pageRule, '@page { size: 148mm 210mm; margin: 8mm; }', 'page rule');

  // On screen the sheet is hidden; print media shows only the sheet.
  const shown = () => page.evaluate(() => [
    getComputedStyle(document.querySelector('.layout')).display,
    getComputedStyle(document.querySelector('.print-view')).display
  ]);
  equal((await shown())[1], 'none', 'sheet hidden on screen');
  await page.emulateMedia({ media: 'print' });
  equal(await shown(), ['none', 'block'], 'print media: layout hidden, sheet shown');
  await keepScreenshot(page, 'print-sales-issue-a5');
  await page.emulateMedia({ media: 'screen' });

  const pdf = await keepPdf(page, 'print-sales-issue-a5');
  expectPaper(pdf, A5, 'sales issue');
  equal(pdf.pages, 1, 'one page');

  // The document list's buttons reach the same print; browsers have no
  // direct PDF export, and the page says how to get one.
  await navigate(page, 'sales', '销售出库');
  const row = page.locator('[data-role="list"] table tbody tr[data-id]', { hasText: sale.doc_no });
  await row.locator('[data-row="print"]').click();
  await waitUntil(async () => ({ ok: (await printCalls(page)) === 2, seen: await printCalls(page) }), 'printed from the list');
  await expectText(page.locator('.print-view .print-title'), '销售出库单', 'title printed from the list');
  await row.locator('[data-row="pdf"]').click();
  await expectNotice(page, '直接导出 PDF 仅在桌面版可用；浏览器请用系统打印另存为 PDF', 'error');
  noPageErrors(ctx);
});

test('print: an overflowing original-size layout asks first; 返回调整 mounts nothing', async (ctx) => {
  const { client, page } = await printingAdmin(ctx);
  const [item] = await seedItems(client, 1);
  await receive(client, [{ item_id: item, qty: '5', price_cents: 100 }]);
  const original = await client.ok('POST', '/api/print-templates', {
    code: 'ORIG', name: '原始尺寸', target_type: 'REPORT', target_key: 'stock-balance', scale_mode: 'ORIGINAL',
    columns: [{ column_key: 'item_code', width_mm: 120 }, { column_key: 'item_name', width_mm: 90 }]
  });
  const renderPath = `/api/print/render?target_type=REPORT&target_key=stock-balance&template_id=${original.id}`;

  await page.evaluate((p) => { window.MirvelPages.printTarget(p); }, renderPath);
  const question = await dialogText(page);
  equal(question, '原始尺寸超出可打印宽度 24mm，请改横向或精简列，否则内容会被裁切\n\n可把纸张方向改为横向后再试。\n\n仍要继续吗？',
    'question with the landscape hint');
  await answerDialog(page, '返回调整');
  await page.waitForTimeout(100);
  equal(await page.locator('[data-print-view]').count(), 0, 'nothing mounted');
  equal(await printCalls(page), 0, 'nothing printed');
  equal(await page.evaluate(() => document.body.classList.contains('print-mode')), false, 'not in print mode');

  await page.evaluate((p) => { window.MirvelPages.printTarget(p); }, renderPath);
  await dialogText(page);
  await answerDialog(page, '继续');
  await waitUntil(async () => ({ ok: (await printCalls(page)) === 1 }), 'printed after 继续');
  equal(await sheetHeadings(page), ['商品编码', '商品名称'], 'sheet mounted');

  // A refused target shows the server's message and replaces nothing.
  await page.evaluate(() => { window.MirvelPages.printTarget('/api/print/render?target_type=DOC&target_key=NOPE'); });
  await expectNotice(page, '未知的打印目标：DOC/NOPE', 'error');
  equal(await printCalls(page), 1, 'no second print');
  noPageErrors(ctx);
});

test('print: a long stock ledger spans several A4 pages, landscape by template; no rows shows 暂无数据', async (ctx) => {
  const { client, page } = await printingAdmin(ctx);
  const items = await seedItems(client, 90);
  await receive(client, items.map((id, i) => ({ item_id: id, qty: String(i + 1), price_cents: 100 + i })));

  // 90 ledger lines: quantities 1..90, amounts (i + 1) × (100 + i) cents.
  const ledger = '/api/print/render?target_type=REPORT&target_key=stock-ledger';
  await printVia(page, ledger, 1);
  equal(await page.locator('.print-view .print-table tbody tr').count(), 90, 'every ledger line');
  await expectText(page.locator('.print-view .print-subtitle'), '全部期间；商品 全部；仓库 全部；方向 全部；业务类型 全部');
  await expectText(page.locator('.print-view .print-totals'), '合计数量 4095，合计金额 6524.70 元');
  let pdf = await keepPdf(page, 'print-stock-ledger-a4');
  expectPaper(pdf, A4, 'built-in template');
  ok(pdf.pages >= 2, `several pages, got ${pdf.pages}`);

  const report = '/api/print/render?target_type=REPORT&target_key=stock-balance';
  const landscape = await client.ok('POST', '/api/print-templates', {
    code: 'WIDE', name: '横向余额', target_type: 'REPORT', target_key: 'stock-balance', orientation: 'LANDSCAPE',
    columns: [{ column_key: 'item_code' }, { column_key: 'item_name' }, { column_key: 'qty' }, { column_key: 'amount_cents' }]
  });
  await printVia(page, `${report}&template_id=${landscape.id}`, 2);
  equal(await page.locator('section.print-view').count(), 1, 'the earlier view was replaced');
  equal(await page.locator('.print-view .print-table tbody tr').count(), 90, 'every balance row');
  pdf = await keepPdf(page, 'print-stock-balance-landscape');
  expectPaper(pdf, [A4[1], A4[0]], 'landscape template');
  ok(pdf.pages >= 2, `several landscape pages, got ${pdf.pages}`);

  await printVia(page, `${report}&item_id=987654321`, 3);
  equal(await page.locator('.print-view .print-table tbody td').allTextContents(), ['暂无数据'], 'no rows');
  equal(await page.locator('.print-view .print-table tbody td').getAttribute('colspan'), '7', 'spans every column');
  await expectText(page.locator('.print-view .print-totals'), '合计 0 行，金额 0.00 元');
  noPageErrors(ctx);
});
