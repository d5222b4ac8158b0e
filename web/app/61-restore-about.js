// ------------------------------------------------- restore wizard, about page
// restorePage ("备份与恢复"): the backups of the backup directory, a precheck
// of one, and scheduling its restore. The restore runs at the next start,
// before the database opens, so an apply puts the service into maintenance
// and ends it; the result card reports the outcome after the restart.
// Restoring and clearing the record are for administrators ("*") only.
// aboutPage ("关于与诊断"): read-only diagnostics to copy for support, and
// the software-update card.

var RESTORE_LOST_TEXT = '程序可能已退出，请重新启动后在顶部查看恢复结果';

function isAdministrator() {
  return state.permissions.indexOf('*') >= 0;
}

function dash(v) {
  return v === null || v === undefined || String(v) === '' ? '—' : String(v);
}

// The result card's lines: [{text, error}] for the stored restore result.
function restoreResultLines(result) {
  if (!result) return [{ text: '暂无恢复记录。', error: false }];
  var lines = [];
  if (result.ok) {
    lines.push({
      text: '上次恢复成功：' + (result.file || '') + '（schema v' + dash(result.schema_version) + '）' +
        (hasText(result.safety_backup) ? '，恢复前安全备份 ' + result.safety_backup : ''),
      error: false
    });
  } else {
    lines.push({
      text: '上次恢复失败：' + (hasText(result.error_message) ? result.error_message
        : hasText(result.error_code) ? result.error_code : '未知原因'),
      error: true
    });
  }
  if (hasText(result.at)) lines.push({ text: result.at, error: false });
  return lines;
}

function precheckRows(p) {
  var rows = [
    ['备份文件', dash(p.file)],
    ['修改时间', dash(p.modified_at)],
    ['大小', formatBytes(p.bytes)],
    ['schema', p.schema_version ? 'v' + p.schema_version : '—'],
    ['当前程序 schema', 'v' + dash(p.current_schema_version)],
    ['完整性检查', p.integrity_ok ? '通过' : '未通过'],
    ['本程序数据库', p.is_app_database ? '是' : '否'],
    ['可恢复', p.ok ? '是' : '否']
  ];
  if (p.will_migrate) rows.push(['恢复后', '启动时会自动迁移到当前 schema']);
  return rows;
}

function kvTable(rows, role) {
  return '<table class="table kv"' + (role ? ' data-role="' + role + '"' : '') + '><tbody>' + rows.map(function (r) {
    return '<tr><th>' + escapeHtml(r[0]) + '</th><td>' + escapeHtml(r[1]) + '</td></tr>';
  }).join('') + '</tbody></table>';
}

