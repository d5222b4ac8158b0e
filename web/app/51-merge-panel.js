// ---------------------------------------------------- partner merge panel
// On the customer and supplier pages: merge duplicate trading partners into
// one kept record, and undo recent merges. The panel reads the partners of
// the page's side, the server's duplicate preview and the merge log; after a
// merge or undo the cached list of merged partners is forgotten, so merged
// records leave every list and drop-down at once.

var PARTNER_ORIGIN_TEXT = { AUTO_ARCHIVE: '自动补建', MANUAL: '手工/合并' };

function partnerOriginText(origin) {
  if (origin === null || origin === undefined || origin === '') return '—';
  return PARTNER_ORIGIN_TEXT[origin] || String(origin);
}

function mergePreviewHint(preview) {
  var p = preview || {};
  function n(v) { return Number(v) || 0; }
  return '候选组 ' + n(p.groups) + ' 组（高置信 ' + n(p.high) + '、中高 ' + n(p.medium) + '、仅名称 ' + n(p.name_only) +
    '）。仅名称相同属低置信，不会自动合并，请逐组核对。';
}

// The partners a user may merge: not merged away, enabled.
function mergeablePartners(rows) {
  return (Array.isArray(rows) ? rows : []).filter(function (p) { return p && !p.merged_into && p.status; });
}

function partnerNameOf(partners, id) {
  var found = partners.filter(function (p) { return Number(p.id) === Number(id); })[0];
  return found && found.name ? String(found.name) : '#' + id;
}

// What a merge would do, or the refusal: sourceIds are the ticked rows,
// targetId the chosen one (0: none). The matching reasons come from the
// preview groups that hold one of the sources' names.
function mergePlan(partners, preview, sourceIds, targetId) {
  if (!targetId) return { error: '请选择保留档案' };
  var sources = sourceIds.map(Number).filter(function (id) { return id !== Number(targetId); });
  if (!sources.length) return { error: '请至少勾选一条要并入的档案，且不能只选保留档案' };
  var sourceNames = sources.map(function (id) { return partnerNameOf(partners, id); });
  var targetName = partnerNameOf(partners, targetId);
  var reasons = [];
  var candidates = preview && Array.isArray(preview.candidates) ? preview.candidates : [];
  candidates.forEach(function (group) {
    var rows = Array.isArray(group.rows) ? group.rows : [];
    var hit = rows.some(function (r) { return r && sourceNames.indexOf(String(r.name)) >= 0; });
    if (hit) reasons.push(String(group.match) + '：' + String(group.match_value));
  });
  var reasonText = reasons.length ? reasons.join('；') : '未命中自动候选，按人工选择合并';
  return {
    targetId: Number(targetId),
    sourceIds: sources,
    targetName: targetName,
    question: '将把以下 ' + sources.length + ' 条档案合并到「' + targetName + '」：\n' + sourceNames.join('、') +
      '\n\n预览结果：' + reasonText +
      '\n\n合并后这些档案不再出现在列表与下拉，历史台账、账龄与对账单归到保留档案。确认继续？'
  };
}

function mergeLogStateText(row) {
  return row.undone_at ? '已撤销 ' + row.undone_at : '已合并';
}

// A partner of the merge log as it was when merged: "名称（编码）".
function mergeRecordText(snapshot) {
  var s = snapshot && typeof snapshot === 'object' ? snapshot : {};
  var name = s.name === null || s.name === undefined ? '' : String(s.name);
  var code = s.code === null || s.code === undefined ? '' : String(s.code);
  if (!code) return name;
  return (name || '—') + '（' + code + '）';
}

function mergeLogTargetText(row) {
  var snap = row && row.target_snapshot && typeof row.target_snapshot === 'object' && row.target_snapshot.name !== undefined
    ? row.target_snapshot : { name: row && row.target_name, code: row && row.target_code };
  return mergeRecordText(snap) || '—';
}

