// The restore wizard end to end (list, precheck, apply, the server's exit,
// the result after a restart on the same data) and what an operator may do
// there; the about page's diagnostics and their copy on the clipboard.
'use strict';

const fs = require('fs');
const path = require('path');
const { test, equal, ok } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, mountedTitle, noPageErrors,
  waitUntil, expectText, expectNotice, navigate, answerDialog, dialogText, holdRoute, keepScreenshot
} = require('../lib/flow');

function precheckValue(page, label) {
  return page.locator('[data-role="precheck-table"] tr', { hasText: label }).locator('td');
}

test('restore: a manual backup listed, prechecked, applied; the result after a restart; operators only look', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  await client.ok('POST', '/api/customers', { code: 'BEFORE', name: '备份前客户' });
  const backup = await client.ok('POST', '/api/backup', {});
  const manualName = backup.file;
  await client.ok('POST', '/api/customers', { code: 'AFTER', name: '备份后客户' });
  await client.ok('POST', '/api/users', { username: 'op1', display_name: '操作', role: 'operator', active: true, password: 'Operator-Pass-1' });
  // Not a database of this program: listed, refused at the precheck.
  fs.writeFileSync(path.join(server.dataDir, 'backups', 'app-20200101-000000-manual.db'), 'not a database');

  const page = await openPage(ctx);
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '商品', 'signed in');
  await navigate(page, 'restore', '备份与恢复');
  await expectText(page.locator('[data-role="result"] .result-line'), '暂无恢复记录。', 'no result yet');
  const rows = page.locator('[data-role="backups"] tbody tr[data-file]');
  // The daily backup of the first start is listed too.
  await waitUntil(async () => ({ ok: (await rows.filter({ hasText: '-manual.db' }).count()) === 2 }), 'both files listed');
  const manual = page.locator(`[data-role="backups"] tbody tr[data-file="${manualName}"]`);
  equal(await manual.count(), 1, `the manual backup listed: ${manualName}`);

  await rows.filter({ hasText: '20200101' }).locator('[data-action="precheck"]').click();
  await expectText(precheckValue(page, '可恢复'), '否', 'junk cannot be restored');
  ok(await page.locator('[data-role="precheck"] .error-text').isVisible(), 'red reason shown');
  equal(await page.locator('[data-role="precheck"] [data-action="apply"]').count(), 0, 'no restore button for junk');

  await manual.locator('[data-action="precheck"]').click();
  await expectText(precheckValue(page, '备份文件'), manualName, 'prechecked file');
  equal(await precheckValue(page, '完整性检查').textContent(), '通过', 'integrity');
  equal(await precheckValue(page, '本程序数据库').textContent(), '是', 'our database');
  equal(await precheckValue(page, '可恢复').textContent(), '是', 'restorable');
  await keepScreenshot(page, 'page-restore-1280');

  // An operator reads the list and prechecks, but may not restore.
  const op = await openPage(ctx);
  await op.goto(`${server.base}/#/restore`);
  await signIn(op, 'op1', 'Operator-Pass-1');
  await expectText(await mountedTitle(op), '备份与恢复', 'operator on the restore page');
  const opRows = op.locator('[data-role="backups"] tbody tr[data-file]');
  await waitUntil(async () => ({ ok: (await opRows.filter({ hasText: manualName }).count()) === 1 }), 'operator sees the list');
  await opRows.filter({ hasText: manualName }).locator('[data-action="precheck"]').click();
  await expectText(op.locator('[data-role="precheck-table"] tr', { hasText: '可恢复' }).locator('td'), '是', 'operator precheck');
  equal(await op.locator('[data-action="apply"], [data-action="clear-result"]').count(), 0, 'no restore or clear for operators');

  // An apply whose answer is lost: the service may be gone, so the page
  // says how to see the outcome and asks nothing more.
  await page.route('**/api/restore/apply', (route) => route.abort('connectionreset'));
  await page.click('[data-role="precheck"] [data-action="apply"]');
  await answerDialog(page, '确认恢复');
  await expectNotice(page, '程序可能已退出，请重新启动后在顶部查看恢复结果', 'ok');
  equal(await page.locator('.confirm-mask').count(), 0, 'no further dialog');
  await page.unroute('**/api/restore/apply');

  // The administrator applies it; the service exits.
  await manual.locator('[data-action="precheck"]').click();
  await page.locator('[data-role="precheck"] [data-action="apply"]').waitFor();
  await page.click('[data-role="precheck"] [data-action="apply"]');
  equal(await dialogText(page), `将用 ${manualName} 覆盖当前数据库，程序随后退出并在下次启动时完成恢复。是否继续？`, 'question');
  await answerDialog(page, '确认恢复');
  await expectNotice(page, /^(已进入维护状态，程序即将退出；重新打开后将完成恢复|程序可能已退出，请重新启动后在顶部查看恢复结果)$/, 'ok');
  await waitUntil(async () => ({ ok: server.child.exitCode !== null, seen: server.child.exitCode }), 'the server exits', 20000);
  equal(server.child.exitCode, 0, 'clean exit');

  await server.restart();
  await page.goto(`${server.base}/#/restore`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '备份与恢复', 'back on the restore page');
  await expectText(page.locator('[data-role="result"] .result-line').first(),
    new RegExp(`^上次恢复成功：${manualName.replace(/[.]/g, '\\.')}（schema v\\d+），恢复前安全备份 pre-restore-.+\\.db$`), 'result');
  const after = server.client();
  await after.login('admin', ADMIN_PASSWORD);
  const codes = (await after.ok('GET', '/api/customers')).map((c) => c.code);
  equal(codes, ['BEFORE'], 'the data of the backup');

  await page.click('[data-action="clear-result"]');
  await expectNotice(page, '恢复记录已清除', 'ok');
  await expectText(page.locator('[data-role="result"] .result-line'), '暂无恢复记录。', 'cleared');
  await page.setViewportSize({ width: 375, height: 800 });
  equal(await page.evaluate(() => document.documentElement.scrollWidth), 375, 'no sideways scroll at 375');
  await keepScreenshot(page, 'page-restore-375');
  noPageErrors(ctx);
});

