// Page numbers on printed pages: a long purchase prints "第 n 页 / 共 m 页"
// on each of its pages, as many as the PDF has; a template without page
// numbers prints none.
'use strict';

const fs = require('fs');
const path = require('path');
const { test, equal, ok } = require('../lib/harness');
const { OUTPUT_DIR } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, expectText, mountedTitle,
  noPageErrors, waitUntil, keepScreenshot
} = require('../lib/flow');

const PRINT_RECORDER = () => {
  window.__printCalls = 0;
  window.print = () => { window.__printCalls += 1; };
};

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

async function printVia(page, renderPath, calls) {
  await page.evaluate((p) => { window.MirvelPages.printTarget(p); }, renderPath);
  await waitUntil(async () => ({ ok: (await page.evaluate(() => window.__printCalls)) === calls }), `print ${calls}`);
}

function pdfPageCount(bytes) {
  return (bytes.toString('latin1').match(/\/Type\s*\/Page(?![a-zA-Z])/g) || []).length;
}

async function pageNumbers(page) {
  return page.locator('.print-view .print-page-no').allTextContents();
}

test('print: every page of a long purchase says 第 n 页 / 共 m 页, as many as the PDF has', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const page = await openPage(ctx, PRINT_RECORDER);
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '商品', 'first page');

  const supplier = await client.ok('POST', '/api/suppliers', { code: 'GY1', name: '青柚农场' });
  const lines = [];
  for (let i = 1; i <= 200; i++) {
    const item = await client.ok('POST', '/api/items', { code: `Y${String(i).padStart(4, '0')}`, name: `页码商品${i}`, spec: i % 7 ? '' : '规格较长的一个商品说明文字' });
    lines.push({ item_id: item.id, qty: String(i % 9 + 1), price_cents: 100 + i });
  }
  const purchase = await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id, request_id: 'pages-1', lines
  });
  const render = `/api/print/render?target_type=DOC&target_key=PUR_IN&doc_id=${purchase.id}`;

  await printVia(page, render, 1);
  const numbers = await pageNumbers(page);
  const m = numbers.length;
  ok(m >= 3, `several pages: ${m}`);
  equal(numbers, Array.from({ length: m }, (_, i) => `第 ${i + 1} 页 / 共 ${m} 页`), 'one number per page, in order');
  equal(await page.locator('.print-view .print-table tbody tr').count(), 200, 'every line printed once');
  equal(await page.locator('.print-view .print-page').first().locator('.print-title').count(), 1, 'title on the first page');
  equal(await page.locator('.print-view .print-page').last().locator('.print-totals').count(), 1, 'totals on the last page');
  const headings = await page.locator('.print-view .print-page').nth(1).locator('thead th').allTextContents();
  ok(headings.length === 11, `each page repeats the heading: ${headings.join(',')}`);

  const bytes = await page.pdf({ preferCSSPageSize: true, printBackground: true });
  fs.writeFileSync(path.join(OUTPUT_DIR, 'print-purchase-page-numbers.pdf'), bytes);
  equal(pdfPageCount(bytes), m, 'the PDF has as many pages as are numbered');
  await page.emulateMedia({ media: 'print' });
  await keepScreenshot(page, 'print-purchase-page-numbers');
  await page.emulateMedia({ media: 'screen' });

  // A template without page numbers prints none, in one piece.
  await client.ok('POST', '/api/print-templates', {
    code: 'NO-PAGES', name: '无页码', target_type: 'DOC', target_key: 'PUR_IN', is_default: true, show_page_no: false,
    columns: [{ column_key: 'item_code' }, { column_key: 'item_name' }, { column_key: 'qty' }]
  });
  await printVia(page, render, 2);
  equal(await pageNumbers(page), [], 'no page numbers');
  equal(await page.locator('.print-view .print-table').count(), 1, 'one table');
  noPageErrors(ctx);
});
