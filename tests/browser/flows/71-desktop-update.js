// The about page's update card when the page runs in the desktop shell: a
// stand-in for the shell's update messages is put into the page before it
// loads and answers through the window callbacks as the shell does. The card
// in each updater state, its polling, the mandatory block after sign-in, and
// the same card over a stand-in of a Windows WebView2 host.
'use strict';

const { test, table, equal, ok } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, mountedTitle, noPageErrors,
  waitUntil, expectText, expectCardNotice, navigate, answerDialog, dialogText, keepScreenshot
} = require('../lib/flow');

// The shell's side, run in the page before its script: each mirvelUpdate…
// handler records the call and answers a moment later through the window
// callback, the status message with the status itself, the others with
// { ok, code, message?, status }. The test changes window.__shell.status and
// window.__shell.answers; held names keep their answers until release().
function fakeShell(initial) {
  const callbacks = {
    mirvelUpdateStatus: 'mirvelUpdateStatusDone', mirvelUpdateCheckNow: 'mirvelUpdateCheckDone',
    mirvelUpdateOptions: 'mirvelUpdateOptionsDone', mirvelUpdateDownload: 'mirvelUpdateDownloadDone',
    mirvelUpdateCancelPrefetch: 'mirvelUpdateCancelDone', mirvelUpdateInstall: 'mirvelUpdateInstallDone',
    mirvelUpdateRollback: 'mirvelUpdateRollbackDone', mirvelUpdateResume: 'mirvelUpdateResumeDone',
    mirvelUpdateOpenBackupFolder: 'mirvelUpdateOpenBackupFolderDone', mirvelUpdateSkip: 'mirvelUpdateSkipDone'
  };
  const shell = { status: initial, answers: {}, calls: [], held: {}, waiting: [] };
  shell.release = () => { const w = shell.waiting; shell.waiting = []; w.forEach((f) => f()); };
  const handlers = {};
  Object.keys(callbacks).forEach((name) => {
    handlers[name] = {
      postMessage(body) {
        shell.calls.push(Object.keys(body || {}).length ? `${name} ${JSON.stringify(body)}` : name);
        const answer = name === 'mirvelUpdateStatus' ? shell.status
          : Object.assign({ ok: true, code: 'OK' }, shell.answers[name] || {}, { status: shell.status });
        const text = JSON.stringify(answer);
        const deliver = () => setTimeout(() => {
          const fn = window[callbacks[name]];
          if (fn) fn(JSON.parse(text));
        }, 10);
        if (shell.held[name]) shell.waiting.push(deliver); else deliver();
      }
    };
  });
  window.__shell = shell;
  window.webkit = { messageHandlers: handlers };
}

const BASE = {
  enabled: true, channel: 'stable', auto_check: true, prefetch: true, prefetch_notice_acked: true,
  prefetch_state: 'idle', prefetch_version: null, prefetch_bytes: 0, prefetch_total: 0, prefetch_file: null,
  prefetch_message: null, last_check_at: 0, last_result: 'NO_UPDATE', update_available: false, pending_version: null,
  pending_build: 0, pending_size: 0, pending_deadline: null, mandatory: false, reason: null, paused: false,
  recovery_required: false, previous: { available: false, version: null, build: 0 }
};
const OFFER = {
  last_result: 'UPDATE_AVAILABLE', update_available: true, pending_version: '9.1.0', pending_build: 202612010001,
  pending_size: 3145728, prefetch_version: '9.1.0', prefetch_total: 3145728
};
const FILE = '9.1.0-202612010001-mirvel-inventory';

function statusOf(...parts) {
  return Object.assign({}, BASE, ...parts);
}

