// ------------------------------------------ document saving and row actions
// What "存为草稿" and "保存并审核" send, the credit-limit resubmission, the
// check of a save that reused the id of an unanswered one, opening a stored
// draft for editing, the list's columns and the buttons of each listed
// document. A form keeps one request id for every attempt (the request
// function's resend, the credit resubmission), so the server never stores
// one form twice; the id changes only when the form starts afresh.

var DOC_STATUS_TEXT = { APPROVED: '已审核', DRAFT: '草稿', VOIDED: '已作废' };

function docStatusText(status) {
  return Object.prototype.hasOwnProperty.call(DOC_STATUS_TEXT, status) ? DOC_STATUS_TEXT[status] : String(status || '');
}

// Printing comes from its own file; its buttons show once it is there.
function printingAvailable() {
  return typeof printTarget === 'function' && typeof exportPdfTarget === 'function';
}

function docPrintPath(docType, id) {
  return '/api/print/render?target_type=DOC&target_key=' + encodeURIComponent(docType) + '&doc_id=' + encodeURIComponent(id);
}

// The buttons of one listed document: [action, label, danger].
// who: {writable (document.write), canApprove (the kind's approval right),
// printable}.
function docRowActions(status, who) {
  var actions = [];
  if (who.printable) actions.push(['print', '打印'], ['pdf', '导出 PDF']);
  actions.push(['csv', 'CSV'], ['xlsx', 'Excel']);
  if (!who.writable) return actions;
  if (status === 'DRAFT') {
    if (who.canApprove) actions.push(['approve', '审核'], ['edit', '编辑'], ['delete', '删除', true]);
    else actions.push(['edit', '编辑']);
  } else if (status === 'APPROVED' && who.canApprove) {
    actions.push(['reverse', '反审核', true]);
  }
  return actions;
}

function rowButtonsHtml(actions) {
  return actions.map(function (a) {
    return '<button type="button" class="link' + (a[2] ? ' danger' : '') + '" data-row="' + a[0] + '">' +
      escapeHtml(a[1]) + '</button>';
  }).join('');
}

function docListColumns(doc) {
  var config = doc.config;
  var flags = doc.flags;
  var who = {
    writable: can('document.write'),
    canApprove: !flags.costAdjust || can('cost.adjust'),
    printable: printingAvailable()
  };
  var columns = [
    { title: '单据号', text: function (r) { return r.doc_no; } },
    { title: '日期', text: function (r) { return r.doc_date; } },
    { title: flags.twoWarehouse ? '调出仓库' : '仓库', text: function (r) { return r.warehouse_name; } }
  ];
  if (flags.twoWarehouse) columns.push({ title: '调入仓库', text: function (r) { return r.target_warehouse_name || '—'; } });
  // Kinds without partners list their note; older ones kept it in the partner text.
  columns.push(flags.partnerList
    ? { title: config.partnerLabel, text: function (r) { return r.customer || '—'; } }
    : { title: '备注', text: function (r) { return r.remark || r.customer || '—'; } });
  if (flags.other) columns.push({ title: '业务类型', text: function (r) { return bizCategoryText(r.biz_category) || '—'; } });
  if (flags.sales) columns.push({ title: '业务员', text: function (r) { return r.salesperson_name || '未指定'; } });
  columns.push({ title: '数量', num: true, text: function (r) { return flags.costAdjust ? '—' : qtyText(r.total_qty); } });
  // A transfer moves stock at cost: it has no amount of its own.
  if (!flags.quantitiesOnly) {
    columns.push({ title: '金额（元）', num: true, text: function (r) { return money(r.total_amount_cents); } });
  }
  columns.push(
    { title: '状态', text: function (r) { return docStatusText(r.status); } },
    { title: '操作', actions: true, cell: function (r) { return rowButtonsHtml(docRowActions(r.status, who)); } }
  );
  return columns;
}

// ---------------------------------------------------------------- saving

function stripFullStop(text) {
  return String(text || '').replace(/[。.]\s*$/, '');
}

// Did the stored document come from what this save sent? A resent request
// id returns the first document whatever the body, so an edit made after an
// unanswered attempt is not in it.
function submissionMatches(detail, body, asDraft) {
  if (!detail || detail.status !== (asDraft ? 'DRAFT' : 'APPROVED')) return false;
  var got = Array.isArray(detail.lines) ? detail.lines : [];
  if (got.length !== body.lines.length) return false;
  return body.lines.every(function (sent, i) {
    var line = got[i] || {};
    if (Number(line.item_id) !== sent.item_id) return false;
    if (body.doc_type === 'CST_ADJ') {
      return Number(line.warehouse_id) === sent.warehouse_id && Number(line.adjust_cents) === sent.adjust_cents &&
        String(line.adjust_reason) === sent.adjust_reason;
    }
    return parseQty(line.qty, true) === parseQty(sent.qty, true) && Number(line.price_cents) === sent.price_cents &&
      Number(line.tax_rate_bp) === sent.tax_rate_bp && !!line.price_includes_tax === sent.price_includes_tax;
  });
}

