// --------------------------------------------------- document entry form
// documentPage: the one page behind nine menu entries (receipts, returns,
// issues, other flows, transfers, counts, cost adjustments). This file: the
// kinds' configuration, the form, its pick lists and start warehouses, the
// local draft and the reset. The line table is 31-doc-lines.js; what the
// buttons send, draft editing and the list's row actions are 32-doc-save.js.

var DOC_PAGE_CONFIGS = {
  purchase: { docType: 'PUR_IN', title: '采购入库', subtitle: '保存即审核：同一事务内增加库存并写入库存流水',
    partnerLabel: '供应商', partnerApi: '/api/suppliers', docLabel: '入库' },
  'purchase-return': { docType: 'PUR_RET', title: '采购退货', subtitle: '保存即审核：按退货单价冲减库存并写入库存流水',
    partnerLabel: '供应商', partnerApi: '/api/suppliers', docLabel: '采购退货' },
  sales: { docType: 'SAL_OUT', title: '销售出库', subtitle: '保存即审核：同一事务内扣减库存并写入库存流水',
    partnerLabel: '客户', partnerApi: '/api/customers', docLabel: '出库' },
  'sales-return': { docType: 'SAL_RET', title: '销售退货', subtitle: '保存即审核：按成本单价增加库存并写入库存流水',
    partnerLabel: '客户', partnerApi: '/api/customers', docLabel: '销售退货' },
  'other-in': { docType: 'OTH_IN', title: '其他入库', subtitle: '保存即审核：按录入单价增加库存，不产生应收应付',
    partnerLabel: '备注', partnerApi: '', docLabel: '入库' },
  'other-out': { docType: 'OTH_OUT', title: '其他出库', subtitle: '保存即审核：按当前移动加权平均结转成本，不产生应收应付',
    partnerLabel: '备注', partnerApi: '', docLabel: '出库' },
  transfer: { docType: 'STK_TRF', title: '库存调拨', subtitle: '保存即审核：源仓出库与目标仓入库在同一事务内完成',
    partnerLabel: '备注', partnerApi: '', docLabel: '调拨', twoWarehouse: true },
  stocktake: { docType: 'STK_CNT', title: '库存盘点', subtitle: '保存即审核：明细数量填实盘数，按与账面的差额生成调整流水',
    partnerLabel: '备注', partnerApi: '', docLabel: '盘点' },
  'cost-adjust': { docType: 'CST_ADJ', title: '成本调整单', subtitle: '只调整结存金额、不改数量；仓库与原因逐行填写，审核权限仅管理员',
    partnerLabel: '备注', partnerApi: '', docLabel: '成本调整', costAdjust: true }
};

var BIZ_CATEGORY_CHOICES = { OTH_IN: ['GIFT', 'OPENING', 'OTHER'], OTH_OUT: ['GIFT', 'USAGE', 'LOSS', 'OTHER'] };

function docKindFlags(config) {
  var t = config.docType;
  return {
    other: t === 'OTH_IN' || t === 'OTH_OUT',
    sales: t === 'SAL_OUT' || t === 'SAL_RET',
    twoWarehouse: !!config.twoWarehouse,
    costAdjust: !!config.costAdjust,
    partnerList: !!config.partnerApi,
    zeroQty: t === 'STK_CNT',    // the counted quantity may be 0
    quantitiesOnly: t === 'STK_TRF'   // moves stock at cost: no price, tax or amount
  };
}

// ------------------------------------------------------------ form parts

function optionTags(list, selected, label) {
  return list.map(function (o) {
    return '<option value="' + escapeHtml(o.id) + '"' + (String(o.id) === String(selected) ? ' selected' : '') + '>' +
      escapeHtml(label(o)) + '</option>';
  }).join('');
}

function codeName(o) {
  return [o.code, o.name].filter(function (p) { return p !== null && p !== undefined && p !== ''; }).join(' ');
}

function activeOnly(list) {
  return (list || []).filter(function (o) { return o && o.status !== false; });
}

