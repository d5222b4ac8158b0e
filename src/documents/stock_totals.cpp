/*
 * Folds the ledger rows of one document into the monthly stock totals, inside SQLite. Each entry
 * point hands its own list of SQL statements to run_all, which runs them in order with the
 * document id as ?1. The statements read doc_header and stock_ledger, so those rows must be
 * written first, and they add to whatever the month's row already holds. Nothing records that a
 * document was counted: a second call for the same id adds its figures again. No transaction is
 * opened here, so the two tables stay in step only through the caller's.
 */
#include "documents/stock_totals.h"

#include <sqlite3.h>

#include "core/db.h"

namespace mirvel {

namespace {

// The movements of the posting, typed with the document's kind (transfers
// and counts add "_IN" / "_OUT"), summed as the tables sum them.
constexpr const char* kPosting[] = {
    "INSERT INTO stock_month_total SELECT l.item_id, l.warehouse_id, substr(l.biz_time, 1, 7), "
    "SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), "
    "SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END), "
    "SUM(CASE WHEN l.qty = 0 THEN l.amount_cents ELSE 0 END) FROM doc_header h JOIN stock_ledger l ON "
    "l.doc_id = h.id WHERE h.id = ?1 AND l.biz_type IN (h.doc_type, h.doc_type || '_IN', h.doc_type || '_OUT') "
    "GROUP BY 1, 2, 3 "
    "ON CONFLICT DO UPDATE SET in_qty = in_qty + excluded.in_qty, in_amount_cents = in_amount_cents + "
    "excluded.in_amount_cents, out_qty = out_qty + excluded.out_qty, out_amount_cents = out_amount_cents + "
    "excluded.out_amount_cents, adjust_amount_cents = adjust_amount_cents + excluded.adjust_amount_cents;",
    "INSERT INTO other_flow_month_total SELECT h.biz_category, l.warehouse_id, substr(l.biz_time, 1, 7), "
    "COUNT(*), SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), "
    "SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), "
    "SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END) FROM doc_header h JOIN stock_ledger l "
    "ON l.doc_id = h.id WHERE h.id = ?1 AND h.doc_type IN ('OTH_IN', 'OTH_OUT') AND l.biz_type = h.doc_type "
    "GROUP BY 1, 2, 3 ON CONFLICT DO UPDATE SET row_count = row_count + excluded.row_count, in_qty = in_qty + "
    "excluded.in_qty, in_amount_cents = in_amount_cents + excluded.in_amount_cents, out_qty = out_qty + "
    "excluded.out_qty, out_amount_cents = out_amount_cents + excluded.out_amount_cents;",
};

// The counter-rows, typed as reversal.cpp types them; the posting leaves the
// other-flow totals, as the document is no longer approved.
constexpr const char* kReversal[] = {
    "INSERT INTO stock_month_total SELECT l.item_id, l.warehouse_id, substr(l.biz_time, 1, 7), "
    "SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), "
    "SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END), "
    "SUM(CASE WHEN l.qty = 0 THEN l.amount_cents ELSE 0 END) FROM doc_header h JOIN stock_ledger l ON "
    "l.doc_id = h.id WHERE h.id = ?1 AND l.biz_type IN ('REVERSE', h.doc_type || '_IN_REVERSE', "
    "h.doc_type || '_OUT_REVERSE') GROUP BY 1, 2, 3 "
    "ON CONFLICT DO UPDATE SET in_qty = in_qty + excluded.in_qty, in_amount_cents = in_amount_cents + "
    "excluded.in_amount_cents, out_qty = out_qty + excluded.out_qty, out_amount_cents = out_amount_cents + "
    "excluded.out_amount_cents, adjust_amount_cents = adjust_amount_cents + excluded.adjust_amount_cents;",
    "INSERT INTO other_flow_month_total SELECT h.biz_category, l.warehouse_id, substr(l.biz_time, 1, 7), "
    "-COUNT(*), -SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), "
    "-SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), -SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), "
    "-SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END) FROM doc_header h JOIN stock_ledger l "
    "ON l.doc_id = h.id WHERE h.id = ?1 AND h.doc_type IN ('OTH_IN', 'OTH_OUT') AND l.biz_type = h.doc_type "
    "GROUP BY 1, 2, 3 ON CONFLICT DO UPDATE SET row_count = row_count + excluded.row_count, in_qty = in_qty + "
    "excluded.in_qty, in_amount_cents = in_amount_cents + excluded.in_amount_cents, out_qty = out_qty + "
    "excluded.out_qty, out_amount_cents = out_amount_cents + excluded.out_amount_cents;",
};

// N is deduced from the array, so a statement added to either list runs without a change here; a
// plain pointer would not compile.
template <size_t N>
void run_all(sqlite3* conn, const char* const (&statements)[N], int64_t doc_id) {
    for (const char* sql : statements) {
        auto s = Db::cached(conn, sql);
        // Both lists refer to the document only as ?1, so a new statement must keep to that single
        // parameter.
        s->bind(1, doc_id);
        s->run();
    }
}

} // namespace

// For an OTH_OUT row of qty -30000 and amount -1500, out_qty grows by 30000 and out_amount_cents
// by 1500 in both tables, and row_count by 1. Other kinds match no row in the second statement,
// which then inserts nothing.
void add_stock_totals(sqlite3* conn, int64_t doc_id) { run_all(conn, kPosting, doc_id); }

// The two tables are treated differently. Reversing that OTH_OUT row with a counter-row of +30000
// raises in_qty in stock_month_total and leaves out_qty as it was, in the month of the
// counter-row's own biz_time. The other-flow statement rereads the original row and adds -1,
// -30000 and -1500 in the original month, so the row stays, with its share back at 0.
void add_reversal_stock_totals(sqlite3* conn, int64_t doc_id) { run_all(conn, kReversal, doc_id); }

} // namespace mirvel
