// The purchase reports: the lines of the approved purchase receipts and
// returns (one query, for the detail pages, its streamed export and the
// summaries) and their fold per supplier or per item.
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "core/money.h"
#include "core/db.h"
#include "core/error.h"
#include "core/sql_where.h"
#include "reports/partner_family.h"
#include "reports/report_service.h"
#include "reports/trade_totals.h"

namespace mirvel {

namespace {

constexpr const char* kPurchaseLines =
    " FROM doc_header h JOIN doc_line l ON l.doc_id = h.id JOIN item i ON i.id = l.item_id"
    " JOIN warehouse w ON w.id = h.warehouse_id LEFT JOIN supplier s ON s.id = h.partner_id";

// The same lines of one item, reached from its movements x (see
// add_item_movements).
constexpr const char* kItemPurchaseLines =
    " FROM stock_ledger x CROSS JOIN doc_header h ON h.id = x.doc_id JOIN doc_line l ON l.id = x.doc_line_id"
    " JOIN item i ON i.id = l.item_id JOIN warehouse w ON w.id = h.warehouse_id LEFT JOIN supplier s ON s.id = "
    "h.partner_id";

// The lines in report order come from the index on (status, date, number):
// the "+" keeps the kind's index, which would need a sort, out of that query.
SqlWhere purchase_where(sqlite3* conn, const ReportFilter& f, bool in_order = false) {
    SqlWhere w(in_order ? " WHERE +h.doc_type IN ('PUR_IN', 'PUR_RET') AND h.status = 'APPROVED'"
                        : " WHERE h.doc_type IN ('PUR_IN', 'PUR_RET') AND h.status = 'APPROVED'");
    if (!f.from.empty()) w.add(" AND h.doc_date >= ?", {f.from});
    if (!f.to.empty()) w.add(" AND h.doc_date <= ?", {f.to});
    add_family_filter(conn, w, "h.partner_id", FamilySide::supplier, f.supplier_id);
    if (f.item_id != 0) w.add(" AND l.item_id = ?", {f.item_id});
    if (f.warehouse_id != 0) w.add(" AND h.warehouse_id = ?", {f.warehouse_id});
    return w;
}

int64_t add(int64_t a, int64_t b) { return read_sum(a, b); }

// Adds one line to a row or the totals: receipts count as inbound, a
// return only in the net figures and the returned amount.
void fold_line(PurchaseFigures& f, const PurchaseDetailRow& line) {
    f.qty = add(f.qty, line.qty);
    f.amount_cents = add(f.amount_cents, line.amount_cents);
    if (line.kind == kPurchaseInLabel) {
        f.in_qty = add(f.in_qty, line.qty);
        f.in_amount_cents = add(f.in_amount_cents, line.amount_cents);
    } else {
        f.return_amount_cents = add(f.return_amount_cents, -line.amount_cents);
    }
}

// Cents per unit, to the nearest cent, halves away from zero; returns never
// enter it.
void set_average(PurchaseFigures& f) {
    f.has_inbound = f.in_qty > 0;
    if (!f.has_inbound) {
        f.avg_price_cents = 0;
        return;
    }
    const __int128 a = f.in_amount_cents < 0 ? -static_cast<__int128>(f.in_amount_cents) : f.in_amount_cents;
    const __int128 q = f.in_qty;
    const __int128 avg = (a * 10000 + q / 2) / q;
    if (avg > INT64_MAX) throw_sum_overflow();
    f.avg_price_cents = static_cast<int64_t>(f.in_amount_cents < 0 ? -avg : avg);
}

std::string id_text(int64_t id) { return std::to_string(id); }

enum class PurchaseKey { supplier, item };

// What a summary folds: without a second filter, one row per key and kind
// from the kept totals per supplier (or per item), its quantity and amount
// summed, the texts of a line; else every line. Folding adds, so either
// gives the same figures.
bool for_each_purchase_sum(sqlite3* conn, const ReportFilter& f, PurchaseKey key, const PurchaseRowCallback& fn);

// The summaries ignore the request's paging: every matching line counts.
ReportFilter whole(ReportFilter f) {
    f.limit = 0;
    f.offset = 0;
    return f;
}

} // namespace

namespace {

// The lines in report order (date, number, line; a document's line ids
// follow its line numbers), or the reverse for `backwards`, from the
// (status, date, number) index and each document's (document, line number)
// index: a page stops after its rows and nothing is sorted.
constexpr const char* kPurchaseColumns =
    "SELECT h.doc_date, h.doc_no, h.doc_type, COALESCE(NULLIF(s.name, ''), NULLIF(h.customer, ''), '未指定供应商'), "
    "h.partner_id, l.item_id, i.code, i.name, i.spec, i.unit, w.name, l.qty, l.price_cents, l.amount_cents";

bool read_purchase_rows(Stmt& s, const PurchaseRowCallback& fn);

bool walk_purchase_lines(sqlite3* conn, const ReportFilter& filter, int64_t limit, bool backwards,
                         const PurchaseRowCallback& fn) {
    // One item's lines come through its movements, in the days that hold
    // the page, and are sorted.
    ReportFilter f = filter;
    if (!narrow_to_page_days(conn, f, limit, TradeSide::purchase, backwards)) return true;
    SqlWhere where = purchase_where(conn, f, true);
    if (f.item_id != 0) add_item_movements(where, f, TradeSide::purchase, "x");
    RowWindow window;
    window.limit = limit > 0 ? limit : -1;
    window.offset = f.offset > 0 ? f.offset : 0;
    const std::string sql =
        kPurchaseColumns + std::string(f.item_id != 0 ? kItemPurchaseLines : kPurchaseLines) + where.sql() +
        (backwards ? " ORDER BY h.doc_date DESC, h.doc_no DESC, h.id DESC, l.line_no DESC" : " ORDER BY h.doc_date, h.doc_no, h.id, l.line_no") +
        window.sql() + ";";
    Stmt s(conn, sql);
    window.bind_to(s, where.bind_to(s, 1));
    return read_purchase_rows(s, fn);
}

// Every line of the filter in no particular order, for the summaries: one
// item's through its movements, else through the documents (one supplier's
// from its index).
bool for_each_purchase_line(sqlite3* conn, const ReportFilter& f, const PurchaseRowCallback& fn) {
    SqlWhere where = purchase_where(conn, f);
    if (f.item_id != 0) add_item_movements(where, f, TradeSide::purchase, "x");
    Stmt s(conn, kPurchaseColumns + std::string(f.item_id != 0 ? kItemPurchaseLines : kPurchaseLines) + where.sql() +
                     ";");
    where.bind_to(s, 1);
    return read_purchase_rows(s, fn);
}

bool read_purchase_rows(Stmt& s, const PurchaseRowCallback& fn) {
    while (s.step()) {
        PurchaseDetailRow r;
        r.date = s.text(0);
        r.doc_no = s.text(1);
        const bool is_return = s.view(2) == "PUR_RET";
        r.kind = is_return ? kPurchaseReturnLabel : kPurchaseInLabel;
        r.supplier = s.text(3);
        r.partner_id = s.i64(4);
        r.item_id = s.i64(5);
        r.item_code = s.text(6);
        r.item_name = s.text(7);
        r.spec = s.text(8);
        r.unit = s.text(9);
        r.warehouse_name = s.text(10);
        r.qty = is_return ? -s.i64(11) : s.i64(11);
        r.price_cents = s.i64(12);
        r.amount_cents = is_return ? -s.i64(13) : s.i64(13);
        if (!fn(r)) return false;
    }
    return true;
}

} // namespace

bool for_each_purchase_row(sqlite3* conn, const ReportFilter& f, int64_t limit, const PurchaseRowCallback& fn) {
    return walk_purchase_lines(conn, f, limit, false, fn);
}

std::vector<PurchaseDetailRow> load_purchase_rows(sqlite3* conn, const ReportFilter& filter, int64_t limit) {
    std::vector<PurchaseDetailRow> rows;
    for_each_purchase_row(conn, filter, limit, [&rows](const PurchaseDetailRow& r) {
        rows.push_back(r);
        return true;
    });
    return rows;
}

PurchaseDetailTotals purchase_detail_totals(sqlite3* conn, const ReportFilter& f) {
    PurchaseDetailTotals t;
    if (const std::optional<KeptTrade> kept = kept_trade(conn, f, TradeSide::purchase)) {
        Stmt s(conn,
               "SELECT COALESCE(SUM(h.line_count), 0), "
               "COALESCE(SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -h.qty ELSE h.qty END), 0), "
               "COALESCE(SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -h.amount_cents ELSE h.amount_cents END), 0), " +
                   kept_exact_sql({"h.qty", "h.amount_cents"}) + kept->from + kept->where.sql() + ";");
        kept->where.bind_to(s, 1);
        if (s.step()) {
            require_exact(s.i64(3) != 0);
            t = {s.i64(0), s.i64(1), s.i64(2)};
        }
        return t;
    }
    // Two filters or more: the lines themselves.
    const SqlWhere where = purchase_where(conn, f);
    Stmt s(conn,
           "SELECT COUNT(*), COALESCE(SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -l.qty ELSE l.qty END), 0), "
           "COALESCE(SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -l.amount_cents ELSE l.amount_cents END), 0)" +
               std::string(kPurchaseLines) + where.sql() + ";");
    where.bind_to(s, 1);
    if (s.step()) t = {s.i64(0), s.i64(1), s.i64(2)};
    return t;
}

namespace {

bool for_each_purchase_sum(sqlite3* conn, const ReportFilter& f, PurchaseKey key, const PurchaseRowCallback& fn) {
    const bool by_supplier = key == PurchaseKey::supplier;
    // An item narrows the suppliers' figures, and a supplier the items', to
    // the lines themselves; a warehouse reads its own kept totals.
    if (by_supplier ? f.item_id != 0 : f.supplier_id != 0) return for_each_purchase_line(conn, f, fn);
    const char* table = by_supplier ? (f.warehouse_id != 0 ? "trade_warehouse_supplier_day_total"
                                                           : "trade_supplier_day_total")
                                    : (f.warehouse_id != 0 ? "trade_warehouse_item_day_total" : "trade_item_day_total");
    KeptTrade kept = kept_table(table, f, TradeSide::purchase);
    if (f.warehouse_id != 0) kept.where.add(" AND h.warehouse_id = ?", {f.warehouse_id});
    if (by_supplier) add_family_filter(conn, kept.where, "h.partner_id", FamilySide::supplier, f.supplier_id);
    if (!by_supplier && f.item_id != 0) kept.where.add(" AND h.item_id = ?", {f.item_id});
    // Exactness is read from the sums' type per key, not from every kept row.
    const std::string exact = sums_exact_sql({"SUM(h.qty)", "SUM(h.amount_cents)"});
    const std::string sql =
        by_supplier ? "SELECT h.partner_id, COALESCE(NULLIF(s.name, ''), NULLIF(h.partner_text, ''), '未指定供应商'), "
                      "h.doc_type, SUM(h.qty), SUM(h.amount_cents), " +
                          exact + kept.from +
                          " LEFT JOIN supplier s ON s.id = h.partner_id" + kept.where.sql() +
                          " GROUP BY h.partner_id, h.partner_text, h.doc_type HAVING SUM(h.line_count) > 0;"
                    : "SELECT h.item_id, i.code, i.name, i.spec, i.unit, h.doc_type, SUM(h.qty), SUM(h.amount_cents), " +
                          exact + kept.from +
                          " JOIN item i ON i.id = h.item_id" + kept.where.sql() +
                          " GROUP BY h.item_id, h.doc_type HAVING SUM(h.line_count) > 0;";
    Stmt s(conn, sql);
    kept.where.bind_to(s, 1);
    PurchaseDetailRow r;
    while (s.step()) {
        const int first = by_supplier ? 2 : 5;
        require_exact(s.i64(first + 3) != 0);
        if (by_supplier) {
            r.partner_id = s.i64(0);
            r.supplier = s.text(1);
        } else {
            r.item_id = s.i64(0);
            r.item_code = s.text(1);
            r.item_name = s.text(2);
            r.spec = s.text(3);
            r.unit = s.text(4);
        }
        const bool is_return = s.view(first) == "PUR_RET";
        r.kind = is_return ? kPurchaseReturnLabel : kPurchaseInLabel;
        r.qty = is_return ? read_difference(0, s.i64(first + 1)) : s.i64(first + 1);
        r.amount_cents = is_return ? read_difference(0, s.i64(first + 2)) : s.i64(first + 2);
        if (!fn(r)) return false;
    }
    return true;
}

} // namespace

std::vector<PurchaseDetailRow> ReportService::purchase_detail(const ReportFilter& filter) const {
    std::vector<PurchaseDetailRow> rows;
    db_.read([&](sqlite3* conn) { rows = load_purchase_rows(conn, filter, filter.limit); });
    return rows;
}

bool ReportService::stream_purchase_detail(const ReportFilter& filter, const PurchaseRowCallback& fn) const {
    bool complete = true;
    db_.read([&](sqlite3* conn) { complete = for_each_purchase_row(conn, filter, filter.limit, fn); });
    return complete;
}

PurchaseDetailTotals ReportService::purchase_detail_totals(const ReportFilter& filter) const {
    PurchaseDetailTotals t;
    db_.read([&](sqlite3* conn) { t = mirvel::purchase_detail_totals(conn, filter); });
    return t;
}

PurchaseDetailPage purchase_detail_page(sqlite3* conn, const ReportFilter& filter) {
    PurchaseDetailPage page;
    page.totals = purchase_detail_totals(conn, filter);
    const DeepPage deep = deep_page(filter.limit, filter.offset, page.totals.count);
    if (!deep.from_end) {
        page.rows = load_purchase_rows(conn, filter, filter.limit);
        return page;
    }
    // Past the middle the page is read from the last line, then turned.
    ReportFilter back = filter;
    back.offset = static_cast<int32_t>(deep.offset);
    if (deep.limit > 0) {
        walk_purchase_lines(conn, back, deep.limit, true, [&page](const PurchaseDetailRow& r) {
            page.rows.push_back(r);
            return true;
        });
    }
    std::reverse(page.rows.begin(), page.rows.end());
    return page;
}

PurchaseDetailPage ReportService::purchase_detail_page(const ReportFilter& filter) const {
    PurchaseDetailPage page;
    db_.read([&](sqlite3* conn) { page = mirvel::purchase_detail_page(conn, filter); });
    return page;
}

PurchaseSupplierSummary ReportService::purchase_summary_of_suppliers(const ReportFilter& filter) const {
    // Each line is folded as the query hands it over; the map holds one row
    // per key, in byte order of "<supplier>\x1F<id>".
    // A merged supplier's lines count under its family's survivor, with the
    // survivor's name, as the sales summary folds customers.
    std::map<std::string, PurchaseSupplierSummaryRow> by_key;
    PurchaseSupplierSummary out;
    db_.read([&](sqlite3* conn) {
        const std::map<int64_t, FoldedSupplier> folded = folded_suppliers(conn);
        for_each_purchase_sum(conn, whole(filter), PurchaseKey::supplier, [&](const PurchaseDetailRow& line) {
            const auto fold = line.partner_id > 0 ? folded.find(line.partner_id) : folded.end();
            const int64_t id = fold == folded.end() ? line.partner_id : fold->second.id;
            const std::string& name = fold == folded.end() ? line.supplier : fold->second.name;
            PurchaseSupplierSummaryRow& r = by_key[name + '\x1F' + id_text(id)];
            r.partner_id = id;
            r.supplier = name;
            fold_line(r, line);
            fold_line(out.totals, line);
            return true;
        });
    });
    out.rows.reserve(by_key.size());
    for (auto& [key, r] : by_key) {
        set_average(r);
        out.rows.push_back(std::move(r));
    }
    set_average(out.totals);
    return out;
}

PurchaseItemSummary ReportService::purchase_summary_of_items(const ReportFilter& filter) const {
    std::map<std::string, PurchaseItemSummaryRow> by_key;
    PurchaseItemSummary out;
    db_.read([&](sqlite3* conn) {
        for_each_purchase_sum(conn, whole(filter), PurchaseKey::item, [&](const PurchaseDetailRow& line) {
            PurchaseItemSummaryRow& r = by_key[line.item_code + '\x1F' + id_text(line.item_id)];
            r.item_id = line.item_id;
            r.item_code = line.item_code;
            r.item_name = line.item_name;
            r.spec = line.spec;
            r.unit = line.unit;
            fold_line(r, line);
            fold_line(out.totals, line);
            return true;
        });
    });
    out.rows.reserve(by_key.size());
    for (auto& [key, r] : by_key) {
        set_average(r);
        out.rows.push_back(std::move(r));
    }
    set_average(out.totals);
    return out;
}

std::vector<PurchaseSupplierSummaryRow> ReportService::purchase_summary_by_supplier(const ReportFilter& filter) const {
    return purchase_summary_of_suppliers(filter).rows;
}

std::vector<PurchaseItemSummaryRow> ReportService::purchase_summary_by_item(const ReportFilter& filter) const {
    return purchase_summary_of_items(filter).rows;
}

PurchaseSummaryTotals ReportService::purchase_summary_totals(const ReportFilter& filter) const {
    return purchase_summary_of_suppliers(filter).totals;
}

} // namespace mirvel
