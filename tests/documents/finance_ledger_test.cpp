// The fund ledger and account balances over settlements: opening lines,
// running balances, reversals netting out, and the period bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/migrations.h"
#include "documents/settlement.h"
#include "gen/fund_account.h"
#include "support/paths.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// Each test gets a freshly migrated database in its own temporary directory, creates accounts and
// settlements in it, and compares what ledger() and account_balances() return with figures worked
// out by hand. Both services work on the one Db, so rows a test writes with plain SQL show up in
// their answers too. Amounts are whole cents; direction 1 is money received and -1 money paid, and
// each ledger balance is the previous one plus income minus expense.
class FundLedger : public ::testing::Test {
protected:
    // The tables must exist before the services are used, so migration comes first. Removing
    // account 1 matters for the figures: left in place, it would add a row to account_balances(),
    // and tests that count those rows would fail.
    void SetUp() override {
        dir_ = temp_dir("fund-ledger");
        db_ = std::make_unique<Db>(dir_ / "app.db", 2);
        migrate(*db_);
        accounts_ = std::make_unique<gen::FundAccountService>(*db_);
        settlements_ = std::make_unique<SettlementService>(*db_);
        // The migrations seed a cash account; these stories bring their own.
        accounts_->remove(1);
    }
    // Releases in reverse order of creation: the services go before the Db they were built on, and
    // the Db goes before its directory is deleted, since some platforms refuse to delete a file
    // that is still open.
    void TearDown() override {
        settlements_.reset();
        accounts_.reset();
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    SettlementService& svc() { return *settlements_; }

    // Returns the id the database assigned, which the tests pass on to settle() and ledger().
    // Accounts that don't care about their position share sort order 0.
    int64_t account(const std::string& code, int64_t opening_cents, int64_t sort_order = 0) {
        gen::FundAccountRow row;
        row.code = code;
        row.name = "账户" + code;
        row.kind = "BANK";
        row.opening_cents = opening_cents;
        row.sort_order = sort_order;
        return accounts_->create(row).id;
    }

    // Goes through the real create(), so the settlement gets a generated number. The partner,
    // method and operator are fixed because the tests read them back from ledger lines.
    SettlementRow settle(int64_t account_id, int direction, int64_t amount, const std::string& date) {
        SettlementCreateInput in;
        in.direction = direction;
        in.partner_key = "T:散客";
        in.partner_name = "散客";
        in.amount_cents = amount;
        in.account_id = account_id;
        in.method = "CASH";
        in.settled_on = date;
        in.operator_name = "小王";
        return svc().create(in);
    }

    // A settlement from before fund accounts existed (account 0), or one a
    // database holds from before entry bounded amounts.
    void legacy_settlement(int64_t id, int direction, int64_t amount, const std::string& date,
                           int64_t account_id = 0) {
        // Writes the row directly, bypassing create() and its checks and numbering. The caller
        // picks the id, which must not collide with one already in the table, and the number is
        // built from it: id 11 becomes OLD-11.
        db_->write([&](sqlite3* c) {
            Stmt(c, "INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, "
                    "settled_on, created_at, account_id) VALUES (?, ?, ?, 'T:旧', '旧', ?, ?, 'x', ?);")
                .bind(1, id)
                .bind(2, "OLD-" + std::to_string(id))
                .bind(3, int64_t{direction})
                .bind(4, amount)
                .bind(5, date)
                .bind(6, account_id)
                .run();
        });
    }

    // Protected rather than private because each TEST_F body is a subclass and uses these two
    // directly. Being declared first, the Db is also the last of the members to be destroyed.
    std::unique_ptr<Db> db_;
    std::unique_ptr<gen::FundAccountService> accounts_;

private:
    std::filesystem::path dir_;
    std::unique_ptr<SettlementService> settlements_;
};

// The expected values of one ledger line, limited to the fields expect_lines() compares. An
// opening line has direction 0 and nothing in either amount column, only a balance.
struct Line {
    bool opening;
    std::string date, note;
    int direction;
    int64_t income, expense, balance;
};

void expect_lines(const std::vector<FundLedgerRow>& got, const std::vector<Line>& want, const std::string& label) {
    // Stops here on a length mismatch, since the loop would otherwise index past the shorter
    // vector. It leaves only this helper, so the calling test carries on with its next check.
    ASSERT_EQ(got.size(), want.size()) << label;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].opening, want[i].opening) << label << " #" << i;
        EXPECT_EQ(got[i].settled_on, want[i].date) << label << " #" << i;
        EXPECT_EQ(got[i].note, want[i].note) << label << " #" << i;
        EXPECT_EQ(got[i].direction, want[i].direction) << label << " #" << i;
        EXPECT_EQ(got[i].income_cents, want[i].income) << label << " #" << i;
        EXPECT_EQ(got[i].expense_cents, want[i].expense) << label << " #" << i;
        EXPECT_EQ(got[i].balance_cents, want[i].balance) << label << " #" << i;
    }
}

