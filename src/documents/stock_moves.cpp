/*
 * Turns the lines of one document into stock moves, choosing per stock kind how a line's quantity
 * and value are worked out. Each line reads the current balance, checks and values the move
 * against it, then inserts a ledger row and writes the new balance, so the next line starts from
 * that result. A refusal is a thrown AppError that can come after rows are already written; the
 * caller's transaction has to roll back for ledger and balance to stay equal. The functions
 * outside the anonymous namespace offer the same read, check and write steps one at a time.
 */
#include "documents/stock_moves.h"

#include <string>

#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "documents/quantity.h"
#include "documents/stock_totals.h"
#include "documents/validation.h"

namespace mirvel {

namespace {

// What one posting needs besides its lines. Settings are read once per
// posting: nothing inside the transaction changes them between two lines.
struct MoveContext {
    sqlite3* conn;
    int64_t doc_id;
    // A view, not a copy: the caller's text must outlive the posting.
    std::string_view biz_time;
    // Taken once, so the ledger rows and balances of one posting carry the same timestamp.
    std::string now;
    bool allow_negative;
    CostBasis basis;
};

struct ItemLabel {
    std::string code, name;
};

// Code and name for messages; both empty when the item is missing.
ItemLabel item_label(sqlite3* conn, int64_t item_id) {
    auto s = Db::cached(conn, "SELECT code, name FROM item WHERE id = ?;");
    s->bind(1, item_id);
    if (!s->step()) return {};
    return {s->text(0), s->text(1)};
}

// Subtraction that refuses instead of wrapping. A count against a negative balance adds
// magnitudes, so the difference can leave the 64-bit range even when both operands fit.
int64_t checked_sub(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) throw AppError("INVALID_INPUT", "数量超出允许范围");
    return r;
}

// Compares only the quantity, never the amount. With 20000 in stock (2 units) a need of 20000
// passes and 20001 is refused; the label is looked up only for the refusal.
void require_available(sqlite3* conn, int64_t item_id, const StockBalance& bal, int64_t needed) {
    if (bal.qty >= needed) return;
    const ItemLabel label = item_label(conn, item_id);
    throw AppError("STOCK_INSUFFICIENT", "库存不足：" + label.code + " " + label.name + " 可用 " + qty_text(bal.qty) +
                                             "，需出库 " + qty_text(needed));
}

// What a deleted item, or any item in a deleted warehouse, still holds may
// only be written off, whatever the negative-stock setting: a count may not
// raise it and an issue may not take more than it. The refusal of a count
// that would raise it; none while item and warehouse are live.
const char* write_off_only(sqlite3* conn, int64_t warehouse_id, int64_t item_id) {
    // COALESCE makes a missing item or warehouse count as live, so this check alone does not prove
    // that either exists.
    auto s = Db::cached(conn,
                        "SELECT COALESCE((SELECT is_deleted FROM item WHERE id = ?1), 0), "
                        "COALESCE((SELECT is_deleted FROM warehouse WHERE id = ?2), 0);");
    s->bind(1, item_id).bind(2, warehouse_id);
    if (!s->step()) return nullptr;
    // The item is tested first, so its message wins when both are deleted. The returned texts are
    // literals and stay valid after the statement is gone.
    if (s->i64(0) != 0) return "已删除的商品只能盘减";
    if (s->i64(1) != 0) return "已删除的仓库只能盘减";
    return nullptr;
}

// The balance write of one move, `before` being the row as just read.
void change_balance(sqlite3* conn, int64_t warehouse_id, int64_t item_id, const StockBalance& before,
                    int64_t qty_change, int64_t amount_change, bool allow_negative, const std::string& now) {
    // The row is overwritten with absolute totals, so a stale `before` would silently drop a move
    // made in between. Example: 100000 and 5000 cents, changed by -30000 and -1500, is stored as
    // 70000 and 3500.
    const int64_t qty = checked_add(before.qty, qty_change);
    const int64_t amount = checked_add(before.amount_cents, amount_change);
    // The result is tested, not the direction of the change: with the setting off, raising -50000
    // by 20000 is still refused because -30000 remains.
    if (qty < 0 && !allow_negative) {
        const ItemLabel label = item_label(conn, item_id);
        throw AppError("STOCK_WOULD_NEGATIVE", "结存数量不能为负：" + label.code + " " + label.name + " 当前结存 " +
                                                   qty_text(before.qty) + "，本次变动 " + qty_text(qty_change));
    }
    // No setting lifts this one: even where negative quantities are allowed, an issue cannot take
    // more value than the balance holds.
    if (amount < 0) {
        const ItemLabel label = item_label(conn, item_id);
        throw AppError("STOCK_WOULD_NEGATIVE", "结存金额不能为负：" + label.code + " " + label.name + " 当前结存 " +
                                                   std::to_string(before.amount_cents) + " 分，本次变动 " +
                                                   std::to_string(amount_change) + " 分");
    }
    // Both statements list their parameters in the same order, which lets one bind chain serve the
    // update and the insert.
    auto s = before.exists ? Db::cached(conn,
                                        "UPDATE stock_balance SET qty = ?, amount_cents = ?, updated_at = ? "
                                        "WHERE warehouse_id = ? AND item_id = ?;")
                           : Db::cached(conn,
                                        "INSERT INTO stock_balance (qty, amount_cents, updated_at, warehouse_id, "
                                        "item_id) VALUES (?, ?, ?, ?, ?);");
    s->bind(1, qty).bind(2, amount).bind(3, now).bind(4, warehouse_id).bind(5, item_id);
    s->run();
}

// Quantity and amount are stored signed, negative for what leaves, so that plain sums give the
// balance.
void insert_ledger_row(sqlite3* conn, std::string_view biz_type, int64_t doc_id, int64_t line_id,
                       int64_t warehouse_id, int64_t item_id, std::string_view biz_time, int64_t qty,
                       int64_t amount_cents, const std::string& now) {
    auto s = Db::cached(conn,
                        "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, "
                        "item_id, qty, amount_cents, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    s->bind(1, next_id()).bind(2, doc_id).bind(3, line_id).bind(4, biz_type).bind(5, biz_time);
    s->bind(6, warehouse_id).bind(7, item_id).bind(8, qty).bind(9, amount_cents).bind(10, now);
    s->run();
}

// One move against a balance already read. A move of a non-zero quantity
// worth 0 cents is written like any other (a gift, stock without value).
void move(const MoveContext& ctx, std::string_view biz_type, int64_t line_id, int64_t warehouse_id, int64_t item_id,
          const StockBalance& before, int64_t qty, int64_t amount_cents) {
    insert_ledger_row(ctx.conn, biz_type, ctx.doc_id, line_id, warehouse_id, item_id, ctx.biz_time, qty, amount_cents,
                      ctx.now);
    change_balance(ctx.conn, warehouse_id, item_id, before, qty, amount_cents, ctx.allow_negative, ctx.now);
}

// Receipts and issues. The line quantity and the hook's value are handled as magnitudes, and the
// sign is applied only when the move is written.
void move_in_or_out(const MoveContext& ctx, const DocumentDefinition& kind, int64_t warehouse_id,
                    const DocLineInput& line, int64_t line_id) {
    const StockBalance bal = read_balance(ctx.conn, warehouse_id, line.item_id);
    const bool out = kind.stock_kind == StockKind::out;
    // Of the issues only the other issue may name a deleted item or warehouse.
    if (out && (!ctx.allow_negative ||
                (kind.code == "OTH_OUT" && write_off_only(ctx.conn, warehouse_id, line.item_id)))) {
        // Reached for issues when negative stock is off, or for OTH_OUT when the item or warehouse
        // is deleted, even if negative stock is on.
        require_available(ctx.conn, line.item_id, bal, line.qty);
    }
    // The hook sees the balance as it was before this line. A kind without a hook moves its
    // quantity at 0 cents.
    const int64_t value = kind.cost_hook ? kind.cost_hook(line, bal.qty, bal.amount_cents, ctx.basis) : 0;
    move(ctx, kind.code, line_id, warehouse_id, line.item_id, bal, out ? -line.qty : line.qty, out ? -value : value);
}

void move_transfer(const MoveContext& ctx, const DocumentDefinition& kind, int64_t from, int64_t to,
                   const DocLineInput& line, int64_t line_id) {
    // Checked whatever the negative-stock setting: a transfer cannot carry
    // stock the source does not have.
    const StockBalance src = read_balance(ctx.conn, from, line.item_id);
    require_available(ctx.conn, line.item_id, src, line.qty);
    // Valued once and used for both legs, so the total over the two warehouses does not change:
    // 1500 cents taken from the source arrive as 1500 at the target.
    const int64_t value = moving_average_cost(line.qty, src.qty, src.amount_cents, Flow::out);
    move(ctx, kind.code, line_id, from, line.item_id, src, -line.qty, -value);
    // Read only after the source leg is written. If both warehouses were the same, an earlier read
    // would miss that leg and the second write would undo it.
    const StockBalance dst = read_balance(ctx.conn, to, line.item_id);
    move(ctx, kind.code + "_IN", line_id, to, line.item_id, dst, line.qty, value);
}

// The line quantity is the counted stock, not a change; the move is its difference from the book
// balance.
void move_count(const MoveContext& ctx, const DocumentDefinition& kind, int64_t warehouse_id,
                const DocLineInput& line, int64_t line_id) {
    const StockBalance bal = read_balance(ctx.conn, warehouse_id, line.item_id);
    // An exact count writes no ledger row and leaves the amount alone, whatever value the balance
    // has.
    if (line.qty == bal.qty) return;
    const int64_t diff = checked_sub(line.qty, bal.qty);
    if (diff > 0) {
        if (const char* refusal = write_off_only(ctx.conn, warehouse_id, line.item_id)) {
            throw AppError("INVALID_INPUT", refusal);
        }
        // Found in an empty (or negative) balance: valued at the count's own
        // price; otherwise at the average, which a gain may exceed.
        const int64_t value = bal.qty < 1 ? price_amount_cents(diff, line.price_cents)
                                          : moving_average_cost(diff, bal.qty, bal.amount_cents, Flow::in);
        move(ctx, kind.code + "_IN", line_id, warehouse_id, line.item_id, bal, diff, value);
    } else {
        // Book 100000 and count 80000 give a diff of -20000: the cost is asked for 20000, then
        // quantity and value are both booked as negative.
        const int64_t value = moving_average_cost(-diff, bal.qty, bal.amount_cents, Flow::out);
        move(ctx, kind.code + "_OUT", line_id, warehouse_id, line.item_id, bal, diff, -value);
    }
}

// Changes value without quantity. The warehouse comes from the line, so one document can adjust
// several warehouses.
void move_cost_adjustment(const MoveContext& ctx, const DocumentDefinition& kind, const DocLineInput& line,
                          int64_t line_id) {
    ensure_warehouse(ctx.conn, line.warehouse_id);
    const StockBalance bal = read_balance(ctx.conn, line.warehouse_id, line.item_id);
    const int64_t amount = checked_add(bal.amount_cents, line.adjust_cents);
    // Zero stock accepts only an adjustment that clears its leftover value: with 300 cents left,
    // -300 passes and -200 is refused.
    if (bal.qty == 0 && amount != 0) throw AppError("INVALID_INPUT", "零库存不能有结存金额，请用盘点单处理");
    if (amount < 0) throw AppError("INVALID_INPUT", "调整后结存金额不能为负");
    move(ctx, kind.code, line_id, line.warehouse_id, line.item_id, bal, 0, line.adjust_cents);
    if (line.from_cost_check) {
        // The cost check replays this line at the value it leaves.
        auto u = Db::cached(ctx.conn, "UPDATE doc_line SET book_after_cents = ? WHERE id = ?;");
        u->bind(1, amount).bind(2, line_id);
        u->run();
    }
}

} // namespace

StockBalance read_balance(sqlite3* conn, int64_t warehouse_id, int64_t item_id) {
    auto s = Db::cached(conn, "SELECT qty, amount_cents FROM stock_balance WHERE warehouse_id = ? AND item_id = ?;");
    s->bind(1, warehouse_id).bind(2, item_id);
    if (!s->step()) return {};
    // `exists` tells a stored row of zeros from a missing one, which decides between update and
    // insert later.
    return {s->i64(0), s->i64(1), true};
}

bool allow_negative_stock(sqlite3* conn) {
    auto s = Db::cached(conn, "SELECT value FROM app_setting WHERE key = 'allow_negative_stock';");
    return s->step() && s->text(0) == "1";
}

CostBasis read_cost_basis(sqlite3* conn) {
    auto s = Db::cached(conn, "SELECT value FROM app_setting WHERE key = 'cost_basis';");
    return s->step() && s->text(0) == "NET" ? CostBasis::net : CostBasis::inclusive;
}

// Reserves nothing: the answer holds only while the caller's transaction keeps other writers out.
void ensure_available(sqlite3* conn, int64_t warehouse_id, int64_t item_id, int64_t needed) {
    require_available(conn, item_id, read_balance(conn, warehouse_id, item_id), needed);
}

// Writes no ledger row. A caller must add the matching one itself, or use write_move, to keep the
// sums equal.
void apply_balance_delta(sqlite3* conn, int64_t warehouse_id, int64_t item_id, int64_t qty_change,
                         int64_t amount_change) {
    change_balance(conn, warehouse_id, item_id, read_balance(conn, warehouse_id, item_id), qty_change, amount_change,
                   allow_negative_stock(conn), now_text());
}

// Does not touch the kept stock totals and does not check for deleted items or warehouses; both
// happen only on the apply_stock_moves path.
void write_move(sqlite3* conn, std::string_view biz_type, int64_t doc_id, int64_t line_id, int64_t warehouse_id,
                int64_t item_id, std::string_view biz_time, int64_t qty, int64_t amount_cents) {
    const std::string now = now_text();
    insert_ledger_row(conn, biz_type, doc_id, line_id, warehouse_id, item_id, biz_time, qty, amount_cents, now);
    apply_balance_delta(conn, warehouse_id, item_id, qty, amount_cents);
}

void apply_stock_moves(sqlite3* conn, const DocumentDefinition& kind, int64_t doc_id, int64_t warehouse_id,
                       int64_t target_warehouse_id, std::string_view biz_time, const std::vector<DocLineInput>& lines,
                       const std::vector<int64_t>& line_ids) {
    if (kind.stock_kind == StockKind::none) return;
    // Checked before the first write, since the loop indexes both vectors with the same position.
    if (lines.size() != line_ids.size()) throw AppError("INTERNAL", "明细行与行号数量不一致");
    const MoveContext ctx{conn, doc_id, biz_time, now_text(), allow_negative_stock(conn), read_cost_basis(conn)};
    for (size_t i = 0; i < lines.size(); ++i) {
        const DocLineInput& line = lines[i];
        switch (kind.stock_kind) {
        case StockKind::in:
        case StockKind::out:
            move_in_or_out(ctx, kind, warehouse_id, line, line_ids[i]);
            break;
        case StockKind::transfer:
            move_transfer(ctx, kind, warehouse_id, target_warehouse_id, line, line_ids[i]);
            break;
        case StockKind::count:
            move_count(ctx, kind, warehouse_id, line, line_ids[i]);
            break;
        case StockKind::cost_adjustment:
            move_cost_adjustment(ctx, kind, line, line_ids[i]);
            break;
        case StockKind::none:
            break;
        }
    }
    // Gets only the document id, so it runs once, after the last line's moves are written.
    add_stock_totals(conn, doc_id);
}

} // namespace mirvel
