// Users and settings as an administrator keeps them: accounts created,
// edited, reset, disabled and deleted; the settings saved and refused; a
// viewer's read-only settings; the remembered local sign-in card with a
// stubbed keychain, and its absence in network mode.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  startServer, openPage, signIn, noPageErrors, waitUntil, expectText, expectNotice,
  mountedTitle, navigate, signedInAdmin, tableRow, answerDialog, dialogText, keepScreenshot
} = require('../lib/flow');

async function usersOf(client) {
  return client.ok('GET', '/api/users');
}

async function userNamed(client, name) {
  return (await usersOf(client)).find((u) => u.username === name);
}

async function noSidewaysScroll(page, width) {
  await page.setViewportSize({ width, height: 800 });
  const sideways = await page.evaluate(() => {
    const main = document.getElementById('main');
    return { doc: document.documentElement.scrollWidth, main: main.scrollWidth - main.clientWidth };
  });
  equal(sideways, { doc: width, main: 0 }, `nothing scrolls sideways at ${width}`);
}

test('users: create an operator, edit, reset the password, disable and enable, delete; admin is protected', async (ctx) => {
  const { server, client, page } = await signedInAdmin(ctx);
  await navigate(page, 'users', '用户');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'admin').count()) === 1 }), 'admin listed');

  const adminRow = tableRow(page, 'admin');
  for (const action of ['toggle', 'delete']) {
    const link = adminRow.locator(`[data-action="${action}"]`);
    ok(await link.isDisabled(), `admin ${action} disabled`);
    equal(await link.getAttribute('title'), '内置管理员不能停用、删除或降级', `${action} tooltip`);
  }
  ok((await adminRow.textContent()).includes('内置账号，不可停用或删除'), 'admin note in the state cell');
  await adminRow.locator('[data-action="edit"]').click();
  const form = page.locator('[data-role="user-form"] form');
  equal(await Promise.all(['username', 'role', 'active'].map((n) => form.locator(`[name="${n}"]`).isDisabled())),
    [true, true, true], 'admin name, role and state locked');
  await page.click('[data-role="user-form"] [data-action="cancel"]');

  // Create.
  await page.click('[data-action="create"]');
  equal(await form.locator('[name="role"]').inputValue(), 'viewer', 'viewer preselected');
  await form.locator('[name="username"]').fill('  op1 ');
  await form.locator('[name="display_name"]').fill('操作员一');
  await form.locator('[name="role"]').selectOption('operator');
  await page.click('[data-role="user-form"] [data-action="save"]');
  await expectNotice(page, '请填写初始口令', 'error');
  await form.locator('[name="password"]').fill('Operator-Pass-1');
  await page.click('[data-role="user-form"] [data-action="save"]');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'op1').count()) === 1 }), 'operator listed');
  let op = await userNamed(client, 'op1');
  equal([op.display_name, op.role, op.active], ['操作员一', 'operator', true], 'stored operator');
  await keepScreenshot(page, 'page-users-1280');

  // Edit.
  await tableRow(page, 'op1').locator('[data-action="edit"]').click();
  equal(await form.locator('[name="display_name"]').inputValue(), '操作员一', 'form filled');
  await form.locator('[name="display_name"]').fill('仓库操作员');
  await page.click('[data-role="user-form"] [data-action="save"]');
  await waitUntil(async () => ({ ok: (await tableRow(page, '仓库操作员').count()) === 1 }), 'edited name listed');

  // Reset: another administrator renames the user meanwhile; the reset keeps that name.
  await tableRow(page, 'op1').locator('[data-action="reset-password"]').click();
  await expectText(page.locator('[data-role="user-form"] label span'), '为 op1 设置新口令（8–128 个字符）', 'reset label');
  await page.click('[data-role="user-form"] [data-action="save"]');
  await expectNotice(page, '口令不能为空', 'error');
  await client.ok('PUT', `/api/users/${op.id}`, { username: 'op1', display_name: '别人改的名字', role: 'operator', active: true });
  await form.locator('[name="password"]').fill('Reset-Pass-99');
  await page.click('[data-role="user-form"] [data-action="save"]');
  await waitUntil(async () => ({ ok: await page.locator('[data-role="user-form"]').isHidden() }), 'reset form closed');
  op = await userNamed(client, 'op1');
  equal(op.display_name, '别人改的名字', 'the meanwhile change survives the reset');
  const opClient = server.client();
  const login = await opClient.login('op1', 'Reset-Pass-99');
  equal(login.must_change_password, true, 'the reset password must be changed at the next sign-in');

  // Disable and enable.
  await tableRow(page, 'op1').locator('[data-action="toggle"]').click();
  await waitUntil(async () => ({ ok: (await tableRow(page, 'op1').locator('[data-action="toggle"]').textContent()) === '启用' }), 'disabled');
  equal((await userNamed(client, 'op1')).active, false, 'stored disabled');
  equal((await userNamed(client, 'op1')).display_name, '别人改的名字', 'toggle keeps the name');
  await tableRow(page, 'op1').locator('[data-action="toggle"]').click();
  await waitUntil(async () => ({ ok: (await tableRow(page, 'op1').locator('[data-action="toggle"]').textContent()) === '停用' }), 'enabled');
  equal((await userNamed(client, 'op1')).active, true, 'stored enabled');

  // Delete.
  await tableRow(page, 'op1').locator('[data-action="delete"]').click();
  equal(await dialogText(page), '确认删除用户 op1？该账号会立即退出登录。', 'delete question');
  await answerDialog(page, '删除');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'op1').count()) === 0 }), 'deleted');
  equal(await userNamed(client, 'op1'), undefined, 'gone on the server');

  await noSidewaysScroll(page, 375);
  await keepScreenshot(page, 'page-users-375');
  noPageErrors(ctx);
});

