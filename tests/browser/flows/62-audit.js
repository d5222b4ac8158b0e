// The audit log read by an administrator: paging over 120 rows, a filter,
// a CSV export, and the summaries of an approved sales issue and of a
// settlement with its reversal.
'use strict';

const fs = require('fs');
const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin, keepScreenshot
} = require('../lib/flow');

function auditRows(page) {
  return page.locator('[data-role="audit"] tbody tr[data-id]');
}

async function summaryOf(page, objectText, actionText) {
  const row = auditRows(page).filter({ hasText: objectText }).filter({ hasText: actionText }).first();
  return row.locator('.audit-detail-text').textContent();
}

test('audit: 120 rows make 3 pages, a filter, a CSV export with one byte-order mark', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  for (let i = 1; i <= 120; i++) {
    await client.ok('POST', '/api/warehouses', { code: `W${String(i).padStart(3, '0')}`, name: `仓库${i}` });
  }
  await navigate(page, 'audit', '审计日志');
  await page.selectOption('[name="entity"]', 'warehouse');
  await page.click('[data-role="audit-filters"] button[type="submit"]');
  const info = page.locator('[data-role="page-info"]');
  await expectText(info, '第 1 / 3 页 · 共 120 条', 'first page');
  equal(await auditRows(page).count(), 50, 'fifty rows');
  ok(await page.locator('[data-action="prev"]').isDisabled(), '上一页 disabled on page 1');
  const firstCells = await auditRows(page).first().locator('td').allTextContents();
  equal(firstCells.slice(1, 7), ['admin', '仓库 W120', firstCells[3], '新建', '127.0.0.1', firstCells[6]], 'newest first');
  ok(Number(firstCells[3]) > 0, `object id shown: ${firstCells[3]}`);
  await page.click('[data-action="next"]');
  await expectText(info, '第 2 / 3 页 · 共 120 条', 'second page');
  await page.click('[data-action="next"]');
  await expectText(info, '第 3 / 3 页 · 共 120 条', 'third page');
  equal(await auditRows(page).count(), 20, 'twenty rows on the last page');
  ok(await page.locator('[data-action="next"]').isDisabled(), '下一页 disabled on page 3');
  await keepScreenshot(page, 'page-audit-1280');

  // A filter that matches one row, then 重置.
  const target = (await client.ok('GET', '/api/warehouses')).find((w) => w.code === 'W007');
  await page.fill('[name="entity_id"]', String(target.id));
  await page.click('[data-role="audit-filters"] button[type="submit"]');
  await expectText(info, '第 1 / 1 页 · 共 1 条', 'one row');
  equal((await auditRows(page).first().locator('td').nth(2).textContent()), '仓库 W007', 'the filtered row');
  await page.fill('[name="actor"]', 'nobody');
  await page.click('[data-role="audit-filters"] button[type="submit"]');
  await expectText(page.locator('[data-role="audit"] td.empty'), '没有符合条件的记录', 'no match');
  await page.fill('[name="actor"]', '');

  // The export carries the filters; the file keeps one byte-order mark.
  const download = page.waitForEvent('download');
  const exportRequest = page.waitForRequest((r) => r.url().includes('/api/audit-logs/export'));
  await page.click('[data-action="export-csv"]');
  const url = new URL((await exportRequest).url());
  equal([url.searchParams.get('entity'), url.searchParams.get('entity_id'), url.searchParams.get('format')],
    ['warehouse', String(target.id), 'csv'], 'export query');
  const saved = fs.readFileSync(await (await download).path());
  equal([...saved.slice(0, 3)], [0xef, 0xbb, 0xbf], 'byte-order mark');
  ok(saved.slice(3, 6).toString('hex') !== 'efbbbf', 'exactly one byte-order mark');
  const lines = saved.toString('utf8').trim().split(/\r?\n/);
  ok(lines.includes('共,1 条') && lines[lines.length - 1].includes(`,warehouse,${target.id},`),
    `the one filtered row: ${JSON.stringify(lines)}`);
  await expectNotice(page, '已导出 CSV', 'ok');

  await page.click('[data-action="reset"]');
  await waitUntil(async () => ({ ok: /· 共 (\d+) 条$/.test(await info.textContent()) &&
    Number(/共 (\d+) 条/.exec(await info.textContent())[1]) > 120 }), 'reset shows everything');
  equal(await page.locator('[name="entity"]').inputValue(), '', '全部对象 chosen');

  await page.setViewportSize({ width: 375, height: 800 });
  const sideways = await page.evaluate(() => document.documentElement.scrollWidth);
  equal(sideways, 375, 'no sideways scroll at 375');
  await keepScreenshot(page, 'page-audit-375');
  noPageErrors(ctx);
});

