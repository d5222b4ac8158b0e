// ------------------------------------------------------------ order pages
// orderPage serves sales and purchase orders: demand only, no stock, no
// ledger, no receivable. An order is saved as a draft or confirmed at once,
// then converted ("下推") into a sales issue or a purchase receipt in one or
// several steps, or closed. The entry form reuses the document form's pick
// lists, line rows, draft and reset (31-doc-form.js) and its saving
// (32-doc-save.js); this file adds the order's layout, states, row actions
// and the conversion card.

var ORDER_PAGE_DEFAULTS = {
  docType: 'SAL_ORDER',
  title: '销售订单',
  subtitle: '只做需求确认与转出库来源，不占库存、不写流水、不产生往来',
  partnerLabel: '客户',
  partnerApi: '/api/customers',
  warehouseLabel: '预计出库仓',
  convertTitle: '转出库',
  convertWarehouseLabel: '出库仓库',
  convertDateLabel: '出库日期',
  convertAction: '转出库',
  convertSubmit: '确认转出',
  convertNotice: '已生成销售出库单：',
  convertOwedLabel: '应收合计',
  convertedLabel: '已转出库',
  partialLabel: '部分转出',
  emptyLabel: '还没有销售订单'
};

var PURCHASE_ORDER_OPTIONS = {
  docType: 'PUR_ORDER',
  title: '采购订单',
  subtitle: '只做需求确认与入库来源，不占库存、不写流水、不产生往来',
  partnerLabel: '供应商',
  partnerApi: '/api/suppliers',
  warehouseLabel: '预计入库仓',
  convertTitle: '入库',
  convertWarehouseLabel: '入库仓库',
  convertDateLabel: '入库日期',
  convertAction: '入库',
  convertSubmit: '确认入库',
  convertNotice: '已生成采购入库单：',
  convertOwedLabel: '应付合计',
  convertedLabel: '已全部入库',
  partialLabel: '部分入库',
  emptyLabel: '还没有采购订单'
};

var ORDER_SAVE_TEXTS = { draftNew: '已存为草稿：', approvedNew: '订单已确认：', draftEdited: '订单草稿已保存',
  approvedEdited: '订单已确认' };

// The state a listed order shows, decided in this order. A partly converted
// order is still CONFIRMED on the server; its converted quantity tells.
function orderState(summary) {
  var s = summary || {};
  if (s.status === 'DRAFT') return 'DRAFT';
  if (s.order_status === 'CLOSED') return 'CLOSED';
  if (s.order_status === 'CONVERTED') return 'CONVERTED';
  var converted = parseQty(s.converted_qty, true);
  if (converted !== null && BigInt(converted) > 0n) return 'PARTIAL';
  return 'CONFIRMED';
}

function orderStateText(state, config) {
  switch (state) {
    case 'DRAFT': return '草稿';
    case 'CLOSED': return '已关闭';
    case 'CONVERTED': return config.convertedLabel;
    case 'PARTIAL': return config.partialLabel;
    default: return '已确认';
  }
}

// [action, label, danger] of one listed order.
function orderRowActions(summary, who) {
  var actions = who.printable ? [['print', '打印'], ['pdf', '导出 PDF']] : [];
  if (!who.writable) return actions;
  if (summary.status === 'DRAFT') {
    actions.push(['confirm', '确认'], ['edit', '编辑'], ['delete', '删除', true]);
  } else if (summary.order_status === 'CONFIRMED') {
    actions.push(['convert', who.convertAction], ['close', '关闭', true]);
  }
  return actions;
}

function orderListColumns(doc) {
  var config = doc.config;
  var who = { writable: can('document.write'), printable: printingAvailable(), convertAction: config.convertAction };
  var columns = [
    { title: '订单号', text: function (r) { return r.doc_no; } },
    { title: '日期', text: function (r) { return r.doc_date; } },
    { title: '仓库', text: function (r) { return r.warehouse_name; } },
    { title: config.partnerLabel, text: function (r) { return r.customer || '—'; } }
  ];
  if (doc.flags.sales) columns.push({ title: '业务员', text: function (r) { return r.salesperson_name || '未指定'; } });
  columns.push(
    { title: '数量', num: true, text: function (r) { return qtyText(r.total_qty); } },
    { title: '金额（元）', num: true, text: function (r) { return money(r.total_amount_cents); } },
    { title: '状态', text: function (r) { return orderStateText(orderState(r), config); } },
    { title: '操作', actions: true, cell: function (r) { return rowButtonsHtml(orderRowActions(r, who)); } }
  );
  return columns;
}

