// The about page's server update card: unconfigured, then with a manifest
// signed by the shipped tool whose package is served over HTTPS from this
// test, downloaded and verified by the server while the card polls; what a
// user without setting.write sees.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const { test, equal, ok, fail } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, mountedTitle, noPageErrors,
  waitUntil, expectText, expectCardNotice, navigate, keepScreenshot
} = require('../lib/flow');

const ROOT = path.join(__dirname, '..', '..', '..');
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 60000 });
  if (r.error || r.status !== 0) fail(`${cmd} ${args.join(' ')} failed: ${r.error ? r.error.message : r.stdout + r.stderr}`);
}

function stateRow(page, label) {
  return page.locator('[data-role="update-table"] tr', { hasText: label }).locator('td');
}

async function signedIn(ctx, server, user, password) {
  const page = await openPage(ctx);
  await page.goto(`${server.base}/#/about`);
  await signIn(page, user, password);
  await expectText(await mountedTitle(page), '关于与诊断', `${user} on the about page`);
  return page;
}

async function buttonsOf(page) {
  return page.locator('[data-role="update-card"] .form-actions button').evaluateAll(
    (bs) => bs.map((b) => `${b.textContent}${b.disabled ? '(disabled)' : ''}`));
}

// The about page scrolled down to the card at 375 and 1280 px: the notice of a
// button shows under the card, in view, not at the top of the page.
test('update card: its notices show beside the card on a scrolled page', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  await prepareAdmin(server);
  const page = await signedIn(ctx, server, 'admin', ADMIN_PASSWORD);
  for (const width of [375, 1280]) {
    await page.setViewportSize({ width, height: 640 });
    const check = page.locator('[data-action="update-check"]');
    await check.scrollIntoViewIfNeeded();
    await check.click();
    await expectCardNotice(page, '已重新检查更新', 'ok');
    const notice = page.locator('[data-role="update-card"] + [data-card-notice]');
    const box = await notice.boundingBox();
    ok(box && box.y >= 0 && box.y + box.height <= 640, `${width} px: the notice is in view: ${JSON.stringify(box)}`);
    await keepScreenshot(page, `update-card-notice-${width}`);
  }
  noPageErrors(ctx);
});

test('update card: unconfigured, and a user without setting.write sees only 检查更新', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  await client.ok('POST', '/api/users', { username: 'viewer1', display_name: '只读', role: 'viewer', active: true, password: 'Viewer-Pass-1' });
  const page = await signedIn(ctx, server, 'admin', ADMIN_PASSWORD);
  await expectText(stateRow(page, '状态'), '未配置更新源（[update] manifest_url / manifest_file 为空）', 'unconfigured');
  equal(await buttonsOf(page), ['检查更新', '下载并校验(disabled)', '安装更新(disabled)'], 'admin buttons');
  ok(/^1\.0\.2（构建 \d+，schema v\d+）$/.test(await stateRow(page, '当前版本').textContent()), 'current version row');
  await page.click('[data-action="update-check"]');
  await expectCardNotice(page, '已重新检查更新', 'ok');

  const viewer = await signedIn(ctx, server, 'viewer1', 'Viewer-Pass-1');
  await expectText(stateRow(viewer, '状态'), '未配置更新源（[update] manifest_url / manifest_file 为空）', 'viewer card');
  equal(await buttonsOf(viewer), ['检查更新'], 'viewer buttons');
  noPageErrors(ctx);
});

