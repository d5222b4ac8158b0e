// Sign-in roads of network and local mode, and menus by role.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, ADMIN_MENU, startServer, openPage, noPageErrors, waitUntil,
  expectText, expectNotice, menuOf, mountedTitle, navigate, signIn, prepareAdmin, tableRow, clearCookies
} = require('../lib/flow');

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
  await expectText(page.locator('.login-card .hint'), '请设置新口令后继续使用（首次登录或口令被重置时需要）');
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

  // A fixed page, then back: without any partner the statement asks for one.
  await navigate(page, 'statement', '对账单');
  await expectText(page.locator('main td.state.empty'), '请先在客户或供应商档案中新增往来单位');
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

test('roles: menus and write buttons follow permissions', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  await client.ok('POST', '/api/customers', { code: 'R1', name: '已有客户' });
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
    await waitUntil(async () => ({ ok: (await tableRow(page, 'R1').count()) === 1 }), `${user} sees the customer`);
    const actions = await page.locator('main .page-actions button').allTextContents();
    const rowLinks = await tableRow(page, 'R1').locator('button').allTextContents();
    if (user === 'viewer1') {
      // Reading and exporting only: no 新增, 编辑, 删除 or 导入.
      equal(actions, ['下载模板', '导出 Excel', '导出 CSV', '刷新'], 'viewer actions');
      equal(rowLinks, [], 'viewer row buttons');
      equal(await page.locator('main th.actions').count(), 0, 'no action column');
      for (const [key, title] of [['item', '商品'], ['unit', '计量单位'], ['fund_account', '资金账户']]) {
        await navigate(page, key, title);
        equal(await page.locator('main [data-action="create"], main [data-action="import"], main [data-action="edit"], ' +
          'main [data-action="delete"]').count(), 0, `no write button on ${key}`);
      }
      await navigate(page, 'customer', '客户');   // the page the operator's sign-in comes back to
    } else {
      equal(actions, ['下载模板', '导出 Excel', '导出 CSV', '导入', '合并单位', '刷新', '新增'], 'operator actions');
      equal(rowLinks, ['编辑', '删除'], 'operator row buttons');
    }
    await page.click('#health [data-action="logout"]');
  }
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

  // The gate signs in the built-in administrator by id: renamed, it still
  // gets in; an account that took the name "admin" gets nothing through it.
  const renamed = await page.evaluate(async () => {
    const me = await (await fetch('/api/me')).json();
    const send = (method, url, body) => fetch(url, {
      method, headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf }, body: JSON.stringify(body)
    }).then((r) => r.status);
    return [
      await send('PUT', '/api/users/1', { username: '店主', display_name: '店主', role: 'admin', active: true }),
      await send('POST', '/api/users', { username: 'admin', display_name: '另一个', role: 'viewer', active: true, password: 'Other-Pass-1' })
    ];
  });
  equal(renamed, [200, 200], 'administrator renamed, another account named admin');

  // With the gate on, a token in the address is ignored and removed.
  await clearCookies(page);
  await page.evaluate(() => localStorage.removeItem('__kc'));
  await page.goto('about:blank');
  await page.goto(`${server.base}/#t=${'ab'.repeat(32)}`);
  await expectText(page.locator('.login-card .hint'), '请输入本机口令', 'local gate');
  equal(await page.evaluate(() => location.hash), '', 'fragment removed');
  for (const wrong of ['wrong-password', 'Other-Pass-1']) {
    await page.fill('.login-card [name="password"]', wrong);
    await page.click('.login-card button[type="submit"]');
    await expectNotice(page, '用户名或口令错误', 'error');
  }
  await page.fill('.login-card [name="password"]', 'Local-Pass-1');
  await page.click('.login-card button[type="submit"]');
  await expectText(await mountedTitle(page), '商品', 'signed in through the gate');
  const me = await page.evaluate(() => fetch('/api/me').then((r) => r.json()));
  equal([me.user, me.role], ['店主', 'admin'], 'the built-in administrator, by id');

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
