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

// Cells that are never broken: money, counts, quantities, percentages,
// dates, times and document numbers. The model types some of these TEXT
// (tax rate, margin, share, dates, document numbers), so those go by key.
var PRINT_WHOLE_TYPES = ['MONEY', 'INTEGER', 'PERCENT'];
var PRINT_WHOLE_KEYS = ['date', 'biz_time', 'doc_no', 'tax_rate_text', 'margin', 'ratio'];
var PRINT_AUTO_COLUMN_MM = 18;   // what the server's plan counts for a column without width
var PRINT_TEXT_MIN_MM = 12;      // a text column gives width down to this, never below
var PRINT_CELL_PAD_MM = 3.9;     // 1.5 mm padding each side, the border and some room for rounding
var PRINT_FONT_STEP_PT = 0.25;
var PRINT_FONT_FLOOR_PT = 2;
var PRINT_READABLE_PT = 6;

function printColumnWhole(column) {
  if (!column) return false;
  return PRINT_WHOLE_TYPES.indexOf(column.type) >= 0 || PRINT_WHOLE_KEYS.indexOf(column.key) >= 0;
}

function printColumnBaseWidth(column) {
  return positiveNumber(column && column.width_mm) || PRINT_AUTO_COLUMN_MM;
}

// Column widths (mm) that keep whole cells on one line in a sheet of the
// planned table width. `measure(text, column)` gives a text's width in mm at
// the column's own font before any reduction. Whole columns grow to their
// widest cell, taking the width from text columns: first what their own
// cells leave empty, then down to 12 mm (or their own width when narrower),
// wrapping; when that is not enough the table's font shrinks in quarter
// points. Only when even 2 pt cannot fit (columns set narrower than
// their padding) does the sheet grow, and `zoom` shrinks it back to the
// planned width, so nothing leaves the paper. Answers null without columns.
function printColumnFit(data, measure) {
  var d = data || {};
  var columns = Array.isArray(d.columns) ? d.columns : [];
  var rows = Array.isArray(d.rows) ? d.rows : [];
  if (!columns.length) return null;
  // Everything in printed sizes: the plan's zoom is applied to widths and
  // fonts here, not left to CSS zoom (WebKit keeps zoomed text at 9 px or
  // more, so zoomed numbers outgrow their columns).
  var scale = printScalePercent(d.layout) / 100;
  var fontPt = (positiveNumber(d.template && d.template.font_size_pt) || 10) * scale;
  var sum = function (list) { return list.reduce(function (a, b) { return a + b; }, 0); };
  var planned = columns.map(printColumnBaseWidth);
  var base = planned.map(function (w) { return w * scale; });
  var sheet = (positiveNumber(d.layout && d.layout.table_width_mm) || sum(planned)) * scale;
  var whole = columns.map(printColumnWhole);
  // Widest cell of each column on one line, in mm at the printed font.
  var widest = columns.map(function (c) {
    var seen = {};
    var max = 0;
    rows.forEach(function (row) {
      var text = printCellText(c, row ? row[c.key] : undefined);
      if (text === '' || seen[text]) return;
      seen[text] = true;
      max = Math.max(max, measure(text, c) * scale);
    });
    return max;
  });
  var floors = base.map(function (w) { return Math.min(w, PRINT_TEXT_MIN_MM); });
  // A text column first gives what its own cells leave empty, then wraps.
  var roomy = base.map(function (w, i) {
    return Math.max(floors[i], Math.min(w, widest[i] ? widest[i] + PRINT_CELL_PAD_MM : 0));
  });
  var share = function (widths, from, to, target) {
    var fromSum = 0;
    var toSum = 0;
    columns.forEach(function (c, i) {
      if (whole[i]) return;
      fromSum += from[i];
      toSum += to[i];
    });
    if (target >= fromSum) return true;
    if (target < toSum - 1e-9) return false;
    columns.forEach(function (c, i) {
      if (whole[i]) return;
      widths[i] = fromSum > toSum ? to[i] + (from[i] - to[i]) * (target - toSum) / (fromSum - toSum) : to[i];
    });
    return true;
  };

  var widthsAt = function (ratio, allowOver) {
    var widths = base.slice();
    var wholeSum = 0;
    columns.forEach(function (c, i) {
      if (!whole[i]) return;
      if (widest[i] > 0) widths[i] = Math.max(base[i], widest[i] * ratio + PRINT_CELL_PAD_MM);
      wholeSum += widths[i];
    });
    var room = sheet - wholeSum;
    if (share(widths, base, roomy, room)) return widths;
    if (share(widths, roomy, floors, room)) return widths;
    if (!allowOver) return null;
    columns.forEach(function (c, i) { if (!whole[i]) widths[i] = floors[i]; });
    return widths;
  };

  var font = fontPt;
  var widths = widthsAt(1, false);
  while (!widths && font - PRINT_FONT_STEP_PT >= PRINT_FONT_FLOOR_PT) {
    font -= PRINT_FONT_STEP_PT;
    widths = widthsAt(font / fontPt, false);
  }
  var zoom = 1;
  if (!widths) {
    widths = widthsAt(font / fontPt, true);
    zoom = sheet / sum(widths);
  }
  var round = function (v) { return Math.round(v * 100) / 100; };
  return {
    widths: widths.map(round),
    whole: whole,
    sheet_mm: round(zoom < 1 ? sum(widths) : sheet),
    font_pt: round(font),
    base_font_pt: round(fontPt),
    scale: scale,
    zoom: zoom,
    // The size the table's text is printed at.
    effective_pt: font * zoom
  };
}

