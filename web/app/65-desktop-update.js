// ------------------------------------------------- desktop update card
// In the desktop window the program updates itself: the page shows the
// updater's state and forwards the user's actions through the shell's
// mirvelUpdate… messages; answers come back through window.mirvelUpdate…Done.
// A Windows WebView2 host is reached through the adapter below, which looks
// exactly like the shell's bridge. Without either, the about page keeps the
// server's update card.

var DESKTOP_UPDATE_POLL_MS = 1500;

var DESKTOP_RESULT_LABELS = {
  UPDATE_AVAILABLE: '发现新版本', NO_UPDATE: '已是最新版本', CHECK_FAILED: '检查失败（网络或清单验签未通过）',
  PAUSED: '自动更新已暂停（连续启动失败）', SKIPPED: '已跳过该版本',
  INCOMPATIBLE_SCHEMA: '版本不兼容，需先升级到中间版本', INTERMEDIATE_REQUIRED: '需先安装中间版本',
  OS_UNSUPPORTED: '当前系统版本过低，不能安装该更新', INCOMPATIBLE_API: '客户端接口版本不兼容',
  NOT_IN_ROLLOUT: '该版本暂未对当前安装开放（灰度）', NOT_CONFIGURED: '未配置更新源'
};

var DESKTOP_REASON_LABELS = {
  SECURITY: '安全漏洞修复', PROTOCOL: '协议不兼容', REGULATORY: '法规或税控要求', MIN_SUPPORTED: '低于服务端最低支持版本'
};

function desktopResultLabel(code) {
  if (code === null || code === undefined || code === '') return '尚未检查';
  return Object.prototype.hasOwnProperty.call(DESKTOP_RESULT_LABELS, code) ? DESKTOP_RESULT_LABELS[code] : String(code);
}

function desktopReasonLabel(code) {
  return Object.prototype.hasOwnProperty.call(DESKTOP_REASON_LABELS, code) ? DESKTOP_REASON_LABELS[code] : '';
}

