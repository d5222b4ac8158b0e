// The master-data pages as a shop owner meets them: card states and the
// ways to load again, forms that refuse what they cannot store, long text,
// and the narrow layout with its folding menu.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  INITIAL_PASSWORD, startServer, openPage, noPageErrors, waitUntil, expectText, expectNotice, mountedTitle,
  navigate, signedInAdmin, formField, tableRow, rowCells, saveForm, holdRoute, keepScreenshot, signIn
} = require('../lib/flow');

function countRequests(page, method, pathname) {
  const seen = { n: 0 };
  page.on('request', (r) => {
    if (r.method() === method && new URL(r.url()).pathname === pathname) seen.n += 1;
  });
  return seen;
}

async function stateLook(page) {
  return page.locator('main table td.state').evaluate((td) => {
    const s = getComputedStyle(td);
    return { cls: td.className, text: td.querySelector('.state-text').textContent, color: s.color, bg: s.backgroundColor };
  });
}

test('forms: one barcode row per click, fractions refused, fund accounts by kind name and in yuan', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);

  // The item form opened several times still adds one row per click.
  for (let i = 0; i < 4; i++) {
    await page.click('[data-action="create"]');
    await page.click('[data-action="cancel"]');
  }
  await page.click('[data-action="create"]');
  equal(await page.locator('.barcode-row').count(), 1, 'one row to start');
  await page.click('[data-barcode-action="add"]');
  equal(await page.locator('.barcode-row').count(), 2, 'one click, one row');
  await page.click('[data-barcode-action="add"]');
  equal(await page.locator('.barcode-row').count(), 3, 'second click, one more row');
  await page.click('[data-action="cancel"]');

  // Integer fields say so instead of rounding; nothing is sent.
  const unitPosts = countRequests(page, 'POST', '/api/units');
  const customerPosts = countRequests(page, 'POST', '/api/customers');
  const refusals = [
    ['unit', '计量单位', { code: 'BOX', name: '箱', qty_decimals: '1.5' }, '数量小数位应为整数，不能有小数'],
    ['customer', '客户', { code: 'C9', name: '零头客户', credit_limit_cents: '12.345' }, '信用额度（元）最多 2 位小数'],
    ['customer', '客户', { code: 'C9', name: '零头客户', credit_limit_cents: '1e3' }, '信用额度（元）应为数字']
  ];
  for (const [key, title, values, message] of refusals) {
    await navigate(page, key, title);
    await page.click('[data-action="create"]');
    for (const [field, value] of Object.entries(values)) await formField(page, field).fill(value);
    await saveForm(page);
    await expectNotice(page, message, 'error');
    await page.click('[data-action="cancel"]');
  }
  equal([unitPosts.n, customerPosts.n], [0, 0], 'nothing sent');

  // Fund accounts: the kinds by name, the opening balance in yuan, exact cents
  // up to the bound of amounts (1 万亿元).
  await navigate(page, 'fund_account', '资金账户');
  await page.click('[data-action="create"]');
  equal(await formField(page, 'kind').locator('option').allTextContents(), ['现金', '银行', '微信', '支付宝', '其他'], 'kinds');
  await formField(page, 'code').fill('F1');
  await formField(page, 'name').fill('工商银行基本户');
  await formField(page, 'kind').selectOption('BANK');
  await formField(page, 'opening_cents').fill('999999999999.99');
  await saveForm(page);
  await waitUntil(async () => ({ ok: (await tableRow(page, 'F1').count()) === 1 }), 'account listed');
  const cells = await rowCells(page, 'F1');
  equal([cells[2], cells[4]], ['银行', '999999999999.99'], 'kind and opening balance in the list');
  let stored = (await client.ok('GET', '/api/fund-accounts')).find((a) => a.code === 'F1');
  equal([stored.kind, stored.opening_cents], ['BANK', 99999999999999], 'stored code and exact cents');

  await tableRow(page, 'F1').locator('[data-action="edit"]').click();
  equal(await formField(page, 'kind').inputValue(), 'BANK', 'kind shown by the form');
  equal(await formField(page, 'opening_cents').inputValue(), '999999999999.99', 'opening balance in yuan');
  await formField(page, 'opening_cents').fill('-12.5');
  await formField(page, 'kind').selectOption('WECHAT');
  await saveForm(page);
  await waitUntil(async () => ({ ok: (await rowCells(page, 'F1'))[4] === '-12.50' }), 'edited balance');
  stored = (await client.ok('GET', '/api/fund-accounts')).find((a) => a.code === 'F1');
  equal([stored.kind, stored.opening_cents], ['WECHAT', -1250], 'stored after edit');
  noPageErrors(ctx);
});

