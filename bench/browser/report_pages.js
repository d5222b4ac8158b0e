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

const fs = require('fs');
const os = require('os');
const path = require('path');
const lib = path.join(__dirname, '..', '..', 'tests', 'browser', 'lib');
const built = require(path.join(lib, 'built'));

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

function median(values) {
  const s = values.slice().sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
}

// Installed before the page script: long tasks as the page sees them, and a
// promise that settles when every report table of the mounted page has drawn.
function pageProbe() {
  window.__longTasks = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch (e) { /* no long-task timing: the task time still counts */ }
  // Every table of the page that loads on its own is settled: no loading line.
  window.__drawn = (selector, since) => new Promise((resolve) => {
    function check() {
      const tables = Array.from(document.querySelectorAll(selector));
      const busy = tables.some((t) => t.getAttribute('aria-busy') !== 'false' || t.querySelector('.state.loading'));
      if (tables.length && !busy) {
        // Resolved after the frame that shows them was painted.
        requestAnimationFrame(() => setTimeout(() => {
          const long = window.__longTasks.filter((t) => t.start + t.duration >= since);
          resolve({
            ms: performance.now() - since,
            tables: tables.length,
            rows: document.querySelectorAll('main tbody tr').length,
            longMs: long.reduce((s, t) => s + t.duration, 0),
            longest: long.reduce((m, t) => Math.max(m, t.duration), 0)
          });
        }, 0));
        return;
      }
      requestAnimationFrame(check);
    }
    check();
  });
}

async function main() {
  built.binary = path.resolve(arg('--binary', 'build-rel/mirvel-inventory'));
  built.appJs = path.join(path.dirname(built.binary), 'web', 'app.js');
  const source = arg('--data', '');
  const year = arg('--year', '2026');
  const password = arg('--password', 'bench-password-1');
  const runs = Number(arg('--runs', '3'));
  if (!source || !fs.existsSync(path.join(source, 'app.db'))) {
    throw new Error('--data must name a directory trade_gen wrote (see the head of this file)');
  }
  const flow = require(path.join(lib, 'flow'));
  const { Server } = require(path.join(lib, 'server'));
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvel-report-bench-'));
  fs.cpSync(source, copy, { recursive: true });
  const ctx = { cleanups: [], pages: [] };
  try {
    const server = await Server.launch(built.binary, copy, 'server', null);
    ctx.cleanups.push(() => server.stop());
    const page = await flow.openPage(ctx, pageProbe);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    async function taskSeconds() {
      const { metrics } = await cdp.send('Performance.getMetrics');
      const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
      return { task: m.TaskDuration, script: m.ScriptDuration, layout: m.LayoutDuration, style: m.RecalcStyleDuration };
    }
    async function measure(label, tables, trigger) {
      const before = await taskSeconds();
      const since = await page.evaluate(() => performance.now());
      await trigger();
      const r = await page.evaluate(([sel, t]) => window.__drawn(sel, t), [tables, since]);
      const after = await taskSeconds();
      const work = {
        task: (after.task - before.task) * 1000, script: (after.script - before.script) * 1000,
        layout: (after.layout - before.layout) * 1000, style: (after.style - before.style) * 1000
      };
      console.log(`${label}: drawn in ${r.ms.toFixed(0)} ms (${r.tables} tables, ${r.rows} rows); main thread ` +
        `${work.task.toFixed(0)} ms (script ${work.script.toFixed(0)}, layout ${work.layout.toFixed(0)}, ` +
        `style ${work.style.toFixed(0)}); long tasks ${r.longMs.toFixed(0)} ms, longest ${r.longest.toFixed(0)} ms`);
      return { ms: r.ms, task: work.task };
    }
    function summary(label, list) {
      console.log(`  ${label}: median ${median(list.map((x) => x.ms)).toFixed(0)} ms drawn, ` +
        `${median(list.map((x) => x.task)).toFixed(0)} ms main thread; worst ${Math.max(...list.map((x) => x.ms)).toFixed(0)} ms drawn, ` +
        `${Math.max(...list.map((x) => x.task)).toFixed(0)} ms main thread`);
    }

    await page.goto(`${server.base}/`);
    await flow.signIn(page, 'admin', password);
    await flow.expectText(await flow.mountedTitle(page), '商品', 'first page');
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
  } finally {
    for (const c of ctx.cleanups.reverse()) await c();
    await flow.closeBrowser();
    fs.rmSync(copy, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