function orderEntryHtml(config, flags) {
  return '<div class="card doc-entry" data-role="entry"><div data-role="entry-state"></div>' +
    '<div data-role="entry-body" hidden><div class="doc-head">' +
    fieldLabel(config.warehouseLabel, '<select data-f="warehouse_id"></select>') +
    fieldLabel('订单日期', '<input type="date" data-f="doc_date">') +
    fieldLabel(config.partnerLabel, '<select data-f="partner_id"></select>') +
    (flags.sales ? fieldLabel('业务员', '<select data-f="salesperson_id"></select>') : '') +
    fieldLabel('备注', '<textarea data-f="remark" rows="2" maxlength="200" placeholder="选填，最多 200 个字"></textarea>',
      'doc-remark') +
    '</div><div class="table-scroll"><table class="lines" data-role="lines">' + docLinesHeadHtml(flags) + '</table></div>' +
    '<div class="form-actions"><button type="button" class="btn" data-action="add-line">添加明细行</button>' +
    '<button type="button" class="btn" data-action="save-draft">存为草稿</button>' +
    '<button type="button" class="btn primary" data-action="save-approve">保存并确认</button>' +
    '<button type="button" class="btn" data-action="cancel-edit" hidden>取消编辑</button></div></div></div>' +
    '<div class="card convert-card" data-role="convert" hidden>' +
    '<div class="card-head"><div><div>' + escapeHtml(config.convertTitle) + '</div>' +
    '<div class="page-sub" data-role="convert-sub"></div></div></div>' +
    '<div class="doc-head">' +
    fieldLabel(config.convertWarehouseLabel, '<select data-c="warehouse_id"></select>') +
    fieldLabel(config.convertDateLabel, '<input type="date" data-c="doc_date">') + '</div>' +
    '<div class="table-scroll"><table class="lines" data-role="convert-lines"></table></div>' +
    '<div class="convert-total" data-role="convert-total"></div>' +
    '<div class="form-actions"><button type="button" class="btn primary" data-action="convert-submit">' +
    escapeHtml(config.convertSubmit) + '</button><button type="button" class="btn" data-action="convert-cancel">取消</button>' +
    '</div></div>';
}