function submitDocument(doc, body, asDraft, confirmCredit) {
  if (doc.editingId) {
    var id = doc.editingId;
    return api('PUT', '/api/documents/' + id, Object.assign({}, body, { version: doc.version })).then(function (detail) {
      if (detail && detail.version !== undefined) doc.version = detail.version;
      if (asDraft) return null;
      return api('POST', '/api/documents/' + id + '/approve' + (confirmCredit ? '?confirm_credit=1' : ''),
        { version: doc.version }).then(function (approved) {
        if (approved && approved.version !== undefined) doc.version = approved.version;
        return null;
      });
    });
  }
  return api('POST', '/api/documents', Object.assign({}, body,
    { save_as_draft: asDraft, confirm_credit: confirmCredit, request_id: doc.requestId }));
}

var SAVE_CANCELLED = {};

// A refused save: the message in the notice (which stays in view however far
// the form is scrolled) and the focus on the field at fault, where one is.
function showSaveFault(message, field) {
  showNotice(message, 'error');
  if (!field) return;
  field.focus();
  if (field.scrollIntoView) field.scrollIntoView({ block: 'nearest' });
}

var DOC_SAVE_TEXTS = { draftNew: '已存为草稿：', approvedNew: '已保存并审核：', draftEdited: '草稿已保存',
  approvedEdited: '已保存并审核' };

function saveDocument(doc, asDraft, button) {
  if (!bizDateAccepted(doc.field('doc_date'), doc.flags.order ? '订单日期' : '单据日期')) return Promise.resolve();
  var collected = collectLines(doc);
  if (collected.error) {
    showSaveFault(collected.error, collected.focus);
    return Promise.resolve();
  }
  var body = docHeaderBody(doc);
  body.lines = collected.lines;
  var buttons = doc.entry.querySelectorAll('.form-actions button');
  Array.prototype.forEach.call(buttons, function (b) { b.disabled = true; });
  var recheck = doc.unanswered && !doc.editingId;
  var editing = doc.editingId;
  return submitDocument(doc, body, asDraft, false).catch(function (err) {
    if (err.code !== 'CREDIT_LIMIT_WARNING') throw err;
    return askConfirm(stripFullStop(err.message) + '。仍要继续审核吗？', { okText: '继续出库', cancelText: '取消' })
      .then(function (yes) { return yes ? submitDocument(doc, body, asDraft, true) : SAVE_CANCELLED; });
  }).then(function (answer) {
    if (answer === SAVE_CANCELLED) return null;
    var checked = recheck && answer && answer.id
      ? api('GET', '/api/documents/' + answer.id).then(function (detail) {
        if (submissionMatches(detail, body, asDraft)) return true;
        showNotice('该单已按先前的提交保存为 ' + detail.doc_no + '（' + docStatusText(detail.status) +
          '），本次修改未写入，请在列表中核对', 'error');
        // The form's content is still unsaved: a new save is a new document.
        doc.requestId = newRequestId();
        doc.unanswered = false;
        doc.list.reload().catch(function () {});
        return false;
      })
      : Promise.resolve(true);
    return checked.then(function (ok) {
      if (!ok) return null;
      var texts = doc.saveTexts || DOC_SAVE_TEXTS;
      var text = answer
        ? (asDraft ? texts.draftNew : texts.approvedNew) + answer.doc_no
        : (asDraft ? texts.draftEdited : texts.approvedEdited);
      resetDocForm(doc);
      return doc.reloadPage(true).then(function () {
        showNotice(text, 'ok');
        if (!document.activeElement || document.activeElement === document.body) focusFormStart(doc);
      }, function () {});
    });
  }, function (err) {
    // A draft changed by someone else: the form keeps its lines and offers
    // the stored draft.
    if (isVersionConflict(err) && editing) {
      showVersionConflict(doc.entry, function () { return openDraftForEditing(doc, editing, true); });
      doc.list.reload().catch(function () {});
      return;
    }
    // Without an answer the id may have been stored: the next save checks.
    if (err.network && !editing) doc.unanswered = true;
    showSaveFault(errorText(err), markShortLines(doc, err) || docFaultField(doc, errorText(err)));
    if (err.network && editing) doc.list.reload().catch(function () {});
  }).finally(function () {
    Array.prototype.forEach.call(buttons, function (b) { b.disabled = false; });
  });
}

// ------------------------------------------------------- draft editing

