// The stock reports read from the stock ledger alone: the inventory summary
// and the stock ledger with its totals. Conditions come from the active
// filters only, every value bound.
//
// Dates are compared on the date part of the stored time, as the filters
// say (substr(biz_time, 1, 10)); each such test is paired with the bound on
// biz_time itself that it implies, so an index on the time can serve it.
#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <map>

#include "core/db.h"
#include "core/error.h"
#include "core/money.h"
#include "core/sql_where.h"
#include "documents/code_labels.h"
#include "reports/report_service.h"
#include "reports/stock_month_sums.h"

namespace mirvel {

namespace {

// A date d compares as substr(t, 1, 10) <= d only for times t <= d followed
// by this character (U+10FFFF), the largest a time text can continue with.
constexpr const char* kTextCeiling = "\xF4\x8F\xBF\xBF";

// The conditions of the stock ledger report on stock_ledger l (and, for the
// business category, doc_header h). `by_id`: the time is tested on each row
// ("+" keeps the time index out), for a walk of the table by id.
SqlWhere ledger_where(const ReportFilter& f, bool by_id = false) {
    SqlWhere w(" WHERE 1 = 1");
    const char* time = by_id ? " AND +l.biz_time" : " AND l.biz_time";
    // For a date of at most ten bytes, substr(t, 1, 10) >= d holds exactly
    // when t >= d does; a longer one keeps the test on the date part.
    if (!f.from.empty()) w.add(std::string(time) + " >= ?", {f.from});
    if (f.from.size() > 10) w.add(" AND substr(l.biz_time, 1, 10) >= ?", {f.from});
    if (!f.to.empty()) w.add(std::string(time) + " <= ? AND substr(l.biz_time, 1, 10) <= ?", {f.to + kTextCeiling, f.to});
    if (f.item_id != 0) w.add(" AND l.item_id = ?", {f.item_id});
    if (f.warehouse_id != 0) w.add(" AND l.warehouse_id = ?", {f.warehouse_id});
    if (f.flow > 0) w.add(" AND l.qty > 0");
    if (f.flow < 0) w.add(" AND l.qty < 0");
    // "<> ''" lets the documents' category index (which holds only
    // documents with a category) find them.
    if (!f.biz_category.empty()) w.add(" AND h.biz_category = ? AND h.biz_category <> ''", {f.biz_category});
    return w;
}

// The kept day totals' conditions for the same filter (no item, no
// category): the days, warehouse and direction.
SqlWhere day_total_where(const ReportFilter& f) {
    SqlWhere where(" WHERE 1 = 1");
    if (!f.from.empty()) where.add(" AND biz_date >= ?", {f.from});
    if (!f.to.empty()) where.add(" AND biz_date <= ?", {f.to});
    if (f.warehouse_id != 0) where.add(" AND warehouse_id = ?", {f.warehouse_id});
    if (f.flow > 0) where.add(" AND direction = 1");
    if (f.flow < 0) where.add(" AND direction = -1");
    return where;
}

// Without an item or a category, the movements are walked in id order over
// the ids the period's days hold (kept with their day totals): a page stops
// after its rows, and none are sorted. An item's movements come from its
// index.
bool walks_by_id(const ReportFilter& f) { return f.item_id == 0 && f.biz_category.empty(); }

struct IdRange {
    bool any = true;  // false: no movement can match
    int64_t low = INT64_MIN;
    int64_t high = INT64_MAX;
};

IdRange ledger_id_range(sqlite3* conn, const ReportFilter& f) {
    IdRange r;
    if (f.from.empty() && f.to.empty()) return r;
    const SqlWhere where = day_total_where(f);
    Stmt s(conn, "SELECT MIN(min_id), MAX(max_id) FROM stock_ledger_day_total" + where.sql() + " AND row_count > 0;");
    where.bind_to(s, 1);
    if (!s.step() || s.is_null(0)) {
        r.any = false;
        return r;
    }
    r.low = s.i64(0);
    r.high = s.i64(1);
    return r;
}

// Without a business category, only stock_ledger decides which movements
// match: every movement has its document, item and warehouse, so the joins
// below only fetch their texts.
std::string ledger_source(const ReportFilter& f) {
    return f.biz_category.empty() ? " FROM stock_ledger l" : " FROM stock_ledger l JOIN doc_header h ON h.id = l.doc_id";
}

constexpr const char* kLedgerColumns =
    "SELECT l.id, l.biz_time, l.biz_type, COALESCE(h.biz_category, ''), COALESCE(h.doc_no, ''), "
    "COALESCE(h.doc_date, ''), COALESCE(i.code, ''), COALESCE(i.name, ''), COALESCE(w.name, ''), l.qty, "
    "l.amount_cents, COALESCE(w.code, '')";

// The sum, refused with "AMOUNT_OVERFLOW" beyond 64 bits, as SQLite's own
// sums are.
int64_t checked_sum(std::initializer_list<int64_t> parts) {
    int64_t total = 0;
    for (int64_t p : parts) total = read_sum(total, p);
    return total;
}

void read_ledger_row(const Stmt& s, LedgerDetailRow& r) {
    r.id = s.i64(0);
    r.biz_time.assign(s.view(1));
    r.biz_type.assign(s.view(2));
    r.biz_category.assign(s.view(3));
    r.doc_no.assign(s.view(4));
    r.doc_date.assign(s.view(5));
    r.item_code.assign(s.view(6));
    r.item_name.assign(s.view(7));
    r.warehouse_name.assign(s.view(8));
    r.qty = s.i64(9);
    r.amount_cents = s.i64(10);
    r.warehouse_code.assign(s.view(11));
}

} // namespace

bool is_reverse(const LedgerDetailRow& row) { return is_reversal_biz_type(row.biz_type); }

std::string ledger_biz_label(const LedgerDetailRow& row) {
    std::string label = stock_biz_label(row.biz_type);
    if (is_reverse(row) && !row.doc_date.empty()) label += "（原单 " + row.doc_date + "）";
    return label;
}

namespace {

// The movements of the filter in id order (newest first, or oldest first
// for `oldest_first`), within its limit and offset.
bool walk_ledger(sqlite3* conn, const ReportFilter& f, bool oldest_first, const LedgerRowCallback& fn) {
    const bool by_id = walks_by_id(f);
    SqlWhere where = ledger_where(f, by_id);
    if (by_id) {
        const IdRange range = ledger_id_range(conn, f);
        if (!range.any) return true;
        where.add(" AND l.id BETWEEN ? AND ?", {range.low, range.high});
    }
    const std::string order = oldest_first ? " ORDER BY l.id" : " ORDER BY l.id DESC";
    std::string sql;
    const bool paged = f.limit > 0 || f.offset > 0;
    if (paged) {
        // The page's ids first, from the ledger (or its indexes) alone; then
        // only those rows are joined to their texts, looked up in id order
        // from the list of the page's ids (no sort).
        sql = std::string(kLedgerColumns) +
              " FROM stock_ledger l LEFT JOIN doc_header h ON h.id = l.doc_id LEFT JOIN item i ON i.id = l.item_id"
              " LEFT JOIN warehouse w ON w.id = l.warehouse_id WHERE l.id IN (SELECT l.id" +
              ledger_source(f) + where.sql() + order + " LIMIT ? OFFSET ?)" + order + ";";
    } else {
        sql = std::string(kLedgerColumns) +
              (f.biz_category.empty() ? " FROM stock_ledger l LEFT JOIN doc_header h ON h.id = l.doc_id"
                                      : " FROM stock_ledger l JOIN doc_header h ON h.id = l.doc_id") +
              " LEFT JOIN item i ON i.id = l.item_id LEFT JOIN warehouse w ON w.id = l.warehouse_id" + where.sql() +
              order + ";";
    }
    Stmt s(conn, sql);
    int64_t next = where.bind_to(s, 1);
    if (paged) {
        s.bind(next++, f.limit > 0 ? int64_t{f.limit} : int64_t{-1});
        s.bind(next++, int64_t{f.offset});
    }
    LedgerDetailRow row;
    while (s.step()) {
        read_ledger_row(s, row);
        if (!fn(row)) return false;
    }
    return true;
}

} // namespace

bool for_each_ledger_row(sqlite3* conn, const ReportFilter& f, const LedgerRowCallback& fn) {
    return walk_ledger(conn, f, false, fn);
}

StockLedgerTotals stock_ledger_totals(sqlite3* conn, const ReportFilter& f) {
    std::string sql;
    bool from_kept = false;
    SqlWhere where(" WHERE 1 = 1");
    if (!f.biz_category.empty() || f.item_id != 0) {
        // One item's rows come from its range of the covering index; a
        // business category needs the documents.
        where = ledger_where(f);
        sql = "SELECT COUNT(*), COALESCE(SUM(l.qty), 0), COALESCE(SUM(l.amount_cents), 0)" + ledger_source(f) +
              where.sql() + ";";
    } else {
        // Everything else is summed from the per-day totals the posting
        // transactions keep (stock_ledger_day_total), not from the rows.
        where = day_total_where(f);
        from_kept = true;
        // A kept total that passed 64 bits was turned into a real by
        // SQLite's addition: its sum is no longer exact and must not be shown.
        sql = "SELECT COALESCE(SUM(row_count), 0), COALESCE(SUM(qty), 0), COALESCE(SUM(amount_cents), 0), "
              "COALESCE(MIN(typeof(qty) = 'integer' AND typeof(amount_cents) = 'integer'), 1) "
              "FROM stock_ledger_day_total" +
              where.sql() + ";";
    }
    Stmt s(conn, sql);
    where.bind_to(s, 1);
    StockLedgerTotals t;
    if (s.step()) {
        if (from_kept && s.i64(3) == 0) {
            throw AppError("AMOUNT_OVERFLOW", kSumOutOfRange);
        }
        t = {s.i64(0), s.i64(1), s.i64(2)};
    }
    return t;
}

namespace {

int64_t item_key(Stmt& s) { return s.i64(0); }

// The opening and the period per item from the kept months and the rows of
// the edge days (stock_month_sums.h).
std::map<int64_t, InventorySummaryRow> inventory_from_months(sqlite3* conn, const ReportFilter& f) {
    const ItemWarehouseScope scope = item_warehouse_scope(f);
    MonthSumsQuery q;
    q.kept = "SELECT item_id, SUM(in_qty), SUM(in_amount_cents), SUM(out_qty), SUM(out_amount_cents), "
             "SUM(adjust_amount_cents), 0 FROM stock_month_total WHERE month >= ?1 AND month < ?2" +
             scope.kept + " GROUP BY item_id;";
    q.rows = "SELECT l.item_id, " + std::string(kSignedSums) +
             " FROM stock_ledger l WHERE l.biz_time >= ?1 AND l.biz_time < ?2" + scope.rows + " GROUP BY l.item_id;";
    q.bind_scope = scope.bind;
    const PeriodSums<int64_t> sums = period_sums(conn, f, q, &item_key, true);
    std::map<int64_t, InventorySummaryRow> by_item;
    for (const auto& [id, o] : sums.opening) {
        InventorySummaryRow& r = by_item[id];
        r.opening_qty = o.net_qty();
        r.opening_amount_cents = o.net_amount_cents();
    }
    for (const auto& [id, p] : sums.period) {
        InventorySummaryRow& r = by_item[id];
        r.in_qty = p.in_qty;
        r.in_amount_cents = p.in_amount_cents;
        r.out_qty = p.out_qty;
        r.out_amount_cents = p.out_amount_cents;
        r.adjust_amount_cents = p.adjust_amount_cents;
    }
    return by_item;
}

std::map<int64_t, InventorySummaryRow> inventory_from_rows(sqlite3* conn, const ReportFilter& f) {
    // Two passes over the item's index (item, warehouse, time, quantity,
    // value), each grouped by item: the opening (every movement before the
    // first second of the period) and the period itself (up to the end of
    // the day `to`). Movements after `to` count nowhere; each movement
    // counts on the side of its own sign. The "+" keeps the time index out:
    // walking the item index in order needs neither a lookup nor a sort.
    std::map<int64_t, InventorySummaryRow> by_item;
    std::string scope;
    if (f.warehouse_id != 0) scope += " AND l.warehouse_id = ?2";
    if (f.item_id != 0) scope += " AND l.item_id = ?3";
    auto bind_scope = [&](Stmt& s) {
        if (f.warehouse_id != 0) s.bind(2, f.warehouse_id);
        if (f.item_id != 0) s.bind(3, f.item_id);
    };
    const std::string start = f.from.empty() ? std::string() : f.from + " 00:00:00";
    if (!start.empty()) {
        Stmt s(conn, "SELECT l.item_id, SUM(l.qty), SUM(l.amount_cents) FROM stock_ledger l WHERE +l.biz_time < ?1" +
                         scope + " GROUP BY l.item_id;");
        s.bind(1, start);
        bind_scope(s);
        while (s.step()) {
            InventorySummaryRow& r = by_item[s.i64(0)];
            r.opening_qty = s.i64(1);
            r.opening_amount_cents = s.i64(2);
        }
    }
    {
        std::string period = "+l.biz_time >= ?1";
        if (!f.to.empty()) period += " AND +l.biz_time <= ?4 AND substr(l.biz_time, 1, 10) <= ?5";
        Stmt s(conn,
               "SELECT l.item_id, SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), "
               "SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), "
               "SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END), "
               "SUM(CASE WHEN l.qty = 0 THEN l.amount_cents ELSE 0 END) FROM stock_ledger l WHERE " +
                   period + scope + " GROUP BY l.item_id;");
        s.bind(1, start);
        bind_scope(s);
        if (!f.to.empty()) s.bind(4, f.to + kTextCeiling).bind(5, f.to);
        while (s.step()) {
            InventorySummaryRow& r = by_item[s.i64(0)];
            r.in_qty = s.i64(1);
            r.in_amount_cents = s.i64(2);
            r.out_qty = s.i64(3);
            r.out_amount_cents = s.i64(4);
            r.adjust_amount_cents = s.i64(5);
        }
    }
    return by_item;
}

} // namespace

std::vector<InventorySummaryRow> inventory_summary(sqlite3* conn, const ReportFilter& f) {
    // Periods of odd bounds (not days, or ending before they start) are
    // walked row by row.
    std::map<int64_t, InventorySummaryRow> by_item =
        month_sums_apply(f) ? inventory_from_months(conn, f) : inventory_from_rows(conn, f);
    std::vector<InventorySummaryRow> rows;
    rows.reserve(by_item.size());
    Stmt item(conn, "SELECT code, name, unit FROM item WHERE id = ?;");
    for (auto& [id, r] : by_item) {
        // Listed when any figure but the closing ones is not 0.
        if (r.opening_qty == 0 && r.in_qty == 0 && r.out_qty == 0 && r.opening_amount_cents == 0 &&
            r.in_amount_cents == 0 && r.out_amount_cents == 0 && r.adjust_amount_cents == 0) {
            continue;
        }
        sqlite3_reset(item.handle());
        item.bind(1, id);
        if (!item.step()) continue;  // movements of an item row that is gone are not reported
        r.item_id = id;
        r.item_code = item.text(0);
        r.item_name = item.text(1);
        r.unit = item.text(2);
        r.closing_qty = checked_sum({r.opening_qty, r.in_qty, -r.out_qty});
        r.closing_amount_cents =
            checked_sum({r.opening_amount_cents, r.in_amount_cents, -r.out_amount_cents, r.adjust_amount_cents});
        rows.push_back(std::move(r));
    }
    std::sort(rows.begin(), rows.end(), [](const InventorySummaryRow& a, const InventorySummaryRow& b) {
        return a.item_code < b.item_code;
    });
    return rows;
}

std::vector<InventorySummaryRow> ReportService::inventory_summary(const ReportFilter& filter) const {
    std::vector<InventorySummaryRow> rows;
    db_.read([&](sqlite3* conn) { rows = mirvel::inventory_summary(conn, filter); });
    return rows;
}

std::vector<LedgerDetailRow> ReportService::stock_ledger(const ReportFilter& filter) const {
    std::vector<LedgerDetailRow> rows;
    stream_stock_ledger(filter, [&rows](const LedgerDetailRow& r) {
        rows.push_back(r);
        return true;
    });
    return rows;
}

bool ReportService::stream_stock_ledger(const ReportFilter& filter, const LedgerRowCallback& fn) const {
    bool complete = true;
    db_.read([&](sqlite3* conn) { complete = for_each_ledger_row(conn, filter, fn); });
    return complete;
}

StockLedgerTotals ReportService::stock_ledger_totals(const ReportFilter& filter) const {
    StockLedgerTotals t;
    db_.read([&](sqlite3* conn) { t = mirvel::stock_ledger_totals(conn, filter); });
    return t;
}

StockLedgerPage stock_ledger_page(sqlite3* conn, const ReportFilter& filter) {
    StockLedgerPage page;
    page.totals = stock_ledger_totals(conn, filter);
    const auto keep = [&page](const LedgerDetailRow& r) {
        page.rows.push_back(r);
        return true;
    };
    const DeepPage deep = deep_page(filter.limit, filter.offset, page.totals.count);
    if (!deep.from_end) {
        walk_ledger(conn, filter, false, keep);
        return page;
    }
    // Past the middle the page is read from the oldest end, then turned.
    ReportFilter back = filter;
    back.limit = static_cast<int32_t>(deep.limit);
    back.offset = static_cast<int32_t>(deep.offset);
    if (back.limit > 0) walk_ledger(conn, back, true, keep);
    std::reverse(page.rows.begin(), page.rows.end());
    return page;
}

StockLedgerPage ReportService::stock_ledger_page(const ReportFilter& filter) const {
    StockLedgerPage page;
    db_.read([&](sqlite3* conn) { page = mirvel::stock_ledger_page(conn, filter); });
    return page;
}

} // namespace mirvel
