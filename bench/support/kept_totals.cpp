#include "support/kept_totals.h"

#include <sqlite3.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/db.h"

namespace mirvel::bench {

const std::vector<KeptTotal>& kept_totals() {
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
         "INSERT INTO stock_ledger_day_total (biz_date, warehouse_id, direction, row_count, qty, amount_cents) "
         "SELECT substr(biz_time, 1, 10), warehouse_id, (qty > 0) - (qty < 0), COUNT(*), SUM(qty), SUM(amount_cents) "
         "FROM stock_ledger GROUP BY 1, 2, 3;",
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
        {"doc_header_search", "INSERT INTO doc_header_search (doc_header_search) VALUES ('rebuild');", ""},
    };
    return kTables;
}

void rebuild_kept_totals(sqlite3* conn) {
    for (const KeptTotal& t : kept_totals()) exec_sql(conn, t.rebuild);
}

std::vector<std::string> trigger_targets(sqlite3* conn) {
    static const std::regex kWrite(R"((?:INSERT\s+INTO|UPDATE)\s+(?!SET\b)([A-Za-z_][A-Za-z0-9_]*))", std::regex::icase);
    std::set<std::string> out;
    Stmt s(conn, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND sql IS NOT NULL;");
    while (s.step()) {
        // The body only: "AFTER UPDATE OF ... ON t" in the head names the watched table.
        const std::string sql = s.text(0);
        const size_t begin = sql.find("BEGIN");
        const std::string body = begin == std::string::npos ? sql : sql.substr(begin);
        for (std::sregex_iterator it(body.begin(), body.end(), kWrite), end; it != end; ++it) out.insert((*it)[1]);
    }
    return {out.begin(), out.end()};
}

} // namespace mirvel::bench
