// The fund ledger and account balances: read-only sums over settlement rows
// and the opening balances of the fund accounts. A reversal row carries the
// negated amount in the direction of the settlement it reverses, so it shows
// as a negative amount in that same column and moves the balance back.
#include "documents/fund_ledger.h"

#include <sqlite3.h>

#include <cmath>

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

// Settlements of the ledger's account: one account is read from its own
// (account, date) index; for all accounts the parameter bound first is a
// dummy.
std::string account_condition(int64_t account_id) { return account_id == -1 ? "? = -1" : "account_id = ?"; }

} // namespace

FundLedgerReader::FundLedgerReader(sqlite3* conn, int64_t account_id, const std::string& from,
                                   const std::string& to) {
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
    const std::string account = account_condition(account_id);
    {
        Stmt s(conn,
               "SELECT COALESCE(SUM(CASE WHEN direction = 1 THEN amount_cents ELSE -amount_cents END), 0) "
               "FROM settlement WHERE " +
                   account + " AND settled_on < ?;");
        s.bind(1, account_id).bind(2, start);
        s.step();
        balance = checked_add(balance, s.i64(0));
    }
    const std::string range = "FROM settlement WHERE " + account + " AND settled_on >= ? AND settled_on <= ? ";
    {
        // No running balance can leave 64 bits when the opening and every
        // amount of the range, all taken as positive, stay well within
        // them; only a ledger that could is replayed before its first line.
        Stmt s(conn, "SELECT TOTAL(ABS(CAST(amount_cents AS REAL))), COUNT(*) " + range + ";");
        s.bind(1, account_id).bind(2, start).bind(3, end);
        s.step();
        settlements_ = s.i64(1);
        const double bound = std::abs(static_cast<double>(balance)) + sqlite3_column_double(s.handle(), 0);
        if (bound >= 0x1p62) {
            Stmt replay(conn, "SELECT direction, amount_cents " + range + "ORDER BY settled_on, id;");
            replay.bind(1, account_id).bind(2, start).bind(3, end);
            int64_t running = balance;
            while (replay.step()) {
                running = replay.i64(0) == 1 ? checked_add(running, replay.i64(1))
                                             : checked_sub(running, replay.i64(1));
            }
        }
    }
    balance_ = balance;
    opening_date_ = start == kNoStart ? "" : start;
    lines_ = std::make_unique<Stmt>(
        conn, "SELECT settled_on, settle_no, partner_name, method, operator, note, direction, amount_cents, reverses_id " +
                  range + "ORDER BY settled_on, id;");
    lines_->bind(1, account_id).bind(2, start).bind(3, end);
}

FundLedgerReader::~FundLedgerReader() = default;

bool FundLedgerReader::next(FundLedgerRow& r) {
    if (!opening_given_) {
        opening_given_ = true;
        r = FundLedgerRow{};
        r.opening = true;
        r.settled_on = opening_date_;
        r.note = "期初余额";
        r.balance_cents = balance_;
        return true;
    }
    Stmt& s = *lines_;
    if (!s.step()) return false;
    r.opening = false;
    r.settled_on.assign(s.view(0));
    r.settle_no.assign(s.view(1));
    r.partner_name.assign(s.view(2));
    r.method.assign(s.view(3));
    r.operator_name.assign(s.view(4));
    r.note.assign(s.view(5));
    r.direction = static_cast<int>(s.i64(6));
    const int64_t amount = s.i64(7);
    r.reverses_id = s.i64(8);
    if (r.direction == 1) {
        balance_ = checked_add(balance_, amount);
        r.income_cents = amount;
        r.expense_cents = 0;
    } else {
        balance_ = checked_sub(balance_, amount);
        r.income_cents = 0;
        r.expense_cents = amount;
    }
    r.balance_cents = balance_;
    return true;
}

std::vector<FundLedgerRow> SettlementService::ledger(int64_t account_id, const std::string& from,
                                                     const std::string& to) const {
    std::vector<FundLedgerRow> rows;
    db_.read([&](sqlite3* conn) {
        FundLedgerReader reader(conn, account_id, from, to);
        FundLedgerRow r;
        while (reader.next(r)) rows.push_back(r);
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
