// ------------------------------------------- sales report, dashboard, statement
// salesReportPage ("销售报表"): sales by customer or by salesperson with a
// paged detail. dashboardPage ("经营看板"): today's and this month's sales,
// the stock value and the customers owing most. statementPage ("对账单"):
// one partner's statement of account over a period.

function employeeOptionText(e) {
  return codeNameText(e) + (e.status === false ? '（停用）' : '');
}

// Every row, active or not: a report may ask about a former customer.
function allOptionsHtml(rows, allLabel, label) {
  return '<option value="0">' + escapeHtml(allLabel) + '</option>' + (Array.isArray(rows) ? rows : []).map(function (r) {
    return '<option value="' + escapeHtml(r.id) + '">' + escapeHtml(label(r)) + '</option>';
  }).join('');
}

// The detail's totals row: "合计" first, "—" before the quantity, then the
// amounts under their columns.
function salesDetailTotals(dimension, totals) {
  var t = totals || {};
  var qty = reportCell(t.qty === undefined || t.qty === null ? '0' : t.qty, 'num');
  if (dimension === 'salesperson') {
    return ['合计', '—', '—', '—', qty, moneyCell(t.amount_cents || 0), moneyCell(t.profit_cents || 0, true)];
  }
  return ['合计', '—', '—', '—', '—', '—', qty, '—', moneyCell(t.amount_cents || 0), moneyCell(t.cost_cents || 0),
    moneyCell(t.profit_cents || 0, true)];
}