// What a row occupies at 1280 px: the summary column's width, each row's
// height in lines of the summary's text, and whether the table scrolls sideways.
async function auditGeometry(page) {
  return page.evaluate(() => {
    const table = document.querySelector('[data-role="audit"]');
    const heads = [...table.querySelectorAll('thead th')];
    const line = parseFloat(getComputedStyle(table.querySelector('.audit-detail-text')).lineHeight);
    const rows = [...table.querySelectorAll('tbody tr[data-id]')].map((tr) => {
      const text = tr.querySelector('.audit-detail-text');
      const td = tr.querySelector('td.audit-detail');
      return { lines: Math.round(text.clientHeight / line), full: td.title, shown: text.textContent,
        cut: text.scrollHeight > text.clientHeight + 1, cellLines: Math.floor((tr.clientHeight - 15) / line) };
    });
    const scroller = table.closest('.table-scroll');
    return { summary: heads[heads.length - 1].getBoundingClientRect().width, rows, sideways: scroller.scrollWidth > scroller.clientWidth };
  });
}

test('audit at 1280 px: the summary at least 400 px wide, rows at most two lines, the whole text on hover', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const address = '浙江省杭州市西湖区文三路 478 号华星时代广场 A 座 1703 室（青柚进销存华东区域仓储配送与售后服务中心，' +
    '工作日 9:00-18:00 收货，节假日请提前两天电话预约，大件货物请走北门货梯）';
  await client.ok('PUT', '/api/settings', { company: { address } });
  await client.ok('POST', '/api/warehouses', { code: 'W-LONG-CODE-0001', name: '城东冷链中转仓（临时）' });
  await navigate(page, 'audit', '审计日志');
  await waitUntil(async () => ({ ok: (await auditRows(page).count()) >= 2 }), 'rows listed');
  const g = await auditGeometry(page);
  ok(g.summary >= 400, `summary column ${g.summary} px`);
  equal(g.sideways, false, 'no sideways scrolling at 1280 px');
  const long = g.rows.find((r) => r.full.includes('华星时代广场'));
  equal(long.full, `公司地址从 未设置 改为 ${address}`, 'the whole summary on hover');
  equal(long.lines, 2, 'the long summary takes two lines');
  ok(long.cut, 'and is cut there');
  for (const r of g.rows) ok(r.lines <= 2 && r.cellLines <= 2, `row at most two lines: ${JSON.stringify(r)}`);
  const object = auditRows(page).filter({ hasText: 'W-LONG-CODE-0001' }).first();
  equal(await object.locator('td').nth(2).getAttribute('title'), '仓库 W-LONG-CODE-0001', 'a cut object whole on hover');
  await keepScreenshot(page, 'page-audit-long-1280');
  await page.setViewportSize({ width: 375, height: 800 });
  await keepScreenshot(page, 'page-audit-long-375');
  noPageErrors(ctx);
});

test('audit: summaries of an approved sales issue, a settlement and its reversal', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'A1', name: '青柚礼盒' });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '果园' });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '青柚超市' });
  const account = await client.ok('POST', '/api/fund-accounts', { code: 'F1', name: '工商银行基本户', kind: 'BANK' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: '2026-03-02', partner_id: supplier.id, request_id: 'audit-in',
    lines: [{ item_id: item.id, qty: '10', price_cents: 30000 }]
  });
  const sale = await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: '2026-03-02', partner_id: customer.id, request_id: 'audit-out',
    lines: [{ item_id: item.id, qty: '2', price_cents: 61728 }]
  });
  const settlement = await client.ok('POST', '/api/settlements', {
    direction: 1, partner_key: `C:${customer.id}`, amount_cents: 100050, account_id: account.id, method: 'BANK',
    settled_on: '2026-03-03', request_id: 'audit-settle'
  });
  await client.ok('POST', `/api/settlements/${settlement.id}/reverse`, {});

  await navigate(page, 'audit', '审计日志');
  await waitUntil(async () => ({ ok: (await auditRows(page).count()) > 0 }), 'rows listed');
  equal(await summaryOf(page, sale.doc_no, '审核'), '销售出库 · 数量 2 · 金额 1,234.56 元', 'sales issue summary');
  await waitUntil(async () => ({
    ok: (await summaryOf(page, settlement.settle_no, '新建')) === '收款 · 金额 1,000.50 元 · 账户 工商银行基本户',
    seen: await summaryOf(page, settlement.settle_no, '新建')
  }), 'settlement summary with the account name');
  const reversal = auditRows(page).filter({ hasText: '反核销' }).first();
  equal(await reversal.locator('.audit-detail-text').textContent(), `原单 ${settlement.settle_no}（红字冲回）`, 'reversal');
  const wraps = await reversal.locator('td.audit-detail').evaluate((td) => getComputedStyle(td).whiteSpace);
  equal(wraps, 'normal', 'the summary cell wraps');
  noPageErrors(ctx);
});