function mergeLogSourcesText(row) {
  var list = row && Array.isArray(row.sources_snapshot) ? row.sources_snapshot : [];
  return list.map(mergeRecordText).filter(function (t) { return t !== ''; }).join('、') || '—';
}

// role: "customer" or "supplier"; page: {mount, anchor (the element the
// panel follows), reload (the page's list reload)}.
function mergePanel(role, page) {
  var panel = {
    card: null,
    partners: [],
    preview: null,
    log: [],
    seq: 0
  };

  function close() {
    panel.seq += 1;
    if (panel.card) panel.card.remove();
    panel.card = null;
  }

  function partnersHtml() {
    if (!panel.partners.length) return '<p class="hint">当前没有可合并的档案</p>';
    var rows = panel.partners.map(function (p) {
      return '<tr data-partner-id="' + escapeHtml(p.id) + '">' +
        '<td><input type="checkbox" data-merge-source value="' + escapeHtml(p.id) + '" aria-label="合并"></td>' +
        '<td><input type="radio" name="merge-target-' + role + '" data-merge-target value="' + escapeHtml(p.id) +
        '" aria-label="保留"></td>' +
        clipCell(p.code) + clipCell(p.name) + clipCell(partnerOriginText(p.origin)) + '</tr>';
    }).join('');
    return '<div class="table-scroll"><table class="table"><thead><tr><th>合并</th><th>保留</th><th>编码</th><th>名称</th>' +
      '<th>来源</th></tr></thead><tbody>' + rows + '</tbody></table></div>' +
      '<div class="form-actions"><button type="button" class="btn primary" data-merge-action="merge">合并所选</button></div>' +
      '<p class="hint">先勾选要并入的档案，再选一条作为保留档案</p>';
  }

  function logHtml() {
    if (!panel.log.length) return '<p class="hint">还没有合并记录</p>';
    var rows = panel.log.map(function (r) {
      var action;
      if (r.undone_at) action = '<td>—</td>';
      else if (r.can_undo) action = '<td><button type="button" class="link" data-merge-action="undo">撤销</button></td>';
      else action = '<td><span class="muted" title="' + escapeHtml(r.undo_reason || '') + '">不可撤销</span></td>';
      return '<tr data-log-id="' + escapeHtml(r.id) + '">' + clipCell(r.created_at) +
        clipCell(mergeLogTargetText(r)) + clipCell(mergeLogSourcesText(r)) + clipCell(r.actor) +
        clipCell(mergeLogStateText(r)) + action + '</tr>';
    }).join('');
    return '<div class="table-scroll"><table class="table"><thead><tr><th>时间</th><th>保留档案</th><th>被合并</th>' +
      '<th>执行人</th><th>状态</th><th>操作</th></tr></thead><tbody>' + rows + '</tbody></table></div>';
  }

  function open() {
    close();
    var mine = panel.seq;
    var card = document.createElement('div');
    card.className = 'card merge-panel';
    card.setAttribute('data-role', 'merge-panel');
    card.innerHTML = '<div class="card-head">合并往来单位' +
      '<button type="button" class="btn small" data-merge-action="close">关闭</button></div>' +
      '<p class="hint" data-role="merge-hint">正在读取候选与合并记录…</p>' +
      '<div data-role="merge-body"></div>' +
      '<div class="card-head">最近合并与撤销</div><div data-role="merge-log"></div>';
    page.anchor.insertAdjacentElement('afterend', card);
    panel.card = card;
    return Promise.all([
      api('GET', '/api/partners?role=' + role),
      api('GET', '/api/partners/merge-preview'),
      api('GET', '/api/partners/merge-log?limit=10')
    ]).then(function (answers) {
      if (mine !== panel.seq) return;
      panel.partners = mergeablePartners(answers[0]);
      panel.preview = answers[1] || {};
      panel.log = Array.isArray(answers[2]) ? answers[2] : [];
      card.querySelector('[data-role="merge-hint"]').textContent = mergePreviewHint(panel.preview);
      card.querySelector('[data-role="merge-body"]').innerHTML = partnersHtml();
      card.querySelector('[data-role="merge-log"]').innerHTML = logHtml();
    }, function (err) {
      if (mine !== panel.seq) return;
      card.querySelector('[data-role="merge-hint"]').textContent = '读取失败：' + errorText(err);
    });
  }

  // After a write: forget the merged cache, close, say it, reload the list.
  function done(text) {
    invalidateMergedTraders();
    close();
    showNotice(text, 'ok');
    // The list's reload clears the notice line: say it again once it is done.
    return Promise.resolve(page.reload()).then(function () { showNotice(text, 'ok'); });
  }

  function failed(err) {
    showNotice(errorText(err), 'error');
    // The panel shows the state as it now is, not as it was.
    return open().then(function () { showNotice(errorText(err), 'error'); });
  }

  function merge(button) {
    var ticked = Array.prototype.map.call(panel.card.querySelectorAll('[data-merge-source]:checked'),
      function (el) { return Number(el.value); });
    var chosen = panel.card.querySelector('[data-merge-target]:checked');
    var plan = mergePlan(panel.partners, panel.preview, ticked, chosen ? Number(chosen.value) : 0);
    if (plan.error) { showNotice(plan.error, 'error'); return Promise.resolve(); }
    return askConfirm(plan.question, { okText: '确认合并', cancelText: '取消' }).then(function (yes) {
      if (!yes) return null;
      button.disabled = true;
      return api('POST', '/api/partners/merge', { target_id: plan.targetId, source_ids: plan.sourceIds })
        .then(function (answer) {
          var name = answer && answer.target_name ? answer.target_name : plan.targetName;
          return done('已合并 ' + plan.sourceIds.length + ' 条到「' + name + '」');
        }, failed)
        .finally(function () { button.disabled = false; });
    });
  }

  function undo(logId) {
    var row = panel.log.filter(function (r) { return String(r.id) === String(logId); })[0];
    if (!row) return Promise.resolve();
    return askConfirm('撤销合并到「' + (row.target_name || '') + '」？\n仅在合并后没有新业务写入被合并档案时才允许撤销。',
      { okText: '确认撤销', cancelText: '取消' }).then(function (yes) {
      if (!yes) return null;
      return api('POST', '/api/partners/undo', { log_id: Number(row.id) }).then(function () {
        return done('已撤销合并');
      }, failed);
    });
  }

  page.mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-merge-action]');
    if (!target || !page.mount.contains(target)) return;
    switch (target.getAttribute('data-merge-action')) {
      case 'open': open(); break;
      case 'close': close(); break;
      case 'merge': merge(target); break;
      case 'undo': undo(target.closest('tr[data-log-id]').getAttribute('data-log-id')); break;
      default: break;
    }
  });
  return panel;
}

// The customer and supplier pages get the "合并单位" button; the server
// checks the right again.
function withMergePanel(role) {
  return function (def) {
    var changed = Object.assign({}, def);
    changed.headActions = function () {
      return can('customer.write') ? '<button type="button" class="btn" data-merge-action="open">合并单位</button>' : '';
    };
    changed.extend = function (mount, pageApi) {
      mergePanel(role, { mount: mount, anchor: pageApi.formCard, reload: pageApi.reload });
    };
    return changed;
  };
}

DEFINITION_ADJUSTMENTS.customer = withMergePanel('customer');
DEFINITION_ADJUSTMENTS.supplier = withMergePanel('supplier');

exportForTests({ mergePlan: mergePlan, mergePreviewHint: mergePreviewHint, mergeablePartners: mergeablePartners,
  partnerOriginText: partnerOriginText, mergeLogTargetText: mergeLogTargetText, mergeLogSourcesText: mergeLogSourcesText });