test('a full disk: a save and a sign-in show the refusal, and the form keeps what was typed', async (ctx) => {
  const { server, page } = await signedInAdmin(ctx);
  const DISK_FULL = '磁盘空间不足，数据未保存；请清理磁盘后重试';
  const full = (route) => route.fulfill({
    status: 507,
    contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ code: 'DISK_FULL', message: DISK_FULL })
  });
  await navigate(page, 'unit', '计量单位');
  await page.route('**/api/units', (route) => (route.request().method() === 'POST' ? full(route) : route.continue()));
  await page.click('[data-action="create"]');
  await formField(page, 'code').fill('BOX');
  await formField(page, 'name').fill('箱');
  await saveForm(page);
  await expectNotice(page, DISK_FULL, 'error');
  equal([await formField(page, 'code').inputValue(), await formField(page, 'name').inputValue()], ['BOX', '箱'],
    'the form keeps its content');
  await page.unroute('**/api/units');
  await saveForm(page);
  await waitUntil(async () => ({ ok: (await tableRow(page, 'BOX').count()) === 1 }), 'saved once there is space');

  const other = await openPage(ctx);
  await other.route('**/api/login', full);
  await other.goto(`${server.base}/`);
  await signIn(other, 'admin', 'whatever-it-is-1');
  await expectNotice(other, DISK_FULL, 'error');
  noPageErrors(ctx);
});

test('page states: loading, empty and failed look apart; 重试, 刷新 and the menu entry load again', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const reads = countRequests(page, 'GET', '/api/suppliers');

  const held = await holdRoute(page, '**/api/suppliers');
  await page.click('#nav button[data-key="supplier"]');   // the item page keeps its group open
  await expectText(page.locator('main table td.state'), '正在读取…', 'loading text');
  const loading = await stateLook(page);
  await held.release();
  await expectText(page.locator('main table td.state'), '暂无数据，点击「新增」开始', 'empty text');
  const empty = await stateLook(page);

  // A failed read: the message and "重试" in the card, the message above.
  await page.route('**/api/suppliers', (route) => route.abort('connectionrefused'));
  await page.click('[data-action="refresh"]');
  const failedText = '网络连接失败，请检查网络后重试（可点「刷新」重试）';
  await expectText(page.locator('main table td.state .state-text'), failedText, 'failure in the card');
  await expectNotice(page, failedText, 'error');
  const failed = await stateLook(page);
  equal([loading.cls, empty.cls, failed.cls], ['state loading', 'state empty', 'state error'], 'state classes');
  ok(failed.color !== empty.color && failed.bg !== empty.bg, `failed looks apart from empty: ${JSON.stringify([failed, empty])}`);
  ok(loading.text !== empty.text, 'loading reads apart from empty');
  equal(await page.locator('main table td.state button').allTextContents(), ['重试'], 'retry button');

  await page.unroute('**/api/suppliers');
  await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  await page.click('main table td.state [data-state-retry]');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'S1').count()) === 1 }), 'retry shows the list');
  ok(await page.locator('#notice').isHidden(), 'the old failure is cleared');

  // The current page's menu entry reloads it.
  await client.ok('POST', '/api/suppliers', { code: 'S2', name: '第二家' });
  const before = reads.n;
  await page.click('#nav button[data-key="supplier"]');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'S2').count()) === 1 }), 'menu entry reloads the page');
  ok(reads.n > before, 'read again');

  // A page that fails before drawing anything offers "刷新".
  await page.evaluate(() => { window.__unitDef = window.MirvelPages.unit; delete window.MirvelPages.unit; });
  await page.click('#nav button[data-key="unit"]');
  await expectNotice(page, '页面定义缺失: unit', 'error');
  await expectText(page.locator('main .state.error .state-text'), '页面定义缺失: unit', 'failed page card');
  await page.evaluate(() => { window.MirvelPages.unit = window.__unitDef; });
  await page.click('main [data-page-refresh]');
  await waitUntil(async () => ({ ok: (await page.locator('main table tbody tr[data-id]').count()) > 0 }),
    'the unit list after 刷新');
  equal(await page.locator('main > section.page h2').allTextContents(), ['计量单位'], 'one page shown');
  noPageErrors(ctx);
});