// Opening 100.00, received 30.00 on the 5th, paid 10.00 on the 10th.
TEST_F(FundLedger, OpeningLineAndRunningBalanceOverAPeriod) {
    const int64_t bank = account("B1", 10000);
    settle(bank, 1, 3000, "2026-01-05");
    settle(bank, -1, 1000, "2026-01-10");

    // The receipt of the 5th falls before the period, so it is folded into the opening line: 10000
    // + 3000 = 13000. That line carries the start date of the period.
    expect_lines(svc().ledger(bank, "2026-01-06", "2026-01-31"),
                 {{true, "2026-01-06", "期初余额", 0, 0, 0, 13000}, {false, "2026-01-10", "", -1, 0, 1000, 12000}},
                 "from the 6th");
    expect_lines(svc().ledger(bank, "2026-01-05", "2026-01-31"),
                 {{true, "2026-01-05", "期初余额", 0, 0, 0, 10000},
                  {false, "2026-01-05", "", 1, 3000, 0, 13000},
                  {false, "2026-01-10", "", -1, 0, 1000, 12000}},
                 "from the 5th: the start date itself is in the period");
    // Without a start date the opening line has an empty date and shows the account's own opening
    // amount. The payment of the 10th is past the end and is left out.
    expect_lines(svc().ledger(bank, "", "2026-01-09"),
                 {{true, "", "期初余额", 0, 0, 0, 10000}, {false, "2026-01-05", "", 1, 3000, 0, 13000}},
                 "no start, end inclusive");
    // A period without settlements still yields its opening line, here 10000 + 3000 - 1000 =
    // 12000.
    expect_lines(svc().ledger(bank, "2026-02-01", ""), {{true, "2026-02-01", "期初余额", 0, 0, 0, 12000}},
                 "empty period");

    const std::vector<FundLedgerRow> lines = svc().ledger(bank, "", "");
    ASSERT_EQ(lines.size(), 3u);
    // The number carries the settlement date followed by a counter, so the first receipt of
    // 2026-01-05 ends in 0001.
    EXPECT_EQ(lines[1].settle_no, "SK20260105-0001");
    EXPECT_EQ(lines[1].partner_name, "散客");
    EXPECT_EQ(lines[1].method, "CASH");
    EXPECT_EQ(lines[1].operator_name, "小王");
    // The opening line stands for no settlement, so its settlement fields stay empty.
    EXPECT_EQ(lines[0].settle_no, "");
    EXPECT_EQ(lines[0].method, "");
}

// A reversal shows its amount negated in the column of the settlement it
// reverses, so the column and the balance agree; same-date lines keep id
// order.
TEST_F(FundLedger, ReversalMovesTheBalanceBack) {
    const int64_t bank = account("B1", 0);
    // Both receipts share a date on purpose, so that only their ids decide which comes first.
    const SettlementRow first = settle(bank, 1, 3000, "2020-01-02");
    const SettlementRow second = settle(bank, 1, 500, "2020-01-02");
    const SettlementRow reversal = svc().reverse(first.id);
    // The reversal is dated the day it is made, not the day of the receipt, so the expected date
    // has to be taken from the clock. The first ten characters are the date part.
    const std::string today = now_text().substr(0, 10);

    expect_lines(svc().ledger(bank, "", ""),
                 {{true, "", "期初余额", 0, 0, 0, 0},
                  {false, "2020-01-02", "", 1, 3000, 0, 3000},
                  {false, "2020-01-02", "", 1, 500, 0, 3500},
                  {false, today, "撤销 SK20200102-0001", 1, -3000, 0, 500}},
                 "receipt, receipt, reversal of the first");
    // Index 0 is the opening line, so index 2 is the second receipt; this pins the order of the
    // two same-date lines.
    EXPECT_EQ(svc().ledger(bank, "", "")[2].settle_no, second.settle_no);
    EXPECT_EQ(reversal.operator_name, "小王");

    const std::vector<FundBalanceRow> balances = svc().account_balances("");
    // One row only: the seeded account is gone and no settlement lacks an account. The reversal
    // lowers the inflow instead of adding to the outflow.
    ASSERT_EQ(balances.size(), 1u);
    EXPECT_EQ(balances[0].inflow_cents, 500);  // 3000 + 500 - 3000
    EXPECT_EQ(balances[0].balance_cents, 500);
    // Before the reversal's day the receipt still counts.
    EXPECT_EQ(svc().account_balances("2020-01-02")[0].balance_cents, 3500);
}

