// ------------------------------------------------------- report framework
// What the report pages share: the period (local dates), pick lists, the
// 100-row pager and its hint, exact totals and margins, table markup, and a
// report card that loads, fails and retries on its own with its exports and
// prints.

// A report table draws at most this many rows at once: a year of 10,000
// items would otherwise put tens of thousands of rows in the page and keep
// the browser busy for seconds. The rest are a pager away.
var REPORT_PAGE_ROWS = 100;

// Today and the first of its month, local dates: in China before 08:00 on
// the 1st a UTC date would still be last month.
function reportPeriodDefaults(date) {
  var today = todayText(date);
  return { from: today.slice(0, 8) + '01', to: today };
}

function periodQuery(period) {
  return '?from=' + encodeURIComponent(period.from) + '&to=' + encodeURIComponent(period.to);
}

// Fills a select: "0" with the label of all, then one option per active
// row; the previous choice stays when it is still offered.
function fillSelect(select, rows, allLabel, label) {
  var previous = select.value;
  var html = '<option value="0">' + escapeHtml(allLabel) + '</option>';
  (Array.isArray(rows) ? rows : []).forEach(function (r) {
    if (!r || r.status === false) return;
    html += '<option value="' + escapeHtml(r.id) + '">' + escapeHtml(label(r)) + '</option>';
  });
  select.innerHTML = html;
  select.value = previous;
  if (select.value !== previous) select.value = '0';
}

function codeNameText(r) {
  return [r.code, r.name].filter(function (p) { return p !== null && p !== undefined && p !== ''; }).join(' ');
}

// A warehouse in stock tables: "名称（编码）", the name alone without a code.
function warehouseText(name, code) {
  var n = name === null || name === undefined ? '' : String(name);
  var c = code === null || code === undefined ? '' : String(code);
  if (c === '') return n;
  return n === '' ? c : n + '（' + c + '）';
}

function pageCount(total) {
  return Math.max(1, Math.ceil((Number(total) || 0) / REPORT_PAGE_ROWS));
}

// The pager's text, or '' when everything fits on one page.
function pagerText(total, page, withTotal) {
  var t = Number(total) || 0;
  if (t <= REPORT_PAGE_ROWS) return '';
  return '第 ' + page + ' / ' + pageCount(t) + ' 页' + (withTotal ? '（共 ' + t + ' 行）' : '');
}

// The hint over a paged table; tail: what to do to see everything.
function pagedHintText(total, offset, shown, tail) {
  var t = Number(total) || 0;
  if (t > shown) {
    return '共 ' + t + ' 行，当前显示第 ' + ((Number(offset) || 0) + 1) + '–' + ((Number(offset) || 0) + shown) + ' 行；' + tail;
  }
  return '共 ' + t + ' 行';
}

// The page a paged answer should be shown on instead, or 0 when it is fine:
// an empty page beyond the first (the filter now gives fewer rows) moves to
// the last page there is.
function pageToShow(page, total, rows) {
  if (page > 1 && rows === 0) {
    var last = pageCount(total);
    return last === page ? 0 : last;
  }
  return 0;
}

function pagerHtml(total, page, withTotal) {
  var text = pagerText(total, page, withTotal);
  if (!text) return '';
  var pages = pageCount(total);
  function go(to, label, off) {
    return '<button type="button" class="btn small" data-page-go="' + to + '"' + (off ? ' disabled' : '') + '>' + label + '</button>';
  }
  return go(1, '首页', page <= 1) + go(page - 1, '上一页', page <= 1) + '<span>' + escapeHtml(text) + '</span>' +
    go(page + 1, '下一页', page >= pages) + go(pages, '末页', page >= pages);
}

// One page of a list read whole: its rows and where they start; a page past
// the end (the list got shorter) shows the last one.
function answerPage(rows, page) {
  var list = Array.isArray(rows) ? rows : [];
  var p = Math.min(Math.max(1, Number(page) || 1), pageCount(list.length));
  var offset = (p - 1) * REPORT_PAGE_ROWS;
  return { page: p, offset: offset, rows: list.slice(offset, offset + REPORT_PAGE_ROWS) };
}

