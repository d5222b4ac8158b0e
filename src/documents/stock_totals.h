// The kept stock totals (stock_month_total: every movement per item,
// warehouse and month, by the sign of its quantity; other_flow_month_total:
// the movements of approved other receipts and issues per business category,
// warehouse and month). A posting adds its movements once they are all
// written, a reversal its counter-rows, in the same transaction.
#pragma once
#include <cstdint>

struct sqlite3;

namespace mirvel {

// Adds the movements the posting of document `doc_id` wrote (typed with its
// kind, or its kind and "_IN" / "_OUT").
void add_stock_totals(sqlite3* conn, int64_t doc_id);

// Adds the counter-rows the reversal of `doc_id` wrote, and takes its posting
// out of the other-flow totals (a reversed document is no longer approved).
void add_reversal_stock_totals(sqlite3* conn, int64_t doc_id);

} // namespace mirvel
