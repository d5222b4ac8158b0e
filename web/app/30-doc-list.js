// ------------------------------------------------------- document list
// The list card under every document and order page: filter bar, optional
// amount row, the server's count and total, one page of rows and a pager.
// Paging, filters and totals are the server's (GET /api/documents, always
// the paged form); the last filter of each kind is kept in local storage
// under "mv.docFilter." + kind and outlives the page and a sign-out.

var DOC_FILTER_PREFIX = 'mv.docFilter.';
var DOC_STATUS_FILTERS = ['', 'draft', 'approved', 'reversed'];
var DOC_LIST_PAGE_SIZE = 20;
var AMOUNT_FILTER_TEXT = /^\d+(\.\d{1,2})?$/;

// This month so far, in the browser's local calendar.
function defaultDocFilter(date) {
  var d = date || new Date();
  return {
    keyword: '',
    date_from: d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-01',
    date_to: todayText(d),
    status: '',
    amount_min: '',
    amount_max: '',
    amount_open: false
  };
}

// A stored filter read field by field: a field of the wrong form takes its
// default and the others stay; text that is not a JSON object (an array, a
// number, no JSON at all) gives the default filter.
function parseSavedDocFilter(raw, date) {
  var filter = defaultDocFilter(date);
  var stored;
  try { stored = raw ? JSON.parse(raw) : null; } catch (e) { stored = null; }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return filter;
  var isDate = function (v) { return typeof v === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(v); };
  if (typeof stored.keyword === 'string') filter.keyword = stored.keyword;
  if (isDate(stored.date_from) || stored.date_from === '') filter.date_from = stored.date_from;
  if (isDate(stored.date_to) || stored.date_to === '') filter.date_to = stored.date_to;
  if (DOC_STATUS_FILTERS.indexOf(stored.status) >= 0) filter.status = stored.status;
  if (typeof stored.amount_min === 'string') filter.amount_min = stored.amount_min;
  if (typeof stored.amount_max === 'string') filter.amount_max = stored.amount_max;
  filter.amount_open = stored.amount_open === true;
  return filter;
}

function readSavedDocFilter(docType) {
  return parseSavedDocFilter(readStored(DOC_FILTER_PREFIX + docType));
}

function writeSavedDocFilter(docType, filter) {
  writeStored(DOC_FILTER_PREFIX + docType, JSON.stringify(filter));
}

function amountFilterOk(text) {
  return text === '' || AMOUNT_FILTER_TEXT.test(text);
}

// Every parameter, always, in a fixed order: the server then answers the
// paged form with the count and the total.
function docListQuery(docType, page, pageSize, filter) {
  var open = filter.amount_open;
  return '?' + [
    ['doc_type', docType], ['page', page], ['page_size', pageSize], ['keyword', filter.keyword],
    ['date_from', filter.date_from], ['date_to', filter.date_to], ['status', filter.status],
    ['amount_min', open ? filter.amount_min : ''], ['amount_max', open ? filter.amount_max : '']
  ].map(function (p) { return p[0] + '=' + encodeURIComponent(String(p[1])); }).join('&');
}

function docPageCount(totalCount, pageSize) {
  return Math.max(1, Math.ceil((Number(totalCount) || 0) / pageSize));
}

