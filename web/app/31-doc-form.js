// --------------------------------------------------- document entry form
// documentPage: the one page behind nine menu entries (receipts, returns,
// issues, other flows, transfers, counts, cost adjustments). This file: the
// kinds' configuration, the form and its pick lists, the line table with its
// exact figures, the lines a save sends, the local draft and the reset.
// What the buttons send, draft editing and the list's row actions are in
// 32-doc-save.js.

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
    zeroQty: t === 'STK_CNT'    // the counted quantity may be 0
  };
}

// ----------------------------------------------------------- line figures

function emptyAsZero(text) {
  var t = text === null || text === undefined ? '' : String(text).trim();
  return t === '' ? '0' : t;
}

// One line's figures from the texts of its row, exactly: no JavaScript
// number ever holds a price, a rate or an amount. q is parseQty with zero
// allowed (ten-thousandths, text) or null; price and rate come from their
// decimal text rounded half away from zero to cents and basis points (null
// when the text is no number); amount = q × price, tax on whole cents.
function lineFigures(texts) {
  var q = parseQty(texts.qty, true);
  var priceBig = scaledDecimal(emptyAsZero(texts.price), 2, { round: true });
  var rateBig = scaledDecimal(emptyAsZero(texts.rate), 2, { round: true });
  var amount = q === null || priceBig === null ? null : divRoundHalfAway(BigInt(q) * priceBig, 10000n);
  var tax = 0n;
  if (amount !== null && rateBig !== null && rateBig !== 0n) {
    tax = texts.included
      ? divRoundHalfAway(amount * rateBig, 10000n + rateBig)
      : divRoundHalfAway(amount * rateBig, 10000n);
  }
  var total = amount === null ? 0n : (texts.included ? amount : amount + tax);
  return {
    qty: q,
    priceCents: safeNumber(priceBig),
    rateBp: safeNumber(rateBig),
    amount: amount,
    tax: tax,
    total: total,
    amountText: amount === null ? '—' : money(amount),
    taxText: money(tax),
    totalText: money(total)
  };
}

// The totals line over every row's figures; an invalid quantity counts 0.
function linesTotalText(figures) {
  var qty = 0n;
  var amount = 0n;
  var tax = 0n;
  var total = 0n;
  figures.forEach(function (f) {
    if (f.qty !== null) qty += BigInt(f.qty);
    if (f.amount !== null) amount += f.amount;
    tax += f.tax;
    total += f.total;
  });
  return '合计数量 ' + qtyText(qty) + '，金额 ' + money(amount) + '，税额 ' + money(tax) + '，价税合计 ' + money(total);
}

// The totals line of the rows' texts: a row without an item (the one kept
// open for the scanner) is no line yet and counts in no total.
function rowsTotalText(textsList) {
  return linesTotalText(textsList.filter(function (t) { return String(t.item_id || '') !== ''; }).map(lineFigures));
}

