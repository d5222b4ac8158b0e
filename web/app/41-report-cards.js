// ------------------------------------------------------------ report page
// reportPage ("报表"): eleven read-only reports, each in its own card with
// its filters, totals, exports and prints. The head's period applies to
// every dated report; a card whose permission the user lacks is not drawn,
// and a card that fails shows its own error with "重试" while the others
// show their data. A filter reloads the cards it concerns; a new period
// reloads every card from page 1. A card whose rows grow with the shop
// (ledgers, per-item summaries) asks its route for one page of rows with the
// sums of all; the short ones read their answer whole and page it here.

var BIZ_CATEGORY_OPTIONS = '<option value="">全部业务类型</option><option value="GIFT">赠品</option>' +
  '<option value="USAGE">领用</option><option value="LOSS">报损</option><option value="OPENING">期初</option>' +
  '<option value="OTHER">其他</option>';

// The average receipt price of a purchase summary row: receipts only, so a
// row with returns alone has none.
function purchaseAverageText(row) {
  return row && row.has_inbound ? money(row.avg_price_cents) : '—';
}

function purchaseNetQtyCell(value, suffix) {
  var t = qtyText(value === undefined || value === null ? '0' : value);
  var negative = t.charAt(0) === '-';
  return reportCell(t + (negative && suffix ? '（净退货）' : ''), 'num' + (negative ? ' negative' : ''));
}

function fundAccountOptionText(a) {
  return codeNameText(a) + (a.status === false ? '（停用）' : '');
}

// The account select: all accounts (inactive too), then "未指定账户"; the
// previous value stays when it is still offered.
function fillAccountSelect(select, accounts) {
  var previous = select.value || 'all';
  var html = '<option value="all">全部账户</option>';
  (Array.isArray(accounts) ? accounts : []).forEach(function (a) {
    html += '<option value="' + escapeHtml(a.id) + '">' + escapeHtml(fundAccountOptionText(a)) + '</option>';
  });
  select.innerHTML = html + '<option value="0">未指定账户</option>';
  select.value = previous;
  if (select.value !== previous) select.value = 'all';
}

var AGING_KEYS = ['total_cents', 'not_due_cents', 'd1_30_cents', 'd31_60_cents', 'd61_90_cents', 'd90_plus_cents'];

// A purchase summary row's figures; suffix marks a net return in the rows.
function purchaseFigures(r, suffix) {
  return [qtyCell(r.in_qty || '0'), moneyCell(r.in_amount_cents || 0), moneyCell(r.return_amount_cents || 0),
    purchaseNetQtyCell(r.qty, suffix), moneyCell(r.amount_cents || 0, true), reportCell(purchaseAverageText(r), 'num')];
}

function listRows(answer) { return Array.isArray(answer) ? answer : []; }
function pagedRows(answer) { return answer && Array.isArray(answer.rows) ? answer.rows : []; }