function salesReportPage(mount) {
  var period = reportPeriodDefaults(new Date());
  var view = { dimension: 'customer', page: 1, seq: 0, total: 0 };
  mount.innerHTML = '<div class="page-head"><div><h2>销售报表</h2>' +
    '<div class="page-sub">只计已审核的销售出库与销售退货；期间按单据日期，退货冲减；毛利按出库时的移动加权成本</div></div>' +
    '<div class="page-actions"><button type="button" class="btn primary" data-action="query">查询</button>' +
    '<button type="button" class="btn" data-action="csv">导出 CSV</button>' +
    '<button type="button" class="btn" data-action="xlsx">导出 Excel</button>' +
    '<button type="button" class="btn" data-action="print">打印</button>' +
    '<button type="button" class="btn" data-action="pdf">导出 PDF</button></div></div>' +
    '<div class="card filters">' +
    '<label class="field"><span>期间从</span><input type="date" data-f="from" value="' + period.from + '"></label>' +
    '<label class="field"><span>期间到</span><input type="date" data-f="to" value="' + period.to + '"></label>' +
    '<label class="field"><span>客户</span><select data-f="customer_id"></select></label>' +
    '<label class="field"><span>业务员</span><select data-f="salesperson_id"></select></label>' +
    '<label class="field"><span>商品</span>' + itemPickerHtml('data-f="item_id"', '0', ITEM_FILTER_OPTIONS) + '</label>' +
    '<label class="field"><span>仓库</span><select data-f="warehouse_id"></select></label></div>' +
    '<div class="card"><div class="tabs"><button type="button" class="tab active" data-dimension="customer">按客户</button>' +
    '<button type="button" class="tab" data-dimension="salesperson">按业务员</button></div>' +
    '<p class="hint" data-role="summary-hint"></p>' +
    '<div class="pager" data-role="summary-pager" hidden></div>' +
    '<div class="table-scroll"><table class="table" data-role="summary"></table></div></div>' +
    '<div class="card"><div class="card-head">明细</div><p class="hint" data-role="detail-hint"></p>' +
    '<div class="pager" data-role="pager"></div>' +
    '<div class="table-scroll"><table class="table" data-role="detail"></table></div></div>';
  var summaryTable = mount.querySelector('[data-role="summary"]');
  var detailTable = mount.querySelector('[data-role="detail"]');
  function f(name) { return mount.querySelector('[data-f="' + name + '"]'); }
  // The hint above counts the groups; the pager says which are shown.
  var summaryDraw = null;   // one page of groups → the table's markup
  var summaryPages = listPager({
    table: summaryTable,
    pager: mount.querySelector('[data-role="summary-pager"]'),
    draw: function (rows) { return summaryDraw(rows); }
  });

  function query() {
    return '?from=' + encodeURIComponent(f('from').value) + '&to=' + encodeURIComponent(f('to').value) +
      ['customer_id', 'salesperson_id', 'item_id', 'warehouse_id'].map(function (k) {
        return '&' + k + '=' + encodeURIComponent(f(k).value || '0');
      }).join('') + '&dimension=' + view.dimension;
  }

  function drawSummary(answer) {
    var rows = answer && Array.isArray(answer.rows) ? answer.rows : [];
    var bySalesperson = view.dimension === 'salesperson';
    mount.querySelector('[data-role="summary-hint"]').textContent =
      '共 ' + rows.length + ' 组；毛利率 = 毛利 ÷ 净销售额，净销售额为 0 时显示「—」';
    var headers = [bySalesperson ? '业务员' : '客户', '单数'].concat(bySalesperson ? ['客户数'] : [])
      .concat(['销售数量', '销售额（元）', '退货额（元）', '净销售额（元）', '成本（元）', '毛利（元）', '毛利率', '销售额占比']);
    if (!rows.length) { paintState(summaryTable, 'empty', '该期间没有销售数据', headers.length); return; }
    function amounts(r) {
      return [moneyCell(r.sales_cents || 0), moneyCell(r.return_cents || 0), moneyCell(r.net_cents || 0),
        moneyCell(r.cost_cents || 0), moneyCell(r.profit_cents || 0, true)];
    }
    var t = answer.totals || {};
    var totals = ['合计', reportCell(t.orders || 0, 'num')].concat(bySalesperson ? ['—'] : [])
      .concat([reportCell(t.qty === undefined || t.qty === null ? '0' : t.qty, 'num')]).concat(amounts(t))
      .concat([reportCell(t.margin || '—', 'num'), reportCell('100.00%', 'num')]);
    summaryDraw = function (shown) {
      return reportTableHtml(headers, shown.map(function (r) {
        return [nameCell(r.name), reportCell(r.orders, 'num')].concat(bySalesperson ? [reportCell(r.customers, 'num')] : [])
          .concat([reportCell(r.qty, 'num')]).concat(amounts(r)).concat([reportCell(r.margin, 'num'), reportCell(r.ratio, 'num')]);
      }), totals);
    };
    summaryPages.show(rows);
  }

  function drawDetail(answer) {
    var rows = answer && Array.isArray(answer.rows) ? answer.rows : [];
    var bySalesperson = view.dimension === 'salesperson';
    var total = Number(answer && answer.total) || 0;
    view.total = total;
    mount.querySelector('[data-role="detail-hint"]').textContent =
      pagedHintText(total, answer && answer.offset, rows.length, '导出始终全量');
    mount.querySelector('[data-role="pager"]').innerHTML = pagerHtml(total, view.page, false);
    var headers = bySalesperson ? ['日期', '单号', '业务员', '客户', '数量', '金额（元）', '毛利（元）']
      : ['日期', '单号', '客户', '商品编码', '商品名称', '规格', '数量', '单价（元）', '金额（元）', '成本（元）', '毛利（元）'];
    if (!rows.length) { paintState(detailTable, 'empty', '该期间没有明细', headers.length); return; }
    detailTable.innerHTML = reportTableHtml(headers, rows.map(function (r) {
      if (bySalesperson) {
        return [r.date, r.doc_no, nameCell(r.salesperson), nameCell(r.customer), reportCell(r.qty, 'num'), moneyCell(r.amount_cents),
          moneyCell(r.profit_cents, true)];
      }
      return [r.date, r.doc_no, nameCell(r.customer), r.item_code, nameCell(r.item_name), nameCell(r.spec), reportCell(r.qty, 'num'),
        moneyCell(r.price_cents), moneyCell(r.amount_cents), moneyCell(r.cost_cents), moneyCell(r.profit_cents, true)];
    }), salesDetailTotals(view.dimension, answer.totals));
  }

  // Newest reload wins: an older answer arriving late is dropped.
  function reload() {
    var mine = ++view.seq;
    showNotice('');
    summaryPages.hide();
    paintState(summaryTable, 'loading', LOADING_TEXT, 1);
    paintState(detailTable, 'loading', LOADING_TEXT, 1);
    var q = query();
    return Promise.all([
      api('GET', '/api/reports/sales-summary' + q),
      api('GET', '/api/reports/sales-detail' + q + '&limit=' + REPORT_PAGE_ROWS + '&offset=' + (view.page - 1) * REPORT_PAGE_ROWS)
    ]).then(function (answers) {
      if (mine !== view.seq) return;
      summaryTable.setAttribute('aria-busy', 'false');
      detailTable.setAttribute('aria-busy', 'false');
      drawSummary(answers[0]);
      drawDetail(answers[1]);
    }, function (err) {
      if (mine !== view.seq || !mount.isConnected) return;
      paintState(summaryTable, 'error', errorText(err), 1);
      paintState(detailTable, 'error', errorText(err), 1);
      showNotice(errorText(err), 'error');
    });
  }

  function printPath() {
    return reportPrintPath(view.dimension === 'salesperson' ? 'sales-salesperson' : 'sales-customer', query());
  }
  function xlsxPath() { return '/api/reports/sales-summary' + query() + '&format=xlsx'; }

  mount.addEventListener('click', function (event) {
    var tab = event.target.closest('[data-dimension]');
    if (tab && mount.contains(tab)) {
      var dimension = tab.getAttribute('data-dimension');
      if (dimension === view.dimension) return;
      view.dimension = dimension;
      view.page = 1;
      Array.prototype.forEach.call(mount.querySelectorAll('[data-dimension]'), function (b) {
        b.classList.toggle('active', b === tab);
      });
      reload();
      return;
    }
    var go = event.target.closest('[data-role="pager"] [data-page-go]');
    if (go && mount.contains(go) && !go.disabled) {
      var to = Number(go.getAttribute('data-page-go'));
      if (to >= 1 && to <= pageCount(view.total) && to !== view.page) {
        view.page = to;
        reload();
      }
      return;
    }
    if (event.target.closest('[data-retry], [data-state-retry]')) { reload(); return; }
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target)) return;
    switch (target.getAttribute('data-action')) {
      case 'query': view.page = 1; reload(); break;
      case 'csv': reportExport(downloadCsv('/api/reports/sales-summary' + query() + '&format=csv'), '已导出 CSV'); break;
      case 'xlsx': reportExport(downloadXlsx(xlsxPath()), '已导出 Excel'); break;
      case 'print': printTarget(printPath(), { xlsxPath: xlsxPath() }); break;
      case 'pdf': exportPdfTarget(printPath(), '', { xlsxPath: xlsxPath() }); break;
      default: break;
    }
  });
  mount.querySelector('.filters').addEventListener('change', function (event) {
    if (event.target.hasAttribute('data-item-text')) return;   // its hidden input tells
    view.page = 1;
    reload();
  });

  function read(path) {
    return api('GET', path).then(function (rows) { return Array.isArray(rows) ? rows : []; });
  }
  // The page shows once its pick lists are read; the reports draw when
  // they come.
  paintState(summaryTable, 'loading', LOADING_TEXT, 1);
  paintState(detailTable, 'loading', LOADING_TEXT, 1);
  // Survivors only: merges made since the lists were last read count too.
  invalidateMergedTraders();
  return Promise.all([read('/api/customers'), read('/api/employees'), read('/api/warehouses')])
    .then(function (lists) {
      f('customer_id').innerHTML = allOptionsHtml(lists[0], '全部客户', codeNameText);
      f('salesperson_id').innerHTML = allOptionsHtml(lists[1], '全部业务员', employeeOptionText);
      f('warehouse_id').innerHTML = allOptionsHtml(lists[2], '全部仓库', codeNameText);
      reload();
    });
}