// Byte sizes: "1023 B", "1.0 KB", "1.5 MB", "2.00 GB".
function desktopBytes(bytes) {
  var n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) n = 0;
  if (n < 1024) return Math.floor(n) + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + ' MB';
  return (n / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

function desktopDownloadText(s) {
  var st = s || {};
  var bytes = desktopBytes(st.prefetch_bytes || 0);
  switch (st.prefetch_state) {
    case 'running':
      return '正在后台下载 ' + (st.prefetch_version || '') + '（' + bytes +
        (Number(st.prefetch_total) > 0 ? ' / ' + desktopBytes(st.prefetch_total) : '') + '）';
    case 'retrying': return st.prefetch_message || '下载失败，稍后自动重试';
    case 'done': return '已下载并校验：' + (st.prefetch_file || '') + '（' + bytes + '）';
    case 'failed': return '后台下载失败：' + (st.prefetch_message || '可手动下载');
    case 'canceled': return '已取消本次后台下载，可手动下载';
    case 'needs_consent': return '首次后台下载前需要确认流量提示';
    default: return '—';
  }
}

function desktopSizeText(s) {
  return Number(s && s.pending_size) > 0 ? '约 ' + desktopBytes(s.pending_size) : '安装包';
}

// ------------------------------------------------------ WebView2 adapter

function parseWebviewMessage(event) {
  var data = event && Object.prototype.hasOwnProperty.call(event, 'data') ? event.data : event;
  if (typeof data === 'string') {
    try { data = JSON.parse(data); } catch (e) { return null; }
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  if (typeof data.status === 'string') {
    var parsed = null;
    try { parsed = JSON.parse(data.status); } catch (e) { parsed = null; }
    data = Object.assign({}, data, { status: parsed && typeof parsed === 'object' ? parsed : undefined });
  }
  return data;
}

function mapWinCheckResult(code) {
  if (code === 'UPDATE_AVAILABLE' || code === 'NO_UPDATE') return code;
  if (code === 'UPDATE_UNAVAILABLE') return 'NOT_CONFIGURED';
  return 'CHECK_FAILED';
}

var winLastCheckResult = '';

function normalizeWinUpdateStatus(raw) {
  var h = raw && typeof raw === 'object' ? raw : {};
  var states = { RUNNING: 'running', DONE: 'done', FAILED: 'failed', CANCELED: 'canceled' };
  var progress = /^\s*(\d+)/.exec(String(h.download_progress || ''));
  return {
    channel: h.channel || 'stable',
    last_check_at: h.last_check_epoch || 0,
    last_result: h.last_result || winLastCheckResult || '',
    update_available: !!h.manifest_version,
    pending_version: h.manifest_version || '',
    pending_build: h.manifest_build || 0,
    pending_size: h.manifest_size || h.pending_size || 0,
    pending_deadline: h.mandatory_deadline || '',
    mandatory: !!h.mandatory,
    reason: h.mandatory_reason || '',
    auto_check: h.auto_check !== false,
    prefetch: h.prefetch !== false,
    prefetch_state: states[h.download_state] || '',
    prefetch_bytes: progress ? Number(progress[1]) : 0,
    prefetch_total: h.manifest_size || 0,
    prefetch_version: h.manifest_version || '',
    prefetch_file: h.pending_local_path || '',
    previous: { available: false, version: null, build: 0 },
    recovery_required: false
  };
}

function winCheckOk(code) {
  return !/FAILED|INVALID|MISMATCH|PARSE_ERROR|UNAVAILABLE/.test(String(code || ''));
}

// host: { updater (the host object), channel (addEventListener) }.
function makeWinUpdateBridge(host) {
  var updater = host.updater;
  var lastStatus = null;
  var installWaiter = null;
  var callbacks = {
    checkNow: 'mirvelUpdateCheckDone', downloadUpdate: 'mirvelUpdateDownloadDone',
    installUpdate: 'mirvelUpdateInstallDone', cancelPrefetch: 'mirvelUpdateCancelDone',
    setOptions: 'mirvelUpdateOptionsDone'
  };
  function call(name, payload) {
    var fn = global[name];
    if (typeof fn === 'function') fn(payload);
  }
  function installFailed(code) { call('mirvelUpdateInstallDone', { ok: false, code: code }); }
  function readStatus() {
    return Promise.resolve().then(function () { return updater.statusJson(); }).then(function (text) {
      var s = {};
      try { s = typeof text === 'string' ? JSON.parse(text) : (text || {}); } catch (e) { s = {}; }
      lastStatus = s && typeof s === 'object' ? s : {};
      return lastStatus;
    });
  }
  host.channel.addEventListener('message', function (event) {
    var m = parseWebviewMessage(event);
    if (!m || !m.event || m.event === 'printPdf') return;
    if (m.status && typeof m.status === 'object') lastStatus = m.status;
    if (m.event === 'downloadUpdate' && installWaiter) {
      var waiter = installWaiter;
      installWaiter = null;
      waiter(m.code);
    }
    var name = callbacks[m.event];
    if (!name) return;
    var status = normalizeWinUpdateStatus(lastStatus || {});
    var ok = m.event === 'checkNow' ? winCheckOk(m.code) : m.code !== 'FAILED';
    if (m.event === 'checkNow') {
      winLastCheckResult = mapWinCheckResult(m.code);
      status.last_result = winLastCheckResult;
    }
    call(name, { ok: ok, code: m.code, status: status, update_available: status.update_available });
  });
  function handler(run) {
    return { postMessage: function (options) { run(options || {}); } };
  }
  function guarded(promiseFn) {
    return function () { Promise.resolve().then(promiseFn).catch(function () { /* the host answers by message */ }); };
  }
  return {
    mirvelUpdateStatus: handler(function () {
      readStatus().then(function (s) { call('mirvelUpdateStatusDone', normalizeWinUpdateStatus(s)); },
        function () { call('mirvelUpdateStatusDone', normalizeWinUpdateStatus({})); });
    }),
    mirvelUpdateCheckNow: handler(guarded(function () { return updater.checkNow(); })),
    mirvelUpdateOptions: handler(function (o) {
      var last = lastStatus || {};
      var auto = typeof o.auto_check === 'boolean' ? o.auto_check : last.auto_check !== false;
      var prefetch = typeof o.prefetch === 'boolean' ? o.prefetch : last.prefetch !== false;
      guarded(function () { return updater.setOptions(auto, prefetch); })();
    }),
    mirvelUpdateDownload: handler(guarded(function () { return updater.downloadUpdate(); })),
    mirvelUpdateCancelPrefetch: handler(guarded(function () { return updater.cancelPrefetch(); })),
    mirvelUpdateInstall: handler(function () {
      (lastStatus ? Promise.resolve(lastStatus) : readStatus()).then(function (s) {
        if (s && s.pending_local_path) return updater.installUpdate();
        installWaiter = function (code) {
          if (code === 'DOWNLOADED') {
            Promise.resolve().then(function () { return updater.installUpdate(); })
              .catch(function () { installFailed('BRIDGE_ERROR'); });
          } else {
            installFailed(code);
          }
        };
        return updater.downloadUpdate();
      }).catch(function () { installWaiter = null; installFailed('BRIDGE_ERROR'); });
    }),
    mirvelUpdateRollback: handler(function () {}),
    mirvelUpdateResume: handler(function () {}),
    mirvelUpdateOpenBackupFolder: handler(function () {})
  };
}

var winBridge;

function winUpdateBridge() {
  if (winBridge !== undefined) return winBridge;
  var chrome = global.chrome;
  var webview = chrome && chrome.webview;
  var objects = webview && webview.hostObjects;
  var updater = null;
  try { updater = objects && objects.updater_win ? objects.updater_win : null; } catch (e) { updater = null; }
  winBridge = updater ? makeWinUpdateBridge({ updater: updater, channel: webview }) : null;
  return winBridge;
}

function nativeUpdateBridge() {
  var w = global.webkit;
  var handlers = w && w.messageHandlers;
  if (handlers && handlers.mirvelUpdateStatus) return handlers;
  return winUpdateBridge();
}

function postUpdate(bridge, name, body) {
  if (!bridge || !bridge[name]) return false;
  try { bridge[name].postMessage(body || {}); } catch (e) { return false; }
  return true;
}

// Status answers go to the one-shot readers waiting for the next one, then
// to the card. The card may be drawn while the sign-in read is still
// unanswered (signing in to the about page): it must not take that answer
// away from the mandatory block.
var statusWaiters = [];
var cardStatusDraw = null;

function answerNativeStatus(payload) {
  var s = payload && payload.status && typeof payload.status === 'object' ? payload.status : payload;
  var waiters = statusWaiters;
  statusWaiters = [];
  waiters.forEach(function (fn) { fn(s || {}); });
  if (cardStatusDraw) cardStatusDraw(s || {});
}

function requestNativeUpdateStatus(onStatus) {
  var bridge = nativeUpdateBridge();
  if (!bridge || !bridge.mirvelUpdateStatus) return;
  statusWaiters.push(onStatus);
  global.mirvelUpdateStatusDone = answerNativeStatus;
  if (!postUpdate(bridge, 'mirvelUpdateStatus')) statusWaiters = statusWaiters.filter(function (fn) { return fn !== onStatus; });
}

// ------------------------------------------------ mandatory-update block

var desktopBlockOpen = false;

function mandatoryBlockText(s) {
  var reason = desktopReasonLabel(s.reason);
  return '当前版本必须升级' + (reason ? '（' + reason + '）' : '') + '：' + (s.pending_version || '新版本') +
    '（构建 ' + (s.pending_build || '—') + '）。' +
    (s.pending_deadline ? '请于 ' + s.pending_deadline + ' 前完成升级。' : '') +
    '安装时会重新下载' + desktopSizeText(s) + '并退出程序，升级后才能继续使用。';
}

// Stays until the shell answers "OPENED" (it then closes the program); a
// failure is shown and the button works again. Escape and clicks outside
// do nothing.
function blockMandatoryUpdate(status) {
  var s = status;
  var bridge = nativeUpdateBridge();
  if (desktopBlockOpen || !s || !s.mandatory || !s.update_available || !bridge || !bridge.mirvelUpdateInstall) return;
  desktopBlockOpen = true;
  var mask = document.createElement('div');
  mask.className = 'confirm-mask';
  mask.setAttribute('data-role', 'update-block');
  mask.innerHTML = '<div class="confirm-box" role="dialog" aria-modal="true">' +
    '<div class="confirm-text">' + escapeHtml(mandatoryBlockText(s)) + '</div>' +
    '<div class="alert-box error" data-role="block-error" hidden></div>' +
    '<div class="confirm-actions"><button type="button" class="btn primary" data-act="install">立即安装</button></div></div>';
  var button = mask.querySelector('[data-act="install"]');
  var error = mask.querySelector('[data-role="block-error"]');
  function onKey(event) {
    if (event.key === 'Escape') { event.preventDefault(); event.stopPropagation(); }
  }
  document.addEventListener('keydown', onKey, true);
  button.addEventListener('click', function () {
    button.disabled = true;
    button.textContent = '正在下载并安装…';
    error.hidden = true;
    var previous = global.mirvelUpdateInstallDone;
    global.mirvelUpdateInstallDone = function (r) {
      global.mirvelUpdateInstallDone = previous;
      if (r && r.ok && r.code === 'OPENED') {
        button.textContent = '正在安装…';
        return;
      }
      error.textContent = (r && r.message) || ('无法启动安装流程：' + ((r && r.code) || '未知原因'));
      error.hidden = false;
      button.disabled = false;
      button.textContent = '立即安装';
    };
    if (!postUpdate(bridge, 'mirvelUpdateInstall')) global.mirvelUpdateInstallDone(null);
  });
  document.body.appendChild(mask);
  button.focus();
}

// After each sign-in: the shell's status, and the block when it is mandatory.
function desktopUpdateAfterSignIn() {
  requestNativeUpdateStatus(blockMandatoryUpdate);
}

// ------------------------------------------------------------ the card

function renderNativeUpdate(card) {
  var bridge = nativeUpdateBridge();
  var status = {};
  var pollTimer = null;

  function send(name, body) { postUpdate(bridge, name, body); }
  function redraw(payload) {
    draw(payload && payload.status && typeof payload.status === 'object' ? payload.status : {});
  }
  function notice(text, kind) { if (text) cardNotice(card, text, kind); }

  cardStatusDraw = function (s) { draw(s); };
  global.mirvelUpdateStatusDone = answerNativeStatus;
  global.mirvelUpdateCheckDone = function (r) {
    r = r || {};
    if (r.code === 'COOLDOWN') notice('检查过于频繁，请稍后再试', 'error');
    else if (r.update_available) notice('发现新版本，可点「安装更新」完成替换', 'ok');
    else notice(desktopResultLabel(r.last_result || r.code), r.ok === false ? 'error' : 'ok');
    redraw(r);
  };
  global.mirvelUpdateOptionsDone = function (r) {
    if (r && r.ok === false) notice('设置未保存：' + r.code, 'error');
    redraw(r);
  };
  global.mirvelUpdateDownloadDone = function (r) {
    r = r || {};
    if (r.ok === false) notice(r.code === 'NO_PENDING_UPDATE' ? '没有可下载的待更新版本' : '下载未能开始：' + r.code, 'error');
    else if (r.code === 'STARTED') notice('已开始下载，完成后会自动校验', 'ok');
    redraw(r);
  };
  global.mirvelUpdateCancelDone = function (r) {
    if (r && r.code === 'CANCELED') notice('已取消本次后台下载', 'ok');
    redraw(r);
  };
  global.mirvelUpdateResumeDone = function (r) {
    if (r && r.ok === false) notice('恢复失败：' + r.code, 'error');
    else notice('已继续使用当前版本，自动更新已恢复', 'ok');
    redraw(r);
  };
  global.mirvelUpdateInstallDone = function (r) {
    r = r || {};
    if (r.ok === false) notice('无法启动安装流程：' + r.code + (r.message ? '（' + r.message + '）' : ''), 'error');
    else if (r.code === 'OPENED') notice(r.message || '已打开安装包，请退出本程序后完成安装', 'ok');
    send('mirvelUpdateStatus');
  };
  global.mirvelUpdateRollbackDone = function (r) {
    r = r || {};
    if (r.ok === false) {
      notice(r.message || '回退未能开始：' + r.code, 'error');
      send('mirvelUpdateStatus');
    } else if (r.code === 'ROLLING_BACK') {
      notice(r.message || '正在退出并回退到上一版本…', 'ok');
    }
  };
  global.mirvelUpdateOpenBackupFolderDone = function (r) {
    if (r && r.ok === false) notice(r.message || '无法打开备份目录', 'error');
  };

  function kv(label, value) {
    return '<tr><th>' + escapeHtml(label) + '</th><td>' + escapeHtml(value) + '</td></tr>';
  }

  function draw(s) {
    status = s || {};
    var available = !!status.update_available;
    var state = status.prefetch_state;
    var busy = state === 'running' || state === 'retrying';
    var reason = desktopReasonLabel(status.reason);
    var html = '<div class="card-head"><span>软件更新</span></div>' +
      '<div class="page-sub">检查与下载均通过签名校验；安装前会再次确认并关闭程序</div>';
    if (available && status.mandatory) {
      html += '<div class="alert-box error" data-role="mandatory">' + escapeHtml('必须升级：' + (reason ? reason + '，' : '') +
        '当前版本需升级到 ' + (status.pending_version || '新版本') + ' 后才能继续使用，此更新不能跳过。' +
        (status.pending_deadline ? '请于 ' + status.pending_deadline + ' 前完成升级。' : '')) + '</div>';
    }
    if (status.recovery_required) {
      var prev = status.previous || {};
      html += '<div class="alert-box warn" data-role="recovery">' + escapeHtml('恢复模式：当前版本连续 3 次启动未稳定，自动检查已暂停。' +
        (prev.available ? '可回退到安装前保留的上一版本 ' + (prev.version || '') + '（构建 ' + (prev.build || '—') + '）。'
          : '旧版本副本不可用，请从官网重新下载上一版本安装包。') +
        '若升级包含数据库结构变更，回退后旧版本可能无法直接打开数据；请先用升级前的自动备份（backups/app-*-pre-v*.db）按用户手册恢复。') +
        '<div class="form-actions">' +
        (prev.available ? '<button type="button" class="btn primary" data-act="rollback">回退到上一版本</button>' : '') +
        '<button type="button" class="btn" data-act="resume">继续使用当前版本</button>' +
        '<button type="button" class="btn" data-act="backups">打开备份目录</button></div></div>';
    }
    var when = Number(status.last_check_at) > 0 ? new Date(Number(status.last_check_at) * 1000).toLocaleString('zh-CN') : '—';
    html += '<table class="table kv" data-role="update-table"><tbody>' + kv('检查通道', status.channel || 'stable') + kv('上次检查', when) +
      kv('检查结果', desktopResultLabel(status.last_result)) +
      kv('待安装版本', available ? (status.pending_version || '') + '（构建 ' + (status.pending_build || '—') + '）' : '—') +
      kv('后台下载', desktopDownloadText(status)) + '</tbody></table>';
    html += '<div class="update-options"><label class="inline-check"><input type="checkbox" data-opt="auto_check"' +
      (status.auto_check ? ' checked' : '') + '> 自动检查更新</label>' +
      '<label class="inline-check"><input type="checkbox" data-opt="prefetch"' + (status.prefetch ? ' checked' : '') +
      '> 发现新版本时自动下载安装包</label></div>';
    if (state === 'needs_consent') {
      html += '<div class="hint" data-role="consent">发现新版本时会在后台自动下载安装包，可能产生网络流量并占用磁盘空间。可随时关闭上方开关。' +
        ' <button type="button" class="btn" data-act="consent">我知道了，开始后台下载</button></div>';
    }
    html += '<div class="form-actions"><button type="button" class="btn" data-act="check">检查更新</button>';
    if (available) {
      html += '<button type="button" class="btn" data-act="download"' + (state === 'done' || busy ? ' disabled' : '') + '>' +
        (state === 'done' ? '已下载' : '下载并校验') + '</button>';
    }
    if (busy) html += '<button type="button" class="btn" data-act="cancel">取消下载</button>';
    html += '<button type="button" class="btn primary" data-act="install"' + (available ? '' : ' disabled') + '>安装更新</button></div>';
    card.innerHTML = html;
    schedulePoll();
  }

  function schedulePoll() {
    if (pollTimer) clearTimeout(pollTimer);
    pollTimer = null;
    if (status.prefetch_state !== 'running') return;
    pollTimer = setTimeout(function () {
      pollTimer = null;
      if (card.isConnected) send('mirvelUpdateStatus');
    }, DESKTOP_UPDATE_POLL_MS);
  }

  function disable(el, text) {
    el.disabled = true;
    if (text) el.textContent = text;
  }

  card.addEventListener('change', function (event) {
    var box = event.target;
    var opt = box && box.getAttribute && box.getAttribute('data-opt');
    if (!opt) return;
    if (opt === 'auto_check') {
      box.disabled = true;
      return send('mirvelUpdateOptions', { auto_check: box.checked });
    }
    if (box.checked && !status.prefetch_notice_acked) {
      askConfirm('发现新版本时会在后台自动下载安装包，可能产生网络流量并占用磁盘空间。可随时在此处关闭，是否开启？',
        { okText: '开启', cancelText: '取消' }).then(function (yes) {
        if (!yes) { box.checked = false; return; }
        box.disabled = true;
        send('mirvelUpdateOptions', { prefetch: true, ack_prefetch_notice: true });
      });
      return;
    }
    box.disabled = true;
    send('mirvelUpdateOptions', { prefetch: box.checked });
  });

  card.addEventListener('click', function (event) {
    var el = event.target && event.target.closest ? event.target.closest('[data-act]') : null;
    if (!el || el.disabled) return;
    var act = el.getAttribute('data-act');
    if (act === 'check') { disable(el, '检查中…'); send('mirvelUpdateCheckNow'); }
    if (act === 'consent') { disable(el); send('mirvelUpdateOptions', { prefetch: true, ack_prefetch_notice: true }); }
    if (act === 'download') { disable(el); send('mirvelUpdateDownload'); }
    if (act === 'cancel') { disable(el); send('mirvelUpdateCancelPrefetch'); }
    if (act === 'resume') { disable(el); send('mirvelUpdateResume'); }
    if (act === 'backups') { disable(el); send('mirvelUpdateOpenBackupFolder'); }
    if (act === 'install') {
      var size = desktopSizeText(status);
      var text = status.mandatory
        ? '此更新为必须升级（' + (desktopReasonLabel(status.reason) || '服务端要求') + '），不能跳过。安装时会重新下载' + size +
          '，随后关闭程序并完成安装。是否继续？'
        : '将安装 ' + (status.pending_version || '新版本') + '（构建 ' + (status.pending_build || '—') + '）。安装时会重新下载' +
          size + '（后台预下载只用于提前校验），随后关闭程序并完成安装。是否继续？';
      askConfirm(text, { okText: '安装', cancelText: '取消' }).then(function (yes) {
        if (yes) send('mirvelUpdateInstall');
      });
    }
    if (act === 'rollback') {
      askConfirm('回退会退出程序，用上一版本替换当前程序并重新启动。若数据库结构已升级，请先恢复升级前备份；是否继续？',
        { okText: '回退', cancelText: '取消' }).then(function (yes) {
        if (!yes) return;
        disable(el);
        send('mirvelUpdateRollback');
      });
    }
  });

  draw({});
  send('mirvelUpdateStatus');
}

// The about page's card: drawn here when a desktop bridge answers checks.
function drawDesktopUpdateCard(card) {
  var bridge = nativeUpdateBridge();
  if (!bridge || !bridge.mirvelUpdateCheckNow) return false;
  renderNativeUpdate(card);
  return true;
}

if (typeof registerDesktopUpdateCard === 'function') registerDesktopUpdateCard(drawDesktopUpdateCard);

exportForTests({
  desktopBytes: desktopBytes, desktopResultLabel: desktopResultLabel, desktopReasonLabel: desktopReasonLabel,
  desktopDownloadText: desktopDownloadText, mandatoryBlockText: mandatoryBlockText,
  parseWebviewMessage: parseWebviewMessage, mapWinCheckResult: mapWinCheckResult,
  normalizeWinUpdateStatus: normalizeWinUpdateStatus, makeWinUpdateBridge: makeWinUpdateBridge,
  renderNativeUpdate: renderNativeUpdate, blockMandatoryUpdate: blockMandatoryUpdate
});
