/*
 * Recomputes the summary tables from the documents, ledger rows and open entries they are derived
 * from, and reads out of the schema which tables its triggers write. The rebuild makes a temporary
 * view of approved trade lines, runs the scripts in list order and drops the view again; the trade
 * scripts select from that view and cannot run without it. The trigger scan shares no data with
 * the rebuild, but it yields table names, the same key the list uses.
 */
#include "support/kept_totals.h"

#include <sqlite3.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/db.h"

namespace mirvel::bench {

namespace {

// A row counts as soon as one figure differs from zero, so a day whose amounts cancel out still
// counts through its document and line counts. The two item tables have no doc_count and spell out
// a shorter condition of their own.
constexpr const char* kTradeNonzero =
    "doc_count <> 0 OR line_count <> 0 OR qty <> 0 OR amount_cents <> 0 OR ledger_cents <> 0";

// Every approved sales or purchase document with its lines (none: one row of
// zeros) and the approval's movement of each line: what the trade totals sum.
constexpr const char* kTradeLines =
    "CREATE TEMP VIEW IF NOT EXISTS trade_line AS "
    "SELECT h.id AS doc_id, h.doc_date, h.doc_type, h.customer_id, h.customer, h.partner_id, h.warehouse_id, "
    "h.salesperson_id, h.salesperson_name, l.id AS line_id, l.item_id, COALESCE(l.qty, 0) AS qty, "
    "COALESCE(l.amount_cents, 0) AS amount_cents, COALESCE(s.amount_cents, 0) AS ledger_cents "
    "FROM doc_header h LEFT JOIN doc_line l ON l.doc_id = h.id "
    "LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = h.doc_type "
    "WHERE h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET');";

} // namespace

// The trade scripts insert without a column list, so the order of their SELECT has to match the
// column order of the schema, and GROUP BY 1, 2 names output columns by position: moving a column
// changes the grouping too. A document without lines reaches them as one view row with a NULL
// line_id. COUNT(DISTINCT doc_id) then counts it as 1 and COUNT(line_id) as 0, while the item
// tables leave it out through line_id IS NOT NULL.
const std::vector<KeptTotal>& kept_totals() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. Ledger quantities are signed, and the scripts split them by sign: (qty > 0) -
    // (qty < 0) gives 1, 0 or -1 as the direction. In the month totals a movement of -3 worth -600
    // cents adds 3 and 600 to the outgoing columns, and one with quantity 0 goes to the adjustment
    // column alone.
    static const std::vector<KeptTotal> kTables = {
        // Posting writes the balance row itself (no trigger); its time is the last move's.
        {"stock_balance",
         "DELETE FROM stock_balance;"
         "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) "
         "SELECT warehouse_id, item_id, SUM(qty), SUM(amount_cents), MAX(created_at) FROM stock_ledger "
         "GROUP BY warehouse_id, item_id;",
         "1"},
        {"stock_ledger_day_total",
         "DELETE FROM stock_ledger_day_total;"
         "INSERT INTO stock_ledger_day_total (biz_date, warehouse_id, direction, row_count, qty, amount_cents, min_id, "
         "max_id) SELECT substr(biz_time, 1, 10), warehouse_id, (qty > 0) - (qty < 0), COUNT(*), SUM(qty), "
         "SUM(amount_cents), MIN(id), MAX(id) FROM stock_ledger GROUP BY 1, 2, 3;",
         "row_count <> 0 OR qty <> 0 OR amount_cents <> 0"},
        {"doc_list_total",
         "DELETE FROM doc_list_total;"
         "INSERT INTO doc_list_total (doc_type, status, doc_count, amount_cents) "
         "SELECT doc_type, status, COUNT(*), SUM(total_amount_cents) FROM doc_header GROUP BY doc_type, status;",
         "doc_count <> 0 OR amount_cents <> 0"},
        {"partner_open_balance",
         "DELETE FROM partner_open_balance;"
         "INSERT INTO partner_open_balance (partner_key, direction, open_cents) "
         "SELECT partner_key, direction, SUM(amount_cents - settled_cents) FROM ar_ap_entry "
         "WHERE status IN ('OPEN', 'PARTIAL') GROUP BY partner_key, direction;",
         "open_cents <> 0"},
        // Approved sales and purchase lines per document date and kind, alone
        // and per customer, supplier, item, warehouse and salesperson.
        {"trade_day_total",
         "DELETE FROM trade_day_total;"
         "INSERT INTO trade_day_total SELECT doc_date, doc_type, COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty), "
         "SUM(amount_cents), SUM(ledger_cents) FROM temp.trade_line GROUP BY 1, 2;",
         kTradeNonzero},
        {"trade_customer_day_total",
         "DELETE FROM trade_customer_day_total;"
         "INSERT INTO trade_customer_day_total SELECT customer_id, customer, doc_date, doc_type, COUNT(DISTINCT doc_id), "
         "COUNT(line_id), SUM(qty), SUM(amount_cents), SUM(ledger_cents) FROM temp.trade_line "
         "WHERE doc_type IN ('SAL_OUT', 'SAL_RET') GROUP BY 1, 2, 3, 4;",
         kTradeNonzero},
        {"trade_supplier_day_total",
         "DELETE FROM trade_supplier_day_total;"
         "INSERT INTO trade_supplier_day_total SELECT partner_id, customer, doc_date, doc_type, COUNT(DISTINCT doc_id), "
         "COUNT(line_id), SUM(qty), SUM(amount_cents), SUM(ledger_cents) FROM temp.trade_line "
         "WHERE doc_type IN ('PUR_IN', 'PUR_RET') GROUP BY 1, 2, 3, 4;",
         kTradeNonzero},
        {"trade_item_day_total",
         "DELETE FROM trade_item_day_total;"
         "INSERT INTO trade_item_day_total SELECT item_id, doc_date, doc_type, COUNT(*), SUM(qty), SUM(amount_cents), "
         "SUM(ledger_cents) FROM temp.trade_line WHERE line_id IS NOT NULL GROUP BY 1, 2, 3;",
         "line_count <> 0 OR qty <> 0 OR amount_cents <> 0 OR ledger_cents <> 0"},
        {"trade_warehouse_day_total",
         "DELETE FROM trade_warehouse_day_total;"
         "INSERT INTO trade_warehouse_day_total SELECT warehouse_id, doc_date, doc_type, COUNT(DISTINCT doc_id), "
         "COUNT(line_id), SUM(qty), SUM(amount_cents), SUM(ledger_cents) FROM temp.trade_line GROUP BY 1, 2, 3;",
         kTradeNonzero},
        {"trade_salesperson_day_total",
         "DELETE FROM trade_salesperson_day_total;"
         "INSERT INTO trade_salesperson_day_total SELECT salesperson_id, salesperson_name, customer_id, customer, "
         "doc_date, doc_type, COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty), SUM(amount_cents), SUM(ledger_cents) "
         "FROM temp.trade_line WHERE doc_type IN ('SAL_OUT', 'SAL_RET') GROUP BY 1, 2, 3, 4, 5, 6;",
         kTradeNonzero},
        // Sales per warehouse, salesperson and customer; purchases per
        // warehouse and supplier, and per warehouse and item.
        {"trade_warehouse_sales_day_total",
         "DELETE FROM trade_warehouse_sales_day_total;"
         "INSERT INTO trade_warehouse_sales_day_total SELECT warehouse_id, doc_date, doc_type, salesperson_id, "
         "salesperson_name, customer_id, customer, COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty), SUM(amount_cents), "
         "SUM(ledger_cents) FROM temp.trade_line WHERE doc_type IN ('SAL_OUT', 'SAL_RET') GROUP BY 1, 2, 3, 4, 5, 6, 7;",
         kTradeNonzero},
        {"trade_warehouse_supplier_day_total",
         "DELETE FROM trade_warehouse_supplier_day_total;"
         "INSERT INTO trade_warehouse_supplier_day_total SELECT warehouse_id, doc_date, doc_type, partner_id, customer, "
         "COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty), SUM(amount_cents), SUM(ledger_cents) FROM temp.trade_line "
         "WHERE doc_type IN ('PUR_IN', 'PUR_RET') GROUP BY 1, 2, 3, 4, 5;",
         kTradeNonzero},
        {"trade_warehouse_item_day_total",
         "DELETE FROM trade_warehouse_item_day_total;"
         "INSERT INTO trade_warehouse_item_day_total SELECT warehouse_id, item_id, doc_type, doc_date, COUNT(*), "
         "SUM(qty), SUM(amount_cents), SUM(ledger_cents) FROM temp.trade_line WHERE doc_type IN ('PUR_IN', 'PUR_RET') "
         "AND line_id IS NOT NULL GROUP BY 1, 2, 3, 4;",
         "line_count <> 0 OR qty <> 0 OR amount_cents <> 0 OR ledger_cents <> 0"},
        // Every movement per item, warehouse and month; the movements of
        // approved other receipts and issues per category, warehouse and month.
        {"stock_month_total",
         "DELETE FROM stock_month_total;"
         "INSERT INTO stock_month_total SELECT item_id, warehouse_id, substr(biz_time, 1, 7), "
         "SUM(CASE WHEN qty > 0 THEN qty ELSE 0 END), SUM(CASE WHEN qty > 0 THEN amount_cents ELSE 0 END), "
         "SUM(CASE WHEN qty < 0 THEN -qty ELSE 0 END), SUM(CASE WHEN qty < 0 THEN -amount_cents ELSE 0 END), "
         "SUM(CASE WHEN qty = 0 THEN amount_cents ELSE 0 END) FROM stock_ledger GROUP BY 1, 2, 3;",
         "in_qty <> 0 OR in_amount_cents <> 0 OR out_qty <> 0 OR out_amount_cents <> 0 OR adjust_amount_cents <> 0"},
        {"other_flow_month_total",
         "DELETE FROM other_flow_month_total;"
         "INSERT INTO other_flow_month_total SELECT h.biz_category, l.warehouse_id, substr(l.biz_time, 1, 7), "
         "COUNT(*), SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), "
         "SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), "
         "SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END) FROM doc_header h JOIN stock_ledger l "
         "ON l.doc_id = h.id WHERE h.doc_type IN ('OTH_IN', 'OTH_OUT') AND h.status = 'APPROVED' GROUP BY 1, 2, 3;",
         "row_count <> 0 OR in_qty <> 0 OR in_amount_cents <> 0 OR out_qty <> 0 OR out_amount_cents <> 0"},
        {"doc_header_search", "INSERT INTO doc_header_search (doc_header_search) VALUES ('rebuild');", ""},
    };
    return kTables;
}