// The five metric cards of the dashboard: [label, cents, note].
function dashboardMetrics(d) {
  var today = d.today || {};
  var month = d.month || {};
  return [
    ['今日销售额', today.net_cents, '出库 ' + money(today.sales_cents) + '，退货 ' + money(today.return_cents)],
    ['今日毛利', today.profit_cents, '成本 ' + money(today.cost_cents)],
    ['本月销售额', month.net_cents, (d.month_start || '') + ' 至 ' + (d.as_of || '')],
    ['本月毛利', month.profit_cents, '成本 ' + money(month.cost_cents)],
    ['库存总额', d.stock_value_cents, '按当前结存金额']
  ];
}

function dashboardPage(mount) {
  mount.innerHTML = '<div class="page-head"><div><h2>经营看板</h2>' +
    '<div class="page-sub">今日 / 本月按单据日期归属；退货冲减销售额；毛利按出库时的移动加权成本；库存总额取当前结存</div></div>' +
    '<div class="page-actions"><button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    '<div class="dashboard-grid" data-role="metrics"></div>' +
    '<div class="card"><div class="card-head">应收欠款 Top 10</div><p class="hint">按客户未核销应收合计降序</p>' +
    '<div class="table-scroll"><table class="table" data-role="debtors"></table></div></div>';
  var metrics = mount.querySelector('[data-role="metrics"]');
  var debtors = mount.querySelector('[data-role="debtors"]');
  var loader = cardLoader(debtors, {
    load: function () { return api('GET', '/api/reports/dashboard'); },
    isEmpty: function () { return false; },
    show: function (d) {
      metrics.innerHTML = dashboardMetrics(d).map(function (m) {
        return '<div class="metric"><div class="metric-label">' + escapeHtml(m[0]) + '</div><div data-role="metric-value">' +
          escapeHtml(money(m[1])) + '</div><div class="metric-label">' + escapeHtml(m[2]) + '</div></div>';
      }).join('');
      var rows = Array.isArray(d.top_debtors) ? d.top_debtors : [];
      if (!rows.length) { paintState(debtors, 'empty', '暂无应收欠款', 2); return; }
      debtors.innerHTML = reportTableHtml(['客户', '未核销应收（元）'], rows.map(function (r) {
        return [nameCell(r.name), moneyCell(r.outstanding_cents)];
      }));
    },
    colspan: 2,
    retry: function () { return reload(); }
  });
  function reload() {
    showNotice('');
    return loader.reload().catch(function (err) { showNotice(errorText(err), 'error'); });
  }
  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action="refresh"]');
    if (target && mount.contains(target)) reload();
  });
  return loader.reload();
}