// All accounts together start from the openings of the accounts not
// deleted and list every settlement, those without an account included;
// account 0 lists only the latter; an unknown account is refused.
TEST_F(FundLedger, AllAccountsAndUnassignedSettlements) {
    const int64_t a = account("A", 10000);
    const int64_t b = account("B", 2000);
    const int64_t gone = account("G", 99900);
    // Deleted while no settlement names it. Its 99900 must then be missing from the combined
    // opening, which is 10000 + 2000 = 12000.
    accounts_->remove(gone);
    settle(a, 1, 700, "2026-01-03");
    settle(b, -1, 200, "2026-01-04");
    // Inserted last but dated first, so it has to be sorted to the top by date.
    legacy_settlement(11, 1, 50, "2026-01-02");

    // An account id of -1 asks for all accounts. The balance runs 12000 + 50 + 700 - 200 = 12550.
    expect_lines(svc().ledger(-1, "", ""),
                 {{true, "", "期初余额", 0, 0, 0, 12000},
                  {false, "2026-01-02", "", 1, 50, 0, 12050},
                  {false, "2026-01-03", "", 1, 700, 0, 12750},
                  {false, "2026-01-04", "", -1, 0, 200, 12550}},
                 "all accounts");
    expect_lines(svc().ledger(0, "", ""),
                 {{true, "", "期初余额", 0, 0, 0, 0}, {false, "2026-01-02", "", 1, 50, 0, 50}}, "no account");
    // Start and end on the same day still include that day; the earlier lines form the opening,
    // 12000 + 50 + 700 = 12750.
    expect_lines(svc().ledger(-1, "2026-01-04", "2026-01-04"),
                 {{true, "2026-01-04", "期初余额", 0, 0, 0, 12750}, {false, "2026-01-04", "", -1, 0, 200, 12550}},
                 "one day of all accounts");
    // A deleted account's own ledger is still readable.
    expect_lines(svc().ledger(gone, "", ""), {{true, "", "期初余额", 0, 0, 0, 99900}}, "deleted account");

    // Caught by hand because both the error code and the message are checked.
    try {
        svc().ledger(424242, "", "");
        ADD_FAILURE() << "an unknown account was accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "NOT_FOUND");
        EXPECT_STREQ(e.what(), "资金账户不存在");
    }
}

