// The page core against the real server: requests that fail or stay
// unanswered, dialogs, racing menu clicks, and the files the executable serves.
'use strict';

const fs = require('fs');
const path = require('path');
const { test, equal, ok } = require('../lib/harness');
const built = require('../lib/built');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, openPage, noPageErrors, waitUntil, expectText,
  expectNotice, mountedTitle, navigate, signIn, signedInAdmin, formField, tableRow, dialogText,
  answerDialog, saveForm, holdRoute, clearCookies
} = require('../lib/flow');

test('core: unsure writes are not resent, failed reads, single dialog, expiry, foreign api', async (ctx) => {
  const { server, client, page } = await signedInAdmin(ctx);
  await navigate(page, 'customer', '客户');

  // A write without a request id that gets no answer is not sent again.
  let posts = 0;
  await page.route('**/api/customers', (route) => {
    if (route.request().method() === 'POST') {
      posts += 1;
      return route.abort('connectionreset');
    }
    return route.continue();
  });
  await page.click('[data-action="create"]');
  await formField(page, 'code').fill('N1');
  await formField(page, 'name').fill('断网客户');
  await saveForm(page);
  const unsure = await dialogText(page);
  ok(unsure.includes('无法确认本次提交是否已保存'), `dialog: ${unsure}`);
  equal(await page.locator('.confirm-actions button').allTextContents(), ['知道了'], 'no retry offered');
  await answerDialog(page, '知道了');
  await expectNotice(page, /请先刷新列表核对/, 'error');
  equal(posts, 1, 'sent once');
  await page.unroute('**/api/customers');

  // A failed read rejects at once with the refresh hint.
  await page.route('**/api/units', (route) => route.abort('connectionrefused'));
  await page.click('#nav button[data-key="unit"]');
  await expectNotice(page, '网络连接失败，请检查网络后重试（可点「刷新」重试）', 'error');
  equal(await page.locator('.confirm-mask').count(), 0, 'reads never ask');
  await page.unroute('**/api/units');

  // Page checks of the generated unit page.
  await navigate(page, 'warehouse', '仓库');
  await navigate(page, 'unit', '计量单位');
  await page.click('[data-action="create"]');
  await formField(page, 'code').fill('BOX');
  await formField(page, 'name').fill('箱');
  await formField(page, 'qty_decimals').fill('5');
  await saveForm(page);
  await expectNotice(page, '数量小数位应在 0–4 之间', 'error');
  await page.click('[data-action="cancel"]');

  // Dialogs never stack: a second question while one shows is answered "no".
  await client.ok('POST', '/api/customers', { code: 'D1', name: '对话框客户' });
  await navigate(page, 'customer', '客户');
  await tableRow(page, 'D1').locator('[data-action="delete"]').click();
  await dialogText(page);
  await page.evaluate(() => document.querySelector('main table [data-action="delete"]').click());
  equal(await page.locator('.confirm-mask').count(), 1, 'one dialog');
  await page.keyboard.press('Escape');
  await page.locator('.confirm-mask').waitFor({ state: 'detached' });
  equal(await tableRow(page, 'D1').count(), 1, 'nothing deleted');

  // Two quick menu clicks end on the second page, even when the first answers last.
  const customers = await holdRoute(page, '**/api/customers');
  await navigate(page, 'unit', '计量单位');
  await page.click('#nav button[data-key="customer"]');
  await page.click('#nav button[data-key="supplier"]');
  await expectText(await mountedTitle(page), '供应商', 'second click wins');
  await customers.release();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  equal(await page.locator('main > section.page h2').allTextContents(), ['供应商'], 'late page dropped');
  equal(await page.evaluate(() => location.hash), '#/supplier', 'address of the second page');

  // A page whose data does not come is still shown, without waiting for it.
  const warehouses = await holdRoute(page, '**/api/warehouses');
  await page.click('#nav button[data-key="warehouse"]');
  await expectText(await mountedTitle(page), '仓库', 'slow page shown before its data');
  await expectText(page.locator('main table td.state.loading'), '正在读取…', 'the list card says it loads');
  await warehouses.release();
  await waitUntil(async () => ({ ok: (await page.locator('main table tbody tr[data-id]').count()) > 0 }), 'list arrives');
  equal(await page.locator('main table td.state').count(), 0, 'loading state gone');

  // A slow page that fails after the user moved on leaves no error behind.
  let failUnits;
  const unitsGate = new Promise((r) => { failUnits = r; });
  const unitsHandler = (route) => unitsGate.then(() => route.abort('connectionreset')).catch(() => {});
  await page.route('**/api/units', unitsHandler);
  await page.click('#nav button[data-key="unit"]');
  await expectText(await mountedTitle(page), '计量单位', 'slow unit page shown after 1.5 s');
  await navigate(page, 'warehouse', '仓库');
  const unitsFailed = page.waitForEvent('requestfailed', (r) => r.url().endsWith('/api/units'));
  failUnits();
  await unitsFailed;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  ok(await page.locator('#notice').isHidden(), 'the old page\'s failure is not shown on the new one');
  await page.unroute('**/api/units', unitsHandler);

  // An expired session while a page is mounted returns to the login screen.
  await clearCookies(page);
  await page.click('#nav button[data-key="supplier"]');
  await expectText(page.locator('.login-card .hint'), '登录已过期，请重新登录', 'expired session');
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), /商品|供应商/, 'signed in again');

  // An api parameter pointing elsewhere is ignored.
  const hosts = new Set();
  page.on('request', (r) => hosts.add(new URL(r.url()).host));
  await page.goto(`${server.base}/?api=http://example.invalid:8080#/customer`);
  await expectText(await mountedTitle(page), '客户', 'page works on its own origin');
  equal([...hosts], [new URL(server.base).host], 'requests stay on the own origin');
  noPageErrors(ctx);
});

test('static: the page shell and its files come from the executable', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const health = await (await fetch(`${server.base}/api/health`)).json();
  equal(health.embedded_resources, 23, 'embedded files');
  const root = await fetch(`${server.base}/`);
  equal(root.headers.get('content-type'), 'text/html; charset=utf-8');
  const shell = await root.text();
  equal(shell, fs.readFileSync(path.join(__dirname, '..', '..', '..', 'web', 'index.html'), 'utf8'), 'page shell served as written');
  const index = await fetch(`${server.base}/gen/pages.json`);
  equal(index.headers.get('content-type'), 'application/octet-stream');
  // The executable must carry the page script the build joined from web/app/
  // (rebuild after editing web/): the same bytes as the copy the unit tests load.
  const script = Buffer.from(await (await fetch(`${server.base}/app.js`)).arrayBuffer());
  equal(script.equals(fs.readFileSync(built.appJs)), true, 'served /app.js equals the joined page script');
  const page = await openPage(ctx);
  await page.goto(`${server.base}/`);
  await expectText(page.locator('.login-card h2'), '登录 青柚进销存');
  equal(await page.title(), '青柚进销存');
  equal(await page.locator('main > *').evaluateAll((els) => els.map((e) => e.id || e.className)),
    ['network-warning', 'data-warning', 'notice', 'login-card'], 'permanent children of main');
  noPageErrors(ctx);
});