function orderPage(mount, options) {
  var config = Object.assign({}, ORDER_PAGE_DEFAULTS, options || {});
  var flags = { other: false, sales: config.docType === 'SAL_ORDER', twoWarehouse: false, costAdjust: false,
    partnerList: true, zeroQty: false, order: true };
  var writable = can('document.write');
  var doc = {
    config: config,
    flags: flags,
    mount: mount,
    lists: { warehouses: [], partners: [], employees: [] },
    editingId: 0,
    version: -1,
    requestId: newRequestId(),
    unanswered: false,
    dirty: false,
    openedAt: Date.now(),
    saveTexts: ORDER_SAVE_TEXTS,
    converting: 0,
    convertRequestId: ''
  };

  mount.innerHTML = '<div class="page-head"><div><h2>' + escapeHtml(config.title) + '</h2>' +
    '<div class="page-sub">' + escapeHtml(config.subtitle) + '</div></div>' +
    '<div class="page-actions"><button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    (writable ? orderEntryHtml(config, flags) : '') + '<div data-role="list"></div>';

  doc.entry = mount.querySelector('[data-role="entry"]');
  doc.body = mount.querySelector('[data-role="entry-body"]');
  doc.linesBody = doc.entry ? doc.entry.querySelector('[data-role="lines"] tbody') : null;
  doc.convert = mount.querySelector('[data-role="convert"]');
  doc.field = function (name) { return doc.entry ? doc.entry.querySelector('[data-f="' + name + '"]') : null; };
  doc.list = createDocumentList({
    docType: config.docType,
    mount: mount.querySelector('[data-role="list"]'),
    columns: orderListColumns(doc),
    emptyText: config.emptyLabel
  });

  var entryState = doc.entry ? doc.entry.querySelector('[data-role="entry-state"]') : null;
  var pickLoader = entryState ? cardLoader(entryState, {
    load: function () { return loadPickLists(doc); },
    isEmpty: function () { return false; },
    show: function () {
      entryState.innerHTML = '';
      doc.body.hidden = false;
      refillSelect(doc.convert.querySelector('[data-c="warehouse_id"]'),
        optionTags(activeOnly(doc.lists.warehouses), '', codeName));
    },
    retry: function () { return doc.reloadPage(true); }
  }) : null;

  doc.reloadPage = function (report) {
    return reloadBoth(pickLoader, doc.list, report);
  };

  if (doc.entry) {
    bindEntryForm(doc);
    bindConvertCard(doc);
    doc.field('doc_date').value = todayText();
    doc.convert.querySelector('[data-c="doc_date"]').value = todayText();
  }
  doc.list.table.addEventListener('click', function (event) {
    var button = event.target.closest('[data-row]');
    if (!button || button.disabled) return;
    var id = Number(button.closest('tr[data-id]').getAttribute('data-id'));
    button.disabled = true;
    Promise.resolve(runOrderRowAction(doc, button.getAttribute('data-row'), id, doc.list.rowById(id)))
      .catch(function (err) { showNotice(errorText(err), 'error'); })
      .finally(function () { button.disabled = false; });
  });
  mount.querySelector('[data-action="refresh"]').addEventListener('click', function () {
    doc.reloadPage(true).then(function () { showNotice(''); }, function () {});
  });

  // Orders register no unsaved-input guard: leaving never asks.
  return doc.reloadPage(false).then(function () {
    if (!doc.entry) return null;
    startDraftTimer(function () { saveLocalDraft(doc); });
    offerLocalDraft(doc);   // asked once the page is shown
    return null;
  });
}

function runOrderRowAction(doc, action, id, row) {
  var config = doc.config;
  var reloadAll = function () { return doc.reloadPage(true).catch(function () {}); };
  var failed = rowWriteFailed(function () { doc.list.reload().catch(function () {}); });
  switch (action) {
    case 'print':
      return printingAvailable() ? Promise.resolve(printTarget(docPrintPath(config.docType, id))) : Promise.resolve();
    case 'pdf':
      return printingAvailable()
        ? Promise.resolve(exportPdfTarget(docPrintPath(config.docType, id), row ? row.doc_no : ''))
        : Promise.resolve();
    case 'confirm':
      return askConfirm('确认订单后不可再改单，只能' + config.convertTitle + '或关闭。继续？', { okText: '确定', cancelText: '取消' })
        .then(function (yes) {
          if (!yes) return null;
          return api('POST', '/api/documents/' + id + '/approve', row ? { version: row.version } : {}).then(function () {
            return reloadAll().then(function () { showNotice('订单已确认', 'ok'); });
          }, failed);
        });
    case 'edit':
      return openDraftForEditing(doc, id);
    case 'delete':
      return askConfirm('确认删除这张订单草稿？', { okText: '确定', cancelText: '取消' }).then(function (yes) {
        if (!yes) return null;
        return api('DELETE', '/api/documents/' + id + (row ? '?version=' + encodeURIComponent(row.version) : '')).then(function () {
          if (doc.editingId === Number(id)) resetDocForm(doc);
          return reloadAll().then(function () { showNotice('订单草稿已删除', 'ok'); });
        }, failed);
      });
    case 'convert':
      return openConversion(doc, id);
    case 'close':
      return askConfirm('关闭后订单不能再' + config.convertTitle + '，确认？', { okText: '确定', cancelText: '取消' })
        .then(function (yes) {
          if (!yes) return null;
          return api('POST', '/api/documents/' + id + '/close').then(function () {
            return reloadAll().then(function () { showNotice('订单已关闭', 'ok'); });
          }, failed);
        });
    default:
      return Promise.resolve();
  }
}

// ------------------------------------------------------- conversion card

