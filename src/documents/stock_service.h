// Read-only stock questions: what is in stock now per warehouse and item,
// and what moved lately. The tables are written only by posting
// (stock_moves.h) and reversal; reports and printing call balances()
// directly.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sql_where.h"

struct sqlite3;

namespace mirvel {

class Db;
class Stmt;

// Follows the name of a deleted item or warehouse wherever its stock is listed.
inline constexpr const char* kDeletedMark = "（已删除）";

struct StockBalanceRow {
    int64_t item_id = 0;
    std::string item_code;
    std::string item_name;
    std::string unit;            // the item's unit name
    std::string warehouse_code;
    std::string warehouse_name;
    int64_t qty = 0;             // scaled by 10,000
    int64_t amount_cents = 0;
};

struct StockLedgerRow {
    int64_t id = 0;              // ledger row id
    std::string biz_type;        // kind code, "_IN"/"_OUT" rows, reversal types
    std::string biz_time;        // YYYY-MM-DD HH:MM:SS
    std::string doc_no;          // the document that made the row
    std::string item_code;
    std::string item_name;
    std::string warehouse_code;
    std::string warehouse_name;
    int64_t qty = 0;             // signed, scaled by 10,000
    int64_t amount_cents = 0;    // signed
};

class StockService {
public:
    explicit StockService(Db& db) : db_(db) {}

    // Balances of live items in live warehouses, and those of deleted items
    // or in deleted warehouses that still hold a quantity or an amount (the
    // deleted name followed by kDeletedMark), by item code then warehouse
    // code. An id of 0 means any; nonzero_only leaves out quantity-0 rows.
    // `window` cuts that order to a page.
    std::vector<StockBalanceRow> balances(int64_t warehouse_id, int64_t item_id, bool nonzero_only,
                                          const RowWindow& window = {}) const;
    // Up to `limit` ledger rows, newest first; item_id 0 means every item.
    std::vector<StockLedgerRow> ledger(int64_t item_id, int limit) const;

private:
    Db& db_;
};

// The rows of StockService::balances one at a time, read on a connection
// the caller keeps in one read transaction while it steps them.
class StockBalanceCursor {
public:
    StockBalanceCursor(sqlite3* conn, int64_t warehouse_id, int64_t item_id, bool nonzero_only,
                       const RowWindow& window = {});
    ~StockBalanceCursor();
    // The next row into `row`; false after the last.
    bool next(StockBalanceRow& row);

private:
    std::unique_ptr<Stmt> stmt_;
};

} // namespace mirvel