// options: docType, mount, columns, emptyText, pageSize, amounts (false: a
// kind without amounts of its own, a transfer: no amount filter and no
// total). A column is
// {title, text(row), num} for text (escaped, long text cut with a tooltip)
// or {title, cell(row) -> HTML of the buttons, actions: true}. The owner
// calls reload() once its pick lists are in; the first answer comes from there.
function createDocumentList(options) {
  var docType = options.docType;
  var columns = options.columns || [];
  var pageSize = options.pageSize || DOC_LIST_PAGE_SIZE;
  var withAmounts = options.amounts !== false;
  var list = {
    table: null,
    rows: [],
    filter: readSavedDocFilter(docType),
    page: 1,
    totalCount: 0,
    totalAmount: 0,
    answered: false     // the count shows only what an answer said
  };

  options.mount.innerHTML = '<div class="card doc-list">' +
    '<form class="filters doc-filters" data-role="doc-filter" novalidate>' +
    '<label class="field"><span>关键词</span><input type="text" name="keyword" placeholder="单号 / 往来单位 / 业务员"></label>' +
    '<label class="field"><span>开始日期</span><input type="date" name="date_from"></label>' +
    '<label class="field"><span>结束日期</span><input type="date" name="date_to"></label>' +
    '<label class="field"><span>状态</span><select name="status"><option value="">全部</option>' +
    '<option value="draft">草稿</option><option value="approved">已审核</option>' +
    '<option value="reversed">已反审核</option></select></label>' +
    '<div class="filter-buttons">' + (withAmounts ? '<button type="button" class="btn" data-list="amount">金额</button>' : '') +
    '<button type="submit" class="btn primary">查询</button>' +
    '<button type="button" class="btn" data-list="reset">重置</button></div></form>' +
    (withAmounts ? '<div class="filters doc-amounts" data-role="doc-amounts" hidden>' +
    '<label class="field"><span>金额下限（元）</span><input type="text" inputmode="decimal" name="amount_min" placeholder="0.00"></label>' +
    '<label class="field"><span>金额上限（元）</span><input type="text" inputmode="decimal" name="amount_max" placeholder="不限"></label>' +
    '</div>' : '') +
    '<div class="doc-summary" data-role="doc-summary"></div>' +
    '<div class="table-scroll"><table class="table doc-table" data-role="doc-table"></table></div>' +
    '<div class="pager"><button type="button" class="btn small" data-list="prev">上一页</button>' +
    '<span data-role="page-text"></span>' +
    '<button type="button" class="btn small" data-list="next">下一页</button></div></div>';

  var root = options.mount.querySelector('.doc-list');
  var form = root.querySelector('[data-role="doc-filter"]');
  var amounts = root.querySelector('[data-role="doc-amounts"]');
  var amountButton = root.querySelector('[data-list="amount"]');
  var table = root.querySelector('[data-role="doc-table"]');
  list.table = table;

  function fillForm() {
    var f = list.filter;
    form.elements.keyword.value = f.keyword;
    form.elements.date_from.value = f.date_from;
    form.elements.date_to.value = f.date_to;
    form.elements.status.value = f.status;
    if (!amounts) return;
    amounts.querySelector('[name="amount_min"]').value = f.amount_min;
    amounts.querySelector('[name="amount_max"]').value = f.amount_max;
    amounts.hidden = !f.amount_open;
    amountButton.textContent = f.amount_open ? '收起金额' : '金额';
  }

  // The form's filter, or null (with the notice) when an amount is not
  // yuan with at most two decimals.
  function collectFilter() {
    var status = form.elements.status.value;
    var f = {
      keyword: form.elements.keyword.value.trim(),
      date_from: form.elements.date_from.value,
      date_to: form.elements.date_to.value,
      status: DOC_STATUS_FILTERS.indexOf(status) >= 0 ? status : '',
      amount_min: '',
      amount_max: '',
      amount_open: !!amounts && !amounts.hidden
    };
    if (f.amount_open) {
      f.amount_min = amounts.querySelector('[name="amount_min"]').value.trim();
      f.amount_max = amounts.querySelector('[name="amount_max"]').value.trim();
      if (!amountFilterOk(f.amount_min) || !amountFilterOk(f.amount_max)) {
        showNotice('金额最多两位小数，请检查金额区间', 'error');
        return null;
      }
    }
    return f;
  }

  function renderSummary() {
    var pages = docPageCount(list.totalCount, pageSize);
    root.querySelector('[data-role="doc-summary"]').textContent = !list.answered ? ''
      : '共 ' + list.totalCount + ' 张' + (withAmounts ? '，合计金额 ' + money(list.totalAmount) + ' 元' : '');
    root.querySelector('[data-role="page-text"]').textContent = list.answered ? '第 ' + list.page + ' / ' + pages + ' 页' : '';
    root.querySelector('[data-list="prev"]').disabled = !list.answered || list.page <= 1;
    root.querySelector('[data-list="next"]').disabled = !list.answered || list.page >= pages;
  }

  function renderRows() {
    var head = '<thead><tr>' + columns.map(function (c) {
      return '<th' + (c.actions ? ' class="actions"' : '') + '>' + escapeHtml(c.title) + '</th>';
    }).join('') + '</tr></thead>';
    var body = '<tbody>' + list.rows.map(function (row) {
      return '<tr data-id="' + escapeHtml(row.id) + '">' + columns.map(function (c) {
        if (c.actions) return '<td class="actions">' + c.cell(row) + '</td>';
        return clipCell(c.text(row), c.num ? 'num' : '');
      }).join('') + '</tr>';
    }).join('') + '</tbody>';
    table.innerHTML = head + body;
  }

  var loader = cardLoader(table, {
    load: function () {
      return api('GET', '/api/documents' + docListQuery(docType, list.page, pageSize, list.filter));
    },
    received: function (answer) {
      var a = answer || {};
      list.answered = true;
      list.rows = Array.isArray(a.rows) ? a.rows : [];
      list.totalCount = Number(a.total_count) || 0;
      list.totalAmount = a.total_amount_cents === undefined || a.total_amount_cents === null ? 0 : a.total_amount_cents;
      if (Number(a.page)) list.page = Number(a.page);
      // A page beyond the last (its last document just went) shows the
      // empty text under the last page's number; the next fetch uses it.
      list.page = Math.min(Math.max(1, list.page), docPageCount(list.totalCount, pageSize));
      renderSummary();
    },
    isEmpty: function () { return list.rows.length === 0; },
    show: renderRows,
    emptyText: options.emptyText || '没有符合条件的单据',
    colspan: function () { return columns.length; },
    retry: function () { return fetchPage().then(function () { showNotice(''); }, function () {}); }
  });

  function fetchPage() {
    return loader.reload().catch(function (err) {
      // The count and the pages of an earlier answer no longer hold.
      list.answered = false;
      renderSummary();
      showNotice(errorText(err), 'error');
      throw err;
    });
  }

  // Collects the form, keeps the filter for next time, fetches.
  function reload() {
    var f = collectFilter();
    if (!f) return Promise.resolve();
    list.filter = f;
    writeSavedDocFilter(docType, f);
    return fetchPage();
  }

  function firstPage() {
    list.page = 1;
    reload().catch(function () {});
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    firstPage();
  });
  form.addEventListener('change', function (event) {
    if (event.target.name) firstPage();
  });
  if (amounts) {
    amounts.addEventListener('change', function () {
      if (!amounts.hidden) firstPage();
    });
    amounts.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        firstPage();
      }
    });
  }
  root.addEventListener('click', function (event) {
    var button = event.target.closest('[data-list]');
    if (!button || !root.contains(button)) return;
    switch (button.getAttribute('data-list')) {
      case 'reset':
        list.filter = defaultDocFilter();
        list.page = 1;
        fillForm();
        writeSavedDocFilter(docType, list.filter);
        fetchPage().catch(function () {});
        break;
      case 'amount':
        if (amounts.hidden) {
          // Opening the row only remembers it; nothing is fetched yet.
          amounts.hidden = false;
          amountButton.textContent = '收起金额';
          list.filter.amount_open = true;
          writeSavedDocFilter(docType, list.filter);
        } else {
          amounts.hidden = true;
          amountButton.textContent = '金额';
          amounts.querySelector('[name="amount_min"]').value = '';
          amounts.querySelector('[name="amount_max"]').value = '';
          firstPage();
        }
        break;
      case 'prev':
        if (loader.loading || list.page <= 1) return;
        list.page -= 1;
        fetchPage().catch(function () {});
        break;
      case 'next':
        if (loader.loading) return;
        list.page += 1;
        fetchPage().catch(function () {});
        break;
      default:
        break;
    }
  });

  fillForm();
  renderSummary();
  paintState(table, 'loading', LOADING_TEXT, columns.length);

  return {
    table: table,
    reload: reload,
    rowById: function (id) {
      for (var i = 0; i < list.rows.length; i++) if (Number(list.rows[i].id) === Number(id)) return list.rows[i];
      return undefined;
    },
    get rows() { return list.rows; }
  };
}

exportForTests({
  defaultDocFilter: defaultDocFilter, parseSavedDocFilter: parseSavedDocFilter, amountFilterOk: amountFilterOk,
  docListQuery: docListQuery, docPageCount: docPageCount
});
