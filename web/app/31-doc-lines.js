// ------------------------------------------------- document entry lines
// The line table of the document and order forms: each line's exact
// figures and the totals, the rows and their marks (a quantity that is no
// quantity, a line short of stock), a scan typed into a quantity, and the
// lines a save sends. The form around it is 31-doc-form.js.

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

// The totals line over every row's figures; an invalid quantity counts in
// none. `quantitiesOnly`: a transfer's, which moves stock at cost and has
// no amounts of its own.
function linesTotalText(figures, quantitiesOnly) {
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
  if (quantitiesOnly) return '合计数量 ' + qtyText(qty);
  return '合计数量 ' + qtyText(qty) + '，金额 ' + money(amount) + '，税额 ' + money(tax) + '，价税合计 ' + money(total);
}

// The totals line of the rows' texts: a row without an item (the one kept
// open for the scanner) is no line yet and counts in no total.
function rowsTotalText(textsList, quantitiesOnly) {
  return linesTotalText(textsList.filter(function (t) { return String(t.item_id || '') !== ''; }).map(lineFigures),
    quantitiesOnly);
}

function qtyFaultText(rowNo) {
  return '第 ' + rowNo + ' 行数量无效';
}

// The line a save sends for one row's texts, or the refusal of its first
// failing check. Quantities travel as decimal text, money as cents; a
// transfer's line has a quantity only. `rowNo`: the row's place in the table.
function lineFromTexts(texts, docType, rowNo) {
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
  if (!itemId) return { error: '请检查明细行的商品与数量' };
  if (q === null) return { error: qtyFaultText(rowNo) };
  if (docType === 'STK_TRF') {
    return { line: { item_id: itemId, qty: qtyText(BigInt(q)), price_cents: 0, tax_rate_bp: 0, price_includes_tax: false } };
  }
  var f = lineFigures(texts);
  if (f.priceCents === null) return { error: '单价必须是不小于 0 的数字' };
  if (docType === 'SAL_ORDER' || docType === 'PUR_ORDER') {
    return { line: { item_id: itemId, qty: qtyText(BigInt(q)), price_cents: f.priceCents } };
  }
  if (f.rateBp === null || f.rateBp > 10000) return { error: '税率应在 0–100 之间' };
  return { line: { item_id: itemId, qty: qtyText(BigInt(q)), price_cents: f.priceCents, tax_rate_bp: f.rateBp,
    price_includes_tax: !!texts.included } };
}

function lineHeadings(flags) {
  if (flags.costAdjust) return ['商品', '仓库', '调整金额（元）', '调整原因', ''];
  if (flags.quantitiesOnly) return ['商品', '数量', ''];
  if (flags.order) return ['商品', '数量', '单价（元）', '金额（元）', ''];
  return ['商品', '数量', '单价（元）', '金额（录入价）', '税率（%）', '含税', '税额（元）', '价税合计（元）', ''];
}

function docLinesHeadHtml(flags) {
  return '<thead><tr>' + lineHeadings(flags).map(function (t) { return '<th>' + escapeHtml(t) + '</th>'; }).join('') +
    '</tr></thead><tbody></tbody>';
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
// It goes before the row `before`, else at the end.
function addLineRow(doc, line, before) {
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
      (doc.flags.quantitiesOnly ? remove : priceCellsHtml(doc, line) + remove);
  }
  doc.linesBody.insertBefore(tr, before || null);
  if (!doc.flags.costAdjust) applyItem(doc, tr, !line);
  return tr;
}