// The line a save sends for one row's texts, or the refusal of its first
// failing check. Quantities travel as decimal text, money as cents.
function lineFromTexts(texts, docType) {
  var itemId = Number(texts.item_id) || 0;
  if (docType === 'CST_ADJ') {
    var adjust = String(texts.adjust === undefined || texts.adjust === null ? '' : texts.adjust).trim();
    var cents = adjust === '' ? null : moneyTextToCents(adjust, true);
    var warehouseId = Number(texts.warehouse_id) || 0;
    if (!itemId || !warehouseId || cents === null || cents === 0) return { error: '请检查明细行的商品、仓库与调整金额' };
    var reason = String(texts.reason || '').trim();
    if (reason === '') return { error: '请填写调整原因' };
    return { line: { item_id: itemId, qty: '0', price_cents: 0, warehouse_id: warehouseId, adjust_cents: cents,
      adjust_reason: reason } };
  }
  var q = parseQty(texts.qty, docType === 'STK_CNT');
  if (!itemId || q === null) return { error: '请检查明细行的商品与数量' };
  var f = lineFigures(texts);
  if (f.priceCents === null) return { error: '单价必须是不小于 0 的数字' };
  if (docType === 'SAL_ORDER' || docType === 'PUR_ORDER') {
    return { line: { item_id: itemId, qty: qtyText(BigInt(q)), price_cents: f.priceCents } };
  }
  if (f.rateBp === null || f.rateBp > 10000) return { error: '税率应在 0–100 之间' };
  return { line: { item_id: itemId, qty: qtyText(BigInt(q)), price_cents: f.priceCents, tax_rate_bp: f.rateBp,
    price_includes_tax: !!texts.included } };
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

function docLinesHeadHtml(flags) {
  var titles = flags.costAdjust ? ['商品', '仓库', '调整金额（元）', '调整原因', '']
    : flags.order ? ['商品', '数量', '单价（元）', '金额（元）', '']
      : ['商品', '数量', '单价（元）', '金额（录入价）', '税率（%）', '含税', '税额（元）', '价税合计（元）', ''];
  return '<thead><tr>' + titles.map(function (t) { return '<th>' + escapeHtml(t) + '</th>'; }).join('') +
    '</tr></thead><tbody></tbody>';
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
      '<div class="table-scroll"><table class="lines" data-role="lines">' + docLinesHeadHtml(flags) + '</table></div>' +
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
    emptyText: '还没有' + config.docLabel + '单'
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
  var warehouses = activeOnly(doc.lists.warehouses);
  var warehouseHtml = optionTags(warehouses, '', codeName);
  refillSelect(field('warehouse_id'), warehouseHtml);
  if (flags.twoWarehouse) {
    var first = !field('target_warehouse_id').options.length;
    refillSelect(field('target_warehouse_id'), warehouseHtml);
    if (first && warehouses.length > 1) field('target_warehouse_id').value = String(warehouses[1].id);
  }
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

// ------------------------------------------------------------- line rows

// A line's item field; Enter there moves on to the quantity (the adjustment
// on cost-adjustment lines).
function lineItemHtml(doc, itemId) {
  return itemPickerHtml('data-l="item"', itemId, { next: doc.flags.costAdjust ? '[data-l="adjust"]' : '[data-l="qty"]' });
}

// A row the user never filled: no item and the new row's other values. A
// save passes over it, so the row Enter adds after the last never blocks one.
function blankLine(texts, docType) {
  if (String(texts.item_id || '') !== '') return false;
  if (docType === 'CST_ADJ') {
    var adjust = String(texts.adjust || '').trim();
    return (adjust === '' || moneyTextToCents(adjust, true) === 0) && String(texts.reason || '').trim() === '';
  }
  var qty = String(texts.qty || '').trim();
  var price = String(texts.price || '').trim();
  return (qty === '' || qty === '1') && (price === '' || moneyTextToCents(price) === 0);
}

// A row of the line table; `line` is a stored line or a restored draft line
// (it keeps its own tax rate when the item changes), or null for a new row.
function addLineRow(doc, line) {
  var tr = document.createElement('tr');
  tr.setAttribute('data-line', '');
  if (line) tr.setAttribute('data-stored', '');
  var itemId = line ? line.item_id : '';
  var remove = '<td><button type="button" class="link danger" data-action="remove-line">移除</button></td>';
  if (doc.flags.costAdjust) {
    tr.innerHTML = '<td>' + lineItemHtml(doc, itemId) + '</td>' +
      '<td><select data-l="warehouse">' + optionTags(activeOnly(doc.lists.warehouses), line ? line.warehouse_id : '', codeName) +
      '</select></td>' +
      '<td><input type="text" inputmode="decimal" data-l="adjust" value="' +
      escapeHtml(line ? money(line.adjust_cents) : '0.00') + '"></td>' +
      '<td><input type="text" data-l="reason" maxlength="100" placeholder="调整原因" value="' +
      escapeHtml(line ? line.adjust_reason || '' : '') + '"></td>' + remove;
  } else {
    tr.innerHTML = '<td>' + lineItemHtml(doc, itemId) + '</td>' +
      '<td class="qty-cell"><input type="text" inputmode="decimal" data-l="qty" value="' +
      escapeHtml(line ? qtyText(line.qty) : '') + '"> <span class="unit-hint" data-l="unit"></span></td>' +
      '<td><input type="number" min="0" step="0.01" data-l="price" value="' +
      escapeHtml(line ? money(line.price_cents) : '0.00') + '"></td>' +
      '<td class="num" data-l="amount">—</td>' +
      (doc.flags.order ? '' : '<td><input type="number" min="0" max="100" step="0.01" data-l="rate" value="' +
        escapeHtml(line ? bpPercentText(line.tax_rate_bp) : '0') + '"></td>' +
        '<td><input type="checkbox" data-l="included"' + (line && line.price_includes_tax ? ' checked' : '') + '></td>' +
        '<td class="num" data-l="tax">0.00</td><td class="num" data-l="total">0.00</td>') + remove;
  }
  doc.linesBody.appendChild(tr);
  if (!doc.flags.costAdjust) applyItem(doc, tr, !line);
  return tr;
}

// The item's unit after the quantity; a new row also takes its tax rate. A
// row shows no quantity until it has an item, which then starts at 1.
function applyItem(doc, tr, takeRate) {
  var itemId = tr.querySelector('[data-l="item"]').value;
  var item = cachedItem(itemId);
  tr.querySelector('[data-l="unit"]').textContent = item && item.unit ? item.unit : '';
  var qty = tr.querySelector('[data-l="qty"]');
  if (itemId && qty.value.trim() === '') qty.value = '1';
  if (takeRate && tr.querySelector('[data-l="rate"]')) tr.querySelector('[data-l="rate"]').value = bpPercentText(item && item.tax_rate_bp ? item.tax_rate_bp : 0);
  recomputeRow(tr);
}

function refreshRowOptions(doc, tr) {
  var text = tr.querySelector('[data-item-text]');
  if (text && document.activeElement !== text) refreshPickerText(text);
  var warehouse = tr.querySelector('[data-l="warehouse"]');
  if (warehouse) refillSelect(warehouse, optionTags(activeOnly(doc.lists.warehouses), '', codeName));
}

function rowTexts(tr) {
  function v(name) { var el = tr.querySelector('[data-l="' + name + '"]'); return el ? el.value : ''; }
  var included = tr.querySelector('[data-l="included"]');
  return {
    item_id: v('item'), qty: v('qty'), price: v('price'), rate: v('rate'), included: !!(included && included.checked),
    warehouse_id: v('warehouse'), adjust: v('adjust'), reason: v('reason')
  };
}

function recomputeRow(tr) {
  if (!tr.querySelector('[data-l="qty"]')) return null;
  var f = lineFigures(rowTexts(tr));
  tr.querySelector('[data-l="amount"]').textContent = f.amountText;
  var tax = tr.querySelector('[data-l="tax"]');
  if (tax) tax.textContent = f.taxText;
  var total = tr.querySelector('[data-l="total"]');
  if (total) total.textContent = f.totalText;
  return f;
}

function recomputeTotals(doc) {
  var totals = doc.entry ? doc.entry.querySelector('[data-role="totals"]') : null;
  if (!totals) return;
  totals.innerHTML = keptTogetherHtml(rowsTotalText(Array.prototype.map.call(doc.linesBody.rows, rowTexts)));
}

// "label figure，label figure": each label stays on one line with its figure;
// a narrow screen breaks the line only after a "，".
function keptTogetherHtml(text) {
  return String(text).split('，').map(function (part) {
    return '<span class="kept-together">' + escapeHtml(part) + '</span>';
  }).join('，');
}

// Stored or restored lines name their items by id: the rows show at once
// and take the items' texts and units when those are read.
function rebuildLines(doc, lines) {
  rememberLineItems(lines);
  doc.linesBody.innerHTML = '';
  (lines || []).forEach(function (line) { addLineRow(doc, line); });
  if (!doc.linesBody.rows.length) addLineRow(doc, null);
  recomputeTotals(doc);
  var body = doc.linesBody;
  return loadItemsById((lines || []).map(function (l) { return l.item_id; })).then(function () {
    Array.prototype.forEach.call(body.rows, function (tr) {
      refreshRowOptions(doc, tr);
      var unit = tr.querySelector('[data-l="unit"]');
      var item = knownItem(tr.querySelector('[data-l="item"]').value);
      if (unit) unit.textContent = item && item.unit ? item.unit : '';
    });
  }, function (err) { showNotice(errorText(err), 'error'); });
}

// The field of a line a refusal of lineFromTexts points at.
function lineFaultField(texts, error) {
  if (String(texts.item_id || '') === '') return 'item';
  if (/单价/.test(error)) return 'price';
  if (/税率/.test(error)) return 'rate';
  if (/原因/.test(error)) return 'reason';
  if (/仓库/.test(error) && !(Number(texts.warehouse_id) > 0)) return 'warehouse';
  return /调整金额/.test(error) ? 'adjust' : 'qty';
}

// Every row's line, or the first refusal (shown as an error notice) with the
// field at fault (`focus`).
function collectLines(doc) {
  var rows = Array.prototype.slice.call(doc.linesBody.rows);
  var lines = [];
  for (var i = 0; i < rows.length; i++) {
    var texts = rowTexts(rows[i]);
    if (blankLine(texts, doc.config.docType)) continue;
    var r = lineFromTexts(texts, doc.config.docType);
    if (r.error) {
      var field = lineFaultField(texts, r.error);
      return { error: r.error, focus: rows[i].querySelector(field === 'item' ? '[data-item-text]' : '[data-l="' + field + '"]') };
    }
    lines.push(r.line);
  }
  if (!lines.length) return { error: '请至少添加一行明细', focus: doc.linesBody.querySelector('[data-item-text]') };
  return { lines: lines };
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

// A new empty line at the end, its item field focused.
function addLine(doc) {
  var tr = addLineRow(doc, null);
  recomputeTotals(doc);
  doc.dirty = true;
  tr.querySelector('[data-item-text]').focus();
  return tr;
}

// After a save that cleared the form: the partner where the kind has one,
// else the first line's item.
function focusFormStart(doc) {
  var target = doc.flags.partnerList ? doc.field('partner_id') : doc.linesBody.querySelector('[data-item-text]');
  if (target) target.focus();
}

function bindEntryForm(doc) {
  var entry = doc.entry;
  // Enter in the last line's quantity adds a line.
  entry.addEventListener('keydown', function (event) {
    if (event.key !== 'Enter' || event.isComposing || event.target.getAttribute('data-l') !== 'qty') return;
    event.preventDefault();
    var tr = event.target.closest('tr[data-line]');
    if (tr && tr === doc.linesBody.rows[doc.linesBody.rows.length - 1]) addLine(doc);
  });
  entry.addEventListener('input', function (event) {
    doc.dirty = true;
    var tr = event.target.closest('tr[data-line]');
    if (tr && /^(qty|price|rate)$/.test(event.target.getAttribute('data-l') || '')) {
      recomputeRow(tr);
      recomputeTotals(doc);
    }
  });
  entry.addEventListener('change', function (event) {
    doc.dirty = true;
    var tr = event.target.closest('tr[data-line]');
    if (!tr) return;
    var role = event.target.getAttribute('data-l');
    if (role === 'item' && !doc.flags.costAdjust) applyItem(doc, tr, !tr.hasAttribute('data-stored'));
    else recomputeRow(tr);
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

// Back to entering a new document: new request id, empty lines, today.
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
  if (Number(form.warehouse_id)) f('warehouse_id').value = String(form.warehouse_id);
  if (flags.twoWarehouse && Number(form.target_warehouse_id)) f('target_warehouse_id').value = String(form.target_warehouse_id);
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
  lineFigures: lineFigures, linesTotalText: linesTotalText, rowsTotalText: rowsTotalText, lineFromTexts: lineFromTexts,
  docKindFlags: docKindFlags,
  DOC_PAGE_CONFIGS: DOC_PAGE_CONFIGS, blankLine: blankLine, lineFaultField: lineFaultField
});
