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
#include "reports/stock_month_sums.h"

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

namespace {

using ItemWarehouse = std::pair<int64_t, int64_t>;

ItemWarehouse item_warehouse_key(Stmt& s) { return {s.i64(0), s.i64(1)}; }

std::string category_key(Stmt& s) { return s.text(0); }

void check_closing(GoodsFlowRow& r) {
    if (__builtin_add_overflow(r.opening_qty, r.in_qty, &r.closing_qty) ||
        __builtin_sub_overflow(r.closing_qty, r.out_qty, &r.closing_qty)) {
        throw AppError("AMOUNT_OVERFLOW", "数量合计超出可计算的范围，请缩小查询范围");
    }
}

// Per item and warehouse from the kept months and the rows of the edge days
// (stock_month_sums.h), listed as the row query lists them.
std::vector<GoodsFlowRow> goods_flow_from_months(sqlite3* conn, const ReportFilter& f) {
    const ItemWarehouseScope scope = item_warehouse_scope(f);
    MonthSumsQuery q;
    q.kept = "SELECT item_id, warehouse_id, SUM(in_qty), SUM(in_amount_cents), SUM(out_qty), SUM(out_amount_cents), "
             "SUM(adjust_amount_cents), 0 FROM stock_month_total WHERE month >= ?1 AND month < ?2" +
             scope.kept + " GROUP BY item_id, warehouse_id;";
    q.rows = "SELECT l.item_id, l.warehouse_id, " + std::string(kSignedSums) +
             " FROM stock_ledger l WHERE l.biz_time >= ?1 AND l.biz_time < ?2" + scope.rows +
             " GROUP BY l.item_id, l.warehouse_id;";
    q.key_columns = 2;
    q.bind_scope = scope.bind;
    const PeriodSums<ItemWarehouse> sums = period_sums(conn, f, q, &item_warehouse_key, true);
    std::map<ItemWarehouse, GoodsFlowRow> by_key;
    for (const auto& [key, o] : sums.opening) by_key[key].opening_qty = o.net_qty();
    for (const auto& [key, p] : sums.period) {
        GoodsFlowRow& r = by_key[key];
        r.in_qty = p.in_qty;
        r.out_qty = p.out_qty;
        r.in_amount_cents = p.in_amount_cents;
        r.out_amount_cents = p.out_amount_cents;
        r.adjust_amount_cents = p.adjust_amount_cents;
    }
    // Warehouses are few: read once.
    std::map<int64_t, std::pair<std::string, std::string>> warehouses;
    {
        Stmt w(conn, "SELECT id, code, name FROM warehouse;");
        while (w.step()) warehouses[w.i64(0)] = {w.text(1), w.text(2)};
    }
    std::vector<GoodsFlowRow> rows;
    rows.reserve(by_key.size());
    Stmt item(conn, "SELECT code, name, unit FROM item WHERE id = ?;");
    int64_t item_read = 0;
    bool item_found = false;
    std::string code, name, unit;
    for (auto& [key, r] : by_key) {
        if (r.opening_qty == 0 && r.in_qty == 0 && r.out_qty == 0 && r.in_amount_cents == 0 &&
            r.out_amount_cents == 0 && r.adjust_amount_cents == 0) {
            continue;
        }
        if (item_read != key.first) {
            // Keys come in item order: one lookup per item.
            sqlite3_reset(item.handle());
            item.bind(1, key.first);
            item_found = item.step();
            item_read = key.first;
            if (item_found) {
                code = item.text(0);
                name = item.text(1);
                unit = item.text(2);
            }
        }
        // As the join leaves out movements of a row that is gone.
        const auto wh = warehouses.find(key.second);
        if (!item_found || wh == warehouses.end()) continue;
        r.item_id = key.first;
        r.item_code = code;
        r.item_name = name;
        r.unit = unit;
        r.warehouse_code = wh->second.first;
        r.warehouse_name = wh->second.second;
        check_closing(r);
        rows.push_back(std::move(r));
    }
    std::sort(rows.begin(), rows.end(), [](const GoodsFlowRow& a, const GoodsFlowRow& b) {
        if (a.item_code != b.item_code) return a.item_code < b.item_code;
        return a.warehouse_code < b.warehouse_code;
    });
    return rows;
}

// Per business category from the kept months and the rows of the edge days;
// a category is listed when the period has a movement of it. The edge rows
// come from the time index (CROSS JOIN keeps the ledger first): led by the
// documents, SQLite would walk every approved other flow.
std::vector<OtherFlowSummaryRow> other_flow_from_months(sqlite3* conn, const ReportFilter& f) {
    std::string kept_scope, row_scope;
    if (f.warehouse_id != 0) {
        kept_scope += " AND warehouse_id = ?3";
        row_scope += " AND l.warehouse_id = ?3";
    }
    if (!f.biz_category.empty()) {
        kept_scope += " AND biz_category = ?4";
        row_scope += " AND h.biz_category = ?4";
    }
    MonthSumsQuery q;
    q.kept = "SELECT biz_category, SUM(in_qty), SUM(in_amount_cents), SUM(out_qty), SUM(out_amount_cents), 0, "
             "SUM(row_count) FROM other_flow_month_total WHERE month >= ?1 AND month < ?2" +
             kept_scope + " GROUP BY biz_category;";
    q.rows = "SELECT h.biz_category, " + std::string(kSignedSums) +
             " FROM stock_ledger l CROSS JOIN doc_header h ON h.id = l.doc_id WHERE l.biz_time >= ?1 AND l.biz_time < ?2"
             " AND h.doc_type IN ('OTH_IN', 'OTH_OUT') AND h.status = 'APPROVED'" +
             row_scope + " GROUP BY h.biz_category;";
    q.bind_scope = [&](Stmt& s) {
        if (f.warehouse_id != 0) s.bind(3, f.warehouse_id);
        if (!f.biz_category.empty()) s.bind(4, f.biz_category);
    };
    const PeriodSums<std::string> sums = period_sums(conn, f, q, &category_key, false);
    std::vector<OtherFlowSummaryRow> rows;
    for (const auto& [category, p] : sums.period) {
        if (p.rows == 0) continue;
        rows.push_back({category, p.in_qty, p.in_amount_cents, p.out_qty, p.out_amount_cents});
    }
    return rows;
}

// Periods of odd bounds (not days, or ending before they start).
std::vector<OtherFlowSummaryRow> other_flow_from_rows(sqlite3* conn, const ReportFilter& f) {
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
    Stmt s(conn, sql);
    where.bind_to(s, 1);
    while (s.step()) rows.push_back({s.text(0), s.i64(1), s.i64(2), s.i64(3), s.i64(4)});
    return rows;
}

// Periods of odd bounds (not days, or ending before they start): one pass
// over the item index (item, warehouse, time, quantity, value), grouped per
// pair in index order. Movements after the end of the day `to` count
// nowhere, so they are left out before grouping; "+" keeps the time index
// from being chosen for that bound, which would force a sort of every
// earlier movement.
std::vector<GoodsFlowRow> goods_flow_from_rows(sqlite3* conn, const ReportFilter& f) {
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
        check_closing(r);
        rows.push_back(std::move(r));
    }
    return rows;
}

} // namespace

