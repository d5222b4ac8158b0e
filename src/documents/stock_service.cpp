#include "documents/stock_service.h"

#include <sqlite3.h>

#include "core/db.h"

namespace mirvel {

StockBalanceCursor::StockBalanceCursor(sqlite3* conn, int64_t warehouse_id, int64_t item_id, bool nonzero_only,
                                       const RowWindow& window) {
    // Only the active filters go into the statement, so each can use the
    // balance keys (warehouse_id, item_id) and (item_id). Without an item the
    // items are walked in code order (CROSS JOIN keeps them outermost), so a
    // page sorts only the warehouses of its items instead of every balance.
    // Stock of a deleted item or in a deleted warehouse is still counted by
    // the stock value, so it is listed while it holds any, marked deleted.
    std::string sql =
        "SELECT i.id, i.code, CASE WHEN i.is_deleted = 0 THEN i.name ELSE i.name || '" +
        std::string(kDeletedMark) + "' END, i.unit, w.code, CASE WHEN w.is_deleted = 0 THEN w.name ELSE w.name || '" +
        std::string(kDeletedMark) + "' END, b.qty, b.amount_cents FROM ";
    sql += item_id == 0 ? "item i CROSS JOIN stock_balance b ON b.item_id = i.id "
                        : "stock_balance b JOIN item i ON i.id = b.item_id ";
    sql += "JOIN warehouse w ON w.id = b.warehouse_id WHERE (i.is_deleted = 0 AND w.is_deleted = 0 OR b.qty <> 0 "
           "OR b.amount_cents <> 0)";
    if (warehouse_id != 0) sql += " AND b.warehouse_id = ?";
    if (item_id != 0) sql += " AND b.item_id = ?";
    if (nonzero_only) sql += " AND b.qty <> 0";
    sql += " ORDER BY i.code, w.code" + window.sql() + ";";
    stmt_ = std::make_unique<Stmt>(conn, sql);
    int64_t n = 0;
    if (warehouse_id != 0) stmt_->bind(++n, warehouse_id);
    if (item_id != 0) stmt_->bind(++n, item_id);
    window.bind_to(*stmt_, n + 1);
}

StockBalanceCursor::~StockBalanceCursor() = default;

bool StockBalanceCursor::next(StockBalanceRow& row) {
    Stmt& s = *stmt_;
    if (!s.step()) return false;
    row = {s.i64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.i64(6), s.i64(7)};
    return true;
}

std::vector<StockBalanceRow> StockService::balances(int64_t warehouse_id, int64_t item_id, bool nonzero_only,
                                                    const RowWindow& window) const {
    std::vector<StockBalanceRow> rows;
    db_.read([&](sqlite3* conn) {
        StockBalanceCursor cursor(conn, warehouse_id, item_id, nonzero_only, window);
        StockBalanceRow row;
        while (cursor.next(row)) rows.push_back(row);
    });
    return rows;
}

std::vector<StockLedgerRow> StockService::ledger(int64_t item_id, int limit) const {
    std::vector<StockLedgerRow> rows;
    if (limit < 1) return rows;  // SQLite reads a negative LIMIT as "no limit"
    // Newest first by id. For all items that is the table's own order; for
    // one item the ids come from its range of (item_id, warehouse_id,
    // biz_time, id) alone, and only the page's rows are read.
    std::string sql =
        "SELECT l.id, l.biz_type, l.biz_time, h.doc_no, i.code, i.name, w.code, w.name, l.qty, l.amount_cents "
        "FROM stock_ledger l JOIN doc_header h ON h.id = l.doc_id JOIN item i ON i.id = l.item_id "
        "JOIN warehouse w ON w.id = l.warehouse_id";
    if (item_id != 0) sql += " WHERE l.id IN (SELECT id FROM stock_ledger WHERE item_id = ? ORDER BY id DESC LIMIT ?)";
    sql += " ORDER BY l.id DESC LIMIT ?;";
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, sql);
        int n = 1;
        if (item_id != 0) {
            s.bind(1, item_id).bind(2, int64_t{limit});
            n = 3;
        }
        s.bind(n, int64_t{limit});
        while (s.step()) {
            rows.push_back({s.i64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), s.text(7),
                            s.i64(8), s.i64(9)});
        }
    });
    return rows;
}

} // namespace mirvel
