// A report print of more than 1,000 rows asks first: how many rows, about
// how many pages, and 打印, 导出 Excel (the same filters) or 取消. A print the
// server cut keeps its remark and its totals of every row; a short print
// asks nothing. 1,010 items with an opening stock, through the import API.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, expectText, expectNotice, mountedTitle,
  navigate, noPageErrors, waitUntil, dialogText, answerDialog, keepScreenshot
} = require('../lib/flow');
const { xlsxOf } = require('../lib/xlsx');

const ITEMS = 1010;
const code = (i) => `P${String(i).padStart(4, '0')}`;
const money = (c) => `${c < 0 ? '-' : ''}${Math.floor(Math.abs(c) / 100)}.${String(Math.abs(c) % 100).padStart(2, '0')}`;

const PRINT_RECORDER = () => {
  window.__printCalls = 0;
  window.print = () => { window.__printCalls += 1; };
};

async function imported(client, path, rows, name) {
  const r = await client.upload(path, xlsxOf(rows), name);
  equal(r.status, 200, `${name}: ${JSON.stringify(r.data).slice(0, 300)}`);
}

async function shop(ctx) {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const items = [['商品编码', '商品名称', '计量单位']];
  for (let i = 0; i < ITEMS; i++) items.push([code(i), `打印商品${i}`, '件']);
  await imported(client, '/api/items/import', items, 'items.xlsx');
  const stock = [['仓库编码', '商品编码', '数量', '成本单价（元）']];
  for (let i = 0; i < ITEMS; i++) stock.push(['MAIN', code(i), String(1 + (i % 9)), `${2 + (i % 30)}.35`]);
  await imported(client, '/api/openings/stock/import', stock, 'opening-stock.xlsx');
  const page = await openPage(ctx, PRINT_RECORDER);
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '商品', 'first page');
  return { client, page };
}

const printCalls = (page) => page.evaluate(() => window.__printCalls);
const card = (page, key) => page.locator(`[data-report="${key}"]`);

async function cardsDrawn(page) {
  await waitUntil(async () => {
    const busy = await page.locator('main table[data-role="report-table"][aria-busy="true"]').count();
    const loading = await page.locator('main table[data-role="report-table"] td.state.loading').count();
    return { ok: busy === 0 && loading === 0, seen: { busy, loading } };
  }, 'every card drawn');
}

async function askedFor(page, key) {
  await card(page, key).locator('[data-report-action="print"]').click();
  const text = await dialogText(page);
  const buttons = await page.locator('.confirm-mask .confirm-actions button').allTextContents();
  return { text, buttons };
}

test('report print above 1,000 rows: rows and pages first, then 打印, 导出 Excel or 取消', async (ctx) => {
  const { page } = await shop(ctx);
  await navigate(page, 'reports', '报表');
  await cardsDrawn(page);

  // 取消 lays out nothing.
  let asked = await askedFor(page, 'stock-balance');
  const m = /^本次打印共 1,010 行，约 (\d+) 页，排版和打印需要较长时间。\n也可以导出 Excel（筛选条件相同），查看全部数据。$/.exec(asked.text);
  ok(m, `the question: ${JSON.stringify(asked.text)}`);
  equal(asked.buttons, ['取消', '导出 Excel', '打印'], 'its answers');
  await keepScreenshot(page, 'report-print-question-1280');
  await answerDialog(page, '取消');
  equal(await page.locator('.print-view').count(), 0, '取消: no print view');
  equal(await printCalls(page), 0, '取消: no print');

  // 导出 Excel: the card's download with the same filters.
  const reads = [];
  page.on('request', (r) => { if (/format=xlsx/.test(r.url())) reads.push(new URL(r.url()).pathname + new URL(r.url()).search); });
  await askedFor(page, 'stock-balance');
  const [download] = await Promise.all([page.waitForEvent('download'), answerDialog(page, '导出 Excel')]);
  ok(/\.xlsx$/.test(download.suggestedFilename()), `an Excel file: ${download.suggestedFilename()}`);
  equal(reads, ['/api/reports/stock-balance?warehouse_id=0&item_id=0&hide_zero=0&format=xlsx'], 'the same filters');
  await expectNotice(page, '已导出 Excel', 'ok');
  equal(await page.locator('.print-view').count(), 0, '导出 Excel: no print view');
  equal(await printCalls(page), 0, '导出 Excel: no print');

  // 打印: every row, on about as many pages as said.
  await askedFor(page, 'stock-balance');
  await answerDialog(page, '打印');
  await waitUntil(async () => ({ ok: (await printCalls(page)) === 1 }), 'printed once');
  equal(await page.locator('.print-view .print-table tbody tr').count(), ITEMS, 'every row printed');
  const pages = await page.locator('.print-view .print-page').count();
  const about = Number(m[1]);
  ok(Math.abs(about - pages) <= Math.max(2, Math.ceil(pages * 0.15)), `about ${about} pages said, ${pages} laid out`);
  noPageErrors(ctx);
});

test('report print: a print the server cut keeps its remark and its totals of every row; a short one asks nothing', async (ctx) => {
  const { client, page } = await shop(ctx);
  await navigate(page, 'reports', '报表');
  await cardsDrawn(page);
  const from = await page.locator('[data-role="from"]').inputValue();
  const to = await page.locator('[data-role="to"]').inputValue();
  const whole = await client.ok('GET', `/api/reports/stock-ledger?from=${from}&to=${to}&limit=1`);
  equal(whole.total, ITEMS, 'the opening stock is the period\'s ledger');

  // The print asks the server for fewer rows than the period holds.
  await page.route(/\/api\/print\/render\?.*target_key=stock-ledger/, (route) => {
    route.continue({ url: route.request().url().replace('limit=100000', 'limit=1005') });
  });
  const asked = await askedFor(page, 'stock-ledger');
  ok(asked.text.startsWith('本次打印共 1,005 行，约 '), `the rows the print holds: ${asked.text}`);
  await answerDialog(page, '打印');
  await waitUntil(async () => ({ ok: (await printCalls(page)) === 1 }), 'printed');
  equal(await page.locator('.print-view .print-table tbody tr').count(), 1005, 'the rows the server sent');
  const subtitle = await page.locator('.print-view .print-subtitle').textContent();
  ok(subtitle.endsWith(`；共 ${ITEMS} 行，本次仅含前 1005 行`), `the remark kept: ${subtitle}`);
  equal(await page.locator('.print-view .print-totals').textContent(),
    `合计数量 ${whole.totals.qty}，合计金额 ${money(whole.totals.amount_cents)} 元`, 'totals of every row');
  equal(await page.locator('.print-view .print-page').last().locator('.print-totals').count(), 1, 'on the last page');

  // 销售毛利 of an empty period: printed at once.
  await card(page, 'sales-profit').locator('[data-report-action="print"]').click();
  await waitUntil(async () => ({ ok: (await printCalls(page)) === 2 }), 'a short print goes ahead');
  equal(await page.locator('.confirm-mask').count(), 0, 'nothing asked');
  noPageErrors(ctx);
});