test('settings: saved, a range refusal shown, a viewer reads only', async (ctx) => {
  const { server, client, page } = await signedInAdmin(ctx);
  await navigate(page, 'settings', '系统参数');
  const form = page.locator('[data-role="settings"]');
  await form.waitFor();
  equal(await form.locator('[name="session_idle_minutes"]').inputValue(), '30', 'idle default');
  await expectText(page.locator('[data-role="cost-state"]'), '当前：含税价；尚未切换过口径，只影响新审核单据', 'cost state');
  await expectText(page.locator('[data-role="negative-state"]'), '当前：关闭（出库超库存会被拒绝）', 'negative state');
  await form.locator('[name="name"]').fill('  青柚商贸有限公司 ');
  await form.locator('[name="phone"]').fill('0571-88886666');
  await form.locator('[name="allow_negative_stock"]').check();
  await expectText(page.locator('[data-role="negative-state"]'), '当前：开启（出库超库存会形成负结存）', 'follows the box');
  await form.locator('[name="session_idle_minutes"]').fill('45');
  await form.locator('[name="cost_basis"]').selectOption('NET');
  await page.click('[data-role="settings"] [data-action="save"]');
  await expectNotice(page, '系统参数已保存', 'ok');
  await expectText(page.locator('[data-role="cost-state"]'), /^当前：不含税净额；切换于 .+，只影响新审核单据$/, 'switched');
  const stored = await client.ok('GET', '/api/settings');
  equal([stored.company.name, stored.company.phone, stored.allow_negative_stock, stored.session_idle_minutes, stored.cost_basis],
    ['青柚商贸有限公司', '0571-88886666', true, 45, 'NET'], 'stored settings');

  await form.locator('[name="session_idle_minutes"]').fill('0');
  await page.click('[data-role="settings"] [data-action="save"]');
  await expectNotice(page, '会话空闲超时应在 1–1440 分钟之间', 'error');
  equal(await form.locator('[name="session_idle_minutes"]').inputValue(), '0', 'input kept');
  equal((await client.ok('GET', '/api/settings')).session_idle_minutes, 45, 'nothing stored');
  equal(await page.locator('[data-role="remember-card"]').count(), 0, 'no 本机免输 card in network mode');
  await keepScreenshot(page, 'page-settings-1280');
  await noSidewaysScroll(page, 375);
  await keepScreenshot(page, 'page-settings-375');

  await client.ok('POST', '/api/users', { username: 'viewer1', display_name: '只读', role: 'viewer', active: true, password: 'Viewer-Pass-1' });
  const viewer = await openPage(ctx);
  await viewer.goto(`${server.base}/#/settings`);
  await signIn(viewer, 'viewer1', 'Viewer-Pass-1');
  await expectText(await mountedTitle(viewer), '系统参数', 'viewer on settings');
  await viewer.locator('[data-role="settings"]').waitFor();
  const inputs = await viewer.locator('[data-role="settings"] input, [data-role="settings"] select').evaluateAll(
    (els) => els.map((el) => el.disabled));
  ok(inputs.length === 7 && inputs.every((d) => d), `every input disabled: ${JSON.stringify(inputs)}`);
  await expectText(viewer.locator('[data-role="read-only"]'), '当前角色只读', 'read-only text');
  equal(await viewer.locator('[data-role="settings"] [data-action="save"]').count(), 0, 'no save button');
  equal(await viewer.locator('[data-role="settings"] [name="name"]').inputValue(), '青柚商贸有限公司', 'values shown');
  noPageErrors(ctx);
});

