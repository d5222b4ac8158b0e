// Minimal test harness: named cases run one after another, a failure keeps a
// screenshot under output/, and the run ends with "N passed, N failed".
'use strict';

const fs = require('fs');
const path = require('path');

const OUTPUT_DIR = path.join(__dirname, '..', 'output');
const CASE_GUARD_MS = 180000;   // a hung case fails instead of hanging the suite

const cases = [];

function test(name, fn) {
  cases.push({ name, fn });
}

// One case over a table of rows; a failing row is named in the message.
function table(name, rows, check) {
  test(name, async () => {
    for (let i = 0; i < rows.length; i++) {
      try {
        await check(rows[i]);
      } catch (err) {
        err.message = `row ${i} ${JSON.stringify(rows[i], (k, v) => (typeof v === "bigint" ? `${v}n` : v))}: ${err.message}`;
        throw err;
      }
    }
  });
}

class AssertionError extends Error {}

function fail(message) {
  throw new AssertionError(message);
}

function show(v) {
  return typeof v === 'string' ? JSON.stringify(v) : JSON.stringify(v, null, 0);
}

function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) fail(`${what || 'value'}: expected ${show(expected)}, got ${show(actual)}`);
}

function ok(cond, what) {
  if (!cond) fail(what || 'condition failed');
}

function safeName(name) {
  return name.replace(/[^A-Za-z0-9_-]+/g, '_').slice(0, 80);
}

function withGuard(promise, name) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`case did not finish within ${CASE_GUARD_MS / 1000} s: ${name}`)), CASE_GUARD_MS);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// ctx.pages collects the pages a case opened, for screenshots on failure.
async function runAll(filter) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  let passed = 0;
  let failed = 0;
  for (const c of cases) {
    if (filter && !c.name.includes(filter)) continue;
    const ctx = { pages: [], cleanups: [] };
    try {
      await withGuard(Promise.resolve().then(() => c.fn(ctx)), c.name);
      passed += 1;
      console.log(`ok   ${c.name}`);
    } catch (err) {
      failed += 1;
      console.log(`FAIL ${c.name}\n     ${String(err && err.stack || err).split('\n').slice(0, 6).join('\n     ')}`);
      for (let i = 0; i < ctx.pages.length; i++) {
        const file = path.join(OUTPUT_DIR, `${safeName(c.name)}-${i}.png`);
        try {
          await ctx.pages[i].screenshot({ path: file, fullPage: true, timeout: 5000 });
          console.log(`     screenshot: ${path.relative(process.cwd(), file)}`);
        } catch (e) { /* page already gone */ }
      }
    } finally {
      for (const cleanup of ctx.cleanups.reverse()) {
        try { await cleanup(); } catch (e) { console.log(`     cleanup failed: ${e.message}`); }
      }
    }
  }
  return { passed, failed };
}

module.exports = { test, table, runAll, equal, ok, fail, AssertionError, OUTPUT_DIR };