// `strict`: a failure rejects (the conflict bar's button reports it).
function openDraftForEditing(doc, id, strict) {
  if (!doc.entry) return Promise.resolve();
  return api('GET', '/api/documents/' + id).then(function (d) {
    if (d.status !== 'DRAFT') throw new Error('单据 ' + d.doc_no + ' 已不是草稿，不能再编辑');
    var f = doc.field;
    var flags = doc.flags;
    clearVersionConflict(doc.entry);
    doc.editingId = Number(id);
    doc.version = d.version === undefined || d.version === null ? -1 : d.version;
    if (!flags.costAdjust) chooseWarehouse(f('warehouse_id'), d.warehouse_id);
    f('doc_date').value = d.doc_date || '';
    if (flags.twoWarehouse) chooseWarehouse(f('target_warehouse_id'), d.target_warehouse_id);
    doc.keptPartner = f('partner_id') ? '' : d.partner || '';
    if (f('partner_id')) f('partner_id').value = Number(d.partner_id) ? String(d.partner_id) : '';
    if (flags.other) f('biz_category').value = d.biz_category || 'OTHER';
    if (flags.sales) f('salesperson_id').value = String(Number(d.salesperson_id) || 0);
    f('remark').value = d.remark || '';
    rebuildLines(doc, Array.isArray(d.lines) ? d.lines : []);
    doc.dirty = false;
    doc.entry.querySelector('[data-action="cancel-edit"]').hidden = false;
    if (doc.entry.scrollIntoView) doc.entry.scrollIntoView({ behavior: 'smooth', block: 'start' });
    showNotice('正在编辑草稿 ' + d.doc_no, 'ok');
  }).catch(function (err) {
    if (strict) throw err;
    showNotice(errorText(err), 'error');
  });
}

// ---------------------------------------------------------- row actions

// A write the page never resends (its version or state check would refuse
// the second): without a clear answer the lists are read again at once, so
// the user sees whether it landed.
function rowWriteFailed(reload) {
  return function (err) {
    showNotice(errorText(err), 'error');
    if (err && err.network) reload();
  };
}

function runDocRowAction(doc, action, id, row) {
  var kind = doc.config.docType;
  var reloadAll = function () { return doc.reloadPage(true).catch(function () {}); };
  var failed = rowWriteFailed(function () { doc.list.reload().catch(function () {}); });
  switch (action) {
    case 'print':
      if (printingAvailable()) return Promise.resolve(printTarget(docPrintPath(kind, id)));
      return Promise.resolve();
    case 'pdf':
      if (printingAvailable()) return Promise.resolve(exportPdfTarget(docPrintPath(kind, id), row ? row.doc_no : ''));
      return Promise.resolve();
    case 'csv':
      return reportExport(downloadCsv('/api/documents/' + id + '/export?format=csv'), '已导出 CSV');
    case 'xlsx':
      return reportExport(downloadXlsx('/api/documents/' + id + '/export?format=xlsx'), '已导出 Excel');
    case 'edit':
      return openDraftForEditing(doc, id);
    case 'approve':
      return askConfirm('审核后才会写库存流水，确认继续？', { okText: '确定', cancelText: '取消' }).then(function (yes) {
        if (!yes) return null;
        return api('POST', '/api/documents/' + id + '/approve', row ? { version: row.version } : {}).then(function () {
          return reloadAll().then(function () { showNotice('已审核', 'ok'); });
        }, failed);
      });
    case 'reverse':
      return askConfirm('反审核会生成反向库存流水，确认继续？', { okText: '确定', cancelText: '取消' }).then(function (yes) {
        if (!yes) return null;
        return api('POST', '/api/documents/' + id + '/reverse', row ? { version: row.version } : {}).then(function () {
          return reloadAll().then(function () { showNotice('已反审核', 'ok'); });
        }, failed);
      });
    case 'delete':
      return askConfirm('确认删除这张草稿？', { okText: '确定', cancelText: '取消' }).then(function (yes) {
        if (!yes) return null;
        return api('DELETE', '/api/documents/' + id + (row ? '?version=' + encodeURIComponent(row.version) : '')).then(function () {
          if (doc.editingId === Number(id)) resetDocForm(doc);
          return reloadAll().then(function () { showNotice('草稿已删除', 'ok'); });
        }, failed);
      });
    default:
      return Promise.resolve();
  }
}

function bindDocRowActions(doc) {
  doc.list.table.addEventListener('click', function (event) {
    var button = event.target.closest('[data-row]');
    if (!button || button.disabled) return;
    var tr = button.closest('tr[data-id]');
    var id = Number(tr.getAttribute('data-id'));
    button.disabled = true;
    Promise.resolve(runDocRowAction(doc, button.getAttribute('data-row'), id, doc.list.rowById(id)))
      .catch(function (err) { showNotice(errorText(err), 'error'); })
      .finally(function () { button.disabled = false; });
  });
}

exportForTests({
  docRowActions: docRowActions, submissionMatches: submissionMatches, docStatusText: docStatusText,
  docPrintPath: docPrintPath
});
