// ---------------------------------------------------------------- printing
// The server answers a print model (GET /api/print/render: title, fields,
// columns, rows, totals, template and a planned layout); this file turns it
// into a print sheet, adds an @page rule for the paper and the template's
// margin, and prints through the desktop shell or the browser's own dialog
// (where the user may also save a PDF). At most one print view exists; a new
// print replaces it.

var PRINT_NO_PDF_TEXT = '直接导出 PDF 仅在桌面版可用；浏览器请用系统打印另存为 PDF';
var pendingAfterPrint = null;

function printAlign(align) {
  if (align === 'RIGHT') return 'right';
  if (align === 'CENTER') return 'center';
  return 'left';
}

function printScalePercent(layout) {
  var s = Number(layout && layout.scale_percent);
  if (!Number.isFinite(s) || s === 0) return 100;
  return Math.min(100, Math.max(10, Math.floor(s)));
}

function positiveNumber(value) {
  var n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// Money columns show cents in yuan; anything else (placeholders like "—"
// included) is shown as the server wrote it.
function printCellText(column, value) {
  if (value === null || value === undefined) return '';
  if (column && column.type === 'MONEY' && typeof value === 'number') return money(value);
  return String(value);
}

function printTotalsText(totals) {
  if (!totals || typeof totals !== 'object') return '';
  var has = function (k) { return totals[k] !== undefined && totals[k] !== null; };
  if (has('text')) return String(totals.text);
  if (has('total_amount_text') || has('total_qty')) {
    var t = '合计数量 ' + (has('total_qty') ? totals.total_qty : '') + '，合计金额 ' +
      (has('total_amount_text') ? totals.total_amount_text : '') + ' 元';
    if (has('total_tax_text')) {
      t += '\n税额 ' + totals.total_tax_text + ' 元\n价税合计 ' +
        (has('total_with_tax_text') ? totals.total_with_tax_text : '') + ' 元';
    }
    return t;
  }
  if (has('opening_text')) {
    var b = '期初余额 ' + totals.opening_text + ' 元，期末余额 ' + (has('closing_text') ? totals.closing_text : '') + ' 元';
    if (has('reverse_text')) b += '；本期撤销收付款 ' + totals.reverse_text;
    if (has('settle_net_text')) b += '，期间核销净额 ' + totals.settle_net_text;
    return b;
  }
  return '';
}

function printViewHtml(data) {
  var d = data || {};
  var layout = d.layout || {};
  var template = d.template || {};
  var columns = Array.isArray(d.columns) ? d.columns : [];
  var rows = Array.isArray(d.rows) ? d.rows : [];
  var fields = Array.isArray(d.header_fields) ? d.header_fields : [];
  var scale = printScalePercent(layout);
  var width = positiveNumber(layout.table_width_mm);
  var font = positiveNumber(template.font_size_pt) || 10;
  var text = function (v) { return v === null || v === undefined ? '' : String(v); };

  var style = 'width:' + (width ? width + 'mm' : 'auto') + ';zoom:' + (scale / 100) + ';font-size:' + font + 'pt';
  var html = '<div class="print-sheet" style="' + style + '">';
  if (text(d.header_text) !== '') html += '<div class="print-header">' + escapeHtml(d.header_text) + '</div>';
  html += '<h1 class="print-title">' + escapeHtml(d.title) + '</h1>';
  html += '<div class="print-subtitle">' + escapeHtml(d.subtitle) + '</div>';
  if (fields.length) {
    html += '<div class="print-fields">' + fields.map(function (f) {
      return '<div><b>' + escapeHtml(f && f.label) + '</b>：' + escapeHtml(f && f.value) + '</div>';
    }).join('') + '</div>';
  }

  html += '<div class="print-table-wrap"><table class="print-table"><colgroup>' + columns.map(function (c) {
    var w = positiveNumber(c.width_mm);
    return w ? '<col style="width:' + w + 'mm">' : '<col>';
  }).join('') + '</colgroup><thead><tr>' + columns.map(function (c) {
    return '<th style="text-align:' + printAlign(c.align) + '">' + escapeHtml(c.label) + '</th>';
  }).join('') + '</tr></thead><tbody>';
  if (!rows.length) {
    html += '<tr><td colspan="' + Math.max(1, columns.length) + '" style="text-align:center">暂无数据</td></tr>';
  } else {
    rows.forEach(function (row) {
      html += '<tr>' + columns.map(function (c) {
        var cellStyle = 'text-align:' + printAlign(c.align);
        if (positiveNumber(c.font_size_pt)) cellStyle += ';font-size:' + positiveNumber(c.font_size_pt) + 'pt';
        if (c.bold) cellStyle += ';font-weight:600';
        return '<td style="' + cellStyle + '">' + escapeHtml(printCellText(c, row ? row[c.key] : undefined)) + '</td>';
      }).join('') + '</tr>';
    });
  }
  html += '</tbody></table></div>';

  var totals = printTotalsText(d.totals);
  if (totals !== '') html += '<div class="print-totals">' + escapeHtml(totals) + '</div>';
  html += '<div class="print-meta">打印时间：' + escapeHtml(d.printed_at) + '</div>';
  if (text(d.footer_text) !== '') html += '<div class="print-footer">' + escapeHtml(d.footer_text) + '</div>';
  return html + '</div>';
}

// The desktop web view prints with the page rule's margin, over its own
// print settings: the margin is always the template's.
function printPageCss(template, layout) {
  var t = template || {};
  var l = layout || {};
  var size;
  if (positiveNumber(l.width_mm) && positiveNumber(l.height_mm)) {
    size = positiveNumber(l.width_mm) + 'mm ' + positiveNumber(l.height_mm) + 'mm';
  } else if (t.page_size === 'CUSTOM' && positiveNumber(t.paper_width_mm) && positiveNumber(t.paper_height_mm)) {
    size = positiveNumber(t.paper_width_mm) + 'mm ' + positiveNumber(t.paper_height_mm) + 'mm';
  } else {
    size = t.orientation === 'LANDSCAPE' ? '297mm 210mm' : '210mm 297mm';
  }
  var margin = Number(t.margin_mm);
  if (!Number.isFinite(margin) || margin < 0) margin = 0;
  return '@page { size: ' + size + '; margin: ' + margin + 'mm; }';
}

function removePrintViews() {
  Array.prototype.forEach.call(document.querySelectorAll('[data-print-view]'), function (el) { el.remove(); });
  document.body.classList.remove('print-mode');
}

// Returns the clean-up; it only touches its own view, so a late call after
// a newer print changes nothing of the newer one.
function mountPrintView(data) {
  removePrintViews();
  var section = document.createElement('section');
  section.className = 'print-view';
  section.setAttribute('data-print-view', '');
  section.innerHTML = printViewHtml(data);
  var rule = document.createElement('style');
  rule.setAttribute('data-print-view', '');
  rule.textContent = printPageCss(data && data.template, data && data.layout);
  document.body.appendChild(section);
  document.head.appendChild(rule);
  document.body.classList.add('print-mode');
  return function cleanup() {
    if (!section.parentNode) return;
    section.remove();
    rule.remove();
    document.body.classList.remove('print-mode');
  };
}

function confirmPrintLayout(layout) {
  if (!layout || !layout.warn || layout.warn === 'none' || layout.warn === 'paper_unknown') {
    return Promise.resolve(true);
  }
  var message = layout.warn_text ? String(layout.warn_text) : '打印内容超出纸张，可能被裁切。';
  if (layout.suggest_landscape === true) message += '\n\n可把纸张方向改为横向后再试。';
  message += '\n\n仍要继续吗？';
  return askConfirm(message, { okText: '继续', cancelText: '返回调整' });
}

function printPage(layout) {
  var handler = shellHandler('mirvelPrint');
  if (handler) {
    handler.postMessage({ paper: layout || null });
    return;
  }
  global.print();
}

function printWithTemplate(data) {
  var layout = data && data.layout ? data.layout : null;
  return confirmPrintLayout(layout).then(function (go) {
    if (!go) return false;
    if (pendingAfterPrint) global.removeEventListener('afterprint', pendingAfterPrint);
    var cleanup = mountPrintView(data);
    // A shell that prints without an after-print event leaves the view
    // mounted (hidden on screen) until the next print replaces it.
    pendingAfterPrint = function () {
      global.removeEventListener('afterprint', pendingAfterPrint);
      pendingAfterPrint = null;
      cleanup();
    };
    global.addEventListener('afterprint', pendingAfterPrint);
    printPage(layout);
    return true;
  });
}

function printTarget(path) {
  return api('GET', path).then(printWithTemplate).catch(function (err) {
    showNotice(errorText(err), 'error');
    return false;
  });
}

function pdfFileName(name) {
  var base = name === null || name === undefined || name === '' ? '导出' : String(name);
  base = base.replace(/[\\/:*?"<>|]/g, '_').trim();
  return (base === '' ? '导出' : base) + '.pdf';
}

function webView2Host() {
  var chrome = global.chrome;
  return chrome && chrome.webview && chrome.webview.hostObjects ? chrome.webview : null;
}

function exportPdfTarget(path, filename) {
  var shell = shellHandler('mirvelPrintPdf');
  var webview = shell ? null : webView2Host();
  if (!shell && !webview) {
    showNotice(PRINT_NO_PDF_TEXT, 'error');
    return Promise.resolve(false);
  }
  return api('GET', path).then(function (data) {
    var layout = data && data.layout ? data.layout : null;
    return confirmPrintLayout(layout).then(function (go) {
      if (!go) return false;
      var cleanup = mountPrintView(data);
      global.mirvelPdfDone = function (result) {
        delete global.mirvelPdfDone;
        cleanup();
        if (result === 'ok') showNotice('PDF 已导出', 'ok');
        else if (result === 'error') showNotice('PDF 导出失败', 'error');
      };
      var name = pdfFileName(filename || (data && data.title));
      if (shell) shell.postMessage({ filename: name, paper: layout });
      else webview.postMessage(JSON.stringify({ kind: 'printPdf', filename: name }));
      return true;
    });
  }).catch(function (err) {
    if (global.mirvelPdfDone) global.mirvelPdfDone('cancel');
    showNotice(errorText(err), 'error');
    return false;
  });
}

// Adds a query to a URL that may already carry one, replacing parameters of
// the same name: "?from=…" must never end up inside another parameter.
function withQuery(url, query) {
  var q = query === null || query === undefined ? '' : String(query).replace(/^\?/, '');
  if (q === '') return url;
  var origin = inBrowser ? global.location.origin : 'http://localhost';
  var u = new URL(url, origin);
  new URLSearchParams(q).forEach(function (value, key) { u.searchParams.set(key, value); });
  return u.pathname + u.search;
}

var printApi = {
  printTarget: printTarget, exportPdfTarget: exportPdfTarget, printWithTemplate: printWithTemplate,
  printViewHtml: printViewHtml, printPageCss: printPageCss, mountPrintView: mountPrintView,
  confirmPrintLayout: confirmPrintLayout, printPage: printPage, pdfFileName: pdfFileName, withQuery: withQuery
};

exportForTests(Object.assign({ printTotalsText: printTotalsText, printCellText: printCellText }, printApi));

if (inBrowser) {
  global.MirvelPages = global.MirvelPages || {};
  Object.keys(printApi).forEach(function (k) { global.MirvelPages[k] = printApi[k]; });
}
