#!/usr/bin/env node
// Entry speed of a long document at 10,000 items, in Debian's chromium
// against a Release build: the time from a click on 添加明细行 to the new
// line's item field being focused and drawn (lines 1-200), a quantity typed
// in line 200 until the totals are drawn, an item search answered, the item
// page's first page, and 200 lines scanned as a scanner types them. Prints
// the figures; asserts nothing.
//   node bench/browser/line_entry.js --binary build-rel/mirvel-inventory [--items 10000] [--lines 200]
'use strict';

const path = require('path');
const lib = path.join(__dirname, '..', '..', 'tests', 'browser', 'lib');
const built = require(path.join(lib, 'built'));

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

function pct(values, p) {
  const s = values.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((s.length - 1) * p))];
}

async function main() {
  built.binary = path.resolve(arg('--binary', 'build-rel/mirvel-inventory'));
  built.appJs = path.join(path.dirname(built.binary), 'web', 'app.js');
  const itemCount = Number(arg('--items', '10000'));
  const lineCount = Number(arg('--lines', '200'));
  const flow = require(path.join(lib, 'flow'));
  const ctx = { cleanups: [], pages: [] };
  try {
    const { client, page } = await flow.signedInAdmin(ctx);
    const started = Date.now();
    let next = 0;
    async function worker() {
      while (next < itemCount) {
        const i = next++;
        const code = `A${String(i).padStart(5, '0')}`;
        const item = await client.ok('POST', '/api/items', { code, name: `商品${i}`, tax_rate_bp: 1300 });
        if (i % 3 === 0) await client.ok('PUT', `/api/items/${item.id}/barcodes`, { barcodes: [`69${String(i).padStart(8, '0')}`] });
      }
    }
    await Promise.all(Array.from({ length: 8 }, worker));
    console.log(`${itemCount} items made in ${((Date.now() - started) / 1000).toFixed(1)} s`);

    // The server's answers to the item field: a search, an exact lookup.
    for (const query of ['q=%E5%95%86%E5%93%8199&limit=50', 'q=A0123&limit=50', 'q=1&limit=50', 'exact=6900009999',
      'exact=A09999', 'limit=51&offset=9900']) {
      const times = [];
      for (let i = 0; i < 20; i++) {
        const t = process.hrtime.bigint();
        await client.ok('GET', `/api/items?${query}`);
        times.push(Number(process.hrtime.bigint() - t) / 1e6);
      }
      console.log(`GET /api/items?${query}: p50 ${pct(times, 0.5).toFixed(1)} ms over HTTP`);
    }

    // The item page: click in the menu until its first 50 rows are drawn.
    await flow.navigate(page, 'unit', '计量单位');
    const t0 = Date.now();
    await flow.navigate(page, 'item', '商品');
    await page.locator('main table[data-role="table"] tbody tr').nth(49).waitFor();
    console.log(`item page, first 50 rows drawn: ${Date.now() - t0} ms`);

    await flow.navigate(page, 'sales', '销售出库');
    await page.locator('[data-role="entry-body"]').waitFor();
    const adds = await page.evaluate(async (count) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const button = document.querySelector('[data-action="add-line"]');
      const times = [];
      const scripts = [];
      for (let i = 1; i < count; i++) {
        const t = performance.now();
        button.click();
        scripts.push(performance.now() - t);
        const rows = document.querySelectorAll('[data-role="lines"] tbody tr');
        const field = rows[rows.length - 1].querySelector('[data-item-text]');
        if (document.activeElement !== field) throw new Error('new line not focused');
        await frame();
        times.push(performance.now() - t);
      }
      return { times, scripts };
    }, lineCount).then((r) => {
      console.log(`  of which the click handler: p50 ${pct(r.scripts, 0.5).toFixed(1)} ms, max ${Math.max(...r.scripts).toFixed(1)} ms`);
      return r.times;
    });
    console.log(`add line 2-${lineCount}: p50 ${pct(adds, 0.5).toFixed(1)} ms, p95 ${pct(adds, 0.95).toFixed(1)} ms, ` +
      `line ${lineCount} ${adds[adds.length - 1].toFixed(1)} ms, max ${Math.max(...adds).toFixed(1)} ms`);
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    console.log(`DOM elements with ${lineCount} lines: ${nodes}`);

    // Typing a quantity in the last line: key to totals drawn, real key presses.
    const qty = page.locator('[data-role="lines"] tbody tr').last().locator('[data-l="qty"]');
    await qty.focus();
    await qty.selectText();
    const typed = [];
    for (let i = 0; i < 20; i++) {
      await page.evaluate(() => {
        window.__keyAt = 0;
        document.addEventListener('keydown', () => { window.__keyAt = performance.now(); }, { once: true, capture: true });
      });
      await page.keyboard.press(String((i % 9) + 1));
      typed.push(await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => {
        r(performance.now() - window.__keyAt);
      }, 0)))));
    }
    console.log(`type a quantity digit in line ${lineCount}: p50 ${pct(typed, 0.5).toFixed(1)} ms, max ${Math.max(...typed).toFixed(1)} ms`);

    // A search typed in the last line's item field: the answer drawn.
    const field = page.locator('[data-role="lines"] tbody tr').last().locator('[data-item-text]');
    const searches = [];
    for (const text of ['商品99', 'A0123', '6900000', '1']) {
      await field.fill('');
      const t = Date.now();
      await field.fill(text);
      await page.locator('.item-menu .item-option', { hasText: text }).first().waitFor();
      searches.push(`${text} ${Date.now() - t} ms`);
    }
    console.log(`search typed until the matches are drawn (includes the ${120} ms pause after typing): ${searches.join(', ')}`);
    const scanned = (await client.ok('GET', '/api/items?exact=6900009999'))[0];
    const t1 = Date.now();
    await flow.pickItem(page.locator('[data-role="lines"] tbody tr').last(), '6900009999', scanned.id);
    console.log(`scan + Enter until chosen: ${Date.now() - t1} ms`);

    // A document scanned line by line on a fresh form, keys 5 ms apart, each
    // code typed into the quantity the last scan focused: from the scan's
    // Enter until the new line's quantity is focused and drawn.
    await page.click('#nav [data-group-toggle="purchase"]');
    await page.click('#nav button[data-key="purchase"]');
    await flow.answerDialog(page, '离开');
    await page.locator('[data-role="entry-body"]').waitFor();
    await page.evaluate(() => {
      window.__enters = [];
      document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.isTrusted) window.__enters.push(performance.now()); }, true);
    });
    await page.locator('[data-role="lines"] tbody tr').first().locator('[data-item-text]').focus();
    const scans = [];
    for (let n = 0; n < lineCount; n++) {
      await page.keyboard.type(`69${String(n * 3).padStart(8, '0')}`, { delay: 5 });
      await page.keyboard.press('Enter');
      const took = await page.evaluate((row) => new Promise((resolve) => {
        const until = performance.now() + 5000;
        (function look() {
          const tr = document.querySelectorAll('[data-role="lines"] tbody tr')[row];
          const el = document.activeElement;
          if (tr && el && el.closest('tr') === tr && el.getAttribute('data-l') === 'qty' && tr.querySelector('[data-l="item"]').value) {
            resolve(performance.now() - window.__enters[row]);
          } else if (performance.now() > until) {
            resolve(null);
          } else {
            requestAnimationFrame(look);
          }
        })();
      }), n);
      if (took === null) {
        console.log(`scan ${n + 1} made no line of its own within 5 s`);
        break;
      }
      scans.push(took);
    }
    if (scans.length) {
      console.log(`scan into the quantity until the next line is focused and drawn, ${scans.length} scans: ` +
        `p50 ${pct(scans, 0.5).toFixed(1)} ms, p95 ${pct(scans, 0.95).toFixed(1)} ms, max ${Math.max(...scans).toFixed(1)} ms`);
    }
  } finally {
    for (const c of ctx.cleanups.reverse()) await c();
    await flow.closeBrowser();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