test('about: diagnostics shown, copied to the clipboard, not before they are read', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  await prepareAdmin(server);
  const page = await openPage(ctx);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '商品', 'signed in');

  const held = await holdRoute(page, '**/api/diagnostics');
  await navigate(page, 'about', '关于与诊断');
  await page.click('[data-action="copy-diagnostics"]');
  await expectNotice(page, '诊断信息尚未读取成功', 'error');
  await held.release();

  const table = page.locator('[data-role="diagnostics-table"]');
  await table.waitFor();
  const rows = await table.locator('tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
  equal(rows.map((r) => r[0]), ['应用', '运行形态', 'schema', '构建', '构建时间', '数据目录', '数据库文件', '备份目录', '监听', '当前用户'], 'labels');
  equal([rows[0][1], rows[1][1], rows[9][1]], ['青柚进销存 1.0.2', '网络版', 'admin（admin）'], 'values');
  ok(/^v\d+，迁移 \d+ 条$/.test(rows[2][1]), `schema line: ${rows[2][1]}`);
  ok(rows[6][1].startsWith(path.join(server.dataDir, 'app.db')) && /（[\d.]+ (B|KB|MB)）$/.test(rows[6][1]), `database: ${rows[6][1]}`);
  const wraps = await table.locator('td').nth(5).evaluate((td) => getComputedStyle(td).whiteSpace);
  equal(wraps, 'normal', 'long paths wrap');

  await page.click('[data-action="copy-diagnostics"]');
  await expectNotice(page, '诊断信息已复制', 'ok');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  equal(copied, rows.map((r) => `${r[0]}：${r[1]}`).join('\n'), 'the clipboard holds the diagnostics');
  ok(!/csrf|password|token/i.test(copied), 'no secret in the text');
  await keepScreenshot(page, 'page-about-1280');
  await page.setViewportSize({ width: 375, height: 800 });
  equal(await page.evaluate(() => document.documentElement.scrollWidth), 375, 'no sideways scroll at 375');
  await keepScreenshot(page, 'page-about-375');
  noPageErrors(ctx);
});