// What the conversion will owe, as the server computes it: each line's
// amount from this conversion's quantity and price, taxed on the order
// line's terms (its rate, and whether its price holds the tax: the
// conversion carries them over, so an agreed gross price is not taxed twice).
// rows: {qty, price texts, rate_bp, includes_tax, open}; a closed or
// unreadable row has no figures and adds nothing.
function conversionFigures(rows) {
  var owed = 0n;
  var tax = 0n;
  var lines = (rows || []).map(function (r) {
    if (!r.open) return null;
    var q = parseQty(r.qty, true);
    var price = moneyTextToCents(emptyAsZero(r.price));
    if (q === null || price === null) return null;
    var amount = qtyAmountCents(q, price);
    var t = taxForAmount(amount, r.rate_bp, !!r.includes_tax).tax;
    owed += BigInt(amount) + (r.includes_tax ? 0n : BigInt(t));
    tax += BigInt(t);
    return { tax_cents: t };
  });
  return { lines: lines, owed_cents: Number(owed), tax_cents: Number(tax) };
}

function conversionTotalText(label, figures) {
  return label + ' ' + money(figures.owed_cents) + ' 元（含税 ' + money(figures.tax_cents) + ' 元）';
}

function conversionRows(card) {
  return Array.prototype.map.call(card.querySelectorAll('tr[data-line-id]'), function (tr) {
    var qty = tr.querySelector('[data-c="qty"]');
    return {
      tr: tr,
      order_line_id: tr.getAttribute('data-line-id'),
      qty: qty.value,
      price: tr.querySelector('[data-c="price"]').value,
      order_price_cents: tr.getAttribute('data-price'),
      rate_bp: Number(tr.getAttribute('data-rate')) || 0,
      includes_tax: tr.hasAttribute('data-includes-tax'),
      open: !qty.disabled
    };
  });
}

function paintConversionFigures(doc) {
  var rows = conversionRows(doc.convert);
  var figures = conversionFigures(rows);
  rows.forEach(function (r, i) {
    var f = figures.lines[i];
    r.tr.querySelector('[data-role="tax"]').textContent = f ? money(f.tax_cents) : '—';
  });
  doc.convert.querySelector('[data-role="convert-total"]').textContent = conversionTotalText(doc.config.convertOwedLabel, figures);
}

// One conversion: its own request id, kept for a resend of the same submit.
function openConversion(doc, id) {
  if (!doc.convert) return Promise.resolve();
  return api('GET', '/api/documents/' + id).then(function (order) {
    rememberLineItems(order.lines);
    return loadItemsById((order.lines || []).map(function (l) { return l.item_id; })).then(function () { return order; });
  }).then(function (order) {
    var card = doc.convert;
    doc.converting = Number(id);
    doc.convertRequestId = newRequestId();
    card.querySelector('[data-role="convert-sub"]').textContent = order.doc_no + ' · ' +
      (order.partner || '未指定' + doc.config.partnerLabel);
    card.querySelector('[data-c="warehouse_id"]').value = String(order.warehouse_id || '');
    card.querySelector('[data-c="doc_date"]').value = todayText();
    var table = card.querySelector('[data-role="convert-lines"]');
    table.innerHTML = '<thead><tr><th>商品</th><th>订单数量</th><th>已下推</th><th>剩余</th><th>本次数量</th>' +
      '<th>单价（元）</th><th>税率</th><th>税额（元）</th></tr></thead><tbody>' + (order.lines || []).map(function (line) {
      var item = knownItem(line.item_id);
      var rate = Number(line.tax_rate_bp) > 0 ? Number(line.tax_rate_bp) : 0;
      var remaining = parseQty(line.remaining_qty, true);
      var open = remaining !== null && BigInt(remaining) > 0n;
      var off = open ? '' : ' disabled';
      return '<tr data-line-id="' + escapeHtml(line.id) + '" data-price="' + escapeHtml(line.price_cents) + '" data-rate="' +
        rate + '"' + (line.price_includes_tax ? ' data-includes-tax' : '') + '>' +
        clipCell(item ? itemOptionText(item) : String(line.item_id)) +
        '<td class="num">' + escapeHtml(qtyText(line.qty)) + '</td>' +
        '<td class="num">' + escapeHtml(qtyText(line.converted_qty)) + '</td>' +
        '<td class="num">' + escapeHtml(qtyText(line.remaining_qty)) + '</td>' +
        '<td><input type="text" inputmode="decimal" data-c="qty" value="' + escapeHtml(qtyText(line.remaining_qty)) + '"' +
        off + '></td>' +
        '<td><input type="number" min="0" step="0.01" data-c="price" value="' + escapeHtml(money(line.price_cents)) + '"' +
        off + '></td><td class="num">' + escapeHtml(bpPercentText(rate) + '%' + (line.price_includes_tax ? '（含税价）' : '')) +
        '</td><td class="num" data-role="tax"></td></tr>';
    }).join('') + '</tbody>';
    paintConversionFigures(doc);
    card.hidden = false;
    if (card.scrollIntoView) card.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }, function (err) {
    showNotice(errorText(err), 'error');
  });
}

