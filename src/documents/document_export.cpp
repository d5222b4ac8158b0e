// One document as a download: CSV (the default) or, for format=xlsx, a
// one-sheet workbook. Number, date, partner and remark at the top, one row
// per line with the item's code, name, specification and unit, three totals
// rows. The same layout for every kind. Built in memory and sent in one
// piece (a document's lines are few); a failure anywhere is an ordinary
// error answer. The server's export hook writes the audit row.
#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include "core/money.h"
#include "core/csv.h"
#include "core/xlsx_writer.h"
#include "documents/document_engine.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
#include "documents/valuation.h"

namespace mirvel {

namespace {

// Both builders write their cells in this order, and totals_rows addresses columns by their place
// in it: 8 is the entered amount, 11 net, 12 tax, 13 the sum with tax. A column added or moved
// here has to be changed in the row code of both builders and in those numbers too.
const std::vector<std::string> kHeaders = {"行号",     "商品编码", "商品名称",     "规格",       "单位",
                                           "数量",     "单价（元）", "金额（录入价）", "税率",       "含税",
                                           "净额（元）", "税额（元）", "价税合计（元）"};
// Has to equal the size of kHeaders. Totals rows are created with this many cells and written at
// column - 1 without a bounds check, so a smaller value would write past the end of the row.
constexpr size_t kColumns = 13;

// The values of one line row, each as text or as cents.
struct LineCells {
    std::string number, code, name, spec, unit, qty;
    int64_t price_cents = 0, amount_cents = 0;
    std::string rate, includes_tax;
    int64_t net_cents = 0, tax_cents = 0, with_tax_cents = 0;
};

// An item missing from the map leaves its four texts empty; the line still gets its row with
// quantity and money.
LineCells line_cells(size_t position, const DocLineInput& line, const std::map<int64_t, LineItemText>& items) {
    LineCells c;
    c.number = std::to_string(position);
    if (const auto it = items.find(line.item_id); it != items.end()) {
        c.code = it->second.code;
        c.name = it->second.name;
        c.spec = it->second.spec;
        c.unit = it->second.unit;
    }
    c.qty = qty_text(line.qty);
    c.price_cents = line.price_cents;
    // Worked out again from quantity and price, since detail() reads no such amount for a line;
    // net and tax below are the stored ones.
    c.amount_cents = price_amount_cents(line.qty, line.price_cents);
    c.rate = rate_text(line.tax_rate_bp);
    c.includes_tax = line.price_includes_tax ? "是" : "否";
    c.net_cents = line.net_cents;
    c.tax_cents = line.tax_cents;
    c.with_tax_cents = read_sum(line.net_cents, line.tax_cents);
    return c;
}

std::vector<LineCells> all_line_cells(DocumentEngine& document, const DocDetail& doc) {
    // Items deleted since the document was written still show.
    const std::map<int64_t, LineItemText> items = document.line_items(doc);
    std::vector<LineCells> out;
    out.reserve(doc.lines.size());
    // The number shown is the place in line_no order, counted from 1, not the stored line_no.
    for (size_t i = 0; i < doc.lines.size(); ++i) out.push_back(line_cells(i + 1, doc.lines[i], items));
    return out;
}

// The three totals rows as (label, column -> cents) with 1-based columns.
struct TotalsRow {
    const char* label;
    std::vector<std::pair<size_t, int64_t>> cells;
};

// The first row carries all four sums; the other two repeat tax and the sum with tax under their
// own labels. Column 8 is the total stored on the header, while 11 to 13 were added up from the
// lines by detail().
std::vector<TotalsRow> totals_rows(const DocDetail& doc) {
    return {{"合计金额",
             {{8, doc.total_amount_cents}, {11, doc.total_net_cents}, {12, doc.total_tax_cents},
              {13, doc.total_with_tax_cents}}},
            {"税额", {{12, doc.total_tax_cents}}},
            {"价税合计", {{13, doc.total_with_tax_cents}}}};
}

// Partner, remark and item texts go through the CsvField constructor; labels, the document's
// number and date, and formatted values go through plain. A new column has to follow the same
// split.
std::string build_csv(const DocDetail& doc, const std::vector<LineCells>& lines) {
    using F = CsvField;
    // The byte order mark has to be the first thing in the output: spreadsheet programs use it to
    // recognise UTF-8, without which the Chinese text may be garbled.
    std::string out(kCsvBom);
    csv_row(out, {F::plain("单号"), F::plain(doc.doc_no)});
    csv_row(out, {F::plain("日期"), F::plain(doc.doc_date)});
    csv_row(out, {F::plain("往来单位"), F(doc.customer)});
    csv_row(out, {F::plain("备注"), F(doc.remark)});
    csv_row(out, std::vector<CsvField>{});
    std::vector<CsvField> header;
    for (const std::string& h : kHeaders) header.push_back(F::plain(h));
    csv_row(out, header);
    for (const LineCells& c : lines) {
        csv_row(out, {F::plain(c.number), F(c.code), F(c.name), F(c.spec), F(c.unit), F::plain(c.qty),
                      F::plain(export_yuan(c.price_cents)), F::plain(export_yuan(c.amount_cents)), F::plain(c.rate),
                      F::plain(c.includes_tax), F::plain(export_yuan(c.net_cents)),
                      F::plain(export_yuan(c.tax_cents)), F::plain(export_yuan(c.with_tax_cents))});
    }
    csv_row(out, std::vector<CsvField>{});
    for (const TotalsRow& t : totals_rows(doc)) {
        // Starting from a full row of blanks keeps amounts under their headings: column 8 lands in
        // row[7], and the label takes row[0].
        std::vector<CsvField> row(kColumns, F::plain(""));
        row[0] = F::plain(t.label);
        for (const auto& [column, cents] : t.cells) row[column - 1] = F::plain(export_yuan(cents));
        csv_row(out, row);
    }
    return out;
}

// Unlike the CSV, this has no blank rows around the table, and money is handed over as cents
// instead of text from export_yuan.
std::string build_xlsx(const DocDetail& doc, const std::vector<LineCells>& lines) {
    XlsxSheet sheet(doc.doc_no);
    sheet.add_text_row({"单号", doc.doc_no});
    sheet.add_text_row({"日期", doc.doc_date});
    sheet.add_text_row({"往来单位", doc.customer});
    sheet.add_text_row({"备注", doc.remark});
    sheet.add_header_row(kHeaders);
    using X = XlsxCell;
    for (const LineCells& c : lines) {
        sheet.add_row({X::text(c.number), X::text(c.code), X::text(c.name), X::text(c.spec), X::text(c.unit),
                       X::quantity(c.qty), X::money(c.price_cents), X::money(c.amount_cents), X::text(c.rate),
                       X::text(c.includes_tax), X::money(c.net_cents), X::money(c.tax_cents),
                       X::money(c.with_tax_cents)});
    }
    for (const TotalsRow& t : totals_rows(doc)) {
        std::vector<XlsxCell> row(kColumns, X::text(""));
        row[0] = X::text(t.label);
        for (const auto& [column, cents] : t.cells) row[column - 1] = X::money(cents);
        sheet.add_row(row);
    }
    return sheet.build();
}

} // namespace

// The document and its item texts come from two separate reads, so an item renamed in between
// shows its new name. An unknown id throws NOT_FOUND in detail(), before the response is touched.
void export_document(DocumentEngine& document, int64_t doc_id, const httplib::Request& req, httplib::Response& res) {
    const DocDetail doc = document.detail(doc_id);
    const std::vector<LineCells> lines = all_line_cells(document, doc);
    // The comparison is exact: "XLSX" or an unknown format gets the CSV, not an error.
    if (param_or_empty(req, "format") == "xlsx") {
        // Built before any header is set, so a failure here leaves no attachment header on the
        // error answer; the CSV branch keeps the same order.
        std::string body = build_xlsx(doc, lines);
        res.set_header("Content-Disposition", attachment_disposition(doc.doc_no + ".xlsx"));
        res.set_content(body, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    } else {
        std::string body = build_csv(doc, lines);
        res.set_header("Content-Disposition", attachment_disposition(doc.doc_no + ".csv"));
        res.set_content(body, "text/csv; charset=utf-8");
    }
    res.status = 200;
}

} // namespace mirvel