// The view joins a ledger row only where its biz_type equals the document's own type, so the rows
// that a reversal adds under another type stay out of ledger_cents.
void rebuild_kept_totals(sqlite3* conn) {
    exec_sql(conn, kTradeLines);
    // Most scripts empty their table before filling it, so a second run gives the same rows
    // instead of doubling them. The last one deletes nothing: it passes the search index its own
    // 'rebuild' command.
    for (const KeptTotal& t : kept_totals()) exec_sql(conn, t.rebuild);
    // The view belongs to this connection alone. The temp prefix makes sure that no object of the
    // main schema is dropped in its place.
    exec_sql(conn, "DROP VIEW temp.trade_line;");
}

// Works on the text of the triggers as sqlite_master stores it and executes none of them, so a
// trigger that has never fired is covered too.
std::vector<std::string> trigger_targets(sqlite3* conn) {
    // Group 1 is the table name. The lookahead passes over "DO UPDATE SET" of an upsert, where SET
    // would otherwise be taken for a table; the upsert's target is still found through its INSERT
    // INTO. Case is ignored, as SQL keywords may be written either way.
    static const std::regex kWrite(R"((?:INSERT\s+INTO|UPDATE)\s+(?!SET\b)([A-Za-z_][A-Za-z0-9_]*))", std::regex::icase);
    std::set<std::string> out;
    Stmt s(conn, "SELECT sql, tbl_name FROM sqlite_master WHERE type = 'trigger' AND sql IS NOT NULL;");
    while (s.step()) {
        // The body only: "AFTER UPDATE OF ... ON t" in the head names the watched table.
        const std::string sql = s.text(0);
        // Text without an uppercase BEGIN is scanned whole, head included.
        const size_t begin = sql.find("BEGIN");
        const std::string body = begin == std::string::npos ? sql : sql.substr(begin);
        const std::string watched = s.text(1);
        // The iterator points into body, so body has to be a named string that outlives the loop.
        for (std::sregex_iterator it(body.begin(), body.end(), kWrite), end; it != end; ++it) {
            // The comparison with the watched table is exact, letter case included. The set takes
            // a table written by several triggers, or several times by one, just once.
            if ((*it)[1] != watched) out.insert((*it)[1]);
        }
    }
    // A set iterates in order, which is what makes the result sorted.
    return {out.begin(), out.end()};
}

} // namespace mirvel::bench
