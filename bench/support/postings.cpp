/*
 * Builds document inputs for timed postings and reads back two measures, the ledger's row count
 * and a connection's page writes.
 */
#include "support/postings.h"

#include <sqlite3.h>

#include "core/db.h"

namespace mirvel::bench {

DocLineInput posting_line(int64_t item, int64_t qty, int64_t price_cents) {
    DocLineInput l;
    l.item_id = item;
    l.qty = qty;
    l.price_cents = price_cents;
    return l;
}

DocInput dated_posting(const char* kind, int64_t wh, int64_t seq, const std::string& id_prefix) {
    DocInput in;
    in.doc_type = kind;
    in.warehouse_id = wh;
    // Months run 01 to 09 and days 10 to 27, so each date exists and needs no day padding; seq
    // 20001 gives 2024-02-12.
    in.doc_date = "2024-0" + std::to_string(1 + (seq - 1) / 20000 % 9) + "-" + std::to_string(10 + (seq - 1) / 1000 % 18);
    in.request_id = id_prefix + std::to_string(seq);
    return in;
}

int64_t ledger_rows(Db& db) {
    int64_t n = 0;
    db.read([&](sqlite3* c) {
        Stmt s(c, "SELECT COUNT(*) FROM stock_ledger;");
        s.step();
        n = s.i64(0);
    });
    return n;
}

int64_t take_page_writes(sqlite3* conn) {
    int current = 0, high = 0;
    // The final 1 resets the counter once it is read.
    sqlite3_db_status(conn, SQLITE_DBSTATUS_CACHE_WRITE, &current, &high, 1);
    return current;
}

} // namespace mirvel::bench
