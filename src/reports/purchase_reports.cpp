// The purchase reports: the lines of the approved purchase receipts and
// returns (one query, for the detail pages, its streamed export and the
// summaries) and their fold per supplier or per item.
#include <sqlite3.h>

#include <map>

#include "core/money.h"
#include "core/db.h"
#include "core/error.h"
#include "core/sql_where.h"
#include "reports/report_service.h"

namespace mirvel {

namespace {

constexpr const char* kPurchaseLines =
    " FROM doc_header h JOIN doc_line l ON l.doc_id = h.id JOIN item i ON i.id = l.item_id"
    " JOIN warehouse w ON w.id = h.warehouse_id LEFT JOIN supplier s ON s.id = h.partner_id";

// The lines in report order come from the index on (status, date, number):
// the "+" keeps the kind's index, which would need a sort, out of that query.
SqlWhere purchase_where(const ReportFilter& f, bool in_order = false) {
    SqlWhere w(in_order ? " WHERE +h.doc_type IN ('PUR_IN', 'PUR_RET') AND h.status = 'APPROVED'"
                        : " WHERE h.doc_type IN ('PUR_IN', 'PUR_RET') AND h.status = 'APPROVED'");
    if (!f.from.empty()) w.add(" AND h.doc_date >= ?", {f.from});
    if (!f.to.empty()) w.add(" AND h.doc_date <= ?", {f.to});
    if (f.supplier_id != 0) w.add(" AND h.partner_id = ?", {f.supplier_id});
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

// The summaries ignore the request's paging: every matching line counts.
ReportFilter whole(ReportFilter f) {
    f.limit = 0;
    f.offset = 0;
    return f;
}

} // namespace

bool for_each_purchase_row(sqlite3* conn, const ReportFilter& f, int64_t limit, const PurchaseRowCallback& fn) {
    const SqlWhere where = purchase_where(f, true);
    RowWindow window;
    window.limit = limit > 0 ? limit : -1;
    window.offset = f.offset > 0 ? f.offset : 0;
    const std::string sql =
        "SELECT h.doc_date, h.doc_no, h.doc_type, COALESCE(NULLIF(s.name, ''), NULLIF(h.customer, ''), '未指定供应商'), "
        "h.partner_id, l.item_id, i.code, i.name, i.spec, i.unit, w.name, l.qty, l.price_cents, l.amount_cents" +
        std::string(kPurchaseLines) + where.sql() + " ORDER BY h.doc_date, h.doc_no, l.id" + window.sql() + ";";
    Stmt s(conn, sql);
    window.bind_to(s, where.bind_to(s, 1));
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

std::vector<PurchaseDetailRow> load_purchase_rows(sqlite3* conn, const ReportFilter& filter, int64_t limit) {
    std::vector<PurchaseDetailRow> rows;
    for_each_purchase_row(conn, filter, limit, [&rows](const PurchaseDetailRow& r) {
        rows.push_back(r);
        return true;
    });
    return rows;
}

PurchaseDetailTotals purchase_detail_totals(sqlite3* conn, const ReportFilter& f) {
    const SqlWhere where = purchase_where(f);
    Stmt s(conn,
           "SELECT COUNT(*), COALESCE(SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -l.qty ELSE l.qty END), 0), "
           "COALESCE(SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -l.amount_cents ELSE l.amount_cents END), 0)" +
               std::string(kPurchaseLines) + where.sql() + ";");
    where.bind_to(s, 1);
    PurchaseDetailTotals t;
    if (s.step()) t = {s.i64(0), s.i64(1), s.i64(2)};
    return t;
}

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

PurchaseDetailPage ReportService::purchase_detail_page(const ReportFilter& filter) const {
    PurchaseDetailPage page;
    db_.read([&](sqlite3* conn) {
        page.totals = mirvel::purchase_detail_totals(conn, filter);
        page.rows = load_purchase_rows(conn, filter, filter.limit);
    });
    return page;
}

PurchaseSupplierSummary ReportService::purchase_summary_of_suppliers(const ReportFilter& filter) const {
    // Each line is folded as the query hands it over; the map holds one row
    // per key, in byte order of "<supplier>\x1F<id>".
    std::map<std::string, PurchaseSupplierSummaryRow> by_key;
    PurchaseSupplierSummary out;
    db_.read([&](sqlite3* conn) {
        for_each_purchase_row(conn, whole(filter), 0, [&](const PurchaseDetailRow& line) {
            PurchaseSupplierSummaryRow& r = by_key[line.supplier + '\x1F' + id_text(line.partner_id)];
            r.partner_id = line.partner_id;
            r.supplier = line.supplier;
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
        for_each_purchase_row(conn, whole(filter), 0, [&](const PurchaseDetailRow& line) {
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
