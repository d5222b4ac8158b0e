// The sales reports: profit per item, the summary per customer or
// salesperson, the dashboard and the sales lines. They read the approved
// sales issues and returns with their lines; the cost of a line is what its
// document's own approval wrote to the stock ledger (negated: an issue's
// movement carries a negative value), so a reversed document, no longer
// approved, drops out with its cost.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/money.h"
#include "core/db.h"
#include "core/error.h"
#include "core/sql_where.h"
#include "masterdata/partner_keys.h"
#include "reports/partner_family.h"
#include "reports/partner_fold.h"
#include "reports/report_service.h"
#include "reports/trade_totals.h"

namespace mirvel {

namespace {

// Lines joined to their items and to the movement their document's approval
// wrote (at most one per line and business type).
constexpr const char* kSalesLines =
    " FROM doc_header h JOIN doc_line l ON l.doc_id = h.id JOIN item i ON i.id = l.item_id"
    " LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = h.doc_type";

// The same lines of one item, reached from its movements (see
// add_item_movements): s is the line's own movement.
constexpr const char* kItemSalesLines =
    " FROM stock_ledger s CROSS JOIN doc_header h ON h.id = s.doc_id JOIN doc_line l ON l.id = s.doc_line_id"
    " JOIN item i ON i.id = l.item_id";

// The conditions of the active filters only; dates compare as text. The
// lines in report order come from the index on (status, date, number): the
// "+" keeps the kind's index, which would need a sort of every line, out of
// that query.
SqlWhere sales_where(sqlite3* conn, const ReportFilter& f, bool in_order = false) {
    SqlWhere w(in_order ? " WHERE +h.doc_type IN ('SAL_OUT', 'SAL_RET') AND h.status = 'APPROVED'"
                        : " WHERE h.doc_type IN ('SAL_OUT', 'SAL_RET') AND h.status = 'APPROVED'");
    if (!f.from.empty()) w.add(" AND h.doc_date >= ?", {f.from});
    if (!f.to.empty()) w.add(" AND h.doc_date <= ?", {f.to});
    add_family_filter(conn, w, "h.customer_id", FamilySide::customer, f.customer_id);
    if (f.item_id != 0) w.add(" AND l.item_id = ?", {f.item_id});
    if (f.warehouse_id != 0) w.add(" AND h.warehouse_id = ?", {f.warehouse_id});
    if (f.salesperson_id != 0) w.add(" AND h.salesperson_id = ?", {f.salesperson_id});
    return w;
}

int64_t minus(int64_t a, int64_t b) { return read_difference(a, b); }

// From the kept day totals of the sales kinds.
DashboardPeriod period_figures(sqlite3* conn, const std::string& first, const std::string& last) {
    Stmt s(conn,
           "SELECT COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_OUT' THEN h.amount_cents ELSE 0 END), 0), "
           "COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN h.amount_cents ELSE 0 END), 0), "
           "-COALESCE(SUM(h.ledger_cents), 0), " +
               kept_exact_sql({"h.amount_cents", "h.ledger_cents"}) +
               " FROM trade_day_total h WHERE h.doc_type IN ('SAL_OUT', 'SAL_RET') AND h.biz_date >= ? "
               "AND h.biz_date <= ?;");
    s.bind(1, first).bind(2, last);
    DashboardPeriod p;
    if (s.step()) {
        require_exact(s.i64(3) != 0);
        p.sales_cents = s.i64(0);
        p.return_cents = s.i64(1);
        p.cost_cents = s.i64(2);
    }
    p.profit_cents = minus(minus(p.sales_cents, p.return_cents), p.cost_cents);
    return p;
}

// The ten largest open receivables per surviving partner: what each stored
// key still owes comes from the kept open balances (keys with an open
// entry), folded through the partner merges in memory; names are read for
// those ten only.
std::vector<DashboardDebtor> top_debtors(sqlite3* conn) {
    const std::unordered_map<std::string, std::string> fold = partner_key_dims(conn);
    struct Debt {
        int64_t cents = 0;
        std::vector<std::string> keys;  // the stored keys folded into it
    };
    std::map<std::string, Debt> debts;
    {
        Stmt s(conn,
               "SELECT b.partner_key, b.open_cents, typeof(b.open_cents) = 'integer' FROM partner_open_balance b "
               "WHERE b.direction = 1 AND EXISTS (SELECT 1 FROM ar_ap_entry e WHERE e.partner_key = b.partner_key "
               "AND e.direction = 1 AND e.status IN ('OPEN', 'PARTIAL'));");
        while (s.step()) {
            if (s.i64(2) == 0) throw AppError("AMOUNT_OVERFLOW", kSumOutOfRange);
            const std::string key = s.text(0);
            const auto it = fold.find(key);
            Debt& debt = debts[it == fold.end() ? key : it->second];
            debt.cents = read_sum(debt.cents, s.i64(1));
            debt.keys.push_back(key);
        }
    }
    std::vector<std::pair<std::string, const Debt*>> order;
    order.reserve(debts.size());
    for (const auto& [key, debt] : debts) order.emplace_back(key, &debt);
    // Largest first; equal amounts in key order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second->cents > b.second->cents; });
    if (order.size() > 10) order.resize(10);
    std::vector<DashboardDebtor> out;
    Stmt id(conn, "SELECT " + partner_id_sql("?1") + ";");
    Stmt partner(conn, "SELECT name FROM partner WHERE id = ?;");
    Stmt named(conn, "SELECT MAX(partner_name) FROM ar_ap_entry WHERE partner_key = ? AND direction = 1 "
                     "AND status IN ('OPEN', 'PARTIAL');");
    for (const auto& [key, debt] : order) {
        DashboardDebtor r;
        sqlite3_reset(id.handle());
        id.bind(1, key);
        r.partner_id = id.step() ? id.i64(0) : 0;
        r.outstanding_cents = debt->cents;
        sqlite3_reset(partner.handle());
        partner.bind(1, r.partner_id);
        if (partner.step()) r.name = partner.text(0);
        if (r.name.empty()) {
            // The greatest name the open entries of its keys carry.
            bool found = false;
            for (const std::string& k : debt->keys) {
                sqlite3_reset(named.handle());
                named.bind(1, k);
                if (!named.step() || named.is_null(0) || named.text(0).empty()) continue;
                const std::string n = named.text(0);
                if (!found || n > r.name) r.name = n;
                found = true;
            }
            if (!found) r.name = partner_label(conn, key, 1).name;
            if (r.name.empty()) r.name = unnamed_partner_text(1);
        }
        out.push_back(std::move(r));
    }
    return out;
}

void read_sales_row(const Stmt& s, SalesDetailRow& r) {
    r.date.assign(s.view(0));
    r.doc_no.assign(s.view(1));
    r.customer.assign(s.view(2));
    r.salesperson.assign(s.view(3));
    r.item_code.assign(s.view(4));
    r.item_name.assign(s.view(5));
    r.spec.assign(s.view(6));
    r.unit.assign(s.view(7));
    r.qty = s.i64(8);
    r.price_cents = s.i64(9);
    r.amount_cents = s.i64(10);
    r.cost_cents = s.i64(11);
}

} // namespace

std::vector<SalesProfitRow> ReportService::sales_profit(const ReportFilter& filter) const {
    ReportFilter f;
    f.from = filter.from;
    f.to = filter.to;
    f.item_id = filter.item_id;
    f.customer_id = filter.customer_id;
    // Without a customer, per item from the kept item totals; an item that
    // kept no line (every one reversed) is not listed.
    std::optional<KeptTrade> kept;
    if (f.customer_id == 0) {
        kept = kept_table("trade_item_day_total", f, TradeSide::sales);
        if (f.item_id != 0) kept->where.add(" AND h.item_id = ?", {f.item_id});
    }
    // Item x day is nearly as fine as the lines: exactness is read from the
    // sums' type per item, not from every kept row.
    constexpr std::string_view qty = "SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -h.qty ELSE h.qty END)";
    constexpr std::string_view amount =
        "SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -h.amount_cents ELSE h.amount_cents END)";
    constexpr std::string_view ledger = "SUM(h.ledger_cents)";
    const auto sql_of = [&](const SqlWhere& where) -> std::string {
        if (kept) {
            return "SELECT i.id, i.code, i.name, i.unit, " + std::string(qty) + ", " + std::string(amount) + ", -" +
                   std::string(ledger) + ", " + sums_exact_sql({qty, amount, ledger}) + kept->from +
                   " JOIN item i ON i.id = h.item_id" + where.sql() +
                   " GROUP BY i.id HAVING SUM(h.line_count) > 0 ORDER BY i.code;";
        }
        return "SELECT i.id, i.code, i.name, i.unit, SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -l.qty ELSE l.qty END), "
               "SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -l.amount_cents ELSE l.amount_cents END), "
               "-SUM(COALESCE(s.amount_cents, 0)), 1" +
               std::string(kSalesLines) + where.sql() + " GROUP BY i.id ORDER BY i.code;";
    };
    std::vector<SalesProfitRow> rows;
    db_.read([&](sqlite3* conn) {
        const SqlWhere where = kept ? kept->where : sales_where(conn, f);
        Stmt s(conn, sql_of(where));
        where.bind_to(s, 1);
        while (s.step()) {
            require_exact(s.i64(7) != 0);
            SalesProfitRow r;
            r.item_id = s.i64(0);
            r.item_code = s.text(1);
            r.item_name = s.text(2);
            r.unit = s.text(3);
            r.qty = s.i64(4);
            r.revenue_cents = s.i64(5);
            r.cost_cents = s.i64(6);
            r.profit_cents = minus(r.revenue_cents, r.cost_cents);
            rows.push_back(std::move(r));
        }
    });
    return rows;
}

std::vector<SalesSummaryRow> ReportService::sales_summary(const ReportFilter& filter, std::string_view dimension) const {
    const bool by_salesperson = dimension == kBySalesperson;
    // A customer picked from the archive counts under its surviving partner
    // (the customer's own id while it is not merged); one typed by name
    // (customer_id 0) is the exact name typed, with id 0.
    const std::string partner = "CASE WHEN h.customer_id > 0 THEN COALESCE(m.root_id, h.customer_id) ELSE 0 END";
    const std::string typed = "CASE WHEN h.customer_id > 0 THEN '' ELSE h.customer END";
    const std::string group = by_salesperson ? "h.salesperson_id" : partner;
    const std::string group_by = by_salesperson ? group : partner + ", " + typed;
    // Merged customers show under the survivor's name, a registered one
    // under its current name (a deleted one its last); a name typed on the
    // documents as typed.
    const std::string name =
        by_salesperson ? "COALESCE(NULLIF(MAX(h.salesperson_name), ''), '未指定业务员')"
                       : "COALESCE(CASE WHEN MAX(h.customer_id > 0 AND m.root_id IS NOT NULL AND m.root_id <> "
                         "h.customer_id) = 1 THEN NULLIF((SELECT p.name FROM partner p WHERE p.id = " +
                             partner + "), '') END, NULLIF((SELECT c.name FROM customer c WHERE c.id = " + partner +
                             "), ''), NULLIF(MAX(h.customer), ''), '未指定客户')";
    ReportFilter f = filter;
    f.supplier_id = 0;
    std::vector<SalesSummaryRow> rows;
    db_.read([&](sqlite3* conn) {
        // Without an item, from the kept totals per customer (or per
        // salesperson with the customer, when grouped by salesperson or narrowed
        // to one; per warehouse, salesperson and customer when narrowed to a
        // warehouse): the documents of a key are summed per day, and a key none
        // of whose documents still counts is left out. One item's lines are read
        // through its movements. A customer stands for its merge family.
        std::optional<KeptTrade> kept;
        if (f.item_id == 0) {
            const bool per_salesperson = by_salesperson || f.salesperson_id != 0;
            const char* table = f.warehouse_id != 0 ? "trade_warehouse_sales_day_total"
                                : per_salesperson   ? "trade_salesperson_day_total"
                                                    : "trade_customer_day_total";
            kept = kept_table(table, f, TradeSide::sales);
            if (f.warehouse_id != 0) kept->where.add(" AND h.warehouse_id = ?", {f.warehouse_id});
            add_family_filter(conn, kept->where, "h.customer_id", FamilySide::customer, f.customer_id);
            if (f.salesperson_id != 0) kept->where.add(" AND h.salesperson_id = ?", {f.salesperson_id});
        }
        SqlWhere where = kept ? kept->where : sales_where(conn, f);
        if (!kept) add_item_movements(where, f, TradeSide::sales, "s");
        // Per key as the kept tables hold it: documents, quantity, amount and
        // the approval's value.
        const std::string figures =
            "SUM(h.doc_count), COUNT(DISTINCT CASE WHEN h.customer_id > 0 THEN "
            "'P:' || COALESCE(m.root_id, h.customer_id) ELSE 'T:' || h.customer END), "
            "SUM(CASE WHEN h.doc_type = 'SAL_OUT' THEN h.qty ELSE -h.qty END), "
            "SUM(CASE WHEN h.doc_type = 'SAL_OUT' THEN h.amount_cents ELSE 0 END) AS sales_cents, "
            "SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN h.amount_cents ELSE 0 END) AS return_cents, "
            "-SUM(h.ledger_cents), " +
            kept_exact_sql({"h.qty", "h.amount_cents", "h.ledger_cents"});
        std::string source = kept ? kept->from : std::string();
        std::string conditions = where.sql() + " AND h.doc_count > 0";
        // A warehouse's days (found by its key) and one item's lines are summed
        // per customer and salesperson first, so the merges are joined to a few
        // rows: to each of a few thousand rows SQLite would look them up without
        // an index. A document has one customer and one salesperson, so its
        // count adds up; a sum that is no longer exact stays a real.
        constexpr const char* kPerKey =
            "SELECT h.customer_id, h.customer, h.salesperson_id, MAX(h.salesperson_name) AS salesperson_name, "
            "h.doc_type, ";
        constexpr const char* kKeys = " GROUP BY h.customer_id, h.customer, h.salesperson_id, h.doc_type) h";
        if (!kept) {
            source = std::string(" FROM (") + kPerKey +
                     "COUNT(DISTINCT h.id) AS doc_count, SUM(l.qty) AS qty, SUM(l.amount_cents) AS amount_cents, "
                     "SUM(COALESCE(s.amount_cents, 0)) AS ledger_cents" +
                     kItemSalesLines + where.sql() + kKeys;
            conditions = " WHERE 1 = 1";
        } else if (f.warehouse_id != 0) {
            source = std::string(" FROM (") + kPerKey +
                     "SUM(h.doc_count) AS doc_count, SUM(h.qty) AS qty, SUM(h.amount_cents) AS amount_cents, "
                     "SUM(h.ledger_cents) AS ledger_cents" +
                     kept->from + conditions + kKeys;
            conditions = " WHERE 1 = 1";
        }
        const std::string sql = std::string(kPartnerFoldCte) + " SELECT " + group + ", " + name + " AS group_name, " +
                                figures + source +
                                " LEFT JOIN merge_chain m ON h.customer_id > 0 AND m.src_id = h.customer_id" +
                                conditions + " GROUP BY " + group_by +
                                " ORDER BY (sales_cents - return_cents) DESC, group_name ASC;";
        Stmt s(conn, sql);
        where.bind_to(s, 1);
        while (s.step()) {
            require_exact(s.i64(8) != 0);
            SalesSummaryRow r;
            r.group_id = s.i64(0);
            r.name = s.text(1);
            r.orders = s.i64(2);
            r.customers = s.i64(3);
            r.qty = s.i64(4);
            r.sales_cents = s.i64(5);
            r.return_cents = s.i64(6);
            r.cost_cents = s.i64(7);
            r.net_cents = minus(r.sales_cents, r.return_cents);
            r.profit_cents = minus(r.net_cents, r.cost_cents);
            rows.push_back(std::move(r));
        }
    });
    return rows;
}

DashboardResult ReportService::dashboard(std::string_view as_of) const {
    DashboardResult d;
    d.as_of = std::string(as_of);
    if (d.as_of.size() >= 7) d.month_start = d.as_of.substr(0, 7) + "-01";
    db_.read([&](sqlite3* conn) {
        d.today = period_figures(conn, d.as_of, d.as_of);
        d.month = period_figures(conn, d.month_start, d.as_of);
        {
            Stmt s(conn, "SELECT COALESCE(SUM(amount_cents), 0) FROM stock_balance;");
            if (s.step()) d.stock_value_cents = s.i64(0);
        }
        d.top_debtors = top_debtors(conn);
    });
    return d;
}

namespace {

// The lines in report order (date, number, line; a document's line ids
// follow its line numbers), or the reverse for `backwards`: the documents
// come in the order of the (status, date, number) index (its entries end
// with the id, which makes each one distinct) and each one's lines in the
// order of (document, line number), so a page stops after its rows and
// nothing is sorted.
bool walk_sales_lines(sqlite3* conn, const ReportFilter& filter, bool backwards, const SalesDetailCallback& fn) {
    // One item's lines come through its movements, in the days that hold
    // the page, and are sorted.
    ReportFilter f = filter;
    if (!narrow_to_page_days(conn, f, f.limit, TradeSide::sales, backwards)) return true;
    SqlWhere where = sales_where(conn, f, true);
    if (f.item_id != 0) add_item_movements(where, f, TradeSide::sales, "s");
    RowWindow window;
    window.limit = f.limit > 0 ? f.limit : -1;
    window.offset = f.offset > 0 ? f.offset : 0;
    const char* order = backwards ? " ORDER BY h.doc_date DESC, h.doc_no DESC, h.id DESC, l.line_no DESC"
                                  : " ORDER BY h.doc_date, h.doc_no, h.id, l.line_no";
    const std::string sql =
        "SELECT h.doc_date, h.doc_no, COALESCE(NULLIF(h.customer, ''), '未指定客户'), "
        "COALESCE(NULLIF(h.salesperson_name, ''), '未指定业务员'), i.code, i.name, i.spec, i.unit, "
        "CASE WHEN h.doc_type = 'SAL_RET' THEN -l.qty ELSE l.qty END, l.price_cents, "
        "CASE WHEN h.doc_type = 'SAL_RET' THEN -l.amount_cents ELSE l.amount_cents END, -COALESCE(s.amount_cents, 0)" +
        std::string(f.item_id != 0 ? kItemSalesLines : kSalesLines) + where.sql() + order + window.sql() + ";";
    Stmt s(conn, sql);
    window.bind_to(s, where.bind_to(s, 1));
    SalesDetailRow row;
    while (s.step()) {
        read_sales_row(s, row);
        if (!fn(row)) return false;
    }
    return true;
}

} // namespace

bool for_each_sales_detail_row(sqlite3* conn, const ReportFilter& f, const SalesDetailCallback& fn) {
    return walk_sales_lines(conn, f, false, fn);
}

SalesDetailTotals sales_detail_totals(sqlite3* conn, const ReportFilter& f) {
    SalesDetailTotals t;
    if (const std::optional<KeptTrade> kept = kept_trade(conn, f, TradeSide::sales)) {
        Stmt s(conn,
               "SELECT COALESCE(SUM(h.line_count), 0), "
               "COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -h.qty ELSE h.qty END), 0), "
               "COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -h.amount_cents ELSE h.amount_cents END), 0), "
               "-COALESCE(SUM(h.ledger_cents), 0), " +
                   kept_exact_sql({"h.qty", "h.amount_cents", "h.ledger_cents"}) + kept->from + kept->where.sql() +
                   ";");
        kept->where.bind_to(s, 1);
        if (s.step()) {
            require_exact(s.i64(4) != 0);
            t = {s.i64(0), s.i64(1), s.i64(2), s.i64(3), 0};
        }
    } else {
        // Two filters or more: the lines themselves.
        const SqlWhere where = sales_where(conn, f);
        Stmt s(conn,
               "SELECT COUNT(*), COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -l.qty ELSE l.qty END), 0), "
               "COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -l.amount_cents ELSE l.amount_cents END), 0), "
               "-COALESCE(SUM(COALESCE(s.amount_cents, 0)), 0)"
               " FROM doc_header h JOIN doc_line l ON l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id"
               " AND s.doc_line_id = l.id AND s.biz_type = h.doc_type" +
                   where.sql() + ";");
        where.bind_to(s, 1);
        if (s.step()) t = {s.i64(0), s.i64(1), s.i64(2), s.i64(3), 0};
    }
    t.profit_cents = minus(t.amount_cents, t.cost_cents);
    return t;
}

std::vector<SalesDetailRow> ReportService::sales_detail(const ReportFilter& filter) const {
    std::vector<SalesDetailRow> rows;
    stream_sales_detail(filter, [&rows](const SalesDetailRow& r) {
        rows.push_back(r);
        return true;
    });
    return rows;
}

bool ReportService::stream_sales_detail(const ReportFilter& filter, const SalesDetailCallback& fn) const {
    bool complete = true;
    db_.read([&](sqlite3* conn) { complete = for_each_sales_detail_row(conn, filter, fn); });
    return complete;
}

SalesDetailTotals ReportService::sales_detail_totals(const ReportFilter& filter) const {
    SalesDetailTotals t;
    db_.read([&](sqlite3* conn) { t = mirvel::sales_detail_totals(conn, filter); });
    return t;
}

SalesDetailPage sales_detail_page(sqlite3* conn, const ReportFilter& filter) {
    SalesDetailPage page;
    page.totals = sales_detail_totals(conn, filter);
    const auto keep = [&page](const SalesDetailRow& r) {
        page.rows.push_back(r);
        return true;
    };
    const DeepPage deep = deep_page(filter.limit, filter.offset, page.totals.count);
    if (!deep.from_end) {
        walk_sales_lines(conn, filter, false, keep);
        return page;
    }
    // Past the middle the page is read from the last line, then turned.
    ReportFilter back = filter;
    back.limit = static_cast<int32_t>(deep.limit);
    back.offset = static_cast<int32_t>(deep.offset);
    if (back.limit > 0) walk_sales_lines(conn, back, true, keep);
    std::reverse(page.rows.begin(), page.rows.end());
    return page;
}

SalesDetailPage ReportService::sales_detail_page(const ReportFilter& filter) const {
    SalesDetailPage page;
    db_.read([&](sqlite3* conn) { page = mirvel::sales_detail_page(conn, filter); });
    return page;
}

} // namespace mirvel