async function shellPage(ctx, server, status, hash) {
  const page = await openPage(ctx, `(${fakeShell.toString()})(${JSON.stringify(status)});`);
  await page.goto(`${server.base}/#/${hash || 'item'}`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  return page;
}

async function adminServer(ctx) {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  await prepareAdmin(server);
  return server;
}

function card(page) {
  return page.locator('[data-role="update-card"]');
}

function row(page, label) {
  return card(page).locator('table tr', { hasText: label }).locator('td');
}

async function buttonsOf(page, scope) {
  return card(page).locator(`${scope || ':scope > .form-actions'} button`).evaluateAll(
    (bs) => bs.map((b) => `${b.textContent}${b.disabled ? '(disabled)' : ''}`));
}

async function calls(page) {
  return page.evaluate(() => window.__shell.calls.slice());
}

async function statusCalls(page) {
  return (await calls(page)).filter((c) => c === 'mirvelUpdateStatus').length;
}

async function setStatus(page, ...parts) {
  await page.evaluate((s) => { window.__shell.status = s; }, statusOf(...parts));
}

// Opens the about page afresh (from another page) so the card asks again.
async function reopenAbout(page) {
  if ((await page.evaluate(() => location.hash)) === '#/about') await navigate(page, 'restore', '备份与恢复');
  await navigate(page, 'about', '关于与诊断');
}

test('desktop card: drawn in each updater state', async (ctx) => {
  const server = await adminServer(ctx);
  const page = await shellPage(ctx, server, statusOf());
  await expectText(await mountedTitle(page), '商品', 'signed in');
  const rows = [
    { name: 'idle, up to date', status: {}, result: '已是最新版本', pending: '—', download: '—',
      buttons: ['检查更新', '安装更新(disabled)'] },
    { name: 'never checked', status: { last_result: null }, result: '尚未检查', pending: '—', download: '—',
      buttons: ['检查更新', '安装更新(disabled)'] },
    { name: 'available', status: OFFER, result: '发现新版本', pending: '9.1.0（构建 202612010001）', download: '—',
      buttons: ['检查更新', '下载并校验', '安装更新'] },
    { name: 'consent asked', status: [OFFER, { prefetch_state: 'needs_consent', prefetch_notice_acked: false }],
      result: '发现新版本', pending: '9.1.0（构建 202612010001）', download: '首次后台下载前需要确认流量提示',
      buttons: ['检查更新', '下载并校验', '安装更新'], consent: '我知道了，开始后台下载' },
    { name: 'downloading', status: [OFFER, { prefetch_state: 'running', prefetch_bytes: 1572864 }],
      result: '发现新版本', pending: '9.1.0（构建 202612010001）', download: '正在后台下载 9.1.0（1.5 MB / 3.0 MB）',
      buttons: ['检查更新', '下载并校验(disabled)', '取消下载', '安装更新'], shot: 'page-about-desktop-downloading-1280' },
    { name: 'retrying', status: [OFFER, { prefetch_state: 'retrying', prefetch_message: '下载失败（第 1/3 次），60 秒后重试' }],
      result: '发现新版本', pending: '9.1.0（构建 202612010001）', download: '下载失败（第 1/3 次），60 秒后重试',
      buttons: ['检查更新', '下载并校验(disabled)', '取消下载', '安装更新'] },
    { name: 'downloaded and verified', status: [OFFER, { prefetch_state: 'done', prefetch_bytes: 3145728, prefetch_file: FILE }],
      result: '发现新版本', pending: '9.1.0（构建 202612010001）', download: `已下载并校验：${FILE}（3.0 MB）`,
      buttons: ['检查更新', '已下载(disabled)', '安装更新'], shot: 'page-about-desktop-verified-1280' },
    { name: 'failed', status: [OFFER, { prefetch_state: 'failed', prefetch_message: '安装包 SHA-256 校验失败' }],
      result: '发现新版本', pending: '9.1.0（构建 202612010001）', download: '后台下载失败：安装包 SHA-256 校验失败',
      buttons: ['检查更新', '下载并校验', '安装更新'] },
    { name: 'canceled', status: [OFFER, { prefetch_state: 'canceled' }],
      result: '发现新版本', pending: '9.1.0（构建 202612010001）', download: '已取消本次后台下载，可手动下载',
      buttons: ['检查更新', '下载并校验', '安装更新'] },
    { name: 'check failed', status: { last_result: 'CHECK_FAILED' }, result: '检查失败（网络或清单验签未通过）',
      pending: '—', download: '—', buttons: ['检查更新', '安装更新(disabled)'] },
    { name: 'mandatory', status: [OFFER, { mandatory: true, reason: 'SECURITY', pending_deadline: '2026-12-31' }],
      result: '发现新版本', pending: '9.1.0（构建 202612010001）', download: '—', buttons: ['检查更新', '下载并校验', '安装更新'],
      mandatory: '必须升级：安全漏洞修复，当前版本需升级到 9.1.0 后才能继续使用，此更新不能跳过。请于 2026-12-31 前完成升级。' },
    { name: 'recovery with a previous copy',
      status: { recovery_required: true, paused: true, last_result: 'PAUSED', previous: { available: true, version: '9.0.0', build: 202611010001 } },
      result: '自动更新已暂停（连续启动失败）', pending: '—', download: '—', buttons: ['检查更新', '安装更新(disabled)'],
      recovery: '恢复模式：当前版本连续 3 次启动未稳定，自动检查已暂停。可回退到安装前保留的上一版本 9.0.0（构建 202611010001）。' +
        '若升级包含数据库结构变更，回退后旧版本可能无法直接打开数据；请先用升级前的自动备份（backups/app-*-pre-v*.db）按用户手册恢复。',
      recoveryButtons: ['回退到上一版本', '继续使用当前版本', '打开备份目录'], shot: 'page-about-desktop-recovery-1280' },
    { name: 'recovery without a copy', status: { recovery_required: true, paused: true, last_result: 'PAUSED' },
      result: '自动更新已暂停（连续启动失败）', pending: '—', download: '—', buttons: ['检查更新', '安装更新(disabled)'],
      recovery: '恢复模式：当前版本连续 3 次启动未稳定，自动检查已暂停。旧版本副本不可用，请从官网重新下载上一版本安装包。' +
        '若升级包含数据库结构变更，回退后旧版本可能无法直接打开数据；请先用升级前的自动备份（backups/app-*-pre-v*.db）按用户手册恢复。',
      recoveryButtons: ['继续使用当前版本', '打开备份目录'] }
  ];
  for (const r of rows) {
    const what = (x) => `${r.name}: ${x}`;
    await setStatus(page, ...[].concat(r.status));
    await reopenAbout(page);
    await expectText(row(page, '检查结果'), r.result, what('result'));
    equal(await card(page).locator('.card-head').textContent(), '软件更新', what('head'));
    equal(await row(page, '检查通道').textContent(), 'stable', what('channel'));
    equal(await row(page, '上次检查').textContent(), '—', what('last check'));
    equal(await row(page, '待安装版本').textContent(), r.pending, what('pending'));
    equal(await row(page, '后台下载').textContent(), r.download, what('download line'));
    equal(await buttonsOf(page), r.buttons, what('buttons'));
    const consent = card(page).locator('[data-role="consent"] button');
    equal(await consent.count() ? await consent.textContent() : null, r.consent || null, what('consent button'));
    const mandatory = card(page).locator('[data-role="mandatory"]');
    equal(await mandatory.count() ? await mandatory.textContent() : null, r.mandatory || null, what('mandatory box'));
    const recovery = card(page).locator('[data-role="recovery"]');
    equal(await recovery.count() ? await recovery.evaluate((el) => el.firstChild.textContent) : null, r.recovery || null,
      what('recovery box'));
    if (r.recovery) equal(await buttonsOf(page, '[data-role="recovery"] .form-actions'), r.recoveryButtons, what('recovery buttons'));
    if (r.shot) await keepScreenshot(page, r.shot);
  }
  noPageErrors(ctx);
});

test('desktop card: each button posts its message and shows the shell\'s answer', async (ctx) => {
  const server = await adminServer(ctx);
  const page = await shellPage(ctx, server, statusOf(OFFER), 'about');
  await expectText(await mountedTitle(page), '关于与诊断', 'on the about page');
  await expectText(row(page, '检查结果'), '发现新版本', 'card drawn');
  // [button, status, answer, dialog (question, button), message posted, notice, kind]
  const rows = [
    ['检查更新', [OFFER], { code: 'CHECKED', last_result: 'UPDATE_AVAILABLE', update_available: true }, null,
      'mirvelUpdateCheckNow', '发现新版本，可点「安装更新」完成替换', 'ok'],
    ['检查更新', [], { code: 'CHECKED', last_result: 'NO_UPDATE', update_available: false }, null,
      'mirvelUpdateCheckNow', '已是最新版本', 'ok'],
    ['检查更新', [], { ok: false, code: 'COOLDOWN', retry_after: 200 }, null, 'mirvelUpdateCheckNow', '检查过于频繁，请稍后再试', 'error'],
    ['检查更新', [{ last_result: 'CHECK_FAILED' }], { ok: false, code: 'CHECK_FAILED', last_result: 'CHECK_FAILED' }, null,
      'mirvelUpdateCheckNow', '检查失败（网络或清单验签未通过）', 'error'],
    ['下载并校验', [OFFER], { code: 'STARTED' }, null, 'mirvelUpdateDownload', '已开始下载，完成后会自动校验', 'ok'],
    ['下载并校验', [OFFER], { ok: false, code: 'NO_PENDING_UPDATE' }, null, 'mirvelUpdateDownload', '没有可下载的待更新版本', 'error'],
    ['取消下载', [OFFER, { prefetch_state: 'running' }], { code: 'CANCELED' }, null, 'mirvelUpdateCancelPrefetch',
      '已取消本次后台下载', 'ok'],
    ['我知道了，开始后台下载', [OFFER, { prefetch_state: 'needs_consent', prefetch_notice_acked: false }], { code: 'UPDATED' }, null,
      'mirvelUpdateOptions {"prefetch":true,"ack_prefetch_notice":true}', '', undefined],
    ['安装更新', [OFFER], { code: 'OPENED', message: '正在退出并安装新版本，完成后会自动重新打开。' },
      ['将安装 9.1.0（构建 202612010001）。安装时会重新下载约 3.0 MB（后台预下载只用于提前校验），随后关闭程序并完成安装。是否继续？', '安装'],
      'mirvelUpdateInstall', '正在退出并安装新版本，完成后会自动重新打开。', 'ok'],
    ['安装更新', [OFFER, { mandatory: true, reason: 'REGULATORY' }],
      { ok: false, code: 'UNAVAILABLE', message: '程序由系统安装，请用系统的软件包管理器升级' },
      ['此更新为必须升级（法规或税控要求），不能跳过。安装时会重新下载约 3.0 MB，随后关闭程序并完成安装。是否继续？', '安装'],
      'mirvelUpdateInstall', '无法启动安装流程：UNAVAILABLE（程序由系统安装，请用系统的软件包管理器升级）', 'error'],
    ['回退到上一版本', [{ recovery_required: true, previous: { available: true, version: '9.0.0', build: 1 } }],
      { code: 'ROLLING_BACK' },
      ['回退会退出程序，用上一版本替换当前程序并重新启动。若数据库结构已升级，请先恢复升级前备份；是否继续？', '回退'],
      'mirvelUpdateRollback', '正在退出并回退到上一版本…', 'ok'],
    ['回退到上一版本', [{ recovery_required: true, previous: { available: true, version: '9.0.0', build: 1 } }],
      { ok: false, code: 'SCHEMA_NEWER', message: '数据库已被新版本升级，旧版本无法打开，不能回退；请继续使用当前版本，或先用升级前备份恢复' },
      ['回退会退出程序，用上一版本替换当前程序并重新启动。若数据库结构已升级，请先恢复升级前备份；是否继续？', '回退'],
      'mirvelUpdateRollback', '数据库已被新版本升级，旧版本无法打开，不能回退；请继续使用当前版本，或先用升级前备份恢复', 'error'],
    ['继续使用当前版本', [{ recovery_required: true }], { code: 'RESUMED' }, null, 'mirvelUpdateResume',
      '已继续使用当前版本，自动更新已恢复', 'ok'],
    ['打开备份目录', [{ recovery_required: true }], { ok: false, code: 'NOT_FOUND', message: '尚未生成备份目录' }, null,
      'mirvelUpdateOpenBackupFolder', '尚未生成备份目录', 'error']
  ];
  for (const [button, status, answer, dialog, posted, notice, kind] of rows) {
    const what = (x) => `${button} → ${answer.code}: ${x}`;
    await setStatus(page, ...status);
    await reopenAbout(page);
    await page.evaluate((a) => { window.__shell.answers = {}; window.__shell.calls = []; }, null);
    const target = card(page).locator('button', { hasText: button });
    await target.waitFor();
    await page.evaluate(([name, a]) => { window.__shell.answers[name] = a; }, [posted.split(' ')[0], answer]);
    await target.click();
    if (dialog) {
      equal(await dialogText(page), dialog[0], what('question'));
      await answerDialog(page, dialog[1]);
    }
    await waitUntil(async () => ({ ok: (await calls(page)).includes(posted), seen: await calls(page) }), what(`${posted} posted`));
    if (notice) await expectCardNotice(page, notice, kind);
  }
  // 取消 in the install question posts nothing.
  await setStatus(page, OFFER);
  await reopenAbout(page);
  await page.evaluate(() => { window.__shell.calls = []; });
  await card(page).locator('button', { hasText: '安装更新' }).click();
  await answerDialog(page, '取消');
  await new Promise((r) => setTimeout(r, 300));
  equal(await calls(page), [], 'nothing posted after 取消');
  noPageErrors(ctx);
});

test('desktop card: polls only while downloading and stops when the about page is left', async (ctx) => {
  const server = await adminServer(ctx);
  const page = await shellPage(ctx, server, statusOf(OFFER, { prefetch_state: 'running', prefetch_bytes: 1024 }), 'about');
  await expectText(await mountedTitle(page), '关于与诊断', 'on the about page');
  await expectText(row(page, '后台下载'), '正在后台下载 9.1.0（1.0 KB / 3.0 MB）', 'running');
  // Progress arrives through the polls.
  const start = await statusCalls(page);
  await setStatus(page, OFFER, { prefetch_state: 'running', prefetch_bytes: 2097152 });
  await expectText(row(page, '后台下载'), '正在后台下载 9.1.0（2.0 MB / 3.0 MB）', 'progress drawn');
  await waitUntil(async () => ({ ok: (await statusCalls(page)) >= start + 2, seen: await statusCalls(page) }), 'two polls');
  // Done: the next poll draws it and polling ends.
  await setStatus(page, OFFER, { prefetch_state: 'done', prefetch_bytes: 3145728, prefetch_file: FILE });
  await expectText(row(page, '后台下载'), `已下载并校验：${FILE}（3.0 MB）`, 'verified');
  const afterDone = await statusCalls(page);
  await new Promise((r) => setTimeout(r, 3500));
  equal(await statusCalls(page), afterDone, 'no polls once verified');

  // Running again, then the user leaves the about page: no more polls.
  await setStatus(page, OFFER, { prefetch_state: 'running', prefetch_bytes: 1024 });
  await reopenAbout(page);
  await expectText(row(page, '后台下载'), '正在后台下载 9.1.0（1.0 KB / 3.0 MB）', 'running again');
  await navigate(page, 'restore', '备份与恢复');
  const left = await statusCalls(page);
  await new Promise((r) => setTimeout(r, 3500));
  equal(await statusCalls(page), left, 'no polls after leaving the about page');
  noPageErrors(ctx);
});

// After sign-in, a mandatory update blocks the page; the rows differ in the
// page the user signs in to (the about page draws the card at the same time).
table('mandatory block after sign-in', [
  ['item', '商品'],
  ['about', '关于与诊断']
], async ([hash, title]) => {
  const ctx = { pages: [], cleanups: [] };
  try {
    const server = await adminServer(ctx);
    const mandatory = statusOf(OFFER, { mandatory: true, reason: 'SECURITY', pending_deadline: '2026-12-31' });
    const page = await shellPage(ctx, server, mandatory, hash);
    await expectText(await mountedTitle(page), title, 'signed in');
    const block = page.locator('[data-role="update-block"]');
    await expectText(block.locator('.confirm-text'),
      '当前版本必须升级（安全漏洞修复）：9.1.0（构建 202612010001）。请于 2026-12-31 前完成升级。' +
      '安装时会重新下载约 3.0 MB并退出程序，升级后才能继续使用。', 'block text');
    const install = block.locator('button');
    equal(await block.locator('button').allTextContents(), ['立即安装'], 'one button');
    if (hash === 'item') await keepScreenshot(page, 'page-desktop-update-block-1280');
    // Escape and clicks outside change nothing.
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await page.mouse.click(1270, 790);
    await new Promise((r) => setTimeout(r, 200));
    equal(await block.count(), 1, 'still blocked after Escape and outside clicks');
    ok(!(await calls(page)).includes('mirvelUpdateInstall'), 'nothing posted yet');

    // A failure is shown under the text and the button works again.
    await page.evaluate(() => {
      window.__shell.answers.mirvelUpdateInstall = { ok: false, code: 'DOWNLOAD_FAILED', message: '安装包下载失败：HTTP 404' };
      window.__shell.held.mirvelUpdateInstall = true;
    });
    await install.click();
    await expectText(install, '正在下载并安装…', 'waiting');
    ok(await install.isDisabled(), 'disabled while waiting');
    await page.evaluate(() => window.__shell.release());
    await expectText(block.locator('[data-role="block-error"]'), '安装包下载失败：HTTP 404', 'failure shown');
    ok(await block.locator('[data-role="block-error"]').isVisible(), 'failure visible');
    await expectText(install, '立即安装', 'button again');
    ok(!(await install.isDisabled()), 'enabled again');
    equal(await block.count(), 1, 'still blocked after a failure');

    // "OPENED": the shell closes the program; the block stays to the end.
    await page.evaluate(() => {
      window.__shell.answers.mirvelUpdateInstall = { ok: true, code: 'OPENED', message: '正在退出并安装新版本，完成后会自动重新打开。' };
    });
    await install.click();
    await page.evaluate(() => window.__shell.release());
    await expectText(install, '正在安装…', 'installing');
    ok(await install.isDisabled(), 'no second install');
    ok(await block.locator('[data-role="block-error"]').isHidden(), 'the old failure cleared');
    equal(await block.count(), 1, 'still blocked after OPENED');
    equal((await calls(page)).filter((c) => c === 'mirvelUpdateInstall').length, 2, 'two installs posted');
    noPageErrors(ctx);
  } finally {
    for (const c of ctx.cleanups.reverse()) await c();
  }
});

test('desktop card: no block for a mandatory flag without an available update', async (ctx) => {
  const server = await adminServer(ctx);
  const page = await shellPage(ctx, server, statusOf({ mandatory: true, reason: 'SECURITY' }));
  await expectText(await mountedTitle(page), '商品', 'signed in');
  await waitUntil(async () => ({ ok: (await statusCalls(page)) >= 1 }), 'status asked after sign-in');
  await new Promise((r) => setTimeout(r, 300));
  equal(await page.locator('[data-role="update-block"]').count(), 0, 'no block');
  noPageErrors(ctx);
});

// A Windows host's updater as WebView2 offers it: methods on
// chrome.webview.hostObjects.updater_win, answers as messages on the channel.
function fakeWebView2(plan) {
  const listeners = [];
  const host = { status: {}, calls: [] };
  const send = (message) => setTimeout(() => listeners.forEach((fn) => fn({ data: JSON.stringify(message) })), 10);
  const updater = {
    statusJson() { host.calls.push('statusJson'); return Promise.resolve(JSON.stringify(host.status)); },
    checkNow() {
      host.calls.push('checkNow');
      host.status = { channel: 'stable', manifest_version: '9.1.0', manifest_build: 202612010001, manifest_size: 3145728 };
      send({ event: 'checkNow', code: 'UPDATE_AVAILABLE', status: JSON.stringify(host.status) });
      return Promise.resolve();
    },
    setOptions(a, p) { host.calls.push(`setOptions ${a} ${p}`); return Promise.resolve(); },
    downloadUpdate() {
      host.calls.push('downloadUpdate');
      if (plan.download === 'DOWNLOADED') {
        host.status = Object.assign({}, host.status, { download_state: 'DONE', download_progress: '3145728/3145728 (100%)',
          pending_local_path: 'C:\\Updates\\mirvel-9.1.0.exe' });
      }
      send({ event: 'downloadUpdate', code: plan.download, status: host.status });
      return Promise.resolve();
    },
    cancelPrefetch() { host.calls.push('cancelPrefetch'); return Promise.resolve(); },
    installUpdate() {
      host.calls.push('installUpdate');
      send({ event: 'installUpdate', code: 'OPENED' });
      return Promise.resolve();
    }
  };
  window.__host = host;
  window.chrome = {
    webview: {
      hostObjects: { updater_win: updater },
      addEventListener(type, fn) { if (type === 'message') listeners.push(fn); },
      postMessage() {}
    }
  };
}

table('WebView2 host: install downloads first, then installs only on DOWNLOADED', [
  ['DOWNLOADED', ['checkNow', 'downloadUpdate', 'installUpdate'], '已打开安装包，请退出本程序后完成安装', 'ok',
    '已下载并校验：C:\\Updates\\mirvel-9.1.0.exe（3.0 MB）'],
  ['HASH_MISMATCH', ['checkNow', 'downloadUpdate'], '无法启动安装流程：HASH_MISMATCH', 'error', '—']
], async ([code, hostCalls, notice, kind, download]) => {
  const ctx = { pages: [], cleanups: [] };
  try {
    const server = await adminServer(ctx);
    const page = await openPage(ctx, `(${fakeWebView2.toString()})(${JSON.stringify({ download: code })});`);
    await page.goto(`${server.base}/#/about`);
    await signIn(page, 'admin', ADMIN_PASSWORD);
    await expectText(await mountedTitle(page), '关于与诊断', 'on the about page');
    await expectText(row(page, '检查结果'), '尚未检查', 'the desktop card over the host');
    await card(page).locator('button', { hasText: '检查更新' }).click();
    await expectCardNotice(page, '发现新版本，可点「安装更新」完成替换', 'ok');
    equal(await row(page, '检查结果').textContent(), '发现新版本', 'result');
    equal(await row(page, '待安装版本').textContent(), '9.1.0（构建 202612010001）', 'pending');
    await card(page).locator('button', { hasText: '安装更新' }).click();
    await answerDialog(page, '安装');
    await expectCardNotice(page, notice, kind);
    // Status reads come between; the actions are what matters.
    const actions = () => page.evaluate(() => window.__host.calls.filter((c) => c !== 'statusJson'));
    await waitUntil(async () => ({ ok: (await actions()).join(',') === hostCalls.join(','), seen: await actions() }),
      'host calls in order');
    await expectText(row(page, '后台下载'), download, 'download line after the answers');
    await new Promise((r) => setTimeout(r, 300));
    equal(await actions(), hostCalls, 'no further calls');
    noPageErrors(ctx);
  } finally {
    for (const c of ctx.cleanups.reverse()) await c();
  }
});
