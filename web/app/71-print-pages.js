// ------------------------------------------------------- printed page numbers
// A template that shows page numbers (show_page_no, on by default) gets
// "第 n 页 / 共 m 页" on every printed page. Neither the browser nor the
// desktop web view fills in a page count, so the mounted sheet is cut into
// pages here: its parts are measured once laid out, rows go to a page while
// they fit the paper's height less the margins, each page repeats the
// table's heading and ends with its number, and the page after it starts on
// a new sheet of paper.

// Part of a page's height left free, so a row measured a little shorter than
// it prints never pushes a page over onto an extra sheet.
var PRINT_PAGE_SLACK = 0.06;

function printPageNoText(n, m) {
  return '第 ' + n + ' 页 / 共 ' + m + ' 页';
}

// The paper's height in mm less both margins; 0 when unknown.
function printContentHeightMm(template, layout) {
  var t = template || {};
  var l = layout || {};
  var height = positiveNumber(l.height_mm);
  if (!height) {
    if (t.page_size === 'CUSTOM') height = positiveNumber(t.orientation === 'LANDSCAPE' ? t.paper_width_mm : t.paper_height_mm);
    else if (t.page_size === 'A5') height = t.orientation === 'LANDSCAPE' ? 148 : 210;
    else height = t.orientation === 'LANDSCAPE' ? 210 : 297;
  }
  var margin = Number(t.margin_mm);
  if (!Number.isFinite(margin) || margin < 0) margin = 0;
  return Math.max(0, height - 2 * margin);
}

// Splits rows of the given heights into pages of `room`: the first page has
// `first` taken (title, fields) and every page `head` (the table's heading);
// `tail` (totals, printed time, footer) must fit after the last row, or goes
// to a page of its own. Returns the row counts per page (the last may be 0).
function printPageRows(heights, room, first, head, tail) {
  var pages = [];
  var count = 0;
  var used = first + head;
  heights.forEach(function (h) {
    if (count > 0 && used + h > room) {
      pages.push(count);
      count = 0;
      used = head;
    }
    count += 1;
    used += h;
  });
  pages.push(count);
  if (used + tail > room && count > 0) pages.push(0);
  return pages;
}

function printPageNoDiv(n, m) {
  var div = document.createElement('div');
  div.className = 'print-page-no';
  div.textContent = printPageNoText(n, m);
  return div;
}

// What pages are cut by, measured on the sheet laid out off screen as it
// prints (its rules do not depend on the medium): the usable height of a
// page (less its number), the parts above the table on the first page, the
// table's heading, the parts after the table, and every row; in px. null
// without a known paper or a table.
function measurePrintSheet(section, data) {
  var d = data || {};
  var roomMm = printContentHeightMm(d.template, d.layout);
  var sheet = section.querySelector('.print-sheet');
  var wrap = sheet && sheet.querySelector('.print-table-wrap');
  if (!roomMm || !wrap) return null;
  var saved = section.getAttribute('style');
  section.style.cssText = 'display:block;position:absolute;left:-100000px;top:0;visibility:hidden';
  var probe = document.createElement('div');
  probe.style.cssText = 'height:100mm;width:1px';
  section.appendChild(probe);
  var pxPerMm = probe.getBoundingClientRect().height / 100;
  probe.remove();
  var number = printPageNoDiv(1, 1);
  sheet.appendChild(number);
  var numberH = number.getBoundingClientRect().height;
  number.remove();

  var table = wrap.querySelector('table');
  var rows = Array.prototype.slice.call(table.tBodies[0].rows);
  var top = sheet.getBoundingClientRect().top;
  var wrapBox = wrap.getBoundingClientRect();
  var measured = {
    sheet: sheet,
    wrap: wrap,
    table: table,
    rows: rows,
    first: wrapBox.top - top,
    tail: sheet.getBoundingClientRect().bottom - wrapBox.bottom,
    head: table.tHead ? table.tHead.getBoundingClientRect().height : 0,
    heights: rows.map(function (r) { return r.getBoundingClientRect().height; }),
    room: roomMm * pxPerMm * (1 - PRINT_PAGE_SLACK) - numberH
  };
  if (saved === null) section.removeAttribute('style');
  else section.setAttribute('style', saved);
  return measured;
}

// Cuts the mounted sheet into numbered pages (see above). Leaves it whole
// when the template shows no page numbers or the paper is not known.
function paginatePrintView(section, data) {
  var template = (data && data.template) || {};
  if (template.show_page_no === false) return;
  var m = measurePrintSheet(section, data);
  if (!m) return;
  var sheet = m.sheet;
  var wrap = m.wrap;
  var table = m.table;
  var rows = m.rows;
  var counts = printPageRows(m.heights, m.room, m.first, m.head, m.tail);

  // The parts before the table stay on the first page, those after it on
  // the last; each page has its own copy of the table's heading.
  var before = [];
  var after = [];
  var seen = false;
  Array.prototype.slice.call(sheet.childNodes).forEach(function (node) {
    if (node === wrap) seen = true;
    else (seen ? after : before).push(node);
  });
  var total = counts.length;
  var next = 0;
  var pages = counts.map(function (count, i) {
    var page = document.createElement('div');
    page.className = 'print-page';
    if (i === 0) before.forEach(function (node) { page.appendChild(node); });
    if (count > 0 || i === 0) {
      var part = wrap.cloneNode(false);
      var copy = table.cloneNode(false);
      if (table.querySelector('colgroup')) copy.appendChild(table.querySelector('colgroup').cloneNode(true));
      if (table.tHead) copy.appendChild(table.tHead.cloneNode(true));
      var body = document.createElement('tbody');
      rows.slice(next, next + count).forEach(function (r) { body.appendChild(r); });
      next += count;
      copy.appendChild(body);
      part.appendChild(copy);
      page.appendChild(part);
    }
    if (i === total - 1) after.forEach(function (node) { page.appendChild(node); });
    page.appendChild(printPageNoDiv(i + 1, total));
    return page;
  });
  sheet.innerHTML = '';
  pages.forEach(function (page) { sheet.appendChild(page); });
}

exportForTests({
  printPageRows: printPageRows, printContentHeightMm: printContentHeightMm, printPageNoText: printPageNoText
});