function restorePage(mount) {
  var admin = isAdministrator();
  mount.innerHTML = '<div class="page-head"><div><h2>备份与恢复</h2>' +
    '<div class="page-sub">从备份目录选择一份恢复；恢复前会自动生成安全备份，失败会回滚</div></div></div>' +
    '<div class="card" data-role="result-card"><div class="card-head">恢复结果</div><div data-role="result"></div></div>' +
    '<div class="card"><div class="card-head"><span>备份文件</span>' +
    '<button type="button" class="btn small" data-action="refresh">刷新</button></div>' +
    '<div class="table-scroll"><table class="table" data-role="backups"></table></div></div>' +
    '<div class="card" data-role="precheck" hidden></div>';

  var resultBox = mount.querySelector('[data-role="result"]');
  var backupsTable = mount.querySelector('[data-role="backups"]');
  var precheckCard = mount.querySelector('[data-role="precheck"]');

  var result = cardLoader(resultBox, {
    load: function () { return api('GET', '/api/restore/result'); },
    isEmpty: function () { return false; },
    show: function (answer) {
      var r = answer ? answer.result : null;
      resultBox.innerHTML = restoreResultLines(r).map(function (line) {
        return '<div class="' + (line.error ? 'error-text' : 'result-line') + '">' + escapeHtml(line.text) + '</div>';
      }).join('') + (admin && r ? '<div class="form-actions"><button type="button" class="btn small" ' +
        'data-action="clear-result">清除记录</button></div>' : '');
    }
  });

  var backups = cardLoader(backupsTable, {
    load: function () { return api('GET', '/api/restore/backups'); },
    isEmpty: function (answer) { return !(answer && Array.isArray(answer.rows) && answer.rows.length); },
    emptyText: '备份目录内没有可恢复的 .db 文件',
    colspan: 5,
    show: function (answer) {
      backupsTable.innerHTML = '<thead><tr><th>文件</th><th>修改时间</th><th>大小</th><th>schema</th>' +
        '<th class="actions">操作</th></tr></thead><tbody>' + answer.rows.map(function (r) {
        // The file names differ at their ends: they wrap rather than run
        // under the row button.
        return '<tr data-file="' + escapeHtml(r.file) + '">' + clipCell(r.file, 'name') + '<td>' + escapeHtml(dash(r.modified_at)) +
          '</td><td>' + escapeHtml(formatBytes(r.bytes)) + '</td><td>' + escapeHtml(r.schema_version ? 'v' + r.schema_version : '—') +
          '</td><td class="actions"><button type="button" class="link" data-action="precheck">预检查</button></td></tr>';
      }).join('') + '</tbody>';
    }
  });

  function showPrecheck(p) {
    var html = '<div class="card-head">预检查结果</div>' + kvTable(precheckRows(p), 'precheck-table');
    if (!p.ok) {
      html += '<div class="error-text">' + escapeHtml(p.error && p.error.message ? p.error.message : '该备份不可用于恢复') + '</div>';
    } else if (admin) {
      html += '<div class="form-actions"><button type="button" class="btn primary" data-action="apply">恢复到该备份</button></div>';
    }
    precheckCard.innerHTML = html;
    precheckCard.hidden = false;
    precheckCard.__precheck = p;
  }

  function apply(button) {
    var p = precheckCard.__precheck;
    if (!p) return;
    var question = '将用 ' + p.file + ' 覆盖当前数据库，程序随后退出并在下次启动时完成恢复。' +
      (p.will_migrate ? '该备份 schema 较旧，恢复后会自动迁移。' : '') + '是否继续？';
    askConfirm(question, { okText: '确认恢复', cancelText: '取消' }).then(function (yes) {
      if (!yes) return;
      button.disabled = true;
      // The service exits right after answering: a lost answer is expected.
      return api('POST', '/api/restore/apply', { file: p.file, confirm: true }, { lossReported: true }).then(function () {
        showNotice('已进入维护状态，程序即将退出；重新打开后将完成恢复', 'ok');
        precheckCard.innerHTML = '<div class="state empty">恢复已安排，程序正在退出。请重新启动程序，完成后会在本页显示结果。</div>';
      }, function (err) {
        if (err && err.network) {
          showNotice(RESTORE_LOST_TEXT, 'ok');
          return;
        }
        showNotice(errorText(err), 'error');
        button.disabled = false;
      });
    });
  }

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target)) return;
    var action = target.getAttribute('data-action');
    if (action === 'refresh') {
      backups.reload().catch(function () {});
    } else if (action === 'precheck') {
      var file = target.closest('tr').getAttribute('data-file');
      target.disabled = true;
      api('POST', '/api/restore/precheck', { file: file }).then(showPrecheck, function (err) {
        showNotice(errorText(err), 'error');
      }).finally(function () { target.disabled = false; });
    } else if (action === 'apply') {
      apply(target);
    } else if (action === 'clear-result') {
      target.disabled = true;
      api('POST', '/api/restore/result/clear', {}).then(function () {
        return result.reload().then(function () { showNotice('恢复记录已清除', 'ok'); });
      }).catch(function (err) {
        showNotice(errorText(err), 'error');
        target.disabled = false;
      });
    }
  });

  return Promise.all([result.reload().catch(function () {}), backups.reload().catch(function () {})]);
}