std::vector<GoodsFlowRow> goods_flow(sqlite3* conn, const ReportFilter& f) {
    return month_sums_apply(f) ? goods_flow_from_months(conn, f) : goods_flow_from_rows(conn, f);
}

std::vector<OtherFlowSummaryRow> other_flow_summary(sqlite3* conn, const ReportFilter& f) {
    std::vector<OtherFlowSummaryRow> rows =
        month_sums_apply(f) ? other_flow_from_months(conn, f) : other_flow_from_rows(conn, f);
    std::sort(rows.begin(), rows.end(), [](const OtherFlowSummaryRow& a, const OtherFlowSummaryRow& b) {
        const int ra = category_rank(a.category), rb = category_rank(b.category);
        if (ra != rb) return ra < rb;
        return a.category < b.category;  // std::string compares bytes as unsigned
    });
    return rows;
}

std::vector<GoodsFlowRow> ReportService::goods_flow(const ReportFilter& f) const {
    std::vector<GoodsFlowRow> rows;
    db_.read([&](sqlite3* conn) { rows = mirvel::goods_flow(conn, f); });
    return rows;
}

std::vector<OtherFlowSummaryRow> ReportService::other_flow_summary(const ReportFilter& f) const {
    std::vector<OtherFlowSummaryRow> rows;
    db_.read([&](sqlite3* conn) { rows = mirvel::other_flow_summary(conn, f); });
    return rows;
}

} // namespace mirvel