// Rebuilds a select's options and keeps its choice when still offered.
function refillSelect(select, html, fallback) {
  if (!select) return;
  var previous = select.value;
  select.innerHTML = html;
  if (previous !== '' && select.querySelector('option[value="' + cssEscape(previous) + '"]')) select.value = previous;
  else if (fallback !== undefined) select.value = fallback;
}

function fieldLabel(text, inner, extraClass, hidden) {
  return '<label class="field' + (extraClass ? ' ' + extraClass : '') + '"' + (hidden ? ' hidden' : '') + '><span>' +
    escapeHtml(text) + '</span>' + inner + '</label>';
}

function docHeadHtml(config, flags) {
  var html = fieldLabel(flags.twoWarehouse ? '调出仓库' : '仓库', '<select data-f="warehouse_id"></select>', '', flags.costAdjust);
  if (flags.twoWarehouse) html += fieldLabel('调入仓库', '<select data-f="target_warehouse_id"></select>');
  html += fieldLabel('单据日期', '<input type="date" data-f="doc_date">');
  // Kinds without partners have one note: the document's own 备注 below.
  if (flags.partnerList) html += fieldLabel(config.partnerLabel, '<select data-f="partner_id"></select>');
  if (flags.other) {
    html += fieldLabel('业务类型', '<select data-f="biz_category">' + BIZ_CATEGORY_CHOICES[config.docType].map(function (c) {
      return '<option value="' + c + '">' + escapeHtml(bizCategoryText(c)) + '</option>';
    }).join('') + '</select>');
  }
  if (flags.sales) html += fieldLabel('业务员', '<select data-f="salesperson_id"></select>');
  html += fieldLabel('备注', '<textarea data-f="remark" rows="2" maxlength="200" placeholder="选填，最多 200 个字"></textarea>',
    'doc-remark');
  return html;
}

// ------------------------------------------------------------ the page

function documentPage(mount, config) {
  var flags = docKindFlags(config);
  var writable = can('document.write');
  var canApprove = !flags.costAdjust || can('cost.adjust');
  var doc = {
    config: config,
    flags: flags,
    mount: mount,
    lists: { warehouses: [], partners: [], employees: [] },
    editingId: 0,
    keptPartner: '',   // a stored draft's partner text, sent back unchanged (kinds without partners)
    version: -1,
    requestId: newRequestId(),
    unanswered: false,   // a save with this request id ended without an answer
    dirty: false,
    openedAt: Date.now(),
    list: null,
    ready: false
  };

  mount.innerHTML = '<div class="page-head"><div><h2>' + escapeHtml(config.title) + '</h2>' +
    '<div class="page-sub">' + escapeHtml(config.subtitle) + '</div></div>' +
    '<div class="page-actions"><button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    (writable ? '<div class="card doc-entry" data-role="entry">' +
      '<div data-role="entry-state"></div>' +
      '<div data-role="entry-body" hidden><div class="doc-head">' + docHeadHtml(config, flags) + '</div>' +
      '<div class="table-scroll"><table class="lines' + (flags.quantitiesOnly ? ' qty-only' : '') + '" data-role="lines">' +
      docLinesHeadHtml(flags) + '</table></div>' +
      (flags.costAdjust ? '' : '<div class="doc-totals" data-role="totals"></div>') +
      '<div class="form-actions"><button type="button" class="btn" data-action="add-line">添加明细行</button>' +
      '<button type="button" class="btn" data-action="save-draft">存为草稿</button>' +
      '<button type="button" class="btn primary" data-action="save-approve"' + (canApprove ? '' : ' hidden') +
      '>保存并审核</button>' +
      '<button type="button" class="btn" data-action="cancel-edit" hidden>取消编辑</button></div></div></div>' : '') +
    '<div data-role="list"></div>';

  doc.entry = mount.querySelector('[data-role="entry"]');
  doc.body = mount.querySelector('[data-role="entry-body"]');
  doc.linesBody = doc.entry ? doc.entry.querySelector('[data-role="lines"] tbody') : null;
  doc.list = createDocumentList({
    docType: config.docType,
    mount: mount.querySelector('[data-role="list"]'),
    columns: docListColumns(doc),
    emptyText: '还没有' + config.docLabel + '单',
    amounts: !flags.quantitiesOnly
  });

  doc.field = function (name) { return doc.entry ? doc.entry.querySelector('[data-f="' + name + '"]') : null; };
  var field = doc.field;

  var entryState = doc.entry ? doc.entry.querySelector('[data-role="entry-state"]') : null;
  var pickLoader = entryState ? cardLoader(entryState, {
    load: function () { return loadPickLists(doc); },
    isEmpty: function () { return false; },
    show: function () {
      entryState.innerHTML = '';
      doc.body.hidden = false;
    },
    retry: function () { return reloadPage(true); }
  }) : null;

  // The pick lists and the list side by side: a refused pick list shows in
  // the entry card and leaves the list to load, and the other way round.
  // `report`: show a failure in the notice line too (the first load leaves
  // that to the page mounting).
  function reloadPage(report) {
    return reloadBoth(pickLoader, doc.list, report);
  }
  doc.reloadPage = reloadPage;

  if (doc.entry) bindEntryForm(doc);
  bindDocRowActions(doc);
  mount.querySelector('[data-action="refresh"]').addEventListener('click', function () {
    reloadPage(true).then(function () { showNotice(''); }, function () {});
  });

  if (doc.entry) {
    field('doc_date').value = todayText();
    if (flags.other) field('biz_category').value = 'OTHER';
    setUnsavedGuard(function () { return doc.dirty; });
  }
  return reloadPage(false).then(function () {
    doc.ready = true;
    if (!doc.entry) return null;
    startDraftTimer(function () { saveLocalDraft(doc); });
    // Not waited for: the page is shown first, so the question's answer
    // (and its notice) comes after the page swap.
    offerLocalDraft(doc);
    return null;
  });
}