// A keychain stand-in: records what the page stores; "set" fails on demand.
const KEYCHAIN_STUB = () => {
  window.__keychain = { token: null, failSet: false, calls: [] };
  window.webkit = { messageHandlers: { mirvelKeychain: { postMessage: (m) => {
    const k = window.__keychain;
    k.calls.push(m.action);
    if (m.action === 'set') {
      if (k.failSet) return Promise.resolve({ ok: false, error: '拒绝访问' });
      k.token = m.token;
      return Promise.resolve({ ok: true });
    }
    if (m.action === 'delete') { k.token = null; return Promise.resolve({ ok: true }); }
    if (m.action === 'get') return Promise.resolve(k.token ? { ok: true, token: k.token } : { ok: false });
    return Promise.resolve({ ok: false });
  } } } };
};

test('local mode: the 本机免输 card turned on, off, cleared, and a failed keychain write', async (ctx) => {
  const server = await startServer(ctx, { mode: 'local' });
  const page = await openPage(ctx, KEYCHAIN_STUB);
  await page.goto(server.startUrl);
  await expectText(await mountedTitle(page), '商品', 'signed in by the start-up token');
  // A local password turns the gate on; the page reads it at its next load.
  const status = await page.evaluate(async () => {
    const me = await (await fetch('/api/me')).json();
    const res = await fetch('/api/local/password', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf },
      body: JSON.stringify({ password: 'Local-Pass-123' })
    });
    return res.status;
  });
  equal(status, 200, 'local password set');
  await page.reload();
  await expectText(page.locator('.login-card .hint'), '请输入本机口令', 'local gate');
  await page.fill('.login-card [name="password"]', 'Local-Pass-123');
  await page.click('.login-card button[type="submit"]');
  await expectText(await mountedTitle(page), '商品', 'signed in through the gate');
  await navigate(page, 'settings', '系统参数');
  const card = page.locator('[data-role="remember-card"]');
  const line = card.locator('[data-role="remember-state"]');
  await expectText(line, /^当前：/, 'state read');
  await keepScreenshot(page, 'page-settings-local-1280');

  await card.locator('input[value="on"]').check();
  await card.locator('[data-action="remember-save"]').click();
  await expectNotice(page, '本机免输设置已保存', 'ok');
  await expectText(line, '当前：30 天内免输；系统钥匙串中已有凭据。', 'token stored');
  ok(await page.evaluate(() => !!window.__keychain.token), 'the keychain holds the token');

  await card.locator('input[value="off"]').check();
  await card.locator('[data-action="remember-save"]').click();
  await expectText(line, '当前：每次启动都要输入本机口令。', 'off');
  equal(await page.evaluate(() => window.__keychain.token), null, 'keychain item deleted');

  await card.locator('input[value="on"]').check();
  await card.locator('[data-action="remember-save"]').click();
  await expectText(line, '当前：30 天内免输；系统钥匙串中已有凭据。', 'on again');
  await card.locator('[data-action="remember-clear"]').click();
  equal(await dialogText(page), '清除后，下次启动需要重新输入本机口令。', 'clear question');
  await answerDialog(page, '清除');
  await expectNotice(page, '本机记忆已清除', 'ok');
  await expectText(line, '当前：30 天内免输；下次输入口令后写入系统钥匙串。', 'cleared on the server');
  equal(await page.evaluate(() => window.__keychain.token), null, 'keychain cleared');

  await page.evaluate(() => { window.__keychain.failSet = true; });
  await card.locator('[data-action="remember-save"]').click();
  await expectNotice(page, '设置已保存，但未能写入系统钥匙串；下次启动仍需输入口令', 'error');
  await expectText(line, '当前：30 天内免输；系统钥匙串中已有凭据。', 'the state as the server has it');
  equal(await page.evaluate(() => window.__keychain.token), null, 'nothing stored in the keychain');
  noPageErrors(ctx);
});