function reportPage(mount) {
  var period = reportPeriodDefaults(new Date());
  mount.innerHTML = '<div class="page-head"><div><h2>报表</h2>' +
    '<div class="page-sub">只读汇总；期间为含首含尾的自然日；导出金额单位为元</div></div>' +
    '<div class="page-actions toolbar">' +
    '<label class="field inline"><span>期间从</span><input type="date" data-role="from" value="' + period.from + '"></label>' +
    '<label class="field inline"><span>到</span><input type="date" data-role="to" value="' + period.to + '"></label>' +
    '<select data-role="aging-direction"><option value="1">应收账龄</option><option value="-1">应付账龄</option></select>' +
    '<button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    '<div data-role="cards"></div>';
  var holder = mount.querySelector('[data-role="cards"]');
  var fromInput = mount.querySelector('[data-role="from"]');
  var toInput = mount.querySelector('[data-role="to"]');
  var agingDirection = mount.querySelector('[data-role="aging-direction"]');
  var cards = {};

  function currentPeriod() { return { from: fromInput.value, to: toInput.value }; }
  function pq() { return periodQuery(currentPeriod()); }
  function sel(card, name) { return card.el.querySelector('[data-filter="' + name + '"]'); }
  function value(card, name) { var s = sel(card, name); return s && s.value ? s.value : ''; }
  function zeroOr(card, name) { return value(card, name) || '0'; }

  // ---- the cards, in page order
  var fundLedger = {
    key: 'fund-ledger', title: '资金流水', permission: 'finance.read', paged: true,
    filtersHtml: '<select data-filter="account"><option value="all">全部账户</option></select>',
    hint: '期初 + 收款 − 付款 = 余额；「未指定账户」是升级前没有账户归属的历史记录',
    query: function (c) { return pq() + '&account_id=' + encodeURIComponent(zeroOr(c, 'account')); },
    route: 'fund-ledger', printKey: 'fund-ledger', emptyText: '该账户暂无资金流水', columns: 10,
    headers: ['日期', '类型', '单号', '往来单位', '结算方式', '经办人', '摘要', '收入（元）', '支出（元）', '余额（元）'],
    cells: function (r) {
      return [r.settled_on, r.direction_text, r.settle_no, nameCell(r.partner_name), r.method_text, r.operator, nameCell(r.note),
        r.opening ? reportCell('', 'num') : moneyCell(r.income_cents), r.opening ? reportCell('', 'num') : moneyCell(r.expense_cents),
        moneyCell(r.balance_cents)];
    }
  };
  var fundBalances = {
    key: 'fund-balances', title: '账户余额一览', permission: 'finance.read', exportOnly: true,
    hint: '期初 + 累计收入 − 累计支出，截至查询结束日期',
    query: function () { return '?as_of=' + encodeURIComponent(currentPeriod().to); },
    route: 'fund-balances', emptyText: '暂无资金账户', columns: 7,
    headers: ['编码', '名称', '类型', '期初（元）', '累计收入（元）', '累计支出（元）', '余额（元）'],
    cells: function (r) {
      return [r.code, nameCell(r.name), r.kind_text, moneyCell(r.opening_cents), moneyCell(r.inflow_cents),
        moneyCell(r.outflow_cents), moneyCell(r.balance_cents, true)];
    }
  };
  var stockBalance = {
    key: 'stock-balance', title: '库存余额表', permission: 'stock.read', paged: true,
    filtersHtml: '<select data-filter="warehouse"><option value="0">全部仓库</option></select>' +
      itemPickerHtml('data-filter="item"', '0', ITEM_FILTER_OPTIONS) +
      '<label class="inline-check"><input type="checkbox" data-filter="hide_zero"> 隐藏零库存</label>',
    query: function (c) {
      return '?warehouse_id=' + encodeURIComponent(zeroOr(c, 'warehouse')) + '&item_id=' +
        encodeURIComponent(zeroOr(c, 'item')) + '&hide_zero=' + (sel(c, 'hide_zero').checked ? '1' : '0');
    },
    route: 'stock-balance', printKey: 'stock-balance', emptyText: '暂无库存', columns: 5,
    headers: ['商品编码', '商品名称', '仓库', '数量', '金额（元）'],
    cells: function (r) {
      return [r.item_code, nameCell(r.item_name), nameCell(warehouseText(r.warehouse_name, r.warehouse_code)), qtyCell(r.qty, true),
        moneyCell(r.amount_cents)];
    },
    // Units differ: quantities are never added up.
    totals: function (rows, answer) {
      return ['合计 ' + (Number(answer.total) || 0) + ' 行', '', '', '', moneyCell((answer.totals || {}).amount_cents || 0)];
    }
  };
  var stockLedger = {
    key: 'stock-ledger', title: '库存流水明细', permission: 'stock.read', paged: true,
    filtersHtml: '<select data-filter="flow" data-resets-page><option value="">全部方向</option>' +
      '<option value="in">仅入库</option><option value="out">仅出库</option></select>' +
      '<select data-filter="biz_category" data-resets-page>' + BIZ_CATEGORY_OPTIONS + '</select>',
    query: function (c) {
      var q = pq();
      if (value(c, 'flow')) q += '&flow=' + encodeURIComponent(value(c, 'flow'));
      if (value(c, 'biz_category')) q += '&biz_category=' + encodeURIComponent(value(c, 'biz_category'));
      return q;
    },
    route: 'stock-ledger', printKey: 'stock-ledger', printExtra: '&limit=100000', emptyText: '该期间暂无流水', columns: 8,
    headers: ['时间', '类型', '业务类型', '单据号', '商品', '仓库', '数量', '金额（元）'],
    cells: function (r) {
      return [r.biz_time, r.biz_type_label || bizTypeText(r.biz_type), r.biz_category ? bizCategoryText(r.biz_category) : '—',
        r.doc_no, nameCell((r.item_code || '') + ' ' + (r.item_name || '')), nameCell(warehouseText(r.warehouse_name, r.warehouse_code)),
        qtyCell(r.qty, true), moneyCell(r.amount_cents)];
    },
    // The route adds up every row of the period, not only this page's.
    totals: function (rows, answer) {
      var t = answer.totals || {};
      return ['合计', '', '', '', '', '', qtyCell(t.qty === undefined ? '0' : t.qty, true), moneyCell(t.amount_cents || 0)];
    }
  };
  var goodsFlow = {
    key: 'goods-flow', title: '收发明细', permission: 'stock.read', paged: true,
    query: pq, route: 'goods-flow', printKey: 'goods-flow', emptyText: '该期间无收发', columns: 10,
    headers: ['商品编码', '商品名称', '仓库', '期初', '收入', '发出', '期末', '收入金额（元）', '发出金额（元）', '其他调整（元）'],
    cells: function (r) {
      return [r.item_code, nameCell(r.item_name), nameCell(warehouseText(r.warehouse_name, r.warehouse_code)), qtyCell(r.opening_qty),
        qtyCell(r.in_qty), qtyCell(r.out_qty), qtyCell(r.closing_qty, true), moneyCell(r.in_amount_cents),
        moneyCell(r.out_amount_cents), moneyCell(r.adjust_amount_cents || 0, true)];
    },
    totals: function (rows, answer) {
      var t = answer.totals || {};
      return ['合计', '', '', '', '', '', '', moneyCell(t.in_amount_cents || 0), moneyCell(t.out_amount_cents || 0),
        moneyCell(t.adjust_amount_cents || 0, true)];
    }
  };
  var inventorySummary = {
    key: 'inventory-summary', title: '进销存汇总', permission: 'stock.read', paged: true,
    hint: '按商品跨仓库汇总：期初 + 入库 − 出库 = 期末，数量与金额双口径',
    query: pq, route: 'inventory-summary', printKey: 'inventory-summary', emptyText: '该期间无进销存发生', columns: 12,
    headers: ['商品编码', '商品名称', '单位', '期初数量', '期初金额（元）', '入库数量', '入库金额（元）', '出库数量',
      '出库金额（元）', '其他调整（元）', '期末数量', '期末金额（元）'],
    cells: function (r) {
      return [r.item_code, nameCell(r.item_name), r.unit, qtyCell(r.opening_qty), moneyCell(r.opening_amount_cents),
        qtyCell(r.in_qty), moneyCell(r.in_amount_cents), qtyCell(r.out_qty), moneyCell(r.out_amount_cents),
        moneyCell(r.adjust_amount_cents || 0, true), qtyCell(r.closing_qty, true), moneyCell(r.closing_amount_cents)];
    },
    totals: function (rows, answer) {
      var t = answer.totals || {};
      return ['合计', '', '', '', moneyCell(t.opening_amount_cents || 0), '', moneyCell(t.in_amount_cents || 0), '',
        moneyCell(t.out_amount_cents || 0), moneyCell(t.adjust_amount_cents || 0, true), '', moneyCell(t.closing_amount_cents || 0)];
    }
  };
  var salesProfit = {
    key: 'sales-profit', title: '销售毛利', permission: 'finance.read', paged: true,
    hint: '收入取单据金额，成本取审核写入的库存流水；已反审核单据不计入',
    query: pq, route: 'sales-profit', printKey: 'sales-profit', emptyText: '该期间无销售', columns: 7,
    headers: ['商品编码', '商品名称', '数量', '销售收入（元）', '销售成本（元）', '毛利（元）', '毛利率'],
    cells: function (r) {
      return [r.item_code, nameCell(r.item_name), qtyCell(r.qty), moneyCell(r.revenue_cents), moneyCell(r.cost_cents),
        moneyCell(r.profit_cents, true), reportCell(marginText(r.profit_cents, r.revenue_cents), 'num')];
    },
    totals: function (rows, answer) {
      var t = answer.totals || {};
      return ['合计', '', '', moneyCell(t.revenue_cents || 0), moneyCell(t.cost_cents || 0), moneyCell(t.profit_cents || 0, true),
        reportCell(marginText(t.profit_cents || 0, t.revenue_cents || 0), 'num')];
    }
  };

  // The purchase card: one set of filters over the detail and the summary.
  var purchaseFilters = null;
  function purchaseQuery() {
    function v(name) { var s = purchaseFilters.querySelector('[data-filter="' + name + '"]'); return s && s.value ? s.value : '0'; }
    return pq() + '&supplier_id=' + encodeURIComponent(v('supplier')) + '&item_id=' + encodeURIComponent(v('item')) +
      '&warehouse_id=' + encodeURIComponent(v('warehouse'));
  }
  function purchaseDimension() {
    return purchaseFilters.querySelector('[data-filter="dimension"]').value;
  }
  var purchaseDetail = {
    key: 'purchase-detail', title: '采购明细', permission: 'finance.read', paged: true,
    query: purchaseQuery, route: 'purchase-detail', printKey: 'purchase-detail', printExtra: '&limit=100000',
    emptyText: '该期间无采购', columns: 9,
    headers: ['日期', '单号', '类型', '供应商', '商品', '规格', '数量', '单价（元）', '金额（元）'],
    cells: function (r) {
      return [r.date, r.doc_no, r.kind, nameCell(r.supplier), nameCell((r.item_code || '') + ' ' + (r.item_name || '')), nameCell(r.spec),
        qtyCell(r.qty, true), moneyCell(r.price_cents), moneyCell(r.amount_cents, true)];
    },
    totals: function (rows, answer) {
      var t = answer.totals || {};
      return ['合计', '', '', '', '', '', qtyCell(t.qty === undefined ? '0' : t.qty, true), '', moneyCell(t.amount_cents || 0, true)];
    }
  };
  var purchaseSummary = {
    key: 'purchase-summary', title: '采购汇总', permission: 'finance.read',
    query: function () { return purchaseQuery() + '&by=' + encodeURIComponent(purchaseDimension()); },
    route: 'purchase-summary', printKey: function () { return 'purchase-summary-' + purchaseDimension(); },
    emptyText: '该期间无采购', columns: function () { return purchaseDimension() === 'item' ? 10 : 7; },
    rows: pagedRows,
    headers: function () {
      return (purchaseDimension() === 'item' ? ['商品编码', '商品名称', '规格', '单位'] : ['供应商'])
        .concat(['入库数量', '入库金额（元）', '退货额（元）', '净数量', '净金额（元）', '入库均价（元）']);
    },
    cells: function (r) {
      return (purchaseDimension() === 'item' ? [r.item_code, nameCell(r.item_name), nameCell(r.spec), r.unit] : [nameCell(r.supplier)])
        .concat(purchaseFigures(r, true));
    },
    totals: function (rows, answer) {
      return (purchaseDimension() === 'item' ? ['合计', '', '', ''] : ['合计']).concat(purchaseFigures(answer.totals || {}, false));
    }
  };
  var otherFlow = {
    key: 'other-flow-summary', title: '其他出入库汇总', permission: 'stock.read',
    hint: '期间与页首一致；只统计已审核单据，出库数量与金额取绝对值',
    filtersHtml: '<select data-filter="biz_category">' + BIZ_CATEGORY_OPTIONS + '</select>' +
      '<select data-filter="warehouse"><option value="0">全部仓库</option></select>',
    query: function (c) {
      var q = pq();
      if (value(c, 'warehouse')) q += '&warehouse_id=' + encodeURIComponent(value(c, 'warehouse'));
      if (value(c, 'biz_category')) q += '&biz_category=' + encodeURIComponent(value(c, 'biz_category'));
      return q;
    },
    route: 'other-flow-summary', printKey: 'other-flow-summary', emptyText: '该期间无其他出入库', columns: 5,
    headers: ['业务类型', '入库数量', '入库金额（元）', '出库数量', '出库金额（元）'],
    cells: function (r) {
      return [BIZ_CATEGORY_TEXT[r.category] || r.category, qtyCell(r.in_qty), moneyCell(r.in_amount_cents),
        qtyCell(r.out_qty), moneyCell(r.out_amount_cents)];
    }
  };
  var aging = {
    key: 'ar-ap-aging', title: '应收应付余额与账龄', permission: 'finance.read',
    hint: '统计范围：仅 v7 迁移后审核的单据，升级前已审核单据不计入往来与账龄；上方库存类报表不受影响',
    query: function () { return '?direction=' + encodeURIComponent(agingDirection.value); },
    route: 'ar-ap-aging', printKey: 'ar-ap-aging', emptyText: '暂无未核销余额', columns: 7,
    headers: ['往来单位', '合计（元）', '未到期', '1-30 天', '31-60 天', '61-90 天', '90 天以上'],
    cells: function (r) {
      return [nameCell(r.partner_name || r.partner_key)].concat(AGING_KEYS.map(function (k) { return moneyCell(r[k]); }));
    },
    totals: function (rows) {
      return ['合计'].concat(AGING_KEYS.map(function (k) { return moneyCell(sumCents(rows, k)); }));
    }
  };

  function makeCard(def) {
    var rowsOf = def.rows || (def.paged ? pagedRows : listRows);
    var card = reportCard({
      key: def.key,
      title: def.title,
      hint: def.hint,
      filtersHtml: def.filtersHtml,
      emptyText: def.emptyText,
      paged: !!def.paged,
      columnCount: function () { return typeof def.columns === 'function' ? def.columns() : def.columns; },
      isEmpty: function (answer) { return rowsOf(answer).length === 0; },
      load: function (c) {
        var q = def.query(c);
        if (def.paged) q += '&limit=' + REPORT_PAGE_ROWS + '&offset=' + (c.page - 1) * REPORT_PAGE_ROWS;
        return api('GET', '/api/reports/' + def.route + q);
      },
      afterLoad: def.paged ? function (answer, c) {
        var to = pageToShow(c.page, answer && answer.total, pagedRows(answer).length);
        if (!to) return answer;
        c.page = to;
        return c.reload();
      } : null,
      draw: function (answer) {
        var rows = rowsOf(answer);
        return {
          headers: typeof def.headers === 'function' ? def.headers() : def.headers,
          rows: rows,
          cells: def.cells,
          totals: def.totals ? def.totals(rows, answer) : null
        };
      },
      exportPath: function (c) { return '/api/reports/' + def.route + def.query(c); },
      printPath: def.exportOnly ? null : function (c) {
        var key = typeof def.printKey === 'function' ? def.printKey() : def.printKey;
        return reportPrintPath(key, def.query(c) + (def.printExtra || ''));
      }
    });
    cards[def.key] = card;
    return card;
  }

  function add(def, parent) {
    if (!can(def.permission)) return null;
    var card = makeCard(def);
    (parent || holder).appendChild(card.el);
    return card;
  }

  add(fundLedger);
  add(fundBalances);
  add(stockBalance);
  add(stockLedger);
  add(goodsFlow);
  add(inventorySummary);
  add(salesProfit);
  if (can('finance.read')) {
    var wrap = document.createElement('div');
    wrap.className = 'card';
    wrap.setAttribute('data-report', 'purchase');
    wrap.innerHTML = '<div class="card-head"><span>采购报表</span><select data-filter="dimension">' +
      '<option value="supplier">汇总维度：按供应商</option><option value="item">汇总维度：按商品</option></select></div>' +
      '<p class="hint">期间与页首一致；包含采购入库与采购退货，退货数量与金额按负数冲减，仅统计已审核单据</p>' +
      '<div class="toolbar"><select data-filter="supplier"><option value="0">全部供应商</option></select>' +
      itemPickerHtml('data-filter="item"', '0', ITEM_FILTER_OPTIONS) +
      '<select data-filter="warehouse"><option value="0">全部仓库</option></select></div>';
    holder.appendChild(wrap);
    purchaseFilters = wrap;
    add(purchaseDetail, wrap);
    add(purchaseSummary, wrap);
    wrap.addEventListener('change', function (event) {
      if (!event.target.closest('.toolbar, .card-head > select')) return;
      cards['purchase-detail'].page = 1;
      reloadCards(['purchase-detail', 'purchase-summary']);
    });
  }
  add(otherFlow);
  add(aging);

  // ---- loading
  function reloadCards(keys) {
    return Promise.all(keys.filter(function (k) { return cards[k]; }).map(function (k) {
      return cards[k].reload().then(function () { return null; }, function (err) { return err; });
    })).then(function (errors) {
      var failed = errors.filter(function (e) { return e; });
      if (!mount.isConnected) return;   // the user went elsewhere meanwhile
      if (failed.length) showNotice(errorText(failed[0]), 'error');
      else showNotice('');
    });
  }

  // Pick lists each on their own: one refused list leaves its selects as
  // they were, the cards still load.
  function loadPickLists() {
    function read(path) {
      return api('GET', path).then(function (rows) { return Array.isArray(rows) ? rows : null; }, function () { return null; });
    }
    // Survivors only: merges made since the lists were last read count too.
    invalidateMergedTraders();
    return Promise.all(['/api/fund-accounts', '/api/suppliers', '/api/warehouses'].map(read))
      .then(function (lists) {
        var accounts = lists[0];
        var suppliers = lists[1];
        var warehouses = lists[2];
        function each(key, name, fn) { if (cards[key]) fn(cards[key].el.querySelector('[data-filter="' + name + '"]')); }
        if (accounts) each('fund-ledger', 'account', function (s) { fillAccountSelect(s, accounts); });
        if (warehouses) {
          each('stock-balance', 'warehouse', function (s) { fillSelect(s, warehouses, '全部仓库', codeNameText); });
          each('other-flow-summary', 'warehouse', function (s) { fillSelect(s, warehouses, '全部仓库', codeNameText); });
        }
        if (purchaseFilters) {
          var f = function (name) { return purchaseFilters.querySelector('.toolbar [data-filter="' + name + '"]'); };
          if (suppliers) fillSelect(f('supplier'), suppliers, '全部供应商', codeNameText);
          if (warehouses) fillSelect(f('warehouse'), warehouses, '全部仓库', codeNameText);
        }
      });
  }

  // The cards ask with the filters they show; a pick list that arrives
  // later keeps each select's choice.
  function reloadAll() {
    return Promise.all([loadPickLists(), reloadCards(Object.keys(cards))]);
  }

  function resetPages() {
    Object.keys(cards).forEach(function (k) { cards[k].page = 1; });
  }

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action="refresh"]');
    if (target && mount.contains(target)) reloadAll();
  });
  // A new period takes effect at once and starts the paged reports at page 1.
  [fromInput, toInput].forEach(function (input) {
    input.addEventListener('change', function () {
      if (!input.value) return;
      resetPages();
      reloadCards(Object.keys(cards));
    });
  });
  agingDirection.addEventListener('change', function () { reloadCards(['ar-ap-aging']); });
  Object.keys(cards).forEach(function (k) {
    var card = cards[k];
    if (k === 'purchase-detail' || k === 'purchase-summary') return;
    card.el.addEventListener('change', function (event) {
      if (!event.target.closest('[data-filter]')) return;
      if (event.target.hasAttribute('data-resets-page')) card.page = 1;
      reloadCards([k]);
    });
  });

  if (!Object.keys(cards).length) {
    holder.innerHTML = '<div class="card"><p class="page-sub">当前账号没有查看报表的权限。</p></div>';
    return Promise.resolve();
  }
  // The page shows at once with every card's loading line; each card draws
  // its answer when it comes, so the page left behind is not kept on screen.
  reloadAll();
  return Promise.resolve();
}

registerFixedPage('reports', reportPage);

exportForTests({ purchaseAverageText: purchaseAverageText, fundAccountOptionText: fundAccountOptionText });
