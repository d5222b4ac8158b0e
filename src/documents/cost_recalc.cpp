#include "documents/cost_recalc.h"

#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/db.h"
#include "core/error.h"
#include "core/money.h"
#include "documents/valuation.h"

namespace mirvel {

namespace {

using Pair = std::pair<int64_t, int64_t>;  // (warehouse id, item id)

struct Amounts {
    int64_t qty = 0;
    int64_t amount_cents = 0;
};

// What the replay gave one document line: its principal move (`amount`) and
// its inbound transfer move (`in_amount`), for the rows that follow it.
struct LineReplay {
    int64_t amount = 0;
    bool has_amount = false;
    int64_t in_amount = 0;
    bool has_in_amount = false;
};

struct LedgerMove {
    int64_t qty = 0;
    int64_t amount_cents = 0;  // as stored
    int64_t price_cents = 0;   // of its document line, 0 when the line is gone
    std::string biz_type;
    bool from_cost_check = false;  // a cost adjustment the check made
    int64_t book_after_cents = 0;  // the balance value it left when it posted
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The check only reads: a figure beyond 64 bits is "AMOUNT_OVERFLOW".
int64_t negated(int64_t v) { return read_difference(0, v); }

// The value posting would have given this row against the replayed balance
// `bal`, by the rules of stock_moves.cpp; the first rule that fits wins.
// Moves valued at the average are recomputed (issues, transfers out, count
// gains and losses, sales returns); a move's counterpart takes the negated
// replayed value (a transfer's receipt, the reversal of a revalued row);
// everything valued without the balance keeps its stored value (receipts,
// purchase returns at their own price, cost adjustments, reversals that
// bring stock back). A cost adjustment made by the check itself set the book
// to the value the check found: the replay takes that book value there (so
// the difference stays closed), and its reversal takes back what it added.
int64_t replay_value(const LedgerMove& m, const Amounts& bal, LineReplay& line) {
    const std::string_view type = m.biz_type;
    if (m.qty > 0) {
        if (type == "STK_CNT_IN") {
            // Found in an empty balance: at the count's own price.
            line.amount = bal.qty >= 1 ? moving_average_cost(m.qty, bal.qty, bal.amount_cents, Flow::in)
                                       : price_amount_cents(m.qty, m.price_cents);
            line.has_amount = true;
            return line.amount;
        }
        if (ends_with(type, "_IN")) {
            line.in_amount = line.has_amount ? negated(line.amount) : m.amount_cents;
            line.has_in_amount = true;
            return line.in_amount;
        }
        if (type == "SAL_RET") {
            line.amount = moving_average_cost(m.qty, bal.qty, bal.amount_cents, Flow::in);
            line.has_amount = true;
            return line.amount;
        }
        return m.amount_cents;
    }
    if (m.qty < 0) {
        if (type == "STK_CNT_IN_REVERSE") return line.has_amount ? negated(line.amount) : m.amount_cents;
        if (ends_with(type, "_IN_REVERSE")) return line.has_in_amount ? negated(line.in_amount) : m.amount_cents;
        if (ends_with(type, "REVERSE")) return line.has_amount ? negated(line.amount) : m.amount_cents;
        if (type == "PUR_RET") {
            // Leaves at its own price as posted (quantity x price, or the
            // line's net amount under the net basis): nothing to recompute.
            line.amount = m.amount_cents;
            line.has_amount = true;
            return line.amount;
        }
        line.amount = negated(moving_average_cost(negated(m.qty), bal.qty, bal.amount_cents, Flow::out));
        line.has_amount = true;
        return line.amount;
    }
    if (type == "CST_ADJ" && m.from_cost_check) {
        line.amount = read_sum(m.book_after_cents, negated(bal.amount_cents));
        line.has_amount = true;
        return line.amount;
    }
    if (ends_with(type, "REVERSE") && line.has_amount) return negated(line.amount);
    return m.amount_cents;  // hand-made cost adjustments and their reversals
}

struct Filter {
    std::string sql;  // " AND <prefix>item_id = ? AND <prefix>warehouse_id = ?", active parts only
    int64_t item_id = 0, warehouse_id = 0;

