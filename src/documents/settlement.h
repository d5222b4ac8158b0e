// Settlements (收付款单): money received from (direction 1) or paid to
// (direction -1) a partner through a fund account, optionally allocated
// (核销) against that partner's open receivable or payable entries; what is
// not allocated stays with the partner as an advance.
// Invariants:
//   1. settlement and settlement_allocation rows are only ever added; a
//      reversal is a second row with the negated amount and negated
//      allocations, so the pair nets to zero in every sum;
//   2. a settlement, its allocations and the entry updates are one write
//      transaction: a refusal leaves entries and fund accounts as they were;
//   3. an entry's settled_cents equals the sum of its allocation rows (finance.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sql_where.h"
#include "documents/fund_ledger.h"

struct sqlite3;

namespace mirvel {

class Db;
class Stmt;

struct AllocationInput {
    int64_t entry_id = 0;
    int64_t amount_cents = 0;  // signed like the entry's outstanding amount
};

struct SettlementCreateInput {
    int direction = 1;          // 1 receipt, -1 payment
    std::string partner_key;    // empty: the first allocated entry's key
    std::string partner_name;   // empty: the first allocated entry's, else looked up
    int64_t amount_cents = 0;   // at least 1
    int64_t account_id = 0;     // a live, active fund account
    std::string method;         // CASH, BANK, WECHAT, ALIPAY or OTHER
    std::string operator_name;  // empty: the signed-in user
    std::vector<AllocationInput> allocations;
    std::string settled_on;     // YYYY-MM-DD; empty: today
    std::string note;
    std::string request_id;     // client's idempotency key; empty for none
};

struct SettlementRow {
    int64_t id = 0;
    std::string settle_no;      // SK/FK + YYYYMMDD + "-" + at least four digits
    int direction = 1;
    std::string partner_key;    // as written; never folded in storage
    std::string partner_name;
    int64_t amount_cents = 0;   // negative on a reversal
    std::string settled_on;
    int64_t reverses_id = 0;    // reversal: the reversed settlement's id
    std::string note;           // reversal: "撤销 " + the reversed number
    int64_t account_id = 0;     // 0 only on rows older than fund accounts
    std::string method;
    std::string operator_name;
};

class SettlementService {
public:
    explicit SettlementService(Db& db) : db_(db) {}

    // A request id already used by a settlement of the same direction
    // returns that settlement and writes nothing; used by any other write it
    // is refused with "DUPLICATE_REQUEST" (request_ids.h).
    SettlementRow create(const SettlementCreateInput& input);
    // Writes the counter-row dated and numbered today and takes back every
    // allocation. A reversal cannot be reversed, nor a settlement twice.
    SettlementRow reverse(int64_t id);
    // direction 0 both (other than 0, 1, -1: nothing); partner_key empty:
    // every partner, else every alias of it. Newest date first, then higher id.
    std::vector<SettlementRow> list(int direction, const std::string& partner_key) const;

    // account_id -1 every account, 0 the settlements without one, > 0 one
    // account (NOT_FOUND when it has no row). Empty dates are unbounded; both
    // bounds inclusive. The opening line comes first.
    std::vector<FundLedgerRow> ledger(int64_t account_id, const std::string& from, const std::string& to) const;
    // One line per account not deleted (disabled ones included) as of the
    // date (inclusive; empty: no limit), then one for settlements without an
    // account when there are any.
    std::vector<FundBalanceRow> account_balances(const std::string& as_of) const;

private:
    Db& db_;
};

// The rows of SettlementService::list one at a time, read on a connection
// the caller keeps in one read transaction while it steps them; a window
// cuts them to one page in the same order.
class SettlementCursor {
public:
    SettlementCursor(sqlite3* conn, int direction, const std::string& partner_key, const RowWindow& window = {});
    ~SettlementCursor();
    // The next row into `row`; false after the last.
    bool next(SettlementRow& row);

private:
    std::unique_ptr<Stmt> stmt_;
};

} // namespace mirvel
