// The fund ledger and account balances: read-only sums over settlement rows
// and the opening balances of the fund accounts. A reversal row carries the
// negated amount in the direction of the settlement it reverses, so it shows
// as a negative amount in that same column and moves the balance back.
#include "documents/fund_ledger.h"

#include "core/money.h"
#include "core/db.h"
#include "core/error.h"
#include "documents/settlement.h"

namespace mirvel {

namespace {

constexpr const char* kNoStart = "0000-01-01";
constexpr const char* kNoEnd = "9999-12-31";

// Exact to the cent: a balance beyond 64 bits is refused, never wrapped.
int64_t checked_add(int64_t a, int64_t b) { return read_sum(a, b); }
int64_t checked_sub(int64_t a, int64_t b) { return read_difference(a, b); }

} // namespace

std::vector<FundLedgerRow> SettlementService::ledger(int64_t account_id, const std::string& from,
                                                     const std::string& to) const {
    std::vector<FundLedgerRow> rows;
    db_.read([&](sqlite3* conn) {
        int64_t balance = 0;
        if (account_id == -1) {
            Stmt s(conn, "SELECT COALESCE(SUM(opening_cents), 0) FROM fund_account WHERE is_deleted = 0;");
            s.step();
            balance = s.i64(0);
        } else if (account_id > 0) {
            // A deleted account is still found: its history stays readable.
            Stmt s(conn, "SELECT opening_cents FROM fund_account WHERE id = ?;");
            s.bind(1, account_id);
            if (!s.step()) throw AppError("NOT_FOUND", "资金账户不存在");
            balance = s.i64(0);
        }

        const std::string start = from.empty() ? kNoStart : from;
        const std::string end = to.empty() ? kNoEnd : to;
        // One account is read from its own (account, date) index; the
        // parameter bound first is a dummy for all accounts.
        const std::string account = account_id == -1 ? "? = -1" : "account_id = ?";
        {
            Stmt s(conn,
                   "SELECT COALESCE(SUM(CASE WHEN direction = 1 THEN amount_cents ELSE -amount_cents END), 0) "
                   "FROM settlement WHERE " +
                       account + " AND settled_on < ?;");
            s.bind(1, account_id).bind(2, start);
            s.step();
            balance = checked_add(balance, s.i64(0));
        }

        FundLedgerRow opening;
        opening.opening = true;
        opening.settled_on = start == kNoStart ? "" : start;
        opening.note = "期初余额";
        opening.balance_cents = balance;
        rows.push_back(std::move(opening));

        Stmt s(conn,
               "SELECT settled_on, settle_no, partner_name, method, operator, note, direction, amount_cents, reverses_id "
               "FROM settlement WHERE " +
                   account + " AND settled_on >= ? AND settled_on <= ? ORDER BY settled_on, id;");
        s.bind(1, account_id).bind(2, start).bind(3, end);
        while (s.step()) {
            FundLedgerRow r;
            r.settled_on = s.text(0);
            r.settle_no = s.text(1);
            r.partner_name = s.text(2);
            r.method = s.text(3);
            r.operator_name = s.text(4);
            r.note = s.text(5);
            r.direction = static_cast<int>(s.i64(6));
            const int64_t amount = s.i64(7);
            r.reverses_id = s.i64(8);
            if (r.direction == 1) {
                balance = checked_add(balance, amount);
                r.income_cents = amount;
            } else {
                balance = checked_sub(balance, amount);
                r.expense_cents = amount;
            }
            r.balance_cents = balance;
            rows.push_back(std::move(r));
        }
    });
    return rows;
}

std::vector<FundBalanceRow> SettlementService::account_balances(const std::string& as_of) const {
    std::vector<FundBalanceRow> rows;
    const std::string cutoff = as_of.empty() ? kNoEnd : as_of;
    db_.read([&](sqlite3* conn) {
        {
            Stmt s(conn,
                   "SELECT a.id, a.code, a.name, a.kind, a.opening_cents, "
                   "COALESCE(SUM(CASE WHEN s.direction = 1 THEN s.amount_cents ELSE 0 END), 0), "
                   "COALESCE(SUM(CASE WHEN s.direction = -1 THEN s.amount_cents ELSE 0 END), 0) "
                   "FROM fund_account a LEFT JOIN settlement s ON s.account_id = a.id AND s.settled_on <= ? "
                   "WHERE a.is_deleted = 0 GROUP BY a.id ORDER BY a.sort_order, a.id;");
            s.bind(1, cutoff);
            while (s.step()) {
                FundBalanceRow r;
                r.id = s.i64(0);
                r.code = s.text(1);
                r.name = s.text(2);
                r.kind = s.text(3);
                r.opening_cents = s.i64(4);
                r.inflow_cents = s.i64(5);
                r.outflow_cents = s.i64(6);
                r.balance_cents = checked_sub(checked_add(r.opening_cents, r.inflow_cents), r.outflow_cents);
                rows.push_back(std::move(r));
            }
        }
        Stmt s(conn,
               "SELECT COUNT(*), COALESCE(SUM(CASE WHEN direction = 1 THEN amount_cents ELSE 0 END), 0), "
               "COALESCE(SUM(CASE WHEN direction = -1 THEN amount_cents ELSE 0 END), 0) "
               "FROM settlement WHERE account_id = 0 AND settled_on <= ?;");
        s.bind(1, cutoff);
        s.step();
        if (s.i64(0) > 0) {
            FundBalanceRow r;
            r.name = "未指定账户";
            r.kind = "OTHER";
            r.inflow_cents = s.i64(1);
            r.outflow_cents = s.i64(2);
            r.balance_cents = checked_sub(r.inflow_cents, r.outflow_cents);
            rows.push_back(std::move(r));
        }
    });
    return rows;
}

} // namespace mirvel
