#!/usr/bin/env node
// 收付款 at a year of trade, in Debian's chromium against a Release build over
// a copy of what trade_gen wrote: the time from the menu click until both
// tables (未核销单据 and 收付款记录) have drawn, a customer chosen until its
// entries have drawn, the next page of 收付款记录, and the switch to 付款;
// with the main thread's work and its longest task meanwhile. Prints the
// figures; asserts nothing.
//   build-rel/trade_gen --dir /tmp/year --ledger 1000000
//   node bench/browser/settle_page.js --binary build-rel/mirvel-inventory --data /tmp/year \
//        [--password bench-password-1] [--runs 3]
'use strict';

const { arg, withServedCopy } = require('./page_probe');

async function main() {
  const runs = Number(arg('--runs', '3'));
  await withServedCopy(async ({ page, flow, measure, summary }) => {
    const both = 'main table[data-role="entries"], main table[data-role="settlements"]';
    const opens = [];
    for (let i = 0; i < runs; i++) {
      await flow.navigate(page, 'item', '商品');
      if (!(await page.locator('#nav button[data-key="ar-ap"]').isVisible())) await page.click('#nav [data-group-toggle="finance"]');
      opens.push(await measure(`收付款 opened from the menu #${i + 1}`, both, () => page.click('#nav button[data-key="ar-ap"]')));
      console.log(`  DOM elements: ${await page.evaluate(() => document.getElementsByTagName('*').length)}`);
    }
    summary('收付款 opened', opens);

    // The first customer of the list: about a hundred entries at a year.
    const key = await page.locator('[data-s="partner"] option').nth(1).getAttribute('value');
    await measure(`a customer chosen (${key})`, 'main table[data-role="entries"]',
      () => page.locator('[data-s="partner"]').selectOption(key));
    console.log(`  entries drawn: ${await page.locator('[data-role="entries"] tbody tr').count()}`);
    const next = page.locator('[data-role="settle-pager"] button', { hasText: '下一页' });
    if (await next.count()) {
      await measure('收付款记录 下一页', 'main table[data-role="settlements"]', () => next.click());
    }
    // The lists are read again once the payees are: the old rows go first.
    await measure('付款 chosen', both, async () => {
      await page.locator('[data-role="direction"]').selectOption('-1');
      await page.locator('[data-role="settlements"] tbody tr td:nth-child(2)', { hasText: '付款' }).first().waitFor({ timeout: 600000 });
    });
  });
}

main().catch((e) => { console.error(e); process.exit(1); });