// A table showing one page of a list read whole, with the count of all rows
// over it and a pager. parts: table, pager and (optional) hint elements,
// draw(rows, offset) → the table's markup for one page, tail: the hint's
// advice when the rows do not fit. show(rows) starts at page 1, show(rows,
// true) stays on the page shown.
function listPager(parts) {
  var view = { rows: [], page: 1 };
  function draw() {
    var shown = answerPage(view.rows, view.page);
    view.page = shown.page;
    parts.table.innerHTML = parts.draw(shown.rows, shown.offset);
    if (parts.hint) {
      parts.hint.textContent = pagedHintText(view.rows.length, shown.offset, shown.rows.length, parts.tail);
      parts.hint.hidden = false;
    }
    var p = pagerHtml(view.rows.length, view.page, true);
    parts.pager.innerHTML = p;
    parts.pager.hidden = !p;
  }
  parts.pager.addEventListener('click', function (event) {
    var go = event.target.closest('[data-page-go]');
    if (!go || go.disabled) return;
    view.page = Number(go.getAttribute('data-page-go'));
    draw();
  });
  return {
    show: function (rows, keepPage) {
      view.rows = Array.isArray(rows) ? rows : [];
      if (!keepPage) view.page = 1;
      draw();
    },
    // While the table shows a state (loading, empty, failed).
    hide: function () {
      if (parts.hint) parts.hint.hidden = true;
      parts.pager.hidden = true;
    }
  };
}

// Sum of integer cents of rows[key], exact.
function sumCents(rows, key) {
  var sum = 0n;
  (Array.isArray(rows) ? rows : []).forEach(function (r) {
    var v = toBigInt(r && r[key] !== undefined && r[key] !== null ? r[key] : 0);
    if (v !== null) sum += v;
  });
  return sum;
}

// profit ÷ revenue as a percentage with one decimal, halves away from
// zero, from integer cents; "—" without revenue.
function marginText(profitCents, revenueCents) {
  var p = toBigInt(profitCents === undefined || profitCents === null ? 0 : profitCents);
  var r = toBigInt(revenueCents === undefined || revenueCents === null ? 0 : revenueCents);
  if (p === null || r === null || r === 0n) return '—';
  if (r < 0n) { r = -r; p = -p; }
  var tenths = divRoundHalfAway(p * 1000n, r);
  var neg = tenths < 0n;
  var abs = neg ? -tenths : tenths;
  return (neg ? '-' : '') + (abs / 10n).toString() + '.' + (abs % 10n).toString() + '%';
}

function isNegativeCents(v) {
  var b = toBigInt(v === undefined || v === null ? 0 : v);
  return b !== null && b < 0n;
}

// A table cell: text with an optional class ("num", "num negative", …).
function reportCell(text, cls) {
  return { text: text === null || text === undefined ? '' : String(text), cls: cls || '' };
}

// A name or other long text: it wraps in its column instead of pushing the
// figures out of view.
function nameCell(text) {
  return reportCell(text, 'name');
}

function moneyCell(cents, markNegative) {
  return reportCell(money(cents), 'num' + (markNegative && isNegativeCents(cents) ? ' negative' : ''));
}

function qtyCell(value, markNegative) {
  var t = qtyText(value);
  return reportCell(t, 'num' + (markNegative && t.charAt(0) === '-' ? ' negative' : ''));
}

function reportTableHtml(headers, rows, totals, rowClass) {
  function cells(list, tag) {
    return list.map(function (c) {
      var cell = typeof c === 'object' && c !== null ? c : reportCell(c);
      return '<' + tag + (cell.cls ? ' class="' + escapeHtml(cell.cls) + '"' : '') + ' title="' + escapeHtml(cell.text) + '">' +
        escapeHtml(cell.text) + '</' + tag + '>';
    }).join('');
  }
  var html = '<thead><tr>' + headers.map(function (h) { return '<th>' + escapeHtml(h) + '</th>'; }).join('') +
    '</tr></thead><tbody>';
  rows.forEach(function (r, i) {
    var cls = typeof rowClass === 'function' ? rowClass(i) : '';
    html += '<tr' + (cls ? ' class="' + cls + '"' : '') + '>' + cells(r, 'td') + '</tr>';
  });
  if (totals) html += '<tr class="total-row">' + cells(totals, 'td') + '</tr>';
  return html + '</tbody>';
}

