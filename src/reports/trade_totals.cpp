/*
 * Builds the query parts that let a trade report read kept day totals, and the SQL that tells
 * whether its sums are still integers. Conditions and their bound values gather together in a
 * SqlWhere, so text and parameters stay in step. One function picks a table and its shared
 * conditions, and another adds the single filter that table is keyed by. The page narrowing runs
 * such a query itself and rewrites the filter's dates and offset before the lines are read.
 * Callers place the returned fragments in their own statements, under the alias h.
 */
#include "reports/trade_totals.h"

#include <sqlite3.h>

#include "core/db.h"
#include "core/error.h"
#include "core/money.h"
#include "reports/partner_family.h"

namespace mirvel {

// The table name is joined into the SQL text, not bound, so it has to be a name from the code.
// Both ends of the period count, and an empty date leaves its end open.
KeptTrade kept_table(const char* table, const ReportFilter& f, TradeSide side) {
    KeptTrade k;
    k.from = std::string(" FROM ") + table + " h";
    k.where.add(side == TradeSide::sales ? " AND h.doc_type IN ('SAL_OUT', 'SAL_RET')"
                                         : " AND h.doc_type IN ('PUR_IN', 'PUR_RET')");
    if (!f.from.empty()) k.where.add(" AND h.biz_date >= ?", {f.from});
    if (!f.to.empty()) k.where.add(" AND h.biz_date <= ?", {f.to});
    return k;
}

std::optional<KeptTrade> kept_trade(sqlite3* conn, const ReportFilter& f, TradeSide side) {
    const bool sales = side == TradeSide::sales;
    const int64_t partner = sales ? f.customer_id : f.supplier_id;
    const int64_t salesperson = sales ? f.salesperson_id : 0;
    // Each comparison adds 0 or 1: customer 5 with item 9 gives 2, hence no kept table. The
    // salesperson was zeroed for purchases above, so it cannot count there.
    const int set = (partner != 0) + (f.item_id != 0) + (f.warehouse_id != 0) + (salesperson != 0);
    if (set > 1) return std::nullopt;
    const char* table = "trade_day_total";
    if (partner != 0) {
        table = sales ? "trade_customer_day_total" : "trade_supplier_day_total";
    } else if (f.item_id != 0) {
        table = "trade_item_day_total";
    } else if (f.warehouse_id != 0) {
        table = "trade_warehouse_day_total";
    } else if (salesperson != 0) {
        table = "trade_salesperson_day_total";
    }
    KeptTrade k = kept_table(table, f, side);
    add_family_filter(conn, k.where, sales ? "h.customer_id" : "h.partner_id",
                      sales ? FamilySide::customer : FamilySide::supplier, partner);
    if (f.item_id != 0) k.where.add(" AND h.item_id = ?", {f.item_id});
    if (f.warehouse_id != 0) k.where.add(" AND h.warehouse_id = ?", {f.warehouse_id});
    if (salesperson != 0) k.where.add(" AND h.salesperson_id = ?", {salesperson});
    return k;
}

void add_item_movements(SqlWhere& where, const ReportFilter& f, TradeSide side, const char* movement) {
    const std::string m(movement);
    where.add(" AND " + m + ".item_id = ?", {f.item_id});
    where.add(side == TradeSide::sales ? " AND " + m + ".biz_type IN ('SAL_OUT', 'SAL_RET')"
                                       : " AND " + m + ".biz_type IN ('PUR_IN', 'PUR_RET')");
    where.add(" AND " + m + ".biz_type = h.doc_type");
    if (f.warehouse_id != 0) where.add(" AND " + m + ".warehouse_id = ?", {f.warehouse_id});
    // A time starts with its date: a date at or after `from` gives a time at
    // or after it, and a date at or before a day `to` a time before that day
    // followed by the largest character.
    if (!f.from.empty()) where.add(" AND " + m + ".biz_time >= ?", {f.from});
    // A `to` of any other length than a ten-character day adds no upper bound here.
    if (f.to.size() == 10) where.add(" AND " + m + ".biz_time <= ?", {f.to + "\xF4\x8F\xBF\xBF"});
}

// Walks the item's days in report order, adding up line counts until the page is covered. With
// days of 3, 4 and 5 lines, offset 4 and limit 2, the second day is the first to pass the offset
// (3 + 4 > 4); the offset becomes 1, and 7 >= 6 ends the walk on that same day. `f` changes only
// once such a day is found.
bool narrow_to_page_days(sqlite3* conn, ReportFilter& f, int64_t limit, TradeSide side, bool backwards) {
    const bool sales = side == TradeSide::sales;
    const bool alone = f.warehouse_id == 0 && (sales ? f.customer_id == 0 && f.salesperson_id == 0 : f.supplier_id == 0);
    if (f.item_id == 0 || !alone || limit <= 0) return true;
    KeptTrade kept = kept_table("trade_item_day_total", f, side);
    kept.where.add(" AND h.item_id = ?", {f.item_id});
    Stmt s(conn, "SELECT h.biz_date, SUM(h.line_count)" + kept.from + kept.where.sql() +
                     " GROUP BY h.biz_date HAVING SUM(h.line_count) > 0 ORDER BY h.biz_date" +
                     (backwards ? " DESC;" : ";"));
    kept.where.bind_to(s, 1);
    const int64_t offset = f.offset > 0 ? f.offset : 0;
    int64_t before = 0;  // lines on the days before the current one
    std::string first, last;
    while (s.step()) {
        const int64_t lines = s.i64(1);
        if (first.empty()) {
            if (before + lines > offset) {
                first = s.text(0);
                f.offset = static_cast<int32_t>(offset - before);
            }
        }
        before += lines;
        if (!first.empty()) {
            last = s.text(0);
            if (before >= offset + limit) break;
        }
    }
    if (first.empty()) return false;
    // Backwards, the days come newest first, so the two ends swap to keep `from` no later than
    // `to`.
    f.from = backwards ? last : first;
    f.to = backwards ? first : last;
    return true;
}

// A row yields 1 or 0 and MIN keeps the worst; with no rows MIN is NULL, which COALESCE turns into
// 1.
std::string kept_exact_sql(std::initializer_list<const char*> columns) {
    std::string sql = "COALESCE(MIN(1";
    for (const char* c : columns) sql += std::string(" AND typeof(") + c + ") = 'integer'";
    return sql + "), 1)";
}

std::string sums_exact_sql(std::initializer_list<std::string_view> sums) {
    // No row gives NULL, which is exact.
    std::string sql = "(1";
    for (std::string_view sum : sums) sql += " AND typeof(" + std::string(sum) + ") <> 'real'";
    return sql + ")";
}

void require_exact(bool exact) {
    if (!exact) throw AppError("AMOUNT_OVERFLOW", kSumOutOfRange);
}

} // namespace mirvel
