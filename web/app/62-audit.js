// ---------------------------------------------------------------- audit log
// auditPage ("审计日志"): the audit log page by page with filters, its CSV
// and Excel exports, and a short Chinese summary of each row's stored
// detail. The summary only translates what it recognises; any other detail
// is shown exactly as stored.

var AUDIT_PAGE_SIZE = 50;

var AUDIT_ENTITIES = [
  { value: '', label: '全部对象' }, { value: 'document', label: '单据' }, { value: 'doc_header', label: '单据（信用额度）' },
  { value: 'item', label: '商品' }, { value: 'item_category', label: '商品分类' }, { value: 'unit', label: '计量单位' },
  { value: 'warehouse', label: '仓库' }, { value: 'customer', label: '客户' }, { value: 'supplier', label: '供应商' },
  { value: 'employee', label: '职员' }, { value: 'settlement', label: '核销单' }, { value: 'fund_account', label: '资金账户' },
  { value: 'print_template', label: '打印模板' }, { value: 'user', label: '用户' }, { value: 'auth', label: '登录' },
  { value: 'report', label: '报表' }, { value: 'database', label: '数据库' }, { value: 'setting', label: '系统参数' },
  { value: 'opening_stock', label: '库存期初' }, { value: 'opening_receivable', label: '应收期初' },
  { value: 'opening_payable', label: '应付期初' }, { value: 'opening_fund', label: '资金期初' }
];

var AUDIT_ACTIONS = {
  create: '新建', update: '修改', 'delete': '删除', save_draft: '存草稿', update_draft: '修改草稿', delete_draft: '删除草稿',
  approve: '审核', reverse: '反审核', convert_order: '订单转出库', close_order: '关闭订单', set_password: '重置口令',
  change_password: '修改口令', account_locked: '账号锁定', login: '登录', login_failed: '登录失败', 'export': '导出',
  backup: '备份', restore: '恢复', 'import': '导入', credit_over_limit: '超信用额度', role_change: '角色变更',
  update_install: '安装更新', shutdown: '关闭服务'
};

// What an export wrote, by the path it was read from.
var AUDIT_EXPORT_REPORTS = {
  'stock-balance': '库存余额表', 'inventory-summary': '进销存汇总', 'stock-ledger': '库存流水明细', 'goods-flow': '收发明细',
  'other-flow-summary': '其他出入库汇总', 'sales-profit': '销售毛利', 'sales-summary': '销售汇总', 'sales-detail': '销售明细',
  'purchase-detail': '采购明细', 'purchase-summary': '采购汇总', statement: '对账单', 'ar-ap-aging': '应收应付余额与账龄',
  'fund-ledger': '资金流水', 'fund-balances': '账户余额一览', 'cost-recalc': '成本核查'
};
var AUDIT_EXPORT_LISTS = {
  items: '商品', units: '计量单位', warehouses: '仓库', customers: '客户', suppliers: '供应商', employees: '职员',
  'fund-accounts': '资金账户', 'audit-logs': '审计日志', 'stock/balances': '库存余额', 'stock/ledger': '库存流水'
};

// The filters of an export by the labels of the pages that ask for them;
// paging is no filter and is left out.
var AUDIT_PARAM_LABELS = {
  format: '格式', from: '开始日期', to: '结束日期', as_of: '截止日', warehouse_id: '仓库', item_id: '商品',
  supplier_id: '供应商', customer_id: '客户', salesperson_id: '业务员', category_id: '分类', account_id: '账户',
  partner_key: '往来单位', direction: '方向', dimension: '汇总方式', by: '汇总方式', flow: '方向',
  biz_category: '业务类型', hide_zero: '隐藏零库存', q: '关键词', keyword: '关键词', status: '状态', entity: '对象类型',
  entity_id: '对象 id', actor: '操作人', client_ip: '来源 IP', request_id: '请求号', doc_type: '单据类型'
};
var AUDIT_PAGING_PARAMS = { limit: true, offset: true, page: true, page_size: true };
var AUDIT_PARAM_VALUES = {
  format: { csv: 'CSV', xlsx: 'Excel' },
  direction: { '1': '应收', AR: '应收', '-1': '应付', AP: '应付', '0': '全部' },
  dimension: { customer: '按客户', salesperson: '按业务员' },
  by: { supplier: '按供应商', item: '按商品' },
  flow: { 'in': '入库', out: '出库' },
  hide_zero: { '1': '是', '0': '否' }
};