// Price, amount and (documents) tax cells of a row.
function priceCellsHtml(doc, line) {
  return '<td><input type="number" min="0" step="0.01" data-l="price" value="' +
    escapeHtml(line ? money(line.price_cents) : '0.00') + '"></td>' +
    '<td class="num" data-l="amount">—</td>' +
    (doc.flags.order ? '' : '<td><input type="number" min="0" max="100" step="0.01" data-l="rate" value="' +
      escapeHtml(line ? bpPercentText(line.tax_rate_bp) : '0') + '"></td>' +
      '<td><input type="checkbox" data-l="included"' + (line && line.price_includes_tax ? ' checked' : '') + '></td>' +
      '<td class="num" data-l="tax">0.00</td><td class="num" data-l="total">0.00</td>');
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
  paintRow(doc, tr);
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

// A row's figures and its quantity's mark, from its texts.
function paintRow(doc, tr) {
  var qty = tr.querySelector('[data-l="qty"]');
  if (!qty) return;
  var texts = rowTexts(tr);
  var f = lineFigures(texts);
  var amount = tr.querySelector('[data-l="amount"]');
  if (amount) amount.textContent = f.amountText;
  var tax = tr.querySelector('[data-l="tax"]');
  if (tax) tax.textContent = f.taxText;
  var total = tr.querySelector('[data-l="total"]');
  if (total) total.textContent = f.totalText;
  var noQty = texts.item_id !== '' && parseQty(texts.qty, doc.flags.zeroQty) === null;
  if (noQty) tr.setAttribute('data-no-qty', '');
  else tr.removeAttribute('data-no-qty');
  markLineQty(tr);
}

// ------------------------------------------------------------ line marks
// A line is marked in its quantity: while the quantity is none (of this
// kind: 0 counts only on a stock count) and, after a save refused for want
// of stock, on every line of that item until the line is changed or saved
// again.

function markLineQty(tr) {
  var qty = tr.querySelector('[data-l="qty"]');
  if (!qty) return;
  var short = tr.getAttribute('data-short');
  if (short === null && !tr.hasAttribute('data-no-qty')) {
    qty.removeAttribute('aria-invalid');
    qty.removeAttribute('title');
    return;
  }
  qty.setAttribute('aria-invalid', 'true');
  qty.title = short !== null ? short : '数量无效';
}

function clearShortMark(tr) {
  if (!tr.hasAttribute('data-short')) return;
  tr.removeAttribute('data-short');
  markLineQty(tr);
}

var SHORT_STOCK_TEXTS = { STOCK_INSUFFICIENT: '库存不足：', STOCK_WOULD_NEGATIVE: '结存数量不能为负：' };

// The id of the item a refusal for want of stock names ("库存不足：<code>
// <name> 可用 …"), among `items` ({id, code, name}); null for any other
// refusal. The name settles a code that another begins with and a space.
function shortStockItemId(err, items) {
  var lead = err && SHORT_STOCK_TEXTS[err.code];
  if (!lead) return null;
  var message = String(err.message || '');
  var byCode = null;
  for (var i = 0; i < items.length; i++) {
    var it = items[i];
    if (!it || message.indexOf(lead + it.code + ' ') !== 0) continue;
    if (message.indexOf(lead + it.code + ' ' + it.name + ' ') === 0) return Number(it.id);
    if (byCode === null) byCode = Number(it.id);
  }
  return byCode;
}

// Marks every line of the item a refused save lacks stock of; answers the
// first one's quantity (for the focus), or null.
function markShortLines(doc, err) {
  var rows = Array.prototype.slice.call(doc.linesBody.rows);
  var items = rows.map(function (tr) { return knownItem(tr.querySelector('[data-l="item"]').value); });
  var id = shortStockItemId(err, items);
  if (id === null) return null;
  var first = null;
  rows.forEach(function (tr, i) {
    if (!items[i] || Number(items[i].id) !== id || !tr.querySelector('[data-l="qty"]')) return;
    tr.setAttribute('data-short', errorText(err));
    markLineQty(tr);
    first = first || tr.querySelector('[data-l="qty"]');
  });
  return first;
}

function recomputeTotals(doc) {
  var totals = doc.entry ? doc.entry.querySelector('[data-role="totals"]') : null;
  if (!totals) return;
  totals.innerHTML = keptTogetherHtml(rowsTotalText(Array.prototype.map.call(doc.linesBody.rows, rowTexts),
    doc.flags.quantitiesOnly));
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
  rows.forEach(clearShortMark);
  var lines = [];
  for (var i = 0; i < rows.length; i++) {
    var texts = rowTexts(rows[i]);
    if (blankLine(texts, doc.config.docType)) continue;
    var r = lineFromTexts(texts, doc.config.docType, i + 1);
    if (r.error) {
      var field = lineFaultField(texts, r.error);
      return { error: r.error, focus: rows[i].querySelector(field === 'item' ? '[data-item-text]' : '[data-l="' + field + '"]') };
    }
    lines.push(r.line);
  }
  if (!lines.length) return { error: '请至少添加一行明细', focus: doc.linesBody.querySelector('[data-item-text]') };
  return { lines: lines };
}

// A new empty line at the end, its item field focused.
function addLine(doc) {
  var tr = addLineRow(doc, null);
  recomputeTotals(doc);
  doc.dirty = true;
  tr.querySelector('[data-item-text]').focus();
  return tr;
}


// ------------------------------------------------------ Enter in a quantity

// Enter in a quantity. A quantity: after the last line a new one. A text
// that is no number at all may be the next scan, typed into the quantity
// the last scan focused: when the item field's exact look-up finds it, the
// line keeps quantity 1 and the item follows on a line of its own; any
// other text is the line's fault. Keys typed meanwhile wait for the answer
// (24-held-keys.js), so the next scan lands where this one leaves the focus.
function quantityEnter(doc, qty) {
  var tr = qty.closest('tr[data-line]');
  if (!tr) return Promise.resolve();
  var text = qty.value.trim();
  if (parseQty(text, doc.flags.zeroQty) !== null) {
    if (tr === doc.linesBody.rows[doc.linesBody.rows.length - 1]) addLine(doc);
    return Promise.resolve();
  }
  if (text === '' || parseQty(text, true) !== null) {
    refuseLineQty(doc, tr);
    return Promise.resolve();
  }
  return holdKeysWhile(function () {
    qty.setAttribute('aria-busy', 'true');
    return api('GET', itemExactPath(text)).then(function (list) {
      // The line was removed or its text changed meanwhile (keys wait; the mouse does not).
      if (!tr.isConnected || qty.value.trim() !== text) return;
      var item = exactItem(rememberItems(list), text);
      if (item) scannedLine(doc, tr, item);
      else refuseLineQty(doc, tr);
    }, function (err) {
      showNotice(errorText(err), 'error');
    }).finally(function () {
      qty.removeAttribute('aria-busy');
    });
  });
}

// A quantity that is none: marked, said, and selected for typing again.
function refuseLineQty(doc, tr) {
  var qty = tr.querySelector('[data-l="qty"]');
  paintRow(doc, tr);
  showNotice(qtyFaultText(Array.prototype.indexOf.call(doc.linesBody.rows, tr) + 1), 'error');
  qty.focus();
  qty.select();
}

// The scanned item on a line of its own after `tr` (a blank line there
// takes it), `tr` back to quantity 1; a line still without an item takes
// the item itself. The focus goes to the item's quantity, selected, ready
// for the count or the next scan.
function scannedLine(doc, tr, item) {
  var target = tr;
  if (tr.querySelector('[data-l="item"]').value !== '') {
    tr.querySelector('[data-l="qty"]').value = '1';
    paintRow(doc, tr);
    var next = tr.nextElementSibling;
    target = next && blankLine(rowTexts(next), doc.config.docType) ? next : addLineRow(doc, null, next);
  } else {
    tr.querySelector('[data-l="qty"]').value = '';   // the item's row starts at 1
  }
  choosePickerItem(target.querySelector('[data-item-text]'), item);
  recomputeTotals(doc);
  doc.dirty = true;
  var qty = target.querySelector('[data-l="qty"]');
  qty.focus();
  qty.select();
}

exportForTests({
  lineFigures: lineFigures, linesTotalText: linesTotalText, rowsTotalText: rowsTotalText, lineFromTexts: lineFromTexts,
  blankLine: blankLine, lineFaultField: lineFaultField, lineHeadings: lineHeadings, shortStockItemId: shortStockItemId
});
