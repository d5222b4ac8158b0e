// The kept trade totals (trade_*_day_total: approved sales and purchase
// lines per date and kind, alone and per customer, supplier, item, warehouse
// and salesperson, and per warehouse with the salesperson and customer, the
// supplier or the item). A document born approved adds its lines and the
// movements of its approval here, once they are all written; a document
// that becomes or stops being approved is counted by the triggers on
// doc_header, and a line changed in place by those on doc_line.
#pragma once
#include <cstdint>

struct sqlite3;

namespace mirvel {

// Adds document `doc_id` (its header, lines and each line's movement of its
// own kind) to every kept trade total, when it is an approved sales issue or
// return or purchase receipt or return; nothing otherwise. Runs in the
// posting's transaction, after its lines and movements.
void add_trade_totals(sqlite3* conn, int64_t doc_id);

} // namespace mirvel
