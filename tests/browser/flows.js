// Browser flows against the real server: each case starts its own
// mirvel-inventory over a fresh data directory and drives Debian's chromium.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { test, equal, ok, fail } = require('./lib/harness');
const { Server } = require('./lib/server');

const CHROMIUM = process.env.MIRVEL_CHROMIUM || '/usr/bin/chromium';
const INITIAL_PASSWORD = 'Initial-Pass-1';
const ADMIN_PASSWORD = 'Admin-Pass-2024';
const WAIT_MS = 10000;

const ADMIN_MENU =
  '采购(采购入库,采购退货,采购订单) 销售(销售出库,销售退货,销售订单) 库存(其他入库,其他出库,调拨,盘点,库存) ' +
  '财务(资金账户,成本调整,收付款,对账单) 经营看板 销售报表 报表 ' +
  '基础资料(商品,计量单位,仓库,客户,供应商,职员,商品分类,期初导入) ' +
  '系统(打印模板,用户,审计日志,系统参数,备份与恢复,关于与诊断)';

let browser = null;
let binary = '';

async function getBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update']
    });
  }
  return browser;
}

async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

async function startServer(ctx, options) {
  const server = await Server.start(binary, options);
  ctx.cleanups.push(() => server.stop());
  return server;
}

// A fresh browser context per page: its own cookies and local storage.
async function openPage(ctx, initScript) {
  const b = await getBrowser();
  const context = await b.newContext({ acceptDownloads: true, locale: 'zh-CN', viewport: { width: 1280, height: 800 } });
  ctx.cleanups.push(() => context.close());
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  ctx.pages.push(page);
  ctx.pageErrors = ctx.pageErrors || [];
  page.on('pageerror', (e) => ctx.pageErrors.push(e.message));
  page.on('dialog', (d) => {
    ctx.pageErrors.push(`native dialog shown: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  return page;
}

function noPageErrors(ctx) {
  if (ctx.pageErrors && ctx.pageErrors.length) fail(`page errors: ${ctx.pageErrors.join(' | ')}`);
}

async function waitUntil(fn, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last && last.ok !== false) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) fail(`${what}; last seen: ${JSON.stringify(last && last.seen !== undefined ? last.seen : last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function textMatches(text, expected) {
  return expected instanceof RegExp ? expected.test(text) : text === expected;
}

async function expectText(locator, expected, what) {
  await waitUntil(async () => {
    const text = (await locator.count()) ? (await locator.first().textContent()) : null;
    return { ok: text !== null && textMatches(text.trim(), expected), seen: text };
  }, `${what || 'text'} should be ${expected}`);
}

async function expectNotice(page, expected, kind) {
  const notice = page.locator('#notice');
  await expectText(notice, expected, 'notice');
  if (kind !== undefined) {
    const cls = await notice.getAttribute('class');
    equal(cls, kind ? `notice ${kind}` : 'notice', 'notice class');
  }
}

async function menuOf(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#nav > *')).map((el) => {
    if (!el.classList.contains('nav-group')) return el.textContent;
    const title = el.querySelector('.nav-group-title span').textContent;
    const items = Array.from(el.querySelectorAll('.nav-group-items button')).map((b) => b.textContent);
    return `${title}(${items.join(',')})`;
  }).join(' '));
}

async function mountedTitle(page) {
  return page.locator('main > section.page h2');
}

async function navigate(page, key, title) {
  const button = page.locator(`#nav button[data-key="${key}"]`);
  if (!(await button.isVisible())) {
    const group = await button.getAttribute('data-group');
    await page.click(`#nav [data-group-toggle="${group}"]`);
  }
  await button.click();
  await expectText(await mountedTitle(page), title, `title of ${key}`);
  await waitUntil(async () => ({ ok: (await page.evaluate(() => location.hash)) === `#/${key}` }), `address #/${key}`);
}

async function signIn(page, username, password) {
  await expectText(page.locator('.login-card h2'), '登录 青柚进销存', 'login card');
  await page.fill('.login-card [name="username"]', username);
  await page.fill('.login-card [name="password"]', password);
  await page.click('.login-card button[type="submit"]');
}

async function prepareAdmin(server) {
  const client = server.client();
  await client.login('admin', INITIAL_PASSWORD);
  await client.changePassword(INITIAL_PASSWORD, ADMIN_PASSWORD);
  return client;
}

async function signedInAdmin(ctx) {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const page = await openPage(ctx);
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '商品', 'first page');
  return { server, client, page };
}

function formField(page, key) {
  return page.locator(`[data-role="form"] [data-field="${key}"]`);
}

function tableRow(page, text) {
  return page.locator('main table tbody tr', { hasText: text });
}

async function rowCells(page, text) {
  return tableRow(page, text).first().locator('td').allTextContents();
}

async function dialogText(page) {
  const box = page.locator('.confirm-mask .confirm-text');
  await box.waitFor();
  return box.textContent();
}

// Answers the dialog that shows now; a following dialog may open at once.
async function answerDialog(page, buttonText) {
  const mask = await page.waitForSelector('.confirm-mask');
  await page.locator('.confirm-mask .confirm-actions button', { hasText: buttonText }).click();
  await mask.waitForElementState('hidden');
}

async function saveForm(page) {
  await page.click('[data-action="save"]');
}

// Holds the answers of matching requests until release(), then lets them
// through and removes the route.
async function holdRoute(page, pattern) {
  let open;
  const gate = new Promise((r) => { open = r; });
  const pending = [];
  const handler = (route) => {
    const done = gate.then(() => route.continue()).catch(() => {});
    pending.push(done);
    return done;
  };
  await page.route(pattern, handler);
  return {
    async release() {
      open();
      await Promise.all(pending);
      await page.unroute(pattern, handler);
    }
  };
}

async function clearCookies(page) {
  await page.context().clearCookies();
}

function register(options) {
  binary = options.binary;

  test('network: sign-in with forced password change, admin menu, sign out', async (ctx) => {
    const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
    const page = await openPage(ctx);
    await page.goto(`${server.base}/`);
    await expectText(page.locator('#mode-label'), '请登录', 'mode label');
    await expectText(page.locator('.login-card .hint'), '请使用用户名与口令登录', 'login hint');

    await signIn(page, 'admin', 'wrong-password');
    await expectNotice(page, '用户名或口令错误', 'error');

    await page.fill('.login-card [name="password"]', INITIAL_PASSWORD);
    await page.click('.login-card button[type="submit"]');
    await expectText(page.locator('.login-card h2'), '修改口令', 'change-password card');
    await expectText(page.locator('.login-card .hint'), '管理员已重置口令，请设置新口令');
    await expectText(page.locator('#mode-label'), '请修改口令');

    await page.fill('.login-card [name="old_password"]', INITIAL_PASSWORD);
    await page.fill('.login-card [name="new_password"]', ADMIN_PASSWORD);
    await page.fill('.login-card [name="confirm"]', 'Something-Else-1');
    await page.click('.login-card button[type="submit"]');
    await expectNotice(page, '两次输入的新口令不一致', 'error');

    await page.fill('.login-card [name="confirm"]', ADMIN_PASSWORD);
    await page.click('.login-card button[type="submit"]');
    await expectText(await mountedTitle(page), '商品', 'first page after sign-in');
    equal(await page.evaluate(() => location.hash), '#/item', 'address of the first page');
    await expectText(page.locator('#mode-label'), '网络版');
    await expectText(page.locator('#health'), /^v1\.0\.2 · schema v\d+退出登录$/, 'version line');
    equal(await menuOf(page), ADMIN_MENU, 'admin menu');
    equal(await page.locator('#nav .nav-group.open').count(), 1, 'one open group');
    equal(await page.locator('#nav .nav-group.open').getAttribute('data-group'), 'master', 'open group');

    // Accordion: opening another group closes the first; a second click closes it.
    await page.click('#nav [data-group-toggle="sales"]');
    equal(await page.locator('#nav .nav-group.open').getAttribute('data-group'), 'sales', 'open group after click');
    await page.click('#nav [data-group-toggle="sales"]');
    equal(await page.locator('#nav .nav-group.open').count(), 0, 'no open group');

    // A page of later work shows its placeholder.
    await navigate(page, 'sales', '销售出库');
    await expectText(page.locator('main > section.page .card'), '该功能暂未开放。');
    await page.goBack();
    await expectText(await mountedTitle(page), '商品', 'back to the item page');

    await page.click('#health [data-action="logout"]');
    await expectText(page.locator('.login-card .hint'), '已退出登录', 'signed-out hint');
    equal(await page.locator('#nav button').count(), 0, 'menu emptied');
    await page.reload();
    await expectText(page.locator('.login-card h2'), '登录 青柚进销存', 'login after reload');
    const me = await page.evaluate(() => fetch('/api/me', { credentials: 'include' }).then((r) => r.status));
    equal(me, 401, 'the session ended');

    // A second sign-in in the same page load keeps one click handler on the menu.
    await signIn(page, 'admin', ADMIN_PASSWORD);
    await expectText(await mountedTitle(page), '商品');
    await page.click('#health [data-action="logout"]');
    await signIn(page, 'admin', ADMIN_PASSWORD);
    await expectText(await mountedTitle(page), '商品');
    await page.click('#nav [data-group-toggle="stock"]');
    equal(await page.locator('#nav .nav-group.open').getAttribute('data-group'), 'stock', 'one click opens the group');
    noPageErrors(ctx);
  });

  test('customers: create, validate, edit, escape and delete', async (ctx) => {
    const { client, page } = await signedInAdmin(ctx);
    await navigate(page, 'customer', '客户');
    await expectText(page.locator('main table td.empty'), '暂无数据，点击「新增」开始');

    await page.click('[data-action="create"]');
    await saveForm(page);
    await expectNotice(page, '编码不能为空', 'error');

    await formField(page, 'code').fill('C001');
    await formField(page, 'name').fill('上海青柚贸易');
    await formField(page, 'credit_limit_cents').fill('5000');
    await formField(page, 'phone').fill('021-5555');
    await saveForm(page);
    await expectText(tableRow(page, 'C001').locator('td').nth(5), '5000.00', 'credit limit in yuan');
    ok(await page.locator('[data-role="form-card"]').isHidden(), 'form hidden after save');
    let stored = (await client.ok('GET', '/api/customers')).find((c) => c.code === 'C001');
    equal([stored.name, stored.credit_limit_cents, stored.phone, stored.status], ['上海青柚贸易', 500000, '021-5555', true]);

    await tableRow(page, 'C001').locator('[data-action="edit"]').click();
    equal(await formField(page, 'credit_limit_cents').inputValue(), '5000', 'form shows yuan');
    await formField(page, 'name').fill('上海青柚贸易有限公司');
    await formField(page, 'credit_limit_cents').fill('12.34');
    await formField(page, 'status').uncheck();
    await saveForm(page);
    await expectText(tableRow(page, 'C001').locator('td').nth(1), '上海青柚贸易有限公司');
    equal((await rowCells(page, 'C001')).slice(5, 7), ['12.34', '否'], 'credit and status cells');
    stored = (await client.ok('GET', '/api/customers')).find((c) => c.code === 'C001');
    equal([stored.credit_limit_cents, stored.status, stored.phone], [1234, false, '021-5555'], 'stored after edit');

    // A negative limit is refused before anything is sent.
    await tableRow(page, 'C001').locator('[data-action="edit"]').click();
    await formField(page, 'credit_limit_cents').fill('-1');
    await saveForm(page);
    await expectNotice(page, '信用额度（元）不能小于 0', 'error');
    await page.click('[data-action="cancel"]');

    // A duplicate code: the server's message, the form stays open.
    await page.click('[data-action="create"]');
    await formField(page, 'code').fill('C001');
    await formField(page, 'name').fill('重复');
    await saveForm(page);
    await expectNotice(page, /编码已存在/, 'error');
    ok(await page.locator('[data-role="form-card"]').isVisible(), 'form stays open');

    const markup = '<img src=x onerror="window.__xss=1">&amp;';
    await formField(page, 'code').fill('C002');
    await formField(page, 'name').fill(markup);
    await saveForm(page);
    await expectText(tableRow(page, 'C002').locator('td').nth(1), markup, 'markup shown as text');
    equal(await page.locator('main table img').count(), 0, 'no element from user text');
    equal(await page.evaluate(() => window.__xss), undefined, 'no script from user text');

    await tableRow(page, 'C002').locator('[data-action="delete"]').click();
    equal(await dialogText(page), '确认删除这条记录？');
    await answerDialog(page, '取消');
    equal(await tableRow(page, 'C002').count(), 1, 'kept after cancel');
    await tableRow(page, 'C002').locator('[data-action="delete"]').click();
    await answerDialog(page, '确定');
    await waitUntil(async () => ({ ok: (await tableRow(page, 'C002').count()) === 0 }), 'row removed');
    equal((await client.ok('GET', '/api/customers')).map((c) => c.code), ['C001'], 'stored customers');
    noPageErrors(ctx);
  });

  test('items: barcodes, tax in percent, filter by text and category, delete', async (ctx) => {
    const { client, page } = await signedInAdmin(ctx);
    const fruit = await client.ok('POST', '/api/item-categories', { name: '水果' });
    await page.reload();
    await expectText(await mountedTitle(page), '商品');

    await page.click('[data-action="create"]');
    await formField(page, 'code').fill('I001');
    await formField(page, 'name').fill('青柚 500g');
    await formField(page, 'tax_rate_bp').fill('13');
    await formField(page, 'category_id').selectOption(String(fruit.id));
    await page.locator('.barcode-row [data-barcode]').first().fill('6900000000011');
    await page.click('[data-barcode-action="add"]');
    await page.locator('.barcode-row [data-barcode]').nth(1).fill('6900000000028');
    await page.locator('.barcode-row input[type="radio"]').nth(1).check();
    await saveForm(page);
    await waitUntil(async () => ({ ok: (await tableRow(page, 'I001').count()) === 1 }), 'item listed');
    equal(await rowCells(page, 'I001'), ['I001', '青柚 500g', '', '水果', '6900000000028', '件', '13.00%', '是', '编辑删除']);
    let stored = (await client.ok('GET', '/api/items')).find((i) => i.code === 'I001');
    equal([stored.tax_rate_bp, stored.barcode, stored.barcodes, stored.category_id],
      [1300, '6900000000028', ['6900000000028', '6900000000011'], fruit.id], 'stored item');

    await page.click('[data-action="create"]');
    await formField(page, 'code').fill('I002');
    await formField(page, 'name').fill('红柚');
    await saveForm(page);
    await waitUntil(async () => ({ ok: (await tableRow(page, 'I002').count()) === 1 }), 'second item listed');

    // Refusals made by the page itself.
    await tableRow(page, 'I001').locator('[data-action="edit"]').click();
    equal(await formField(page, 'tax_rate_bp').inputValue(), '13', 'tax shown in percent');
    equal(await page.locator('.barcode-row [data-barcode]').evaluateAll((els) => els.map((e) => e.value)),
      ['6900000000028', '6900000000011'], 'barcode rows, main first');
    await formField(page, 'tax_rate_bp').fill('150');
    await saveForm(page);
    await expectNotice(page, '税率（%）应在 0–100 之间', 'error');
    await formField(page, 'tax_rate_bp').fill('9');
    await page.locator('.barcode-row [data-barcode]').nth(1).fill('6900000000028');
    await saveForm(page);
    await expectNotice(page, '条码重复：6900000000028', 'error');
    await page.locator('[data-barcode-action="remove"]').nth(1).click();
    await saveForm(page);
    await waitUntil(async () => ({ ok: (await rowCells(page, 'I001'))[6] === '9.00%' }), 'tax after edit');
    stored = (await client.ok('GET', '/api/items')).find((i) => i.code === 'I001');
    equal([stored.tax_rate_bp, stored.barcodes], [900, ['6900000000028']], 'stored after edit');

    // Filters: text search, category, "未分类", reset.
    const codes = async () => (await page.locator('main table tbody tr').allTextContents()).map((t) => t.slice(0, 4));
    await page.fill('[data-filter="q"]', '红');
    await page.press('[data-filter="q"]', 'Enter');
    await waitUntil(async () => ({ ok: JSON.stringify(await codes()) === '["I002"]', seen: await codes() }), 'text filter');
    await page.click('[data-action="reset-filters"]');
    await waitUntil(async () => ({ ok: (await codes()).length === 2, seen: await codes() }), 'reset shows all');
    await page.selectOption('[data-filter="category_id"]', String(fruit.id));
    await waitUntil(async () => ({ ok: JSON.stringify(await codes()) === '["I001"]', seen: await codes() }), 'category filter');
    await page.selectOption('[data-filter="category_id"]', '0');
    await waitUntil(async () => ({ ok: JSON.stringify(await codes()) === '["I002"]', seen: await codes() }), '未分类 filter');
    await page.fill('[data-filter="q"]', '6900000000028');
    await page.press('[data-filter="q"]', 'Enter');
    await expectText(page.locator('main table td.empty'), '暂无数据，点击「新增」开始', 'filters narrow each other');
    await page.click('[data-action="reset-filters"]');
    await waitUntil(async () => ({ ok: (await codes()).length === 2 }), 'reset again');

    await tableRow(page, 'I002').locator('[data-action="delete"]').click();
    await answerDialog(page, '确定');
    await waitUntil(async () => ({ ok: (await tableRow(page, 'I002').count()) === 0 }), 'item deleted');
    equal((await client.ok('GET', '/api/items')).map((i) => i.code), ['I001'], 'stored items');
    noPageErrors(ctx);
  });

  test('roles: menus follow permissions, refused writes show the server message', async (ctx) => {
    const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
    const client = await prepareAdmin(server);
    await client.ok('POST', '/api/users', { username: 'viewer1', display_name: '只读', role: 'viewer', active: true, password: 'Viewer-Pass-1' });
    await client.ok('POST', '/api/users', { username: 'op1', display_name: '操作', role: 'operator', active: true, password: 'Operator-Pass-1' });
    // First page: the users page is not theirs, so the viewer lands on the
    // item page; the operator then opens the page the address still names.
    const roles = [
      ['viewer1', 'Viewer-Pass-1', '商品',
        '采购(采购入库,采购退货,采购订单) 销售(销售出库,销售退货,销售订单) 库存(其他入库,其他出库,调拨,盘点,库存) ' +
        '财务(资金账户,成本调整,收付款,对账单) 经营看板 销售报表 报表 基础资料(商品,计量单位,仓库,客户,供应商,职员,商品分类) ' +
        '系统(打印模板,系统参数,备份与恢复,关于与诊断)'],
      ['op1', 'Operator-Pass-1', '客户',
        '采购(采购入库,采购退货,采购订单) 销售(销售出库,销售退货,销售订单) 库存(其他入库,其他出库,调拨,盘点,库存) ' +
        '财务(资金账户,成本调整,收付款,对账单) 经营看板 销售报表 报表 基础资料(商品,计量单位,仓库,客户,供应商,职员,商品分类,期初导入) ' +
        '系统(打印模板,系统参数,备份与恢复,关于与诊断)']
    ];
    const page = await openPage(ctx);
    await page.goto(`${server.base}/#/users`);
    for (const [user, password, firstTitle, menu] of roles) {
      await signIn(page, user, password);
      await expectText(await mountedTitle(page), firstTitle, `${user} first page`);
      equal(await menuOf(page), menu, `${user} menu`);
      // A fragment naming a page the role may not open falls back to the first page.
      await page.evaluate(() => { location.hash = '#/users'; });
      await waitUntil(async () => ({ ok: (await page.evaluate(() => location.hash)) === '#/item' }), `${user} fallback address`);
      await navigate(page, 'customer', '客户');
      const actions = await page.locator('main .page-actions button').allTextContents();
      if (user === 'viewer1') {
        equal(actions, ['下载模板', '导出 Excel', '导出 CSV', '新增'], 'viewer actions');
        await page.click('[data-action="create"]');
        await formField(page, 'code').fill('V1');
        await formField(page, 'name').fill('只读客户');
        await saveForm(page);
        await expectNotice(page, '没有权限执行该操作: customer.write', 'error');
        ok(await page.locator('[data-role="form-card"]').isVisible(), 'form stays open after refusal');
      } else {
        equal(actions, ['下载模板', '导出 Excel', '导出 CSV', '导入', '新增'], 'operator actions');
      }
      await page.click('#health [data-action="logout"]');
    }
    equal((await client.ok('GET', '/api/customers')).length, 0, 'nothing written by the viewer');
    noPageErrors(ctx);
  });

  test('local: start-up token signs in once; an expired session asks for a restart', async (ctx) => {
    const server = await startServer(ctx, { mode: 'local' });
    ok(/#t=[0-9a-f]{64}$/.test(server.startUrl), `start URL ${server.startUrl}`);
    const page = await openPage(ctx);
    await page.goto(server.startUrl);
    await expectText(await mountedTitle(page), '商品', 'signed in by the token');
    equal(await page.evaluate(() => location.hash), '#/item', 'token removed from the address');
    await expectText(page.locator('#mode-label'), '单机版');
    equal(await page.locator('#health [data-action="logout"]').count(), 0, 'no sign-out in local mode');

    await page.reload();
    await expectText(await mountedTitle(page), '商品', 'session survives a reload');

    // Session gone while a page is mounted: no sign-in can succeed without a password.
    await clearCookies(page);
    await page.click('#nav button[data-key="customer"]');
    await expectText(page.locator('.login-card .hint'), '登录已过期。', 'expired hint');
    await expectText(page.locator('.login-card p'), /请退出并重新启动青柚进销存/, 'restart advice');
    equal(await page.locator('.login-card input').count(), 0, 'no useless sign-in form');

    // The token works once only.
    await page.goto('about:blank');
    await page.goto(server.startUrl);
    await expectText(page.locator('.login-card p'), /请退出并重新启动青柚进销存/, 'used token');
    noPageErrors(ctx);
  });

  test('local: password setup, gate ignores the token, remembered sign-in', async (ctx) => {
    const server = await startServer(ctx, { mode: 'local' });
    // A stand-in for the desktop shell's keychain, kept across reloads.
    const keychain = () => {
      const store = {
        postMessage(message) {
          window.__keychainCalls = (window.__keychainCalls || []).concat(message.action);
          if (message.action === 'set') localStorage.setItem('__kc', message.token);
          if (message.action === 'delete') localStorage.removeItem('__kc');
          const token = localStorage.getItem('__kc');
          return Promise.resolve(message.action === 'get' ? { ok: true, token: token || '' } : { ok: true });
        }
      };
      window.webkit = { messageHandlers: { mirvelKeychain: store } };
    };
    const page = await openPage(ctx, keychain);
    await page.goto(server.startUrl);
    await expectText(await mountedTitle(page), '商品');
    // Business data makes the server offer a local password.
    const created = await page.evaluate(async () => {
      const me = await (await fetch('/api/me')).json();
      const res = await fetch('/api/items', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf },
        body: JSON.stringify({ code: 'L1', name: '本地商品' })
      });
      return res.status;
    });
    equal(created, 200, 'item created');

    // Next start with data and without a password: without the start-up
    // token no sign-in is possible; with it the page offers a password.
    await server.restart();
    await clearCookies(page);
    await page.goto(`${server.base}/`);
    await expectText(page.locator('.login-card p'), /请退出并重新启动青柚进销存/, 'no token, no way in');
    await page.goto('about:blank');
    await page.goto(server.startUrl);
    await expectText(page.locator('.login-card h2'), '设置本机口令', 'setup screen');
    equal(await page.evaluate(() => location.hash), '', 'token removed before the offer');
    await page.fill('.login-card [name="password"]', 'Local-Pass-1');
    await page.fill('.login-card [name="confirm"]', 'Local-Pass-2');
    await page.click('.login-card button[type="submit"]');
    await expectNotice(page, '两次输入的口令不一致', 'error');
    await page.fill('.login-card [name="confirm"]', 'Local-Pass-1');
    await page.click('.login-card button[type="submit"]');
    await expectText(await mountedTitle(page), '商品', 'signed in after setting the password');
    ok(await page.evaluate(() => !!localStorage.getItem('__kc')), 'remember token stored in the keychain');

    // With the gate on, a token in the address is ignored and removed.
    await clearCookies(page);
    await page.evaluate(() => localStorage.removeItem('__kc'));
    await page.goto('about:blank');
    await page.goto(`${server.base}/#t=${'ab'.repeat(32)}`);
    await expectText(page.locator('.login-card .hint'), '请输入本机口令', 'local gate');
    equal(await page.evaluate(() => location.hash), '', 'fragment removed');
    await page.fill('.login-card [name="password"]', 'wrong-password');
    await page.click('.login-card button[type="submit"]');
    await expectNotice(page, '用户名或口令错误', 'error');
    await page.fill('.login-card [name="password"]', 'Local-Pass-1');
    await page.click('.login-card button[type="submit"]');
    await expectText(await mountedTitle(page), '商品', 'signed in through the gate');

    // Next start: the remembered token signs in without a screen.
    await clearCookies(page);
    await page.reload();
    await expectText(await mountedTitle(page), '商品', 'remembered sign-in');
    const calls = await page.evaluate(() => window.__keychainCalls);
    equal(calls, ['get'], 'keychain asked once on this load');

    // An unknown remembered token is dropped and the gate shows the reason.
    await clearCookies(page);
    await page.evaluate(() => localStorage.setItem('__kc', 'cd'.repeat(32)));
    await page.reload();
    await expectText(page.locator('.login-card .hint'), '本机免输凭据无效，请重新输入口令', 'gate with reason');
    equal(await page.evaluate(() => localStorage.getItem('__kc')), null, 'bad token deleted');
    noPageErrors(ctx);
  });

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
    equal(await page.locator('main table tr').count(), 0, 'list not there yet');
    await warehouses.release();
    await waitUntil(async () => ({ ok: (await page.locator('main table tbody tr').count()) > 0 }), 'list arrives');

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

  test('import and export: error list and CSV, one byte-order mark, refused export', async (ctx) => {
    const { page } = await signedInAdmin(ctx);
    await navigate(page, 'customer', '客户');

    const errors = [];
    for (let i = 0; i < 250; i++) errors.push({ row: i + 2, column: '编码', reason: '编码不能为空' });
    let upload = null;
    await page.route('**/api/customers/import', (route) => {
      const r = route.request();
      upload = { headers: r.headers(), size: (r.postDataBuffer() || Buffer.alloc(0)).length };
      return route.fulfill({
        status: 400,
        contentType: 'application/json; charset=utf-8',
        body: JSON.stringify({ ok: false, code: 'IMPORT_INVALID', message: '共 250 行有问题，未导入任何数据', errors, inserted: 0, updated: 0 })
      });
    });
    const chooser = page.waitForEvent('filechooser');
    await page.click('[data-action="import"]');
    await (await chooser).setFiles({ name: '客户 清单.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK\u0003\u0004fake') });
    const question = await dialogText(page);
    ok(question.startsWith('将从「客户 清单.xlsx」导入客户。\n\n· 导入前会自动备份数据库'), `question: ${question}`);
    ok(question.includes('· 按编码匹配，已存在则更新，不存在则新增；'), 'key label');
    await answerDialog(page, '开始导入');
    const report = await dialogText(page);
    const lines = report.split('\n');
    equal(lines[0], '共 250 行有问题，未导入任何数据');
    equal(lines.filter((l) => l.startsWith('第 ')).length, 100, 'error lines shown');
    ok(report.includes('…另有 150 条未显示'), 'remark about the rest');
    equal(upload.headers['x-file-name'], encodeURIComponent('客户 清单.xlsx'), 'file name header');
    ok(upload.headers['x-csrf-token'] && upload.headers['x-csrf-token'].length > 10, 'CSRF token sent');
    equal(upload.headers['content-type'], 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet');
    equal(upload.size, 8, 'raw file bytes sent');
    const download = page.waitForEvent('download');
    await answerDialog(page, '下载清单');
    const file = await (await download).path();
    const saved = fs.readFileSync(file);
    equal([...saved.slice(0, 3)], [0xef, 0xbb, 0xbf], 'byte-order mark');
    equal((await download).suggestedFilename(), 'customer-import-errors.csv');
    const csv = saved.slice(3).toString('utf8').split('\r\n');
    equal([csv.length, csv[0], csv[250]], [251, '行号,列名,原因', '251,编码,编码不能为空']);
    await expectText(page.locator('[data-action="import"]'), '导入', 'button restored');
    ok(await page.locator('[data-action="import"]').isEnabled(), 'button enabled again');

    const exportRoute = (format) => (url) => url.pathname === '/api/customers/export' && url.searchParams.get('format') === format;
    await page.route(exportRoute('csv'), (route) => route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/csv; charset=utf-8', 'Content-Disposition': 'attachment; filename="customers.csv"' },
      body: '\ufeff编码,名称\r\nC1,甲\r\n'
    }));
    const csvDownload = page.waitForEvent('download');
    await page.click('[data-action="export-csv"]');
    const exported = fs.readFileSync(await (await csvDownload).path());
    equal((await csvDownload).suggestedFilename(), 'customers.csv');
    equal(exported.toString('utf8'), '\ufeff编码,名称\r\nC1,甲\r\n', 'exactly one byte-order mark');

    await page.route(exportRoute('xlsx'), (route) => route.fulfill({
      status: 403,
      contentType: 'application/json; charset=utf-8',
      body: JSON.stringify({ code: 'FORBIDDEN', message: '没有权限执行该操作: customer.read' })
    }));
    await page.click('[data-action="export-xlsx"]');
    await expectNotice(page, '没有权限执行该操作: customer.read', 'error');
    noPageErrors(ctx);
  });

  test('static: the page shell and its files come from the executable', async (ctx) => {
    const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
    const health = await (await fetch(`${server.base}/api/health`)).json();
    equal(health.embedded_resources, 23, 'embedded files');
    const root = await fetch(`${server.base}/`);
    equal(root.headers.get('content-type'), 'text/html; charset=utf-8');
    const shell = await root.text();
    equal(shell, fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'index.html'), 'utf8'), 'page shell served as written');
    const index = await fetch(`${server.base}/gen/pages.json`);
    equal(index.headers.get('content-type'), 'application/octet-stream');
    // The executable must carry the page script of this tree (rebuild after editing web/).
    const script = await (await fetch(`${server.base}/app.js`)).text();
    equal(script === fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'app.js'), 'utf8'), true,
      'embedded app.js equals web/app.js');
    const page = await openPage(ctx);
    await page.goto(`${server.base}/`);
    await expectText(page.locator('.login-card h2'), '登录 青柚进销存');
    equal(await page.title(), '青柚进销存');
    equal(await page.locator('main > *').evaluateAll((els) => els.map((e) => e.id || e.className)),
      ['network-warning', 'data-warning', 'notice', 'login-card'], 'permanent children of main');
    noPageErrors(ctx);
  });
}

module.exports = { register, closeBrowser };
