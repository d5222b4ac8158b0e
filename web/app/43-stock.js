// ------------------------------------------------------------ stock page
// stockPage ("库存"): the balances, the newest 200 stock moves with a
// direction filter applied here, and the read-only cost check whose money
// differences become cost-adjustment drafts one row at a time. Each table
// draws 100 rows at a time under the count of all of them; the balances,
// one per item and warehouse, are read from the server a page at a time.

// "in" keeps moves that add quantity, "out" those that take it; a move of
// quantity 0 (money only) shows under "全部方向" alone.
function stockMoveKept(direction, qty) {
  if (!direction) return true;
  if (!qtyDiffersFromZero(qty)) return false;
  var negative = String(qty).trim().charAt(0) === '-';
  return direction === 'in' ? !negative : negative;
}

function negativeClass(text) {
  return String(text).charAt(0) === '-' ? ' class="num negative"' : ' class="num"';
}

function costCheckSummary(r) {
  return '读取 ' + r.ledger_rows + ' 条流水，核对 ' + r.item_count + ' 个商品/仓库组合，差异 ' + r.difference_count +
    ' 条（数量差异 ' + r.qty_difference_count + ' 条）';
}

function qtyDiffersFromZero(text) {
  return !/^-?0*(\.0*)?$/.test(String(text === null || text === undefined ? '0' : text));
}