// "报表 /api/reports/sales-summary" in the shop's words: the report or list
// that was written out.
function auditExportTarget(path) {
  var p = String(path || '');
  var m = /^\/api\/reports\/([a-z-]+)$/.exec(p);
  if (m) return ownText(AUDIT_EXPORT_REPORTS, m[1]) || '报表';
  m = /^\/api\/documents\/(\d+)\/export$/.exec(p);
  if (m) return '单据 #' + m[1];
  m = /^\/api\/([a-z/-]+?)(\/export)?$/.exec(p);
  if (m && ownText(AUDIT_EXPORT_LISTS, m[1])) return AUDIT_EXPORT_LISTS[m[1]];
  return '数据';
}

// The stored "name=value&…" of an export as "字段 = 值" pairs. names: the
// page's lookups by parameter ({warehouse_id: {id: name}, …}); an id it
// does not know shows as "#id", 0 (and "all") as 全部.
function auditExportFilters(detail, names) {
  var lookups = names || {};
  var parts = [];
  String(detail || '').split('&').forEach(function (pair) {
    if (pair === '') return;
    var cut = pair.indexOf('=');
    var key = cut < 0 ? pair : pair.slice(0, cut);
    var value = cut < 0 ? '' : pair.slice(cut + 1);
    if (AUDIT_PAGING_PARAMS[key]) return;
    var label = ownText(AUDIT_PARAM_LABELS, key) || key;
    var shown = value;
    var fixed = ownText(AUDIT_PARAM_VALUES, key);
    if (fixed && ownText(fixed, value) !== null) shown = fixed[value];
    else if (key === 'biz_category') shown = bizCategoryText(value) || value;
    else if (key === 'entity') shown = auditEntityText(value);
    else if (/_id$/.test(key) && key !== 'request_id' && key !== 'entity_id') {
      shown = value === '0' || value === 'all' || value === '' ? '全部'
        : ownText(lookups[key] || {}, value) || '#' + value;
    } else if (key === 'partner_key') shown = ownText(lookups.partner_key || {}, value) || value.replace(/^T:/, '');
    parts.push(label + ' = ' + (shown === '' ? '—' : shown));
  });
  return parts.length ? parts.join('；') : '—';
}

var AUDIT_SETTING_KEYS = { company_name: '公司名称', company_phone: '联系电话', company_address: '公司地址' };

var AUDIT_FILTERS = ['from', 'to', 'entity', 'entity_id', 'actor', 'client_ip', 'request_id'];

function ownText(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null;
}

function auditEntityText(code) {
  for (var i = 1; i < AUDIT_ENTITIES.length; i++) if (AUDIT_ENTITIES[i].value === code) return AUDIT_ENTITIES[i].label;
  return code === null || code === undefined ? '' : String(code);
}

function auditActionText(action, entity) {
  if (action === 'reverse' && entity === 'settlement') return '反核销';
  var t = ownText(AUDIT_ACTIONS, action);
  return t !== null ? t : (action === null || action === undefined ? '' : String(action));
}

function roleText(code) {
  if (code === null || code === undefined || code === '') return '—';
  var t = ownText({ admin: '管理员', operator: '操作员', viewer: '只读' }, code);
  return t !== null ? t : String(code);
}