test('update card: a signed manifest, download polled until verified, then 安装更新 enabled', async (ctx) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvel-update-flow-'));
  ctx.cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const key = path.join(dir, 'update.key');
  const pub = path.join(dir, 'update.pub');
  run(PYTHON, [path.join(ROOT, 'tools', 'update_tool.py'), 'keygen', '--private', key, '--public', pub]);
  const cert = path.join(dir, 'cert.pem');
  const certKey = path.join(dir, 'cert.key');
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', certKey,
    '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);

  // The package arrives in three parts a second apart, so the card polls while it runs.
  const payload = Buffer.alloc(3000, 'n');
  const packageFile = path.join(dir, 'payload.bin');
  fs.writeFileSync(packageFile, payload);
  const web = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(certKey) }, (req, res) => {
    if (req.url !== '/pkg/app.bin') { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
    const parts = [payload.subarray(0, 1000), payload.subarray(1000, 2000), payload.subarray(2000)];
    const next = () => {
      const part = parts.shift();
      if (!part) { res.end(); return; }
      res.write(part);
      setTimeout(next, 1000);
    };
    next();
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  ctx.cleanups.push(() => new Promise((r) => web.close(r)));
  const manifestFile = path.join(dir, 'manifest.json');
  fs.writeFileSync(manifestFile, JSON.stringify({
    manifest_version: 1, key_id: 'test-key', platform: 'linux', channel: 'stable', version: '1.0.3', build: 202611190002,
    url: `https://127.0.0.1:${web.address().port}/pkg/app.bin`, sha256: 'a'.repeat(64), size: 4,
    published_at: '2026-11-19T00:00:00Z', schema_min: 1, schema_max: 100, api_min: 1, api_max: 1, signature: 'placeholder'
  }));
  run(PYTHON, [path.join(ROOT, 'tools', 'update_tool.py'), 'sign', '--manifest', manifestFile, '--key', key, '--file', packageFile]);

  const server = await startServer(ctx, {
    adminPassword: INITIAL_PASSWORD,
    config: `[update]\nmanifest_file = ${JSON.stringify(manifestFile)}\npublic_key_file = ${JSON.stringify(pub)}\n` +
      'auto_check = false\nprefetch = false\n',
    env: { CURL_CA_BUNDLE: cert }
  });
  await prepareAdmin(server);
  const page = await signedIn(ctx, server, 'admin', ADMIN_PASSWORD);
  await expectText(stateRow(page, '状态'), '发现新版本 1.0.3（构建 202611190002）', 'update found');
  equal(await stateRow(page, '最新版本').textContent(), '1.0.3（构建 202611190002）', 'latest row');
  equal(await stateRow(page, '清单来源').textContent(), '本地清单文件', 'manifest source');
  equal(await stateRow(page, '后台策略').textContent(), '自动检查已关闭；不自动下载（config.toml）', 'policy');
  equal(await buttonsOf(page), ['检查更新', '下载并校验', '安装更新(disabled)'], 'before the download');

  const reads = { n: 0 };
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/update/status') reads.n += 1; });
  await page.click('[data-action="update-download"]');
  await expectCardNotice(page, '已开始下载，完成后会自动校验', 'ok');
  await expectText(page.locator('[data-role="download-line"]'), '正在下载并校验安装包…', 'running');
  equal(await buttonsOf(page), ['检查更新', '下载并校验(disabled)', '取消下载', '安装更新(disabled)'], 'while running');
  await waitUntil(async () => ({
    ok: /^已下载并校验：.+（2\.9 KB）$/.test(await page.locator('[data-role="download-line"]').textContent()),
    seen: await page.locator('[data-role="download-line"]').textContent()
  }), 'downloaded and verified', 20000);
  ok(reads.n >= 2, `the card polled: ${reads.n} reads`);
  equal(await buttonsOf(page), ['检查更新', '下载并校验', '安装更新'], 'install enabled');
  await keepScreenshot(page, 'page-about-update-1280');

  // Polling has ended: no further reads once the download is done.
  const after = reads.n;
  await new Promise((r) => setTimeout(r, 2500));
  equal(reads.n, after, 'no polling after the download');

  // An install whose answer is lost: the service is restarting.
  await page.route('**/api/update/install', (route) => route.abort('connectionreset'));
  await page.click('[data-action="update-install"]');
  await page.locator('.confirm-mask .confirm-text').waitFor();
  equal(await page.locator('.confirm-mask .confirm-text').textContent(),
    '将安装 1.0.3（构建 202611190002）。服务会先退出，随后自动替换程序并重启；替换失败会回滚旧版本。是否继续？', 'install question');
  await page.click('.confirm-mask .confirm-actions button:has-text("安装并重启")');
  await expectCardNotice(page, '服务正在重启，请稍后刷新页面', 'ok');
  equal(await page.locator('.confirm-mask').count(), 0, 'no further dialog');
  noPageErrors(ctx);
});