    Filter(int64_t item, int64_t warehouse, std::string_view prefix) : item_id(item), warehouse_id(warehouse) {
        if (item_id > 0) sql += " AND " + std::string(prefix) + "item_id = ?";
        if (warehouse_id > 0) sql += " AND " + std::string(prefix) + "warehouse_id = ?";
    }
    int64_t bind(Stmt& s) const {
        int64_t n = 0;
        if (item_id > 0) s.bind(++n, item_id);
        if (warehouse_id > 0) s.bind(++n, warehouse_id);
        return n;
    }
};

} // namespace

CostRecalcResult CostRecalcService::recalculate(int64_t item_id, int64_t warehouse_id) const {
    CostRecalcResult result;
    std::map<int64_t, std::pair<std::string, std::string>> items;  // id -> (code, name)
    std::map<int64_t, std::pair<std::string, std::string>> warehouses;  // id -> code, name
    std::map<Pair, Amounts> book;
    std::map<Pair, Amounts> replay;
    db_.read([&](sqlite3* conn) {
        {
            Stmt s(conn, "SELECT id, code, name FROM item;");
            while (s.step()) items[s.i64(0)] = {s.text(1), s.text(2)};
        }
        {
            Stmt s(conn, "SELECT id, code, name FROM warehouse;");
            while (s.step()) warehouses[s.i64(0)] = {s.text(1), s.text(2)};
        }
        {
            const Filter f(item_id, warehouse_id, "");
            Stmt s(conn, "SELECT warehouse_id, item_id, qty, amount_cents FROM stock_balance WHERE 1 = 1" + f.sql +
                             ";");
            f.bind(s);
            while (s.step()) book[{s.i64(0), s.i64(1)}] = {s.i64(2), s.i64(3)};
        }
        const Filter f(item_id, warehouse_id, "l.");
        Stmt s(conn,
               "SELECT l.warehouse_id, l.item_id, l.qty, l.amount_cents, l.biz_type, l.doc_line_id, "
               "COALESCE(d.price_cents, 0), COALESCE(d.from_cost_check, 0), COALESCE(d.book_after_cents, 0) "
               "FROM stock_ledger l LEFT JOIN doc_line d ON d.id = l.doc_line_id "
               "WHERE 1 = 1" + f.sql + " ORDER BY l.id;");
        f.bind(s);
        std::map<int64_t, LineReplay> lines;
        while (s.step()) {
            ++result.ledger_rows;
            const LedgerMove m{s.i64(2), s.i64(3), s.i64(6), s.text(4), s.i64(7) != 0, s.i64(8)};
            Amounts& bal = replay[{s.i64(0), s.i64(1)}];
            const int64_t v = replay_value(m, bal, lines[s.i64(5)]);
            bal.qty = read_sum(bal.qty, m.qty);
            bal.amount_cents = read_sum(bal.amount_cents, v);
        }
    });

    std::set<Pair> pairs;
    for (const auto& [pair, a] : book) pairs.insert(pair);
    for (const auto& [pair, a] : replay) pairs.insert(pair);
    result.item_count = static_cast<int64_t>(pairs.size());
    for (const Pair& pair : pairs) {
        const auto b = book.find(pair);
        const auto r = replay.find(pair);
        const Amounts booked = b == book.end() ? Amounts{} : b->second;
        const Amounts replayed = r == replay.end() ? Amounts{} : r->second;
        if (booked.qty == replayed.qty && booked.amount_cents == replayed.amount_cents) continue;
        CostRecalcRow row;
        row.warehouse_id = pair.first;
        row.item_id = pair.second;
        if (const auto it = items.find(row.item_id); it != items.end()) {
            row.item_code = it->second.first;
            row.item_name = it->second.second;
        }
        if (const auto it = warehouses.find(row.warehouse_id); it != warehouses.end()) {
            row.warehouse_code = it->second.first;
            row.warehouse_name = it->second.second;
        }
        row.book_qty = booked.qty;
        row.book_amount_cents = booked.amount_cents;
        row.replay_qty = replayed.qty;
        row.replay_amount_cents = replayed.amount_cents;
        row.qty_diff = read_sum(replayed.qty, negated(booked.qty));
        row.amount_diff_cents = read_sum(replayed.amount_cents, negated(booked.amount_cents));
        if (row.qty_diff != 0) ++result.qty_difference_count;
        result.differences.push_back(std::move(row));
    }
    result.difference_count = static_cast<int64_t>(result.differences.size());
    return result;
}

} // namespace mirvel
