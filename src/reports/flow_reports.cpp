// Goods flow per item and warehouse, and the other receipts and issues by
// business category: both read the stock ledger's signs, never the document
// kinds, to tell what came in from what went out.
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "core/db.h"
#include "core/error.h"
#include "core/sql_where.h"
#include "reports/report_service.h"

namespace mirvel {

namespace {

// The largest character a time text can continue with (U+10FFFF): a time t
// has substr(t, 1, 10) <= d exactly when t <= d followed by it, for a date d
// of ten bytes.
constexpr const char* kTextCeiling = "\xF4\x8F\xBF\xBF";

int category_rank(const std::string& code) {
    static const char* const kOrder[] = {"GIFT", "OPENING", "USAGE", "LOSS", "OTHER"};
    for (int i = 0; i < 5; ++i) {
        if (code == kOrder[i]) return i;
    }
    return 5;
}

} // namespace

std::vector<GoodsFlowRow> ReportService::goods_flow(const ReportFilter& f) const {
    // One pass over the item index (item, warehouse, time, quantity, value),
    // grouped per pair in index order. Movements after the end of the day
    // `to` count nowhere, so they are left out before grouping; "+" keeps
    // the time index from being chosen for that bound, which would force a
    // sort of every earlier movement.
    const std::string start = f.from.empty() ? std::string() : f.from + " 00:00:00";
    SqlWhere where(" WHERE 1 = 1");
    if (!f.to.empty()) where.add(" AND +l.biz_time <= ? AND substr(l.biz_time, 1, 10) <= ?", {f.to + kTextCeiling, f.to});
    if (f.warehouse_id != 0) where.add(" AND l.warehouse_id = ?", {f.warehouse_id});
    if (f.item_id != 0) where.add(" AND l.item_id = ?", {f.item_id});
    const std::string sql =
        "SELECT g.item_id, i.code, i.name, i.unit, w.code, w.name, g.oq, g.iq, g.xq, g.ia, g.xa, g.aa FROM ("
        "SELECT l.item_id AS item_id, l.warehouse_id AS warehouse_id, "
        "SUM(CASE WHEN l.biz_time < ?1 THEN l.qty ELSE 0 END) AS oq, "
        "SUM(CASE WHEN l.biz_time >= ?1 AND l.qty > 0 THEN l.qty ELSE 0 END) AS iq, "
        "SUM(CASE WHEN l.biz_time >= ?1 AND l.qty < 0 THEN -l.qty ELSE 0 END) AS xq, "
        "SUM(CASE WHEN l.biz_time >= ?1 AND l.qty > 0 THEN l.amount_cents ELSE 0 END) AS ia, "
        "SUM(CASE WHEN l.biz_time >= ?1 AND l.qty < 0 THEN -l.amount_cents ELSE 0 END) AS xa, "
        "SUM(CASE WHEN l.biz_time >= ?1 AND l.qty = 0 THEN l.amount_cents ELSE 0 END) AS aa "
        "FROM stock_ledger l" +
        where.sql() +
        " GROUP BY l.item_id, l.warehouse_id) g JOIN item i ON i.id = g.item_id"
        " JOIN warehouse w ON w.id = g.warehouse_id"
        " WHERE g.oq <> 0 OR g.iq <> 0 OR g.xq <> 0 OR g.ia <> 0 OR g.xa <> 0 OR g.aa <> 0"
        " ORDER BY i.code, w.code;";
    std::vector<GoodsFlowRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, sql);
        s.bind(1, start);
        where.bind_to(s, 2);
        while (s.step()) {
            GoodsFlowRow r;
            r.item_id = s.i64(0);
            r.item_code = s.text(1);
            r.item_name = s.text(2);
            r.unit = s.text(3);
            r.warehouse_code = s.text(4);
            r.warehouse_name = s.text(5);
            r.opening_qty = s.i64(6);
            r.in_qty = s.i64(7);
            r.out_qty = s.i64(8);
            r.in_amount_cents = s.i64(9);
            r.out_amount_cents = s.i64(10);
            r.adjust_amount_cents = s.i64(11);
            if (__builtin_add_overflow(r.opening_qty, r.in_qty, &r.closing_qty) ||
                __builtin_sub_overflow(r.closing_qty, r.out_qty, &r.closing_qty)) {
                throw AppError("AMOUNT_OVERFLOW", "数量合计超出可计算的范围，请缩小查询范围");
            }
            rows.push_back(std::move(r));
        }
    });
    return rows;
}

std::vector<OtherFlowSummaryRow> ReportService::other_flow_summary(const ReportFilter& f) const {
    SqlWhere where(" WHERE h.doc_type IN ('OTH_IN', 'OTH_OUT') AND h.status = 'APPROVED'");
    // The date part of the time is compared, as the filter means days; the
    // bound on the whole time it implies lets an index serve it.
    if (!f.from.empty()) where.add(" AND l.biz_time >= ? AND substr(l.biz_time, 1, 10) >= ?", {f.from, f.from});
    if (!f.to.empty()) where.add(" AND l.biz_time <= ? AND substr(l.biz_time, 1, 10) <= ?", {f.to + kTextCeiling, f.to});
    if (f.warehouse_id != 0) where.add(" AND l.warehouse_id = ?", {f.warehouse_id});
    if (!f.biz_category.empty()) where.add(" AND h.biz_category = ?", {f.biz_category});
    const std::string sql =
        "SELECT h.biz_category, SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), "
        "SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), "
        "SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END) "
        "FROM doc_header h JOIN stock_ledger l ON l.doc_id = h.id" +
        where.sql() + " GROUP BY h.biz_category;";
    std::vector<OtherFlowSummaryRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, sql);
        where.bind_to(s, 1);
        while (s.step()) {
            rows.push_back({s.text(0), s.i64(1), s.i64(2), s.i64(3), s.i64(4)});
        }
    });
    std::sort(rows.begin(), rows.end(), [](const OtherFlowSummaryRow& a, const OtherFlowSummaryRow& b) {
        const int ra = category_rank(a.category), rb = category_rank(b.category);
        if (ra != rb) return ra < rb;
        return a.category < b.category;  // std::string compares bytes as unsigned
    });
    return rows;
}

} // namespace mirvel