test('long text wraps whole with its tooltip; narrow screens fold the menu and never scroll sideways', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const longName = '青柚进销存长名称测试客户有限责任公司'.repeat(6);
  await client.ok('POST', '/api/customers', {
    code: 'L1', name: longName, contact: '王'.repeat(40), phone: '1'.repeat(60), address: '很长的地址'.repeat(30)
  });
  await client.ok('POST', '/api/item-categories', { name: '水果' });
  await client.ok('POST', '/api/items', { code: 'I1', name: '青柚 500g 礼盒装'.repeat(5), spec: '规格'.repeat(20) });
  await navigate(page, 'customer', '客户');
  const cell = tableRow(page, 'L1').locator('td').nth(1);
  const clip = await cell.evaluate((td) => ({ title: td.title, cut: td.scrollWidth > td.clientWidth }));
  equal(clip, { title: longName, cut: false }, 'the whole name, on hover too');
  const edit = tableRow(page, 'L1').locator('[data-action="edit"]');
  const box = await edit.boundingBox();
  ok(box && box.x + box.width <= 1280, `edit button reachable: ${JSON.stringify(box)}`);
  await edit.click();
  equal(await formField(page, 'name').inputValue(), longName, 'the form holds the whole name');
  const overflow = await page.locator('[data-role="form"]').evaluate((f) => f.scrollWidth > f.clientWidth);
  equal(overflow, false, 'the form keeps its layout');
  await page.click('[data-action="cancel"]');

  const pages = [['item', '商品'], ['customer', '客户'], ['unit', '计量单位'], ['warehouse', '仓库'],
    ['supplier', '供应商'], ['employee', '职员'], ['fund_account', '资金账户']];
  for (const [key, title] of pages) {
    await navigate(page, key, title);
    await waitUntil(async () => ({ ok: (await page.locator('main table td.state.loading').count()) === 0 }), `${key} loaded`);
    await keepScreenshot(page, `page-${key}-1280`);
  }
  equal(await page.locator('#nav-toggle').isVisible(), false, 'no menu button on a wide screen');

  for (const width of [768, 375]) {
    await page.setViewportSize({ width, height: 740 });
    ok(await page.locator('#nav-toggle').isVisible(), `menu button at ${width}`);
    ok(await page.locator('#nav').isHidden(), `menu folded at ${width}`);
  }
  for (const [key, title] of pages) {
    await page.click('#nav-toggle');
    ok(await page.locator('#nav').isVisible(), 'the button opens the menu');
    const button = page.locator(`#nav button[data-key="${key}"]`);
    if (!(await button.isVisible())) await page.click(`#nav [data-group-toggle="${await button.getAttribute('data-group')}"]`);
    await button.click();
    await expectText(await mountedTitle(page), title, `${key} at 375`);
    ok(await page.locator('#nav').isHidden(), 'choosing a page folds the menu');
    await waitUntil(async () => ({ ok: (await page.locator('main table td.state.loading').count()) === 0 }), `${key} loaded`);
    const sideways = await page.evaluate(() => {
      const main = document.getElementById('main');
      return { doc: document.documentElement.scrollWidth, main: main.scrollWidth - main.clientWidth };
    });
    equal(sideways, { doc: 375, main: 0 }, `${key}: nothing scrolls sideways but tables in their card`);
    await keepScreenshot(page, `page-${key}-375`);
  }
  await page.click('[data-action="create"]');
  const columns = await page.locator('[data-role="form"] .field').evaluateAll((els) =>
    new Set(els.map((e) => Math.round(e.getBoundingClientRect().left))).size);
  equal(columns, 1, 'the form falls into one column');
  await keepScreenshot(page, 'form-fund_account-375');
  await page.click('#nav-toggle');
  await keepScreenshot(page, 'menu-open-375');
  noPageErrors(ctx);
});

test('sign-in screens show no empty menu, at 1280 and 375 px', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const page = await openPage(ctx);
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: 740 });
    await page.goto(`${server.base}/`);
    await expectText(page.locator('.login-card h2'), '登录 青柚进销存');
    ok(await page.locator('.sidebar').isHidden(), `no sidebar at ${width}`);
    const card = await page.locator('.login-card').boundingBox();
    ok(card.x >= 0 && card.x + card.width <= width, `card inside the screen at ${width}`);
    equal(await page.evaluate(() => document.documentElement.scrollWidth), width, `no sideways scroll at ${width}`);
    await keepScreenshot(page, `signin-${width}`);
  }
  noPageErrors(ctx);
});