// Cents as "1,234.56 元", exact: from the integer's digits, never a float.
function auditMoneyText(cents) {
  var big = toBigInt(typeof cents === 'string' ? cents.trim() : cents);
  if (big === null) return String(cents) + ' 元';
  var neg = big < 0n;
  var abs = neg ? -big : big;
  var whole = (abs / 100n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  var frac = (abs % 100n).toString().padStart(2, '0');
  return (neg ? '-' : '') + whole + '.' + frac + ' 元';
}

// The date over the time, each whole: the time column is two lines high.
function auditTimeHtml(at) {
  var text = at === null || at === undefined ? '' : String(at);
  var cut = text.indexOf(' ');
  if (cut < 0) return '<span class="nowrap">' + escapeHtml(text) + '</span>';
  return '<span class="nowrap">' + escapeHtml(text.slice(0, cut)) + '</span> <span class="nowrap">' +
    escapeHtml(text.slice(cut + 1)) + '</span>';
}

function auditDetailText(row, accountNames, lookups) {
  var r = row || {};
  var names = accountNames || {};
  var raw = r.detail === null || r.detail === undefined ? '' : String(r.detail);
  if (r.action === 'export') return auditExportFilters(raw, lookups);
  if (raw.trim() === '') return r.action === 'reverse' ? '红字回冲' : '—';
  var d;
  try { d = JSON.parse(raw); } catch (e) { return raw; }
  if (!d || typeof d !== 'object' || Array.isArray(d)) return raw;
  var parts;
  if (hasText(d.doc_type) && (r.action === 'approve' || r.action === 'save_draft' || r.action === 'update_draft')) {
    parts = [docTypeText(d.doc_type)];
    if (hasText(d.qty)) parts.push('数量 ' + d.qty);
    if (hasText(d.amount_cents)) parts.push('金额 ' + auditMoneyText(d.amount_cents));
    return parts.join(' · ');
  }
  if (r.action === 'convert_order' && hasText(d.out_doc_no)) {
    return '转出库 ' + d.out_doc_no + (hasText(d.qty) ? ' · 数量 ' + d.qty : '');
  }
  if (r.entity === 'settlement' && r.action === 'create') {
    parts = [Number(d.direction) === -1 ? '付款' : '收款'];
    if (hasText(d.amount_cents)) parts.push('金额 ' + auditMoneyText(d.amount_cents));
    if (hasText(d.account_id)) {
      var id = Number(d.account_id);
      parts.push('账户 ' + (id > 0 ? (ownText(names, String(id)) || '#' + id) : '未指定'));
    }
    return parts.join(' · ');
  }
  if (r.entity === 'settlement' && r.action === 'reverse') {
    return '原单 ' + (hasText(d.reverses) ? d.reverses : '—') + '（红字冲回）';
  }
  if (r.entity === 'user') {
    if (r.action === 'role_change') return '角色从 ' + roleText(d.from) + ' 改为 ' + roleText(d.to);
    if (r.action === 'create' || r.action === 'update') {
      parts = [];
      if (hasText(d.role)) parts.push('角色 ' + roleText(d.role));
      if (typeof d.active === 'boolean') parts.push(d.active ? '启用' : '停用');
      return parts.length ? parts.join(' · ') : raw;
    }
    return raw;
  }
  if (r.entity === 'setting' && r.action === 'update') {
    var label = ownText(AUDIT_SETTING_KEYS, r.entity_no) || (hasText(r.entity_no) ? r.entity_no : '参数');
    return label + '从 ' + (hasText(d.from) ? d.from : '未设置') + ' 改为 ' + (hasText(d.to) ? d.to : '未设置');
  }
  return raw;
}

// The list request's query: each filter with content, then the page.
function auditQuery(filters, page, extra) {
  var parts = [];
  AUDIT_FILTERS.forEach(function (name) {
    var v = filters && filters[name] !== undefined && filters[name] !== null ? String(filters[name]).trim() : '';
    if (v !== '') parts.push(name + '=' + encodeURIComponent(v));
  });
  if (extra) Object.keys(extra).forEach(function (k) { parts.push(k + '=' + encodeURIComponent(extra[k])); });
  if (page !== null && page !== undefined) parts.push('page=' + page, 'page_size=' + AUDIT_PAGE_SIZE);
  return parts.join('&');
}

function auditPages(answer) {
  var total = Number(answer && answer.total) || 0;
  var size = Number(answer && answer.page_size) || AUDIT_PAGE_SIZE;
  return Math.max(1, Math.ceil(total / size));
}

function auditAccountNames(answer) {
  var rows = Array.isArray(answer) ? answer : (answer && Array.isArray(answer.rows) ? answer.rows : []);
  var names = {};
  rows.forEach(function (a) {
    if (!a) return;
    names[String(a.id)] = hasText(a.name) ? String(a.name) : hasText(a.code) ? String(a.code) : '#' + a.id;
  });
  return names;
}

function auditPage(mount) {
  var view = { page: 1, pages: 1, accounts: {}, lookups: {} };
  mount.innerHTML = '<div class="page-head"><div><h2>审计日志</h2>' +
    '<div class="page-sub">只读记录：谁在何时对什么对象做了什么</div></div></div>' +
    '<div class="card"><form class="filters" data-role="audit-filters">' +
    fieldLabel('开始日期', '<input type="date" name="from">') +
    fieldLabel('结束日期', '<input type="date" name="to">') +
    fieldLabel('对象类型', '<select name="entity">' + AUDIT_ENTITIES.map(function (e) {
      return '<option value="' + escapeHtml(e.value) + '">' + escapeHtml(e.label) + '</option>';
    }).join('') + '</select>') +
    fieldLabel('对象 id', '<input type="number" name="entity_id" min="0" step="1">') +
    fieldLabel('操作人', '<input type="text" name="actor" placeholder="用户名">') +
    fieldLabel('来源 IP', '<input type="text" name="client_ip" placeholder="如 192.168.1.20">') +
    fieldLabel('请求号', '<input type="text" name="request_id" placeholder="排障用请求标识">') +
    '<div class="filter-buttons"><button type="submit" class="btn primary">查询</button>' +
    '<button type="button" class="btn" data-action="reset">重置</button></div></form></div>' +
    '<div class="card"><div class="table-scroll"><table class="table audit-table" data-role="audit"></table></div>' +
    '<div class="pager"><button type="button" class="btn small" data-action="prev">上一页</button>' +
    '<span data-role="page-info"></span><button type="button" class="btn small" data-action="next">下一页</button>' +
    '<button type="button" class="btn small" data-action="export-csv">导出 CSV</button>' +
    '<button type="button" class="btn small" data-action="export-xlsx">导出 Excel</button></div></div>';

  var form = mount.querySelector('[data-role="audit-filters"]');
  var tableEl = mount.querySelector('[data-role="audit"]');
  var info = mount.querySelector('[data-role="page-info"]');
  var prev = mount.querySelector('[data-action="prev"]');
  var next = mount.querySelector('[data-action="next"]');
  var shown = null;   // the last answer drawn; a failed read keeps it on screen
  var seq = 0;

  function filters() {
    var f = {};
    AUDIT_FILTERS.forEach(function (name) { f[name] = form.elements[name].value; });
    return f;
  }

  function pager() {
    info.textContent = '第 ' + view.page + ' / ' + view.pages + ' 页 · 共 ' + (shown ? Number(shown.total) || 0 : 0) + ' 条';
    prev.disabled = view.page <= 1;
    next.disabled = view.page >= view.pages;
  }

  function draw(answer) {
    var items = answer && Array.isArray(answer.items) ? answer.items : [];
    if (!items.length) {
      tableEl.innerHTML = '<tbody><tr><td class="state empty" colspan="8">没有符合条件的记录</td></tr></tbody>';
      return;
    }
    // Fixed column widths leave the summary the rest of the row (at least
    // 400 px at 1280 px); the time and the object (a kind and a document
    // number) wrap, never cut; the other narrow columns cut their text,
    // whole on hover.
    tableEl.innerHTML = '<colgroup><col class="audit-at"><col class="audit-actor"><col class="audit-object">' +
      '<col class="audit-id"><col class="audit-action"><col class="audit-ip"><col class="audit-request"><col></colgroup>' +
      '<thead><tr><th>时间</th><th>操作人</th><th>对象</th><th>对象 id</th><th>动作</th>' +
      '<th>来源 IP</th><th>请求号</th><th>摘要</th></tr></thead><tbody>' + items.map(function (r) {
      var kind = r.action === 'export' ? auditExportTarget(r.entity_no) : auditEntityText(r.entity);
      var number = r.action !== 'export' && hasText(r.entity_no) ? String(r.entity_no) : '';
      var object = kind + (number ? ' ' + number : '');
      var detail = auditDetailText(r, view.accounts, view.lookups);
      return '<tr data-id="' + escapeHtml(r.id) + '"><td class="audit-at">' + auditTimeHtml(r.at) + '</td>' +
        clipCell(r.actor) + '<td class="audit-object" title="' + escapeHtml(object) + '">' + escapeHtml(kind) +
        (number ? ' <span class="audit-no">' + escapeHtml(number) + '</span>' : '') + '</td>' +
        clipCell(Number(r.entity_id) ? r.entity_id : '—') +
        clipCell(auditActionText(r.action, r.entity)) + clipCell(hasText(r.client_ip) ? r.client_ip : '—') +
        clipCell(hasText(r.request_id) ? r.request_id : '—') +
        '<td class="audit-detail" title="' + escapeHtml(detail) + '"><div class="audit-detail-text">' + escapeHtml(detail) +
        '</div></td></tr>';
    }).join('') + '</tbody>';
  }

  function load(page) {
    var mine = ++seq;
    if (!shown) paintState(tableEl, 'loading', LOADING_TEXT, 8);
    var target = Math.max(1, page);
    return api('GET', '/api/audit-logs?' + auditQuery(filters(), target)).then(function (answer) {
      if (mine !== seq) return;
      shown = answer || {};
      view.page = Number(shown.page) || target;
      view.pages = auditPages(shown);
      draw(shown);
      tableEl.setAttribute('aria-busy', 'false');
      pager();
    }, function (err) {
      if (mine !== seq) return;
      showNotice(errorText(err), 'error');
      // The first read has no table to keep: it shows the failure with 重试.
      if (!shown) paintState(tableEl, 'error', errorText(err), 8);
    });
  }

  tableEl.addEventListener('click', function (event) {
    if (event.target.closest('[data-state-retry]')) load(view.page);
  });

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    load(1);
  });

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target)) return;
    var action = target.getAttribute('data-action');
    if (action === 'reset') {
      form.reset();
      form.elements.entity.value = '';
      load(1);
    } else if (action === 'prev') {
      if (view.page > 1) load(view.page - 1);
    } else if (action === 'next') {
      if (view.page < view.pages) load(view.page + 1);
    } else if (action === 'export-csv' || action === 'export-xlsx') {
      var csv = action === 'export-csv';
      var path = '/api/audit-logs/export?' + auditQuery(filters(), null, { format: csv ? 'csv' : 'xlsx' });
      target.disabled = true;
      reportExport(csv ? downloadCsv(path) : downloadXlsx(path), csv ? '已导出 CSV' : '已导出 Excel')
        .finally(function () { target.disabled = false; });
    }
  });

  pager();
  // Account names in the background; without them summaries show "#id".
  api('GET', '/api/fund-accounts').then(function (answer) {
    view.accounts = auditAccountNames(answer);
    view.lookups.account_id = view.accounts;
    if (shown) draw(shown);
  }, function () {});
  // Warehouses, customers and suppliers name the filters of exports.
  Promise.all([api('GET', '/api/warehouses'), api('GET', '/api/customers'), api('GET', '/api/suppliers')])
    .then(function (answers) {
      view.lookups.warehouse_id = auditAccountNames(answers[0]);
      view.lookups.customer_id = auditAccountNames(answers[1]);
      view.lookups.supplier_id = auditAccountNames(answers[2]);
      var partners = {};
      Object.keys(view.lookups.customer_id).forEach(function (id) { partners['C:' + id] = view.lookups.customer_id[id]; });
      Object.keys(view.lookups.supplier_id).forEach(function (id) { partners['S:' + id] = view.lookups.supplier_id[id]; });
      view.lookups.partner_key = partners;
      if (shown) draw(shown);
    }, function () {});
  return load(1);
}

registerFixedPage('audit', auditPage);

exportForTests({
  auditDetailText: auditDetailText, auditMoneyText: auditMoneyText, auditQuery: auditQuery, auditPages: auditPages,
  auditEntityText: auditEntityText, auditActionText: auditActionText, auditAccountNames: auditAccountNames,
  auditExportTarget: auditExportTarget, auditExportFilters: auditExportFilters
});
