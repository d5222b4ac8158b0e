// Stock moves: the append-only stock ledger and the per-warehouse, per-item
// balance that is its running sum. Posting turns document lines into moves
// valued at moving-average cost or at the line's price, and refuses a
// balance that would go negative (quantity unless allowed, amount always).
// Invariants kept here, inside the caller's write transaction:
//   1. ledger rows are only added, never changed;
//   2. for every warehouse and item, the sums of ledger qty and amount_cents
//      equal the balance row;
//   3. a balance amount is never negative; a quantity only when
//      "allow_negative_stock" is "1";
//   4. what a deleted item, or any item in a deleted warehouse, holds is only
//      written off: a count never raises it, an issue never takes more.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "documents/doc_input.h"
#include "documents/doc_kinds.h"
#include "documents/valuation.h"

struct sqlite3;

namespace mirvel {

struct StockBalance {
    int64_t qty = 0;           // scaled by 10,000
    int64_t amount_cents = 0;
    bool exists = false;       // a balance row is there
};

// (0, 0) when the balance row is missing.
StockBalance read_balance(sqlite3* conn, int64_t warehouse_id, int64_t item_id);
// Setting "allow_negative_stock" is exactly "1".
bool allow_negative_stock(sqlite3* conn);
// Setting "cost_basis": net exactly for "NET".
CostBasis read_cost_basis(sqlite3* conn);
// "STOCK_INSUFFICIENT" unless the balance holds at least `needed`.
void ensure_available(sqlite3* conn, int64_t warehouse_id, int64_t item_id, int64_t needed);
// Adds a change to one balance (creating the row) or refuses with
// "STOCK_WOULD_NEGATIVE".
void apply_balance_delta(sqlite3* conn, int64_t warehouse_id, int64_t item_id, int64_t qty_change,
                         int64_t amount_change);
// One ledger row, then its balance change.
void write_move(sqlite3* conn, std::string_view biz_type, int64_t doc_id, int64_t line_id, int64_t warehouse_id,
                int64_t item_id, std::string_view biz_time, int64_t qty, int64_t amount_cents);
// The moves of every line, in line order; each line sees the balance the
// lines before it left. `line_ids[i]` is the stored id of `lines[i]`. The
// moves are then added to the kept stock totals (stock_totals.h).
void apply_stock_moves(sqlite3* conn, const DocumentDefinition& kind, int64_t doc_id, int64_t warehouse_id,
                       int64_t target_warehouse_id, std::string_view biz_time, const std::vector<DocLineInput>& lines,
                       const std::vector<int64_t>& line_ids);

} // namespace mirvel