// Text widths in mm from a canvas, with the page's own font family.
function printMeasurer() {
  if (!inBrowser) return null;
  var canvas = document.createElement('canvas');
  var ctx = canvas.getContext && canvas.getContext('2d');
  if (!ctx) return null;
  var family = global.getComputedStyle(document.body).fontFamily || 'sans-serif';
  var cache = {};
  return function (fontPt) {
    return function (text, column) {
      var pt = positiveNumber(column && column.font_size_pt) || fontPt;
      var weight = column && column.bold ? '600' : '400';
      var key = weight + '|' + text;
      if (cache[key] === undefined) {
        ctx.font = weight + ' 100px ' + family;
        cache[key] = ctx.measureText(text).width / 100;
      }
      // width per px of font, times the font in px, in mm
      return cache[key] * (pt * 96 / 72) * 25.4 / 96;
    };
  };
}

function printFitFor(data) {
  var measurer = printMeasurer();
  if (!measurer) return null;
  var fontPt = positiveNumber(data && data.template && data.template.font_size_pt) || 10;
  return printColumnFit(data, measurer(fontPt));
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

function printViewHtml(data, fit) {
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
  var fontRatio = 1;
  // A fit has the plan's zoom in its widths and fonts already.
  if (fit) {
    style = 'width:' + fit.sheet_mm + 'mm;' + (fit.zoom < 1 ? 'zoom:' + Math.round(fit.zoom * 10000) / 10000 + ';' : '') +
      'font-size:' + fit.base_font_pt + 'pt';
    fontRatio = fit.font_pt / fit.base_font_pt * (fit.scale || 1);
  }
  var html = '<div class="print-sheet" style="' + style + '">';
  if (text(d.header_text) !== '') html += '<div class="print-header">' + escapeHtml(d.header_text) + '</div>';
  html += '<h1 class="print-title">' + escapeHtml(d.title) + '</h1>';
  html += '<div class="print-subtitle">' + escapeHtml(d.subtitle) + '</div>';
  if (fields.length) {
    html += '<div class="print-fields">' + fields.map(function (f) {
      return '<div><b>' + escapeHtml(f && f.label) + '</b>：' + escapeHtml(f && f.value) + '</div>';
    }).join('') + '</div>';
  }

  var tableStyle = fit && fit.font_pt !== fit.base_font_pt ? ' style="font-size:' + fit.font_pt + 'pt"' : '';
  html += '<div class="print-table-wrap"><table class="print-table"' + tableStyle + '><colgroup>' + columns.map(function (c, i) {
    var w = fit ? fit.widths[i] : positiveNumber(c.width_mm);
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
        var pt = positiveNumber(c.font_size_pt);
        if (pt) cellStyle += ';font-size:' + Math.round(pt * fontRatio * 100) / 100 + 'pt';
        if (c.bold) cellStyle += ';font-weight:600';
        var cls = printColumnWhole(c) ? ' class="whole"' : '';
        return '<td' + cls + ' style="' + cellStyle + '">' + escapeHtml(printCellText(c, row ? row[c.key] : undefined)) + '</td>';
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
function mountPrintView(data, fit) {
  removePrintViews();
  if (fit === undefined) fit = printFitFor(data);
  var section = document.createElement('section');
  section.className = 'print-view';
  section.setAttribute('data-print-view', '');
  section.innerHTML = printViewHtml(data, fit);
  var rule = document.createElement('style');
  rule.setAttribute('data-print-view', '');
  rule.textContent = printPageCss(data && data.template, data && data.layout);
  document.body.appendChild(section);
  document.head.appendChild(rule);
  paginatePrintView(section, data);
  document.body.classList.add('print-mode');
  return function cleanup() {
    if (!section.parentNode) return;
    section.remove();
    rule.remove();
    document.body.classList.remove('print-mode');
  };
}

function printSmallFontText(pt) {
  return '为使数字、日期和单号完整显示，表格字号需缩小到约 ' + (Math.round(pt * 10) / 10) +
    'pt，低于 ' + PRINT_READABLE_PT + 'pt 不易阅读，建议改横向或精简列';
}

// One question for the plan's warning and for a table font that had to go
// below 6 pt to keep numbers whole.
function confirmPrintLayout(layout, fit) {
  var planAsks = !!(layout && layout.warn && layout.warn !== 'none' && layout.warn !== 'paper_unknown');
  var fontAsks = !!(fit && fit.effective_pt < PRINT_READABLE_PT);
  if (!planAsks && !fontAsks) return Promise.resolve(true);
  var parts = [];
  if (planAsks) parts.push(layout.warn_text ? String(layout.warn_text) : '打印内容超出纸张，可能被裁切。');
  if (fontAsks) parts.push(printSmallFontText(fit.effective_pt));
  var message = parts.join('\n');
  if (layout && layout.suggest_landscape === true) message += '\n\n可把纸张方向改为横向后再试。';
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
  var fit = printFitFor(data);
  return confirmPrintLayout(layout, fit).then(function (go) {
    if (!go) return false;
    if (pendingAfterPrint) global.removeEventListener('afterprint', pendingAfterPrint);
    var cleanup = mountPrintView(data, fit);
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

// options.xlsxPath: a report's Excel download, offered instead of laying
// out a long print (72-print-long.js).
function printTarget(path, options) {
  var xlsxPath = options && options.xlsxPath;
  return api('GET', path).then(function (data) {
    return longPrintGoesAhead(data, xlsxPath, '打印').then(function (go) { return go ? printWithTemplate(data) : false; });
  }).catch(function (err) {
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

function exportPdfTarget(path, filename, options) {
  var shell = shellHandler('mirvelPrintPdf');
  var webview = shell ? null : webView2Host();
  if (!shell && !webview) {
    showNotice(PRINT_NO_PDF_TEXT, 'error');
    return Promise.resolve(false);
  }
  var xlsxPath = options && options.xlsxPath;
  return api('GET', path).then(function (data) {
    return longPrintGoesAhead(data, xlsxPath, '导出 PDF').then(function (ahead) { return ahead ? data : null; });
  }).then(function (data) {
    if (!data) return false;
    var layout = data && data.layout ? data.layout : null;
    var fit = printFitFor(data);
    return confirmPrintLayout(layout, fit).then(function (go) {
      if (!go) return false;
      var cleanup = mountPrintView(data, fit);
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

exportForTests(Object.assign({
  printTotalsText: printTotalsText, printCellText: printCellText, printColumnFit: printColumnFit,
  printColumnWhole: printColumnWhole
}, printApi));

if (inBrowser) {
  global.MirvelPages = global.MirvelPages || {};
  Object.keys(printApi).forEach(function (k) { global.MirvelPages[k] = printApi[k]; });
}