// Reloads the entry card's pick lists (none without document.write) and the
// list at once; rejects with the first failure once both have ended.
function reloadBoth(pickLoader, list, report) {
  var picks = pickLoader ? pickLoader.reload() : Promise.resolve();
  var listed = list.reload();
  return Promise.all([picks.then(ok, failed), listed.then(ok, failed)]).then(function (outcomes) {
    var err = outcomes[0] || outcomes[1];
    if (!err) return null;
    if (report) showNotice(errorText(err), 'error');
    throw err;
  });
  function ok() { return null; }
  function failed(err) { return err || new Error('读取失败'); }
}

// Pick lists: warehouses, the kind's partners, employees (sales). Items are
// searched as they are typed (25-item-picker.js).
function loadPickLists(doc) {
  var flags = doc.flags;
  var wanted = [api('GET', '/api/warehouses'),
    flags.partnerList ? api('GET', doc.config.partnerApi) : Promise.resolve([]),
    flags.sales ? api('GET', '/api/employees') : Promise.resolve([])];
  return Promise.all(wanted).then(function (answers) {
    doc.lists = {
      warehouses: Array.isArray(answers[0]) ? answers[0] : [],
      partners: Array.isArray(answers[1]) ? answers[1] : [],
      employees: Array.isArray(answers[2]) ? answers[2] : []
    };
    if (doc.entry) fillPickLists(doc);
    return doc.lists;
  });
}

// Every reload rebuilds the selects; a choice still offered stays chosen.
function fillPickLists(doc) {
  var flags = doc.flags;
  var field = doc.field;
  var warehouseHtml = optionTags(activeOnly(doc.lists.warehouses), '', codeName);
  refillSelect(field('warehouse_id'), warehouseHtml);
  if (flags.twoWarehouse) refillSelect(field('target_warehouse_id'), warehouseHtml);
  placeWarehouses(doc);
  if (flags.partnerList) {
    refillSelect(field('partner_id'), '<option value="">不指定</option>' + activeOnly(doc.lists.partners).map(function (p) {
      return '<option value="' + escapeHtml(p.id) + '" data-name="' + escapeHtml(p.name) + '">' + escapeHtml(codeName(p)) + '</option>';
    }).join(''), '');
  }
  if (flags.sales) {
    refillSelect(field('salesperson_id'), '<option value="0">未指定</option>' + doc.lists.employees.map(function (e) {
      return '<option value="' + escapeHtml(e.id) + '">' + escapeHtml(codeName(e) + (e.status === false ? '（停用）' : '')) +
        '</option>';
    }).join(''), '0');
  }
  Array.prototype.forEach.call(doc.linesBody.rows, function (tr) { refreshRowOptions(doc, tr); });
  if (!doc.linesBody.rows.length) addLineRow(doc, null);
  recomputeTotals(doc);
}