// "其中撤销" of a statement: the reversed amount and how many, or "—".
function statementReverseText(cents, count) {
  if (!Number(count)) return '—';
  return money(cents) + '（' + count + ' 笔）';
}

function statementPage(mount) {
  var period = reportPeriodDefaults(new Date());
  var view = { seq: 0 };
  mount.innerHTML = '<div class="page-head"><div><h2>对账单</h2>' +
    '<div class="page-sub">期初 + 期间单据 − 期间核销 = 期末；只读，金额单位为元</div>' +
    '<div class="page-sub">统计范围：仅统计 v7 迁移之后审核的单据，升级前已审核单据不计入</div></div></div>' +
    '<div class="card toolbar">' +
    '<select data-f="direction"><option value="1">应收对账单</option><option value="-1">应付对账单</option></select>' +
    '<select data-f="partner" class="partner-select"></select>' +
    '<input type="date" data-f="from" value="' + period.from + '"><input type="date" data-f="to" value="' + period.to + '">' +
    '<button type="button" class="btn primary" data-action="query">查询</button>' +
    '<button type="button" class="btn" data-action="csv">导出 CSV</button>' +
    '<button type="button" class="btn" data-action="xlsx">导出 Excel</button>' +
    '<button type="button" class="btn" data-action="print">打印</button>' +
    '<button type="button" class="btn" data-action="pdf">导出 PDF</button></div>' +
    '<div class="card"><div class="card-head" data-role="heading">往来对账单</div>' +
    '<div class="table-scroll"><table class="table" data-role="summary"></table></div></div>' +
    '<div class="card"><div class="table-scroll"><table class="table" data-role="lines"></table></div></div>';
  var summary = mount.querySelector('[data-role="summary"]');
  var lines = mount.querySelector('[data-role="lines"]');
  function f(name) { return mount.querySelector('[data-f="' + name + '"]'); }

  function loadPartners() {
    var payable = f('direction').value === '-1';
    invalidateMergedTraders();
    return api('GET', payable ? '/api/suppliers' : '/api/customers').then(function (rows) {
      var select = f('partner');
      var previous = select.value;
      select.innerHTML = (Array.isArray(rows) ? rows : []).filter(function (r) { return r && r.status !== false; })
        .map(function (r) {
          return '<option value="' + (payable ? 'S:' : 'C:') + escapeHtml(r.id) + '">' + escapeHtml(codeNameText(r)) + '</option>';
        }).join('');
      select.value = previous;
      if ((select.selectedIndex < 0 || select.value !== previous) && select.options.length) select.selectedIndex = 0;
    });
  }

  function statementQuery() {
    return '?partner_key=' + encodeURIComponent(f('partner').value) + '&direction=' + encodeURIComponent(f('direction').value) +
      '&from=' + encodeURIComponent(f('from').value) + '&to=' + encodeURIComponent(f('to').value);
  }

  function draw(s) {
    mount.querySelector('[data-role="heading"]').textContent =
      (s.partner_name || '未命名往来单位') + (Number(s.direction) === -1 ? ' 应付对账单' : ' 应收对账单');
    summary.innerHTML = reportTableHtml(['期初余额（元）', '本期增加（元）', '本期减少（元）', '其中撤销（元）', '期间核销净额（元）',
      '期末余额（元）'], [[moneyCell(s.opening_cents), moneyCell(s.increase_cents), moneyCell(s.decrease_cents),
      reportCell(statementReverseText(s.reverse_cents, s.reverse_count), 'num'), moneyCell(s.settle_net_cents, true),
      moneyCell(s.closing_cents)]]);
    var rows = Array.isArray(s.lines) ? s.lines : [];
    var headers = ['日期', '类型', '单号', '摘要', '增加（元）', '减少（元）', '余额（元）'];
    if (!rows.length) { paintState(lines, 'empty', '该期间没有发生额', headers.length); return; }
    function amount(v) { return Number(v) === 0 || v === undefined || v === null ? reportCell('—', 'num') : moneyCell(v); }
    lines.innerHTML = reportTableHtml(headers, rows.map(function (l) {
      return [l.date, l.kind_label, l.doc_no, nameCell(l.summary), amount(l.increase_cents), amount(l.decrease_cents),
        moneyCell(l.balance_cents)];
    }), null, function (i) { return rows[i].is_reverse ? 'reverse-row' : ''; });
  }

  function reload() {
    var mine = ++view.seq;
    if (!f('partner').value) {
      summary.innerHTML = '';
      // Said in the table too: the notice line is cleared when a page mounts.
      paintState(lines, 'empty', '请先在客户或供应商档案中新增往来单位', 7);
      showNotice('请先在客户或供应商档案中新增往来单位', 'error');
      return Promise.resolve();
    }
    showNotice('');
    paintState(lines, 'loading', LOADING_TEXT, 7);
    return api('GET', '/api/reports/statement' + statementQuery()).then(function (s) {
      if (mine !== view.seq) return;
      lines.setAttribute('aria-busy', 'false');
      draw(s || {});
    }, function (err) {
      if (mine !== view.seq) return;
      paintState(lines, 'error', errorText(err), 7);
      showNotice(errorText(err), 'error');
    });
  }

  function withPartner(fn) {
    if (!f('partner').value) { showNotice('请先选择往来单位', 'error'); return; }
    fn();
  }

  function printPath() {
    return '/api/print/render?target_type=REPORT&target_key=statement&' + statementQuery().slice(1);
  }
  function xlsxPath() { return '/api/reports/statement' + statementQuery() + '&format=xlsx'; }

  mount.addEventListener('click', function (event) {
    if (event.target.closest('[data-state-retry]')) return;
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target)) return;
    switch (target.getAttribute('data-action')) {
      case 'query': reload(); break;
      case 'csv': withPartner(function () {
        reportExport(downloadCsv('/api/reports/statement' + statementQuery() + '&format=csv'), '已导出 CSV');
      }); break;
      case 'xlsx': withPartner(function () { reportExport(downloadXlsx(xlsxPath()), '已导出 Excel'); }); break;
      case 'print': withPartner(function () { printTarget(printPath(), { xlsxPath: xlsxPath() }); }); break;
      case 'pdf': withPartner(function () { exportPdfTarget(printPath(), '', { xlsxPath: xlsxPath() }); }); break;
      default: break;
    }
  });
  lines.addEventListener('click', function (event) {
    if (event.target.closest('[data-state-retry]')) reload();
  });
  f('direction').addEventListener('change', function () {
    loadPartners().then(reload, function (err) { showNotice(errorText(err), 'error'); });
  });
  f('partner').addEventListener('change', reload);
  // A new period takes effect at once.
  f('from').addEventListener('change', reload);
  f('to').addEventListener('change', reload);
  return loadPartners().then(reload);
}

registerFixedPage('sales-report', salesReportPage);
registerFixedPage('dashboard', dashboardPage);
registerFixedPage('statement', statementPage);

exportForTests({ salesDetailTotals: salesDetailTotals, dashboardMetrics: dashboardMetrics,
  statementReverseText: statementReverseText });
