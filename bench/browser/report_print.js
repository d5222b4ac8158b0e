#!/usr/bin/env node
// Report prints at a year of trade, in Debian's chromium against a Release
// build over a copy of what trade_gen wrote, the period set to that year:
// from the click on 库存流水明细's 打印 until the page opens the browser's
// print dialog, for a print of 1,000 rows (its request cut to 1,000 rows);
// with --long also the year's 100,000 rows and 进销存汇总 (about 6,000 rows)
// until the question before a long print (or, in a build without it, the
// print dialog). The main thread's work and its longest task meanwhile.
// Prints the figures; asserts nothing.
//   build-rel/trade_gen --dir /tmp/year --ledger 1000000
//   node bench/browser/report_print.js --binary build-rel/mirvel-inventory --data /tmp/year \
//        [--year 2025] [--password bench-password-1] [--runs 3] [--long]
'use strict';

const { arg, withServedCopy } = require('./page_probe');

// The print dialog is the browser's: its call is what the page controls.
function printRecorder() {
  window.__printedAt = 0;
  window.print = () => { window.__printedAt = performance.now(); };
}

// Resolves at the print dialog or at a question, whichever comes first.
function printReached([, since]) {
  return new Promise((resolve) => {
    // Read a little later: the long task that made the call is reported after it.
    function settle(what, at) {
      setTimeout(() => {
        const long = window.__longTasks.filter((t) => t.start + t.duration >= since && t.start <= at);
        resolve({
          what, ms: at - since, longMs: long.reduce((s, t) => s + t.duration, 0), longest: long.reduce((m, t) => Math.max(m, t.duration), 0)
        });
      }, 200);
    }
    (function check() {
      if (window.__printedAt > since) return settle('print dialog', window.__printedAt);
      if (document.querySelector('.confirm-mask')) return settle('question', performance.now());
      return setTimeout(check, 5);
    }());
  });
}

async function main() {
  const year = arg('--year', '2025');
  const runs = Number(arg('--runs', '3'));
  const long = process.argv.includes('--long');
  await withServedCopy(async ({ page, flow, measureUntil, summary }) => {
    await flow.navigate(page, 'reports', '报表');
    await page.evaluate((y) => {
      document.querySelector('[data-role="from"]').value = `${y}-01-01`;
      const to = document.querySelector('[data-role="to"]');
      to.value = `${y}-12-31`;
      to.dispatchEvent(new Event('change', { bubbles: true }));
    }, year);
    await page.waitForFunction(() => !document.querySelector('main table[data-role="report-table"] td.state.loading'), null,
      { timeout: 600000 });
    const print = (key) => page.locator(`[data-report="${key}"] [data-report-action="print"]`).click();
    async function noQuestion() {
      if (!(await page.locator('.confirm-mask').count())) return;
      console.log(`  asked: ${(await page.locator('.confirm-mask .confirm-text').textContent()).replace(/\n/g, ' ')}`);
      await page.locator('.confirm-mask button', { hasText: '取消' }).click();
    }

    const cut = /\/api\/print\/render\?.*target_key=stock-ledger/;
    const toThousand = (route) => route.continue({ url: route.request().url().replace('limit=100000', 'limit=1000') });
    await page.route(cut, toThousand);
    const thousand = [];
    for (let i = 0; i < runs; i++) {
      thousand.push(await measureUntil(`库存流水明细 1,000 rows #${i + 1}`, printReached, null, () => print('stock-ledger')));
      await noQuestion();
    }
    summary('1,000 rows to the print dialog', thousand);
    await page.unroute(cut, toThousand);

    if (long) {
      await measureUntil('库存流水明细 of the year (100,000 rows)', printReached, null, () => print('stock-ledger'));
      await noQuestion();
      await measureUntil('进销存汇总 of the year', printReached, null, () => print('inventory-summary'));
      await noQuestion();
    }
  }, printRecorder);
}

main().catch((e) => { console.error(e); process.exit(1); });
