// What the by-hand browser benchmarks share: a probe installed before the
// page script (the long tasks the page saw, and a promise that settles once
// the chosen tables have drawn and the frame showing them was painted), a
// copy of a data directory served by the Release build, and the measure of
// one action (time until drawn, Chrome's main-thread work meanwhile).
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

// Runs in the page before its script.
function pageProbe() {
  window.__longTasks = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch (e) { /* no long-task timing: the task time still counts */ }
  // Every table the selector names is settled: no loading line, not busy.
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

// Serves a copy of --data with --binary (network mode), opens a page with
// the probe (and `extraScript`, a function, after it) and signs in as the
// administrator (--password, trade_gen's by default); run(ctx) starts on
// the first page with {server, page, flow, measure, measureUntil, summary}.
async function withServedCopy(run, extraScript) {
  built.binary = path.resolve(arg('--binary', 'build-rel/mirvel-inventory'));
  built.appJs = path.join(path.dirname(built.binary), 'web', 'app.js');
  const source = arg('--data', '');
  if (!source || !fs.existsSync(path.join(source, 'app.db'))) {
    throw new Error('--data must name a directory trade_gen wrote (see the head of the script)');
  }
  const flow = require(path.join(lib, 'flow'));
  const { Server } = require(path.join(lib, 'server'));
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvel-browser-bench-'));
  fs.cpSync(source, copy, { recursive: true });
  const ctx = { cleanups: [], pages: [] };
  try {
    const server = await Server.launch(built.binary, copy, 'server', null);
    ctx.cleanups.push(() => server.stop());
    const page = await flow.openPage(ctx, extraScript ? `(${pageProbe})();\n(${extraScript})();` : pageProbe);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    async function taskSeconds() {
      const { metrics } = await cdp.send('Performance.getMetrics');
      const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
      return { task: m.TaskDuration, script: m.ScriptDuration, layout: m.LayoutDuration, style: m.RecalcStyleDuration };
    }
    // Times `trigger` until `settled(since)` (run in the page) resolves.
    async function measureUntil(label, settled, arg2, trigger) {
      const before = await taskSeconds();
      const since = await page.evaluate(() => performance.now());
      await trigger();
      const r = await page.evaluate(settled, [arg2, since]);
      const after = await taskSeconds();
      const work = {
        task: (after.task - before.task) * 1000, script: (after.script - before.script) * 1000,
        layout: (after.layout - before.layout) * 1000, style: (after.style - before.style) * 1000
      };
      console.log(`${label}: ${r.what || 'drawn'} in ${r.ms.toFixed(0)} ms${r.tables ? ` (${r.tables} tables, ${r.rows} rows)` : ''}; ` +
        `main thread ${work.task.toFixed(0)} ms (script ${work.script.toFixed(0)}, layout ${work.layout.toFixed(0)}, ` +
        `style ${work.style.toFixed(0)}); long tasks ${r.longMs.toFixed(0)} ms, longest ${r.longest.toFixed(0)} ms`);
      return { ms: r.ms, task: work.task, longest: r.longest };
    }
    function measure(label, tables, trigger) {
      return measureUntil(label, ([sel, t]) => window.__drawn(sel, t), tables, trigger);
    }
    function summary(label, list) {
      console.log(`  ${label}: median ${median(list.map((x) => x.ms)).toFixed(0)} ms, ` +
        `${median(list.map((x) => x.task)).toFixed(0)} ms main thread; worst ${Math.max(...list.map((x) => x.ms)).toFixed(0)} ms, ` +
        `${Math.max(...list.map((x) => x.task)).toFixed(0)} ms main thread, longest task ` +
        `${Math.max(...list.map((x) => x.longest || 0)).toFixed(0)} ms`);
    }
    await page.goto(`${server.base}/`);
    await flow.signIn(page, 'admin', arg('--password', 'bench-password-1'));
    await flow.expectText(await flow.mountedTitle(page), '商品', 'first page');
    console.log(`load average: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
    await run({ server, page, flow, measure, measureUntil, summary });
  } finally {
    for (const c of ctx.cleanups.reverse()) await c();
    await flow.closeBrowser();
    fs.rmSync(copy, { recursive: true, force: true });
  }
}

module.exports = { arg, median, pageProbe, withServedCopy };
