// The cost check: replays the stock ledger in ledger order with the posting
// rules of stock_moves.cpp (the same valuation functions, valuation.h) and
// compares the replayed quantity and value of every warehouse and item with
// the stored balance. It only reads ("只读，不修改任何数据"); the differences
// prefill cost-adjustment drafts, whose lines are marked so that once posted
// the replay takes the book value they left and the difference stays closed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mirvel {

class Db;

struct CostRecalcRow {
    int64_t item_id = 0;
    std::string item_code;       // empty when the item row is missing
    std::string item_name;
    int64_t warehouse_id = 0;
    std::string warehouse_code;  // empty when the warehouse row is missing
    std::string warehouse_name;
    int64_t book_qty = 0;        // stored balance; 0 without a balance row
    int64_t book_amount_cents = 0;
    int64_t replay_qty = 0;      // what the replay ends with; 0 without ledger rows
    int64_t replay_amount_cents = 0;
    int64_t qty_diff = 0;        // replay - book
    int64_t amount_diff_cents = 0;
};

struct CostRecalcResult {
    int64_t ledger_rows = 0;           // ledger rows read
    int64_t item_count = 0;            // (warehouse, item) pairs in the ledger rows or balances read
    int64_t difference_count = 0;      // rows in differences
    int64_t qty_difference_count = 0;  // of them, rows whose quantities differ
    std::vector<CostRecalcRow> differences;  // by (warehouse id, item id)
};

class CostRecalcService {
public:
    explicit CostRecalcService(Db& db) : db_(db) {}

    // item_id / warehouse_id of 0 or less: every item / every warehouse.
    CostRecalcResult recalculate(int64_t item_id, int64_t warehouse_id) const;

private:
    Db& db_;
};

} // namespace mirvel