// Balances as of a date: inclusive, disabled accounts kept, deleted ones
// left out, accounts in sort order, the unassigned line only when due.
TEST_F(FundLedger, AccountBalancesAsOfADate) {
    // Created first but sorted second, so the expected order can't come from the ids.
    const int64_t late = account("L", 100, 2);
    const int64_t early = account("E", 5000, 1);
    settle(early, 1, 300, "2026-02-10");
    settle(early, -1, 120, "2026-02-11");
    settle(late, -1, 100, "2026-02-11");
    // Disables the account directly in the table; its row must still appear in every case below.
    db_->write([&](sqlite3* c) {
        Stmt(c, "UPDATE fund_account SET status = 0 WHERE id = ?;").bind(1, late).run();
    });
    legacy_settlement(21, -1, 40, "2026-02-12");

    // One expected balance row. Id 0 stands for the settlements without an account.
    struct Want {
        int64_t id, inflow, outflow, balance;
    };
    struct Case {
        const char* as_of;
        std::vector<Want> rows;
    };
    // Each date adds one day's movements: 5000 + 300 = 5300 on the 10th, then 5300 - 120 = 5180
    // and 100 - 100 = 0 on the 11th. The unassigned row has no opening amount, so it shows -40,
    // and it appears only from the 12th. An empty date sets no limit.
    const std::vector<Case> cases = {
        {"2026-02-09", {{early, 0, 0, 5000}, {late, 0, 0, 100}}},
        {"2026-02-10", {{early, 300, 0, 5300}, {late, 0, 0, 100}}},
        {"2026-02-11", {{early, 300, 120, 5180}, {late, 0, 100, 0}}},
        {"2026-02-12", {{early, 300, 120, 5180}, {late, 0, 100, 0}, {0, 0, 40, -40}}},
        {"", {{early, 300, 120, 5180}, {late, 0, 100, 0}, {0, 0, 40, -40}}},
    };
    for (const Case& c : cases) {
        const std::vector<FundBalanceRow> got = svc().account_balances(c.as_of);
        ASSERT_EQ(got.size(), c.rows.size()) << c.as_of;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.rows[i].id) << c.as_of << " #" << i;
            EXPECT_EQ(got[i].inflow_cents, c.rows[i].inflow) << c.as_of << " #" << i;
            EXPECT_EQ(got[i].outflow_cents, c.rows[i].outflow) << c.as_of << " #" << i;
            EXPECT_EQ(got[i].balance_cents, c.rows[i].balance) << c.as_of << " #" << i;
        }
    }
    const std::vector<FundBalanceRow> all = svc().account_balances("");
    EXPECT_EQ(all[0].code, "E");
    EXPECT_EQ(all[0].kind, "BANK");
    EXPECT_EQ(all[0].opening_cents, 5000);
    // The unassigned row comes last and has a fixed name and kind with no code.
    EXPECT_EQ(all[2].name, "未指定账户");
    EXPECT_EQ(all[2].kind, "OTHER");
    EXPECT_EQ(all[2].code, "");

    // An account a settlement names can be disabled but not deleted.
    EXPECT_THROW(accounts_->remove(early), AppError);
}

// Running balances beyond 64 bits are refused, never wrapped into a wrong
// figure: a payment of the largest amount out of an empty account, then
// two cents more.
TEST_F(FundLedger, BalancesBeyond64BitsAreRefused) {
    const int64_t bank = account("B1", 0);
    // 0 - INT64_MAX is still representable, being one above the smallest 64-bit value, so this
    // ledger must be answered.
    legacy_settlement(9001, -1, INT64_MAX, "2026-01-02", bank);
    const std::vector<FundLedgerRow> one = svc().ledger(bank, "", "");
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[1].expense_cents, INT64_MAX);
    EXPECT_EQ(one[1].balance_cents, -INT64_MAX);
    // Two cents, because one more would land exactly on the smallest 64-bit value and still fit.
    legacy_settlement(9002, -1, 2, "2026-01-03", bank);
    // The two starts overflow at different places: with no start both payments are period lines,
    // while from 2026-01-03 the first is already in the opening balance and the second is
    // subtracted from it.
    for (const std::string& from : {std::string(), std::string("2026-01-03")}) {
        try {
            svc().ledger(bank, from, "");
            ADD_FAILURE() << "a balance below the 64-bit range was answered, from " << from;
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), "AMOUNT_OVERFLOW") << from;
        }
    }
}

// A settlement and its allocations are one transaction: a refusal inside it
// leaves no row and no number taken.
TEST_F(FundLedger, RefusalInsideTheTransactionWritesNothing) {
    const int64_t bank = account("B1", 0);
    SettlementCreateInput in;
    in.direction = 1;
    in.partner_key = "T:散客";
    in.amount_cents = 100;
    in.account_id = bank;
    in.method = "CASH";
    in.settled_on = "2026-05-01";
    in.allocations = {{424242, 50}};
    EXPECT_THROW(svc().create(in), AppError);
    in.allocations.clear();
    in.partner_name = "散客";
    // Counter 0001 shows that the refused attempt used up no number for that day.
    EXPECT_EQ(svc().create(in).settle_no, "SK20260501-0001");
    // Only the accepted settlement is stored. The filter value 2 finds nothing, while 1 together
    // with the partner key finds the receipt.
    EXPECT_EQ(svc().list(0, "").size(), 1u);
    EXPECT_EQ(svc().list(2, "").size(), 0u);
    EXPECT_EQ(svc().list(1, "T:散客").size(), 1u);
}

} // namespace