function stockPage(mount) {
  var page = { moves: [], differences: [], balancePage: 1 };
  mount.innerHTML = '<div class="page-head"><div><h2>库存</h2><div class="page-sub">余额由库存流水派生；流水只增不改</div></div>' +
    '<div class="page-actions"><button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    '<div class="card"><div class="card-head">库存余额</div>' + pagedPartsHtml('balances') +
    '<div class="table-scroll"><table class="table" data-role="balances"></table></div></div>' +
    '<div class="card"><div class="card-head">库存流水<select data-role="direction">' +
    '<option value="">全部方向</option><option value="in">仅入库</option><option value="out">仅出库</option></select></div>' +
    pagedPartsHtml('moves') + '<div class="table-scroll"><table class="table" data-role="moves"></table></div></div>' +
    '<div class="card"><div class="card-head">成本重算核对' +
    '<button type="button" class="btn small" data-action="check">开始核对</button></div>' +
    '<p class="hint">按库存流水重放移动加权平均，与当前账面结存比对；只读，不修改任何数据</p>' +
    '<p class="hint" data-role="check-summary"></p>' + pagedPartsHtml('check') +
    '<div class="table-scroll"><table class="table" data-role="check"></table></div></div>';

  var balanceTable = mount.querySelector('[data-role="balances"]');
  var moveTable = mount.querySelector('[data-role="moves"]');
  var checkTable = mount.querySelector('[data-role="check"]');
  var direction = mount.querySelector('[data-role="direction"]');
  function pages(role, draw) {
    return listPager({
      table: mount.querySelector('[data-role="' + role + '"]'),
      hint: mount.querySelector('[data-role="' + role + '-count"]'),
      pager: mount.querySelector('[data-role="' + role + '-pager"]'),
      tail: '可翻页查看全部',
      draw: draw
    });
  }

  function balancesHtml(rows) {
    return '<thead><tr><th>商品编码</th><th>商品名称</th><th>仓库</th><th class="num">数量</th>' +
      '<th class="num">金额（元）</th></tr></thead><tbody>' + rows.map(function (r) {
        var q = qtyText(r.qty);
        return '<tr>' + clipCell(r.item_code) + clipCell(r.item_name) + clipCell(warehouseText(r.warehouse_name, r.warehouse_code)) +
          '<td' + negativeClass(q) + '>' + escapeHtml(q) + '</td><td class="num">' + escapeHtml(money(r.amount_cents)) +
          '</td></tr>';
      }).join('') + '</tbody>';
  }
  var balanceCount = mount.querySelector('[data-role="balances-count"]');
  var balancePager = mount.querySelector('[data-role="balances-pager"]');
  var balances = cardLoader(balanceTable, {
    load: function () {
      balanceCount.hidden = true;
      balancePager.hidden = true;
      return api('GET', '/api/reports/stock-balance?warehouse_id=0&item_id=0&hide_zero=0&limit=' + REPORT_PAGE_ROWS +
        '&offset=' + (page.balancePage - 1) * REPORT_PAGE_ROWS);
    },
    isEmpty: function (answer) { return !(answer && Array.isArray(answer.rows) && answer.rows.length); },
    show: function (answer) {
      balanceTable.innerHTML = balancesHtml(answer.rows);
      balanceCount.textContent = pagedHintText(answer.total, answer.offset, answer.rows.length, '可翻页查看全部');
      balanceCount.hidden = false;
      var p = pagerHtml(answer.total, page.balancePage, true);
      balancePager.innerHTML = p;
      balancePager.hidden = !p;
    },
    emptyText: '暂无库存',
    colspan: 5,
    retry: function () { return reload(); }
  });

  var movePages = pages('moves', function (rows) {
    return '<thead><tr><th>时间</th><th>类型</th><th>单据号</th><th>商品</th><th>仓库</th>' +
      '<th class="num">数量</th><th class="num">金额（元）</th></tr></thead><tbody>' + rows.map(function (r) {
        var q = qtyText(r.qty);
        return '<tr>' + clipCell(r.biz_time) + clipCell(bizTypeText(r.biz_type)) + clipCell(r.doc_no) +
          clipCell((r.item_code || '') + ' ' + (r.item_name || '')) + clipCell(warehouseText(r.warehouse_name, r.warehouse_code)) +
          '<td' + negativeClass(q) + '>' + escapeHtml(q) + '</td><td class="num">' + escapeHtml(money(r.amount_cents)) +
          '</td></tr>';
      }).join('') + '</tbody>';
  });

  function drawMoves() {
    var kept = page.moves.filter(function (r) { return stockMoveKept(direction.value, r.qty); });
    if (!kept.length) { movePages.hide(); paintState(moveTable, 'empty', '暂无流水', 7); return; }
    movePages.show(kept);
  }

  var moves = cardLoader(moveTable, {
    load: function () { movePages.hide(); return api('GET', '/api/stock/ledger'); },
    received: function (rows) { page.moves = Array.isArray(rows) ? rows : []; },
    isEmpty: function () { return false; },
    show: drawMoves,
    colspan: 7,
    retry: function () { return reload(); }
  });

  // Each card shows its own failure with "重试"; the notice line names it too.
  // Fewer balances than the page shown: the last page there is.
  function reloadBalances() {
    return balances.reload().then(function (answer) {
      var to = pageToShow(page.balancePage, answer && answer.total, answer && answer.rows ? answer.rows.length : 0);
      if (!to) return answer;
      page.balancePage = to;
      return balances.reload();
    });
  }

  function reload() {
    return Promise.all([reloadBalances(), moves.reload()]).then(function () {
      if (mount.isConnected) showNotice('');
    }, function (err) {
      if (mount.isConnected) showNotice(errorText(err), 'error');
    });
  }

  var checkPages = pages('check', function (rows, offset) {
    var writable = can('document.write');
    return '<thead><tr><th>商品</th><th>仓库</th><th class="num">账面数量</th><th class="num">重算数量</th>' +
      '<th class="num">数量差</th><th class="num">账面金额（元）</th><th class="num">重算金额（元）</th>' +
      '<th class="num">金额差（元）</th><th>处理</th></tr></thead><tbody>' + rows.map(function (d, n) {
        var i = offset + n;
        var bookQty = qtyText(d.book_qty);
        var replayQty = qtyText(d.replay_qty);
        var qtyDiff = qtyText(d.qty_diff);
        var action = '';
        if (qtyDiffersFromZero(d.qty_diff)) action = '请用盘点单';
        else if (writable) action = '<button type="button" class="btn small" data-action="draft" data-index="' + i + '">生成调整草稿</button>';
        return '<tr>' + clipCell((d.item_code || '') + ' ' + (d.item_name || '')) +
          clipCell(warehouseText(d.warehouse_name, d.warehouse_code)) +
          '<td' + negativeClass(bookQty) + '>' + escapeHtml(bookQty) + '</td>' +
          '<td' + negativeClass(replayQty) + '>' + escapeHtml(replayQty) + '</td>' +
          '<td class="num' + (qtyDiffersFromZero(d.qty_diff) ? ' negative' : '') + '">' + escapeHtml(qtyDiff) + '</td>' +
          '<td class="num">' + escapeHtml(money(d.book_amount_cents)) + '</td>' +
          '<td class="num">' + escapeHtml(money(d.replay_amount_cents)) + '</td>' +
          '<td class="num' + (Number(d.amount_diff_cents) !== 0 ? ' negative' : '') + '">' +
          escapeHtml(money(d.amount_diff_cents)) + '</td><td>' + action + '</td></tr>';
      }).join('') + '</tbody>';
  });

  function drawCheck(result) {
    page.differences = Array.isArray(result.differences) ? result.differences : [];
    mount.querySelector('[data-role="check-summary"]').textContent = costCheckSummary(result);
    if (!page.differences.length) {
      checkPages.hide();
      paintState(checkTable, 'empty', '账面结存与重算结果一致', 9);
      return;
    }
    checkPages.show(page.differences);
  }

  function runCheck(button) {
    button.disabled = true;
    return api('GET', '/api/stock/cost-recalc').then(drawCheck, function (err) {
      showNotice(errorText(err), 'error');
    }).finally(function () { button.disabled = false; });
  }

  function makeDraft(button, d) {
    button.disabled = true;
    return api('POST', '/api/cost-adjustments/drafts', {
      lines: [{ item_id: Number(d.item_id), warehouse_id: Number(d.warehouse_id), reason: '成本重算差异' }]
    }).then(function (answer) {
      showNotice('已生成成本调整草稿 ' + (answer && answer.doc_no ? answer.doc_no : ''), 'ok');
    }, function (err) {
      showNotice(errorText(err), 'error');
    }).finally(function () { button.disabled = false; });
  }

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target)) return;
    switch (target.getAttribute('data-action')) {
      case 'refresh': reload(); break;
      case 'check': runCheck(target); break;
      case 'draft': makeDraft(target, page.differences[Number(target.getAttribute('data-index'))]); break;
      default: break;
    }
  });
  direction.addEventListener('change', function () { reload(); });
  balancePager.addEventListener('click', function (event) {
    var go = event.target.closest('[data-page-go]');
    if (!go || go.disabled) return;
    page.balancePage = Number(go.getAttribute('data-page-go'));
    reloadBalances().catch(function () {});
  });
  // The page shows at once; each table draws its answer when it comes.
  reload();
  return Promise.resolve();
}

// The count over a paged table and its pager, both hidden until rows come.
function pagedPartsHtml(role) {
  return '<p class="hint" data-role="' + role + '-count" hidden></p><div class="pager" data-role="' + role + '-pager" hidden></div>';
}

registerFixedPage('stock', stockPage);

exportForTests({ stockMoveKept: stockMoveKept, costCheckSummary: costCheckSummary, qtyDiffersFromZero: qtyDiffersFromZero });
