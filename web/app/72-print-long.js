// ------------------------------------------------------ long report prints
// Laying out a report of a year (100,000 rows, thousands of pages) keeps the
// browser busy for a minute. Before a report print of more than 1,000 rows
// is laid out, the page says how many rows and about how many pages it
// holds and offers the report's Excel download (the same filters) instead.
// The print itself is unchanged: a print the server cut keeps its remark
// and its totals of every row.

var PRINT_ASK_ROWS = 1000;
// Rows laid out off screen to learn how many a page holds.
var PRINT_SAMPLE_ROWS = 200;

function groupedCount(n) {
  return String(Math.max(0, Math.round(Number(n) || 0))).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// About how many pages: rows ÷ the rows a page holds; 0 when not known.
function printPagesAbout(rows, perPage) {
  return perPage > 0 ? Math.ceil(rows / perPage) : 0;
}

function longPrintText(rows, pages) {
  return '本次打印共 ' + groupedCount(rows) + ' 行' + (pages ? '，约 ' + groupedCount(pages) + ' 页' : '') +
    '，排版和打印需要较长时间。\n也可以导出 Excel（筛选条件相同），查看全部数据。';
}

// Rows spread evenly over the whole print: heights differ along a report
// (the newest lines of a ledger may wrap more than the oldest).
function printSampleRows(rows, count) {
  var step = Math.max(1, Math.floor(rows.length / count));
  var sample = [];
  for (var i = 0; i < rows.length && sample.length < count; i += step) sample.push(rows[i]);
  return sample;
}

// How many rows a printed page holds, from the average height of a sample
// of rows laid out on the model's paper with its columns; 0 when not known.
function printRowsPerPage(data) {
  if (!inBrowser) return 0;
  var rows = data && Array.isArray(data.rows) ? data.rows : [];
  var sample = Object.assign({}, data, { rows: printSampleRows(rows, PRINT_SAMPLE_ROWS) });
  var section = document.createElement('section');
  section.className = 'print-view';
  section.innerHTML = printViewHtml(sample, printFitFor(sample));
  document.body.appendChild(section);
  try {
    var m = measurePrintSheet(section, sample);
    if (!m || !m.heights.length) return 0;
    var average = m.heights.reduce(function (a, b) { return a + b; }, 0) / m.heights.length;
    return average > 0 ? Math.max(1, Math.floor((m.room - m.head) / average)) : 0;
  } finally {
    section.remove();
  }
}

// Resolves true when the model may be laid out now. A long report asks
// first: goText ("打印" or "导出 PDF") goes ahead, 导出 Excel downloads
// xlsxPath instead, 取消 does nothing. Without xlsxPath (documents) it never asks.
function longPrintGoesAhead(data, xlsxPath, goText) {
  var rows = data && Array.isArray(data.rows) ? data.rows.length : 0;
  if (!xlsxPath || rows <= PRINT_ASK_ROWS) return Promise.resolve(true);
  var pages = printPagesAbout(rows, printRowsPerPage(data));
  return askChoice(longPrintText(rows, pages), { okText: goText, otherText: '导出 Excel', cancelText: '取消' })
    .then(function (choice) {
      if (choice === 'other') reportExport(downloadXlsx(xlsxPath), '已导出 Excel');
      return choice === 'ok';
    });
}

exportForTests({ longPrintText: longPrintText, printPagesAbout: printPagesAbout, printSampleRows: printSampleRows });