// One report card. spec: {key, title, hint, filtersHtml, paged (the route
// pages: load() asks for card.page), load(card) → promise of the answer,
// draw(answer, card) → {headers, rows, cells(row), totals}, isEmpty(answer),
// emptyText, columnCount(card), exportPath() (without format), printPath()
// (null: no print)}. rows are the route's page, or the whole answer of which
// the card shows one page; totals always cover every row. Returns the card
// element and its loader.
function reportCard(spec) {
  var el = document.createElement('div');
  el.className = 'card report-card';
  el.setAttribute('data-report', spec.key);
  var buttons = '<button type="button" class="btn small" data-report-action="csv">导出 CSV</button>' +
    '<button type="button" class="btn small" data-report-action="xlsx">导出 Excel</button>';
  if (spec.printPath) {
    buttons += '<button type="button" class="btn small" data-report-action="print">打印</button>' +
      '<button type="button" class="btn small" data-report-action="pdf">导出 PDF</button>';
  }
  el.innerHTML = '<div class="card-head"><span>' + escapeHtml(spec.title) + '</span>' +
    '<div class="page-actions">' + buttons + '</div></div>' +
    (spec.hint ? '<p class="hint">' + escapeHtml(spec.hint) + '</p>' : '') +
    (spec.filtersHtml ? '<div class="toolbar">' + spec.filtersHtml + '</div>' : '') +
    '<p class="hint" data-role="report-hint" hidden></p><div class="pager" data-role="pager" hidden></div>' +
    '<div class="table-scroll"><table class="table" data-role="report-table"></table></div>';
  var table = el.querySelector('[data-role="report-table"]');
  var hint = el.querySelector('[data-role="report-hint"]');
  var pager = el.querySelector('[data-role="pager"]');
  var card = { el: el, spec: spec, page: 1, answer: null };

  card.loader = cardLoader(table, {
    load: function () {
      hint.hidden = true;
      pager.hidden = true;
      return spec.load(card);
    },
    received: function (answer) { card.answer = answer; },
    isEmpty: function (answer) { return spec.isEmpty(answer); },
    show: function (answer) { drawPage(answer); },
    emptyText: function () { return spec.emptyText; },
    colspan: function () { return spec.columnCount ? spec.columnCount(card) : 1; }
  });

  function drawPage(answer) {
    var drawn = spec.draw(answer, card);
    var total;
    var shown;
    if (spec.paged) {
      total = Number(answer && answer.total) || 0;
      shown = { offset: Number(answer && answer.offset) || 0, rows: drawn.rows };
    } else {
      total = drawn.rows.length;
      shown = answerPage(drawn.rows, card.page);
      card.page = shown.page;
    }
    table.innerHTML = reportTableHtml(drawn.headers, shown.rows.map(drawn.cells), drawn.totals);
    hint.textContent = pagedHintText(total, shown.offset, shown.rows.length, '可翻页或导出 CSV / Excel 查看全部');
    hint.hidden = false;
    var p = pagerHtml(total, card.page, true);
    pager.innerHTML = p;
    pager.hidden = !p;
  }

  // A paged card shows its hint and pager for an empty page too.
  card.reload = function () {
    return card.loader.reload().then(function (answer) {
      if (spec.afterLoad) return spec.afterLoad(answer, card);
      return answer;
    });
  };

  // The route's next page is read again; a list read whole turns its page
  // at once.
  function turnTo(page) {
    card.page = page;
    if (spec.paged) {
      card.reload().catch(function () {});
      return;
    }
    if (card.answer && !spec.isEmpty(card.answer)) drawPage(card.answer);
  }

  el.addEventListener('click', function (event) {
    var go = event.target.closest('[data-page-go]');
    if (go && el.contains(go) && !go.disabled) {
      var target = Number(go.getAttribute('data-page-go'));
      if (target >= 1 && target !== card.page) turnTo(target);
      return;
    }
    var button = event.target.closest('[data-report-action]');
    if (!button || !el.contains(button)) return;
    switch (button.getAttribute('data-report-action')) {
      case 'csv': reportExport(downloadCsv(withQuery(spec.exportPath(card), 'format=csv')), '已导出 CSV'); break;
      case 'xlsx': reportExport(downloadXlsx(withQuery(spec.exportPath(card), 'format=xlsx')), '已导出 Excel'); break;
      case 'print': printTarget(spec.printPath(card), { xlsxPath: withQuery(spec.exportPath(card), 'format=xlsx') }); break;
      case 'pdf': exportPdfTarget(spec.printPath(card), '', { xlsxPath: withQuery(spec.exportPath(card), 'format=xlsx') }); break;
      default: break;
    }
  });
  return card;
}

function reportPrintPath(key, query) {
  return withQuery('/api/print/render?target_type=REPORT&target_key=' + encodeURIComponent(key), query);
}

exportForTests({
  reportPeriodDefaults: reportPeriodDefaults, pagerText: pagerText, pagedHintText: pagedHintText,
  pageToShow: pageToShow, answerPage: answerPage, marginText: marginText, sumCents: sumCents, pageCount: pageCount, warehouseText: warehouseText
});