// ------------------------------------------------------ form warehouses
// A form starts on the first live warehouse by code among those marked
// 默认仓, else on the first live one by code; a transfer's 调入 on the first
// other live one. A warehouse somebody chose (the user, a stored draft, a
// restored local draft) stays through every rebuild of the selects while
// it is offered (its id in data-chosen); a new or reset form forgets it.

function liveByCode(warehouses) {
  return activeOnly(warehouses).slice().sort(function (a, b) {
    var x = String(a.code);
    var y = String(b.code);
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

// The warehouse a form starts on, and the 调入 of a transfer leaving `fromId`
// (the same one when no other is live: the server then says why not).
function startWarehouseId(warehouses) {
  var live = liveByCode(warehouses);
  var marked = live.filter(function (w) { return w.is_default === true; });
  var pick = marked[0] || live[0];
  return pick ? String(pick.id) : '';
}

function otherWarehouseId(warehouses, fromId) {
  var live = liveByCode(warehouses);
  var others = live.filter(function (w) { return String(w.id) !== String(fromId); });
  var pick = others[0] || live[0];
  return pick ? String(pick.id) : '';
}

function keepsChoice(select) {
  return select.value !== '' && select.getAttribute('data-chosen') === select.value;
}

// Each warehouse select on its choice, else on its start.
function placeWarehouses(doc) {
  var from = doc.field('warehouse_id');
  var to = doc.flags.twoWarehouse ? doc.field('target_warehouse_id') : null;
  if (from && !keepsChoice(from)) {
    from.removeAttribute('data-chosen');
    from.value = startWarehouseId(doc.lists.warehouses);
  }
  if (to && !keepsChoice(to)) {
    to.removeAttribute('data-chosen');
    to.value = otherWarehouseId(doc.lists.warehouses, from.value);
  }
}

// A warehouse a stored or restored draft names (0: none).
function chooseWarehouse(select, id) {
  if (!select || !Number(id)) return;
  select.value = String(id);
  select.setAttribute('data-chosen', String(id));
}

// The user picked a warehouse; an unchosen 调入 follows a new 调出.
function warehouseChosen(doc, select) {
  var name = select.getAttribute('data-f');
  if (name !== 'warehouse_id' && name !== 'target_warehouse_id') return;
  select.setAttribute('data-chosen', select.value);
  if (name === 'warehouse_id') placeWarehouses(doc);
}

function forgetWarehouses(doc) {
  ['warehouse_id', 'target_warehouse_id'].forEach(function (name) {
    var select = doc.field(name);
    if (select) select.removeAttribute('data-chosen');
  });
  placeWarehouses(doc);
}

// The header field a refusal of the server names, or null: the partner, the
// receiving or the issuing warehouse, the date, the note.
function docFaultField(doc, message) {
  var text = String(message || '');
  var f = doc.field;
  if (/供应商|客户|往来单位/.test(text) && f('partner_id')) return f('partner_id');
  if (/调入仓库/.test(text) && f('target_warehouse_id')) return f('target_warehouse_id');
  if (/仓库/.test(text) && !/明细/.test(text) && f('warehouse_id') && !doc.flags.costAdjust) return f('warehouse_id');
  if (/业务员/.test(text) && f('salesperson_id')) return f('salesperson_id');
  if (/日期/.test(text)) return f('doc_date');
  if (/备注/.test(text)) return f('remark');
  return null;
}

// ------------------------------------------------------- form handling

// After a save that cleared the form: the partner where the kind has one,
// else the first line's item.
function focusFormStart(doc) {
  var target = doc.flags.partnerList ? doc.field('partner_id') : doc.linesBody.querySelector('[data-item-text]');
  if (target) target.focus();
}

function bindEntryForm(doc) {
  var entry = doc.entry;
  // Enter in a quantity: the next line, or the next scan (31-doc-lines.js).
  entry.addEventListener('keydown', function (event) {
    if (event.key !== 'Enter' || event.isComposing || event.target.getAttribute('data-l') !== 'qty') return;
    event.preventDefault();
    quantityEnter(doc, event.target);
  });
  entry.addEventListener('input', function (event) {
    doc.dirty = true;
    var tr = event.target.closest('tr[data-line]');
    if (!tr) return;
    clearShortMark(tr);
    if (/^(qty|price|rate)$/.test(event.target.getAttribute('data-l') || '')) {
      paintRow(doc, tr);
      recomputeTotals(doc);
    }
  });
  entry.addEventListener('change', function (event) {
    doc.dirty = true;
    var tr = event.target.closest('tr[data-line]');
    if (!tr) {
      warehouseChosen(doc, event.target);
      return;
    }
    clearShortMark(tr);
    var role = event.target.getAttribute('data-l');
    if (role === 'item' && !doc.flags.costAdjust) applyItem(doc, tr, !tr.hasAttribute('data-stored'));
    else paintRow(doc, tr);
    recomputeTotals(doc);
  });
  entry.addEventListener('click', function (event) {
    var button = event.target.closest('[data-action]');
    if (!button || !entry.contains(button)) return;
    switch (button.getAttribute('data-action')) {
      case 'add-line':
        addLine(doc);
        break;
      case 'remove-line':
        button.closest('tr').remove();
        recomputeTotals(doc);
        doc.dirty = true;
        break;
      case 'save-draft':
        saveDocument(doc, true, button);
        break;
      case 'save-approve':
        saveDocument(doc, false, button);
        break;
      case 'cancel-edit':
        resetDocForm(doc);
        showNotice('');
        break;
      default:
        break;
    }
  });
}

// The header as the request body takes it (the lines are added by the save).
function docHeaderBody(doc) {
  var f = doc.field;
  var flags = doc.flags;
  var partnerSelect = f('partner_id');
  var chosen = partnerSelect && partnerSelect.selectedOptions[0];
  return {
    doc_type: doc.config.docType,
    warehouse_id: flags.costAdjust ? 0 : Number(f('warehouse_id').value) || 0,
    target_warehouse_id: flags.twoWarehouse ? Number(f('target_warehouse_id').value) || 0 : 0,
    doc_date: f('doc_date').value,
    partner_id: partnerSelect ? Number(partnerSelect.value) || 0 : 0,
    partner: partnerSelect ? (chosen && chosen.value ? chosen.getAttribute('data-name') || '' : '') : doc.keptPartner || '',
    biz_category: flags.other ? f('biz_category').value : '',
    salesperson_id: flags.sales ? Number(f('salesperson_id').value) || 0 : 0,
    remark: f('remark').value.trim()
  };
}

// Back to entering a new document: new request id, empty lines, today, the
// start warehouses.
function resetDocForm(doc) {
  var f = doc.field;
  doc.editingId = 0;
  doc.version = -1;
  doc.requestId = newRequestId();
  doc.unanswered = false;
  doc.dirty = false;
  clearDraft(doc.config.docType);
  clearVersionConflict(doc.entry);
  doc.entry.querySelector('[data-action="cancel-edit"]').hidden = true;
  doc.keptPartner = '';
  if (f('partner_id')) f('partner_id').value = '';
  if (doc.flags.other) f('biz_category').value = 'OTHER';
  if (doc.flags.sales) f('salesperson_id').value = '0';
  forgetWarehouses(doc);
  f('remark').value = '';
  f('doc_date').value = todayText();
  rebuildLines(doc, []);
  // A narrow screen showed the last figures typed: the new lines start again
  // at their item field.
  var scroller = doc.linesBody.closest('.table-scroll');
  if (scroller) scroller.scrollLeft = 0;
  focusFormStart(doc);
}

// ------------------------------------------------------------ local draft

function draftForm(doc) {
  var f = doc.field;
  var body = docHeaderBody(doc);
  return {
    warehouse_id: body.warehouse_id,
    target_warehouse_id: body.target_warehouse_id,
    doc_date: body.doc_date,
    partner: f('partner_id') ? '' : doc.keptPartner || '',
    partner_id: body.partner_id,
    biz_category: body.biz_category,
    salesperson_id: body.salesperson_id,
    remark: body.remark,
    lines: Array.prototype.map.call(doc.linesBody.rows, rowTexts).filter(function (t) { return t.item_id; }).map(function (t) {
      return doc.flags.costAdjust
        ? { item_id: Number(t.item_id), warehouse_id: Number(t.warehouse_id) || 0, adjust: t.adjust.trim(), reason: t.reason.trim() }
        : { item_id: Number(t.item_id), qty: t.qty.trim(), price: t.price, tax_rate: t.rate, tax_included: t.included };
    })
  };
}

function saveLocalDraft(doc) {
  if (!doc.entry || doc.editingId || !doc.dirty) return;
  writeDraft(doc.config.docType, { savedAt: Date.now(), enteredAt: doc.openedAt, form: draftForm(doc) });
}

function draftTimeText(ms) {
  var d = new Date(ms);
  return pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

function offerLocalDraft(doc) {
  var draft = readDraft(doc.config.docType);
  if (!draft) return null;
  if (!(Number(draft.savedAt) > Number(draft.enteredAt))) {
    clearDraft(doc.config.docType);
    return null;
  }
  return askConfirm('发现「' + doc.config.title + '」未提交的本地草稿（保存于 ' + draftTimeText(Number(draft.savedAt)) +
    '），是否恢复？', { okText: '恢复', cancelText: '放弃' }).then(function (yes) {
    if (!yes) {
      clearDraft(doc.config.docType);
      return;
    }
    applyLocalDraft(doc, draft.form);
    showNotice('已恢复本地草稿，可继续填写', 'ok');
  });
}

function applyLocalDraft(doc, form) {
  var f = doc.field;
  var flags = doc.flags;
  doc.editingId = 0;
  doc.version = -1;
  doc.requestId = newRequestId();
  doc.unanswered = false;
  doc.entry.querySelector('[data-action="cancel-edit"]').hidden = true;
  chooseWarehouse(f('warehouse_id'), form.warehouse_id);
  if (flags.twoWarehouse) chooseWarehouse(f('target_warehouse_id'), form.target_warehouse_id);
  if (form.doc_date) f('doc_date').value = String(form.doc_date);
  doc.keptPartner = !f('partner_id') && typeof form.partner === 'string' ? form.partner : '';
  if (f('partner_id')) f('partner_id').value = Number(form.partner_id) ? String(form.partner_id) : '';
  if (flags.other) f('biz_category').value = form.biz_category || 'OTHER';
  if (flags.sales) f('salesperson_id').value = String(Number(form.salesperson_id) || 0);
  f('remark').value = typeof form.remark === 'string' ? form.remark : '';
  var lines = (Array.isArray(form.lines) ? form.lines : []).map(function (l) {
    if (flags.costAdjust) {
      return { item_id: l.item_id, warehouse_id: l.warehouse_id, adjust_cents: moneyTextToCents(l.adjust, true) || 0,
        adjust_reason: l.reason || '' };
    }
    var q = parseQty(l.qty, true);
    return { item_id: l.item_id, qty: qtyText(BigInt(q === null ? '0' : q)), price_cents: moneyTextToCents(l.price) || 0,
      tax_rate_bp: percentTextToBp(l.tax_rate) || 0, price_includes_tax: !!l.tax_included };
  });
  rebuildLines(doc, lines);
  doc.dirty = true;
}

Object.keys(DOC_PAGE_CONFIGS).forEach(function (key) {
  registerFixedPage(key, function (mount) { return documentPage(mount, DOC_PAGE_CONFIGS[key]); });
});

exportForTests({
  docKindFlags: docKindFlags, DOC_PAGE_CONFIGS: DOC_PAGE_CONFIGS, startWarehouseId: startWarehouseId,
  otherWarehouseId: otherWarehouseId
});
