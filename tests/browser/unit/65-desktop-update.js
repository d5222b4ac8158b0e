// The desktop update card's pure parts and the WebView2 adapter, with a fake
// host object and message channel.
'use strict';

const { test, table, equal, ok } = require('../lib/harness');
const built = require('../lib/built');

const app = require(built.appJs);

table('desktopBytes', [
  [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048576, '1.0 MB'],
  [1073741824 * 2, '2.00 GB'], [-5, '0 B'], ['x', '0 B']
], ([n, text]) => equal(app.desktopBytes(n), text));

table('result labels', [
  ['UPDATE_AVAILABLE', '发现新版本'], ['NOT_CONFIGURED', '未配置更新源'], ['SOMETHING', 'SOMETHING'],
  [null, '尚未检查'], ['', '尚未检查']
], ([code, label]) => equal(app.desktopResultLabel(code), label));

table('download texts', [
  [{ prefetch_state: 'running', prefetch_version: '1.1.0', prefetch_bytes: 1536, prefetch_total: 4096 },
    '正在后台下载 1.1.0（1.5 KB / 4.0 KB）'],
  [{ prefetch_state: 'running', prefetch_version: '1.1.0' }, '正在后台下载 1.1.0（0 B）'],
  [{ prefetch_state: 'done', prefetch_file: 'a.bin', prefetch_bytes: 2048 }, '已下载并校验：a.bin（2.0 KB）'],
  [{ prefetch_state: 'failed' }, '后台下载失败：可手动下载'],
  [{ prefetch_state: 'retrying' }, '下载失败，稍后自动重试'],
  [{ prefetch_state: 'idle' }, '—']
], ([s, text]) => equal(app.desktopDownloadText(s), text));

test('mandatory block text', () => {
  equal(app.mandatoryBlockText({ reason: 'SECURITY', pending_version: '1.2.0', pending_build: 7, pending_size: 1536,
    pending_deadline: '2026-12-31' }),
  '当前版本必须升级（安全漏洞修复）：1.2.0（构建 7）。请于 2026-12-31 前完成升级。安装时会重新下载约 1.5 KB并退出程序，升级后才能继续使用。');
  equal(app.mandatoryBlockText({}), '当前版本必须升级：新版本（构建 —）。安装时会重新下载安装包并退出程序，升级后才能继续使用。');
});

table('adapter status', [
  [{ download_progress: '1234/5678 (22%)', manifest_version: '2.0.0', manifest_size: 5678, download_state: 'RUNNING' },
    { prefetch_bytes: 1234, update_available: true, prefetch_total: 5678, prefetch_state: 'running', pending_size: 5678 }],
  [{}, { prefetch_bytes: 0, update_available: false, channel: 'stable', auto_check: true, prefetch: true, prefetch_state: '' }],
  [{ auto_check: false, download_state: 'DONE', pending_local_path: 'C:\\u.exe' },
    { auto_check: false, prefetch_state: 'done', prefetch_file: 'C:\\u.exe', recovery_required: false }]
], ([host, want]) => {
  const s = app.normalizeWinUpdateStatus(host);
  Object.keys(want).forEach((k) => equal(s[k], want[k], k));
  equal(s.previous.available, false);
});

table('adapter check results', [
  ['UPDATE_AVAILABLE', 'UPDATE_AVAILABLE'], ['NO_UPDATE', 'NO_UPDATE'], ['UPDATE_UNAVAILABLE', 'NOT_CONFIGURED'],
  ['SIGNATURE_MISMATCH', 'CHECK_FAILED']
], ([code, result]) => equal(app.mapWinCheckResult(code), result));

table('adapter messages', [
  ['{"event":"checkNow","code":"NO_UPDATE"}', 'checkNow'],
  ['not json', null],
  ['[1,2]', null],
  [{ event: 'x', status: '{"manifest_version":"2.0.0"}' }, 'x'],
  [{ event: 'x', status: 'nonsense' }, 'x']
], ([data, event]) => {
  const m = app.parseWebviewMessage({ data });
  equal(m ? m.event : null, event);
  if (m && typeof data === 'object') ok(m.status === undefined || m.status.manifest_version === '2.0.0', 'status read');
});

