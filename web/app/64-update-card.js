// ------------------------------------------------------ software update card
// The about page's second card. In the desktop shell the application updates
// itself and the shell's file draws its own card through the hook below; in
// a browser (or any host without an update bridge) the card shows the
// server-side updater: status, download with verification, cancel, install.

var UPDATE_POLL_MS = 2000;

// Set by the desktop shell's page file: draw(cardElement) draws the desktop
// card and returns true when the page has a desktop update bridge, false to
// leave the card to the server.
var desktopUpdateCard = null;

function registerDesktopUpdateCard(draw) {
  desktopUpdateCard = typeof draw === 'function' ? draw : null;
}

function formatBytes(bytes) {
  var n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) n = 0;
  if (n < 1024) return Math.floor(n) + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + ' MB';
  return (n / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

var MANDATORY_REASONS = {
  SECURITY: '安全漏洞修复', PROTOCOL: '协议不兼容', REGULATORY: '法规或税控要求', MIN_SUPPORTED: '低于服务端最低支持版本'
};

function mandatoryReasonText(code) {
  return Object.prototype.hasOwnProperty.call(MANDATORY_REASONS, code) ? MANDATORY_REASONS[code] : '';
}

function hasText(v) {
  return v !== null && v !== undefined && String(v).trim() !== '';
}

function updateStateText(s) {
  var st = s || {};
  if (!st.configured) return '未配置更新源（[update] manifest_url / manifest_file 为空）';
  if (st.error) return '检查失败：' + (st.error.message || st.error.code || '');
  if (st.update_available && st.latest) {
    return '发现新版本 ' + st.latest.version + '（构建 ' + st.latest.build + '）';
  }
  if (st.up_to_date) return '已是最新版本';
  return '当前无需更新（' + (st.code || '') + '）';
}

function updateDownloadText(download) {
  var d = download || {};
  switch (d.state) {
    case 'running': return '正在下载并校验安装包…';
    case 'done': return '已下载并校验：' + (d.file || '') + '（' + formatBytes(d.bytes) + '）';
    case 'canceled': return '已取消本次下载，可重新下载';
    case 'failed': return '下载或校验失败：' + (d.message || d.code || '');
    default: return '';
  }
}

function manifestSourceText(s) {
  var st = s || {};
  if (st.manifest_source === 'network') return '厂商更新源（本次已刷新）';
  if (st.manifest_source === 'cache') return '本地缓存' + (st.manifest_stale ? '（网络不可用，已回退）' : '');
  if (st.manifest_source === 'file') return '本地清单文件';
  return '—';
}

function updatePolicyText(s) {
  var st = s || {};
  return (st.auto_check === false ? '自动检查已关闭' : '自动检查已开启') + '；' +
    (st.prefetch === false ? '不自动下载' : '发现新版本自动下载') + '（config.toml）';
}

function mandatoryUpdateText(s) {
  var st = s || {};
  if (!(st.update_available && st.mandatory)) return '';
  var reason = mandatoryReasonText(st.mandatory_reason);
  var latest = st.latest && hasText(st.latest.version) ? st.latest.version : '新版本';
  return '必须升级：' + (reason ? reason + '，' : '') + '当前版本需升级到 ' + latest + ' 后才能继续使用，此更新不能跳过。';
}

// What the buttons allow for a status: [download, cancel, install].
function updateButtonStates(s) {
  var st = s || {};
  var state = st.download ? st.download.state : '';
  var running = state === 'running';
  return {
    download: !!st.update_available && !running,
    cancel: running,
    install: !!st.update_available && state === 'done'
  };
}

// An update card's own notice, right under the card: the page's notice sits
// at the top of a page that is usually scrolled down to this card. The card
// redraws its content while it polls, so the notice is its next sibling.
function cardNotice(card, message, kind) {
  var el = card.nextElementSibling;
  if (!el || !el.hasAttribute('data-card-notice')) {
    el = document.createElement('div');
    el.setAttribute('data-card-notice', '');
    el.setAttribute('role', 'status');
    card.insertAdjacentElement('afterend', el);
  }
  var text = message === null || message === undefined ? '' : String(message);
  el.textContent = text;
  el.className = 'notice card-notice' + (kind ? ' ' + kind : '');
  el.hidden = text === '';
  if (text !== '' && el.scrollIntoView) el.scrollIntoView({ block: 'nearest' });
}

function renderUpdateCard(mount) {
  var card = (mount && mount.querySelector('[data-role="update-card"]')) || mount;
  if (!card) return;
  if (desktopUpdateCard && desktopUpdateCard(card)) return;
  serverUpdateCard(card);
}

function serverUpdateCard(card) {
  var writable = can('setting.write');
  var status = null;
  var pollTimer = null;
  var everShown = false;

  // Polling ends once the card has left the document; before the page is
  // first shown it counts as alive while its page is the one being opened.
  function alive() {
    if (card.isConnected) { everShown = true; return true; }
    return !everShown && state.current === 'about';
  }

  function read() { return api('GET', '/api/update/status'); }

  function kvRow(label, value) {
    return '<tr><th>' + escapeHtml(label) + '</th><td>' + escapeHtml(value) + '</td></tr>';
  }

  function draw(s) {
    status = s || {};
    var cur = status.current || {};
    var latest = status.latest;
    var mandatory = mandatoryUpdateText(status);
    var download = updateDownloadText(status.download);
    var allowed = updateButtonStates(status);
    var html = '<div class="card-head"><span>软件更新</span></div>' +
      '<div class="page-sub">安装会退出服务、自动替换程序并重启；替换失败自动回滚旧版本</div>';
    if (mandatory) html += '<div class="alert-box error" data-role="mandatory">' + escapeHtml(mandatory) + '</div>';
    html += '<table class="table kv" data-role="update-table"><tbody>' +
      kvRow('当前版本', (cur.version || '—') + '（构建 ' + (cur.build === undefined || cur.build === null ? '—' : cur.build) +
        '，schema v' + (cur.schema_version === undefined || cur.schema_version === null ? '—' : cur.schema_version) + '）') +
      kvRow('最新版本', latest ? latest.version + '（构建 ' + latest.build + '）' : '—') +
      kvRow('发布日期', latest && hasText(latest.published_at) ? latest.published_at : '—') +
      kvRow('状态', updateStateText(status)) +
      kvRow('清单来源', manifestSourceText(status)) +
      kvRow('后台策略', updatePolicyText(status)) +
      (hasText(status.manifest_warning) ? kvRow('清单提示', status.manifest_warning) : '') +
      '</tbody></table>';
    if (download) html += '<div class="hint" data-role="download-line">' + escapeHtml(download) + '</div>';
    html += '<div class="form-actions"><button type="button" class="btn" data-action="update-check">检查更新</button>';
    if (writable) {
      html += '<button type="button" class="btn" data-action="update-download"' + (allowed.download ? '' : ' disabled') + '>下载并校验</button>';
      if (allowed.cancel) html += '<button type="button" class="btn" data-action="update-cancel">取消下载</button>';
      html += '<button type="button" class="btn primary" data-action="update-install"' + (allowed.install ? '' : ' disabled') + '>安装更新</button>';
    }
    html += '</div>';
    card.innerHTML = html;
    card.setAttribute('aria-busy', 'false');
    schedulePoll();
  }

  function schedulePoll() {
    if (pollTimer || !status || !status.download || status.download.state !== 'running') return;
    if (!alive()) return;
    pollTimer = setTimeout(poll, UPDATE_POLL_MS);
  }

  function poll() {
    pollTimer = null;
    if (!alive()) return;
    read().then(draw, function (err) { cardNotice(card, errorText(err), 'error'); });
  }

  function pollNow() {
    if (pollTimer) { clearTimeout(pollTimer); pollTimer = null; }
    poll();
  }

  function button(action) { return card.querySelector('[data-action="' + action + '"]'); }

  card.addEventListener('click', function (event) {
    var target = event.target.closest('button');
    if (!target || !card.contains(target)) return;
    var action = target.getAttribute('data-action');
    if (target.hasAttribute('data-state-retry')) {
      firstRead();
    } else if (action === 'update-check') {
      read().then(function (s) {
        draw(s);
        cardNotice(card, '已重新检查更新', 'ok');
      }, function (err) { cardNotice(card, errorText(err), 'error'); });
    } else if (action === 'update-download') {
      target.disabled = true;
      api('POST', '/api/update/download', {}).then(function () {
        cardNotice(card, '已开始下载，完成后会自动校验', 'ok');
        pollNow();
      }, function (err) {
        cardNotice(card, errorText(err), 'error');
        target.disabled = false;
      });
    } else if (action === 'update-cancel') {
      target.disabled = true;
      api('POST', '/api/update/download/cancel', {}).then(function () {
        cardNotice(card, '已请求取消下载', 'ok');
        pollNow();
      }, function (err) {
        cardNotice(card, errorText(err), 'error');
        target.disabled = false;
      });
    } else if (action === 'update-install') {
      var latest = status && status.latest;
      if (!latest) return;
      askConfirm('将安装 ' + latest.version + '（构建 ' + latest.build + '）。服务会先退出，' +
        '随后自动替换程序并重启；替换失败会回滚旧版本。是否继续？', { okText: '安装并重启', cancelText: '取消' })
        .then(function (yes) {
          if (!yes) return;
          var b = button('update-install');
          if (b) b.disabled = true;
          // The service stops right after answering: a lost answer means it is restarting.
          return api('POST', '/api/update/install', { confirm: true }, { lossReported: true }).then(function (answer) {
            cardNotice(card, answer && answer.message ? answer.message : '已准备替换，服务即将重启', 'ok');
          }, function (err) {
            if (err && err.network) {
              cardNotice(card, '服务正在重启，请稍后刷新页面', 'ok');
              return;
            }
            cardNotice(card, errorText(err), 'error');
            if (b) b.disabled = false;
          });
        });
    }
  });

  function firstRead() {
    paintState(card, 'loading', '正在读取更新状态…');
    return read().then(draw, function (err) {
      paintState(card, 'error', errorText(err));
      var box = card.querySelector('.state');
      if (box) box.classList.add('empty');
    });
  }

  return firstRead();
}

exportForTests({
  formatBytes: formatBytes, mandatoryReasonText: mandatoryReasonText, updateStateText: updateStateText,
  updateDownloadText: updateDownloadText, manifestSourceText: manifestSourceText, updatePolicyText: updatePolicyText,
  mandatoryUpdateText: mandatoryUpdateText, updateButtonStates: updateButtonStates
});
