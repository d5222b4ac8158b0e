#!/usr/bin/env node
// The report pages at a shop's size, in Debian's chromium against a Release
// build over a copy of a year of trade (10,000 items, written by trade_gen):
// the time from a click in the menu, or from a new period, until every card
// of the page has drawn its answer, and the main thread's work meanwhile
// (Chrome's task time, and the long tasks the page saw). Prints the figures;
// asserts nothing.
//   build-rel/trade_gen --dir /tmp/year10k --items 10000 --year 2026
//   node bench/browser/report_pages.js --binary build-rel/mirvel-inventory --data /tmp/year10k \
//        [--year 2026] [--password bench-password-1] [--runs 3]
'use strict';

const { arg, withServedCopy } = require('./page_probe');

async function main() {
  const year = arg('--year', '2026');
  const runs = Number(arg('--runs', '3'));
  await withServedCopy(async ({ page, flow, measure, summary }) => {
    const reportTables = 'main table[data-role="report-table"]';

    // 报表 opened from 经营看板 (this month), then a year chosen as the period.
    const opens = [];
    const years = [];
    for (let i = 0; i < runs; i++) {
      await flow.navigate(page, 'dashboard', '经营看板');
      await page.locator('[data-role="metrics"] .metric').first().waitFor();
      let shownAt = 0;
      opens.push(await measure(`报表 opened from 经营看板 #${i + 1}`, reportTables, async () => {
        const t = Date.now();
        await page.click('#nav button[data-key="reports"]');
        await page.locator('main .page-head h2', { hasText: '报表' }).waitFor();
        shownAt = Date.now() - t;
      }));
      console.log(`  the page's frame was on screen ${shownAt} ms after the click (as seen by the test driver)`);
      years.push(await measure(`报表 period ${year}-01-01 to ${year}-12-31 #${i + 1}`, reportTables, () => page.evaluate((y) => {
        document.querySelector('[data-role="from"]').value = `${y}-01-01`;
        const to = document.querySelector('[data-role="to"]');
        to.value = `${y}-12-31`;
        to.dispatchEvent(new Event('change', { bubbles: true }));
      }, year)));
    }
    summary('报表 opened', opens);
    summary('报表 a year', years);

    // A card's next page: the route's own, and one of an answer already read.
    await measure('库存流水明细 末页 (the route pages)', reportTables,
      () => page.locator('[data-report="stock-ledger"] [data-page-go]', { hasText: '末页' }).click());
    await measure('进销存汇总 末页 (the route pages)', reportTables,
      () => page.locator('[data-report="inventory-summary"] [data-page-go]', { hasText: '末页' }).click());
    await measure('应收应付余额与账龄 下一页 (the answer read)', reportTables,
      () => page.locator('[data-report="ar-ap-aging"] [data-page-go]', { hasText: '下一页' }).click());

    // 销售报表 over the year, and 库存 opened.
    const salesTables = 'main table[data-role="summary"], main table[data-role="detail"]';
    await measure('销售报表 opened', salesTables, () => page.click('#nav button[data-key="sales-report"]'));
    await measure(`销售报表 period ${year}`, salesTables, () => page.evaluate((y) => {
      document.querySelector('[data-f="from"]').value = `${y}-01-01`;
      const to = document.querySelector('[data-f="to"]');
      to.value = `${y}-12-31`;
      to.dispatchEvent(new Event('change', { bubbles: true }));
    }, year));
    await measure('库存 opened', 'main table[data-role="balances"], main table[data-role="moves"]', async () => {
      const button = page.locator('#nav button[data-key="stock"]');
      if (!(await button.isVisible())) await page.click('#nav [data-group-toggle="stock"]');
      await button.click();
    });
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    console.log(`DOM elements on 库存: ${nodes}`);
  });
}

main().catch((e) => { console.error(e); process.exit(1); });
