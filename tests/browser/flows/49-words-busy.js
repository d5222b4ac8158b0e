// Words a shop owner reads: every forced password change says why in words
// that fit a first sign-in and a reset alike; the audit log's 对象 shows a
// document number whole; a table that has drawn its rows is no longer
// marked busy, on every page of the menu.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, expectText, mountedTitle,
  noPageErrors, waitUntil, signedInAdmin, navigate, keepScreenshot
} = require('../lib/flow');

const FORCED = '请设置新口令后继续使用（首次登录或口令被重置时需要）';
const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

async function forcedChangeSays(page, what) {
  await expectText(page.locator('.login-card h2'), '修改口令', `${what}: the change-password card`);
  await expectText(page.locator('.login-card .hint'), FORCED, `${what}: why`);
}

test('a forced password change says why: a new install, a reload on the way, a reset by the administrator', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const page = await openPage(ctx);
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', INITIAL_PASSWORD);
  await forcedChangeSays(page, 'first sign-in of a new install');
  // The session demands the change: a reload asks again, by the same words.
  await page.reload();
  await forcedChangeSays(page, 'reloaded');

  const client = await prepareAdmin(server);
  const clerk = await client.ok('POST', '/api/users',
    { username: 'clerk', display_name: '开单员', role: 'operator', active: true, password: 'Clerk-Pass-1' });
  await client.ok('PUT', `/api/users/${clerk.id}`,
    { username: 'clerk', display_name: '开单员', role: 'operator', active: true, password: 'Clerk-Reset-2' });
  await page.context().clearCookies();
  await page.goto(`${server.base}/`);
  await signIn(page, 'clerk', 'Clerk-Reset-2');
  await forcedChangeSays(page, 'a password reset by the administrator');
  await page.fill('.login-card [name="old_password"]', 'Clerk-Reset-2');
  await page.fill('.login-card [name="new_password"]', 'Clerk-Own-3');
  await page.fill('.login-card [name="confirm"]', 'Clerk-Own-3');
  await page.click('.login-card button[type="submit"]');
  await waitUntil(async () => ({ ok: (await page.locator('#nav button').count()) > 0 }), 'signed in after the change');
  noPageErrors(ctx);
});

test('audit log: 对象 shows the kind and the document number whole, its id as listed', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'A1', name: '青柚礼盒' });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '青柚超市' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'OTH_IN', warehouse_id: 1, doc_date: TODAY, request_id: 'words-in', lines: [{ item_id: item.id, qty: '5', price_cents: 100 }]
  });
  const sale = await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, request_id: 'words-out',
    lines: [{ item_id: item.id, qty: '1', price_cents: 990 }]
  });
  await navigate(page, 'audit', '审计日志');
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: 800 });
    const row = page.locator('[data-role="audit"] tbody tr[data-id]', { hasText: sale.doc_no }).first();
    await row.waitFor();
    const object = await row.locator('td').nth(2).evaluate((td) => ({
      text: td.textContent, cut: td.scrollWidth > td.clientWidth || td.scrollHeight > td.clientHeight
    }));
    equal(object.text, `单据 ${sale.doc_no}`, `${width}: the kind and the number`);
    equal(object.cut, false, `${width}: nothing of it cut`);
    equal(await row.locator('td').nth(3).textContent(), String(sale.id), `${width}: its id`);
    await keepScreenshot(page, `audit-object-whole-${width}`);
  }
  noPageErrors(ctx);
});

// Tables showing rows while still marked busy, ignoring those still loading.
async function busyTables(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('main table'))
    .filter((t) => t.getAttribute('aria-busy') === 'true' && !t.querySelector('td.state.loading') && t.querySelector('tbody tr'))
    .map((t) => t.getAttribute('data-role') || t.className));
}

test('every table of every page of the menu is no longer busy once it has drawn its rows', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const item = await client.ok('POST', '/api/items', { code: 'A1', name: '青柚礼盒' });
  const customer = await client.ok('POST', '/api/customers', { code: 'C1', name: '青柚超市' });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id, request_id: 'busy-in',
    lines: [{ item_id: item.id, qty: '5', price_cents: 100 }]
  });
  await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, request_id: 'busy-out',
    lines: [{ item_id: item.id, qty: '1', price_cents: 990 }]
  });
  await client.ok('POST', '/api/settlements', {
    direction: 1, partner_key: `C:${customer.id}`, amount_cents: 500, account_id: 1, method: 'CASH', request_id: 'busy-s'
  });

  const pages = await page.evaluate(() => Array.from(document.querySelectorAll('#nav button[data-key]'))
    .map((b) => ({ key: b.getAttribute('data-key'), group: b.getAttribute('data-group') || '' })));
  ok(pages.length >= 30, `the menu's pages: ${pages.length}`);
  const seen = [];
  for (const { key, group } of pages) {
    const button = page.locator(`#nav button[data-key="${key}"]`);
    if (group && !(await button.isVisible())) await page.click(`#nav [data-group-toggle="${group}"]`);
    // The page left behind is marked: only the new one counts.
    await page.evaluate(() => document.querySelectorAll('main > section.page').forEach((s) => s.setAttribute('data-left', '')));
    await button.click();
    await waitUntil(async () => ({ ok: (await page.evaluate(() => location.hash)) === `#/${key}` }), `address #/${key}`);
    const drawn = await waitUntil(async () => {
      const state = await page.evaluate(() => ({
        mounted: !!document.querySelector('main > section.page:not([data-left])'),
        tables: document.querySelectorAll('main > section.page table').length,
        loading: document.querySelectorAll('main table td.state.loading').length
      }));
      return { ok: state.mounted && state.loading === 0, seen: state };
    }, `#/${key} drawn`);
    seen.push(`${key}:${drawn.tables}`);
    equal(await busyTables(page), [], `#/${key}: drawn tables not busy`);
  }
  ok(seen.some((s) => s.startsWith('audit:')) && seen.some((s) => s.startsWith('statement:')), `pages visited: ${seen.join(' ')}`);
  noPageErrors(ctx);
});