// ---------------------------------------------------------------- about page

function diagnosticsRows(d) {
  var x = d || {};
  var b = x.build || {};
  function joined(parts, sep) {
    var kept = parts.filter(hasText);
    return kept.length ? kept.join(sep) : '—';
  }
  return [
    ['应用', joined([x.app, x.version], ' ')],
    ['运行形态', x.mode === 'local' ? '单机版' : x.mode ? '网络版' : '—'],
    ['schema', hasText(x.schema_version) ? 'v' + x.schema_version + '，迁移 ' + dash(x.migrations) + ' 条' : '—'],
    ['构建', joined([b.profile, b.compiler], ' · ')],
    ['构建时间', joined([b.date, b.time], ' ')],
    ['数据目录', dash(x.data_dir)],
    ['数据库文件', hasText(x.database_path)
      ? x.database_path + (x.database_bytes === undefined || x.database_bytes === null ? '' : '（' + formatBytes(x.database_bytes) + '）')
      : '—'],
    ['备份目录', dash(x.backup_dir)],
    ['监听', dash(x.listen)],
    ['当前用户', hasText(x.user) ? x.user + (hasText(x.role) ? '（' + x.role + '）' : '') : '—']
  ];
}

function diagnosticsText(d) {
  return diagnosticsRows(d).map(function (r) { return r[0] + '：' + r[1]; }).join('\n');
}

function copyText(text) {
  var clip = global.navigator && global.navigator.clipboard;
  if (clip && typeof clip.writeText === 'function') {
    return clip.writeText(text).catch(function () { return copyBySelection(text); });
  }
  return copyBySelection(text);
}

function copyBySelection(text) {
  return new Promise(function (resolve, reject) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.left = '-9999px';
    document.body.appendChild(area);
    area.select();
    var done = false;
    try { done = document.execCommand('copy'); } catch (e) { done = false; }
    area.remove();
    if (done) resolve(); else reject(new Error('无法写入剪贴板'));
  });
}

function aboutPage(mount) {
  var text = '';
  mount.innerHTML = '<div class="page-head about-head"><img class="about-logo" src="/icons/about-512.png" width="64" height="64" ' +
    'alt="青柚进销存"><div><h2>关于与诊断</h2>' +
    '<div class="page-sub">只读信息，可直接复制贴给维护人员；不包含口令、密钥或会话令牌</div></div>' +
    '<div class="page-actions"><button type="button" class="btn" data-action="copy-diagnostics">复制诊断信息</button></div></div>' +
    '<div class="card"><div class="card-head">诊断信息</div><div data-role="diagnostics"></div></div>' +
    '<div class="card" data-role="update-card"><div class="state loading"><span class="state-text">正在读取更新状态…</span></div></div>';

  var body = mount.querySelector('[data-role="diagnostics"]');
  var diagnostics = cardLoader(body, {
    load: function () { return api('GET', '/api/diagnostics'); },
    isEmpty: function () { return false; },
    show: function (d) {
      text = diagnosticsText(d);
      body.innerHTML = kvTable(diagnosticsRows(d), 'diagnostics-table');
    }
  });

  mount.querySelector('[data-action="copy-diagnostics"]').addEventListener('click', function () {
    if (!text) {
      showNotice('诊断信息尚未读取成功', 'error');
      return;
    }
    copyText(text).then(function () { showNotice('诊断信息已复制', 'ok'); },
      function (err) { showNotice(errorText(err), 'error'); });
  });

  var loading = diagnostics.reload().catch(function () {});
  renderUpdateCard(mount);
  return loading;
}

registerFixedPage('restore', restorePage);
registerFixedPage('about', aboutPage);

exportForTests({
  restoreResultLines: restoreResultLines, precheckRows: precheckRows, diagnosticsRows: diagnosticsRows,
  diagnosticsText: diagnosticsText
});
