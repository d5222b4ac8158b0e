// The money side of settlements: the records of the fund ledger (movements of
// one account, of all accounts, or of settlements without an account, with a
// running balance) and of account balances as of a date. The queries are
// SettlementService::ledger and ::account_balances (fund_ledger.cpp); reports
// and printing call them directly. Read-only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace mirvel {

struct FundLedgerRow {
    bool opening = false;       // true only on the first line
    std::string settled_on;     // opening line: the range's start, empty when unbounded
    std::string settle_no;
    std::string partner_name;
    std::string method;         // CASH, BANK, WECHAT, ALIPAY, OTHER; empty on old rows
    std::string operator_name;  // who handled the money
    std::string note;           // "期初余额" on the opening line; free text otherwise
    int64_t reverses_id = 0;    // a reversal: the settlement it reverses; 0 otherwise
    int direction = 0;          // 1 receipt, -1 payment, 0 on the opening line
    int64_t income_cents = 0;   // a receipt's amount; its reversal's, negative
    int64_t expense_cents = 0;  // a payment's amount; its reversal's, negative
    int64_t balance_cents = 0;  // running balance after this line
};

class Stmt;

// The fund ledger of one account (id > 0), of all accounts (-1) or of the
// settlements without an account (0) over [from, to] (empty: unbounded),
// read line by line on a connection inside a read transaction: the opening
// line, then the settlements by date and id. What refuses the ledger is read
// when the reader is made, before any line: an unknown account
// ("NOT_FOUND"), a running balance that would leave 64 bits
// ("AMOUNT_OVERFLOW").
class FundLedgerReader {
public:
    FundLedgerReader(sqlite3* conn, int64_t account_id, const std::string& from, const std::string& to);
    ~FundLedgerReader();
    FundLedgerReader(const FundLedgerReader&) = delete;
    FundLedgerReader& operator=(const FundLedgerReader&) = delete;

    // The next line into `row` (its texts reuse their room); false after
    // the last.
    bool next(FundLedgerRow& row);

    // Lines of the ledger, the opening line included.
    int64_t line_count() const { return settlements_ + 1; }

private:
    std::unique_ptr<Stmt> lines_;
    int64_t settlements_ = 0;  // settlements in the range
    std::string opening_date_;
    int64_t balance_ = 0;
    bool opening_given_ = false;
};

struct FundBalanceRow {
    int64_t id = 0;             // 0 on the line of settlements without an account
    std::string code;
    std::string name;
    std::string kind;
    int64_t opening_cents = 0;
    int64_t inflow_cents = 0;   // signed sum of receipts; reversals net out
    int64_t outflow_cents = 0;  // signed sum of payments; reversals net out
    int64_t balance_cents = 0;  // opening + inflow - outflow
};

} // namespace mirvel