// The conversion's lines from the card's rows ({order_line_id, qty text,
// price text, order price in cents}), or the first refusal.
function conversionLines(rows) {
  var lines = [];
  for (var i = 0; i < rows.length; i++) {
    var r = rows[i];
    var q = parseQty(r.qty, true);
    if (q === null) return { error: '数量格式不正确，最多 4 位小数' };
    if (q === '0') continue;
    var price = moneyTextToCents(emptyAsZero(r.price));
    if (price === null) return { error: '单价必须是不小于 0 的数字' };
    var line = { order_line_id: Number(r.order_line_id), qty: qtyText(BigInt(q)) };
    if (price !== Number(r.order_price_cents)) line.price_cents = price;
    lines.push(line);
  }
  if (!lines.length) return { error: '请填写要下推的数量' };
  return { lines: lines };
}

function closeConversion(doc) {
  doc.convert.hidden = true;
  doc.converting = 0;
  doc.convertRequestId = '';
}

function submitConversion(doc, button) {
  var card = doc.convert;
  var rows = conversionRows(card).filter(function (r) { return r.open; });
  if (!bizDateAccepted(card.querySelector('[data-c="doc_date"]'), doc.config.convertDateLabel)) return Promise.resolve();
  var collected = conversionLines(rows);
  if (collected.error) {
    showNotice(collected.error, 'error');
    return Promise.resolve();
  }
  var orderId = doc.converting;
  button.disabled = true;
  return api('POST', '/api/documents/' + orderId + '/convert', {
    warehouse_id: Number(card.querySelector('[data-c="warehouse_id"]').value) || 0,
    doc_date: card.querySelector('[data-c="doc_date"]').value,
    lines: collected.lines,
    request_id: doc.convertRequestId
  }).then(function (answer) {
    closeConversion(doc);
    return doc.reloadPage(true).catch(function () {}).then(function () {
      showNotice(doc.config.convertNotice + (answer && answer.doc_no ? answer.doc_no : ''), 'ok');
    });
  }, function (err) {
    showNotice(errorText(err), 'error');
    if (!err.network) return null;
    // No clear answer: read the order and the list again so the card shows
    // what is left, whether or not the conversion landed.
    doc.list.reload().catch(function () {});
    return openConversion(doc, orderId).then(function () { showNotice(errorText(err), 'error'); });
  }).finally(function () { button.disabled = false; });
}

function bindConvertCard(doc) {
  doc.convert.addEventListener('click', function (event) {
    var button = event.target.closest('[data-action]');
    if (!button) return;
    if (button.getAttribute('data-action') === 'convert-submit' && !button.disabled) submitConversion(doc, button);
    if (button.getAttribute('data-action') === 'convert-cancel') closeConversion(doc);
  });
  doc.convert.addEventListener('input', function (event) {
    if (event.target.closest('tr[data-line-id]')) paintConversionFigures(doc);
  });
}

registerFixedPage('sales-orders', function (mount) { return orderPage(mount); });
registerFixedPage('purchase-orders', function (mount) { return orderPage(mount, PURCHASE_ORDER_OPTIONS); });

exportForTests({
  orderState: orderState, orderStateText: orderStateText, orderRowActions: orderRowActions,
  conversionLines: conversionLines, conversionFigures: conversionFigures, conversionTotalText: conversionTotalText,
  ORDER_PAGE_DEFAULTS: ORDER_PAGE_DEFAULTS
});