// A fake WebView2 host: methods record their calls; the test sends messages.
function fakeHost(status) {
  const listeners = [];
  const calls = [];
  const updater = {
    statusJson: () => { calls.push('statusJson'); return Promise.resolve(JSON.stringify(status)); },
    checkNow: () => { calls.push('checkNow'); return Promise.resolve(); },
    setOptions: (a, p) => { calls.push(`setOptions ${a} ${p}`); return Promise.resolve(); },
    downloadUpdate: () => { calls.push('downloadUpdate'); return Promise.resolve(); },
    cancelPrefetch: () => { calls.push('cancelPrefetch'); return Promise.resolve(); },
    installUpdate: () => { calls.push('installUpdate'); return Promise.resolve(); }
  };
  const channel = { addEventListener: (type, fn) => listeners.push(fn) };
  const send = (data) => listeners.forEach((fn) => fn({ data }));
  return { updater, channel, calls, send };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

test('adapter: check answers with the mapped result; install downloads first', async () => {
  const host = fakeHost({ manifest_version: '2.0.0', manifest_build: 9 });
  const bridge = app.makeWinUpdateBridge(host);
  const seen = [];
  globalThis.mirvelUpdateCheckDone = (r) => seen.push(['check', r.ok, r.code, r.status.last_result]);
  globalThis.mirvelUpdateInstallDone = (r) => seen.push(['install', r.ok, r.code]);
  globalThis.mirvelUpdateStatusDone = (s) => seen.push(['status', s.pending_version, s.update_available]);
  bridge.mirvelUpdateCheckNow.postMessage({});
  await tick();
  host.send('{"event":"checkNow","code":"UPDATE_UNAVAILABLE"}');
  host.send({ event: 'checkNow', code: 'NO_UPDATE' });
  bridge.mirvelUpdateStatus.postMessage({});
  await tick(); await tick();
  bridge.mirvelUpdateInstall.postMessage({});
  await tick(); await tick();
  equal(host.calls.join(','), 'checkNow,statusJson,downloadUpdate');
  host.send({ event: 'downloadUpdate', code: 'DOWNLOADED', status: { manifest_version: '2.0.0', pending_local_path: 'x' } });
  await tick(); await tick();
  equal(host.calls.join(','), 'checkNow,statusJson,downloadUpdate,installUpdate');
  // The next install has a package: no download.
  bridge.mirvelUpdateInstall.postMessage({});
  await tick(); await tick();
  equal(host.calls.slice(-1)[0], 'installUpdate');
  equal(JSON.stringify(seen.slice(0, 3)),
    JSON.stringify([['check', false, 'UPDATE_UNAVAILABLE', 'NOT_CONFIGURED'], ['check', true, 'NO_UPDATE', 'NO_UPDATE'],
      ['status', '2.0.0', true]]));
});

test('adapter: a failed download before install reports its code; options fill in the last status', async () => {
  const host = fakeHost({ auto_check: false });
  const bridge = app.makeWinUpdateBridge(host);
  const seen = [];
  globalThis.mirvelUpdateInstallDone = (r) => seen.push(`${r.ok} ${r.code}`);
  globalThis.mirvelUpdateDownloadDone = () => {};
  bridge.mirvelUpdateInstall.postMessage({});
  await tick(); await tick();
  host.send({ event: 'downloadUpdate', code: 'HASH_MISMATCH' });
  await tick();
  equal(seen.join('|'), 'false HASH_MISMATCH');
  bridge.mirvelUpdateOptions.postMessage({ prefetch: false });
  await tick();
  equal(host.calls.slice(-1)[0], 'setOptions false false');
  bridge.mirvelUpdateRollback.postMessage({});
  bridge.mirvelUpdateResume.postMessage({});
  await tick();
  equal(host.calls.slice(-1)[0], 'setOptions false false');
});
