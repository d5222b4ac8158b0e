// The open balance kept per partner key equals the sum of that key's open
// entries after every kind of history that writes entries: postings,
// returns, settlements and their reversal, document reversals, opening
// entries, merges. And the credit check weighs exactly that sum.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "documents/settlement.h"
#include "engine_fixture.h"

namespace mirvel {
namespace {

using test::EngineTest;
using test::U;
using test::line;

// Tools for building a history: sell books an entry, pay settles it through the settlement
// service, and mismatches compares the kept balances with the entries. They are public because the
// histories are plain lambdas that receive the fixture as an argument.
class OpenBalanceTest : public EngineTest {
public:
    void SetUp() override {
        EngineTest::SetUp();
        // Enough stock that no sale below runs short. It also books a payable to the supplier, so
        // mismatches has a key in the other direction to compare in all the histories.
        receive(apple, 1000 * U, 100);
    }

    SavedDoc sell(int64_t partner, int64_t units, int64_t price, const char* kind = "SAL_OUT") {
        // The final true confirms the credit warning, so a history is not stopped by a limit.
        return engine().save_and_approve(doc(kind, {line(apple, units * U, price)}, partner), true);
    }
    // Expects one entry per document. Opening entries all carry doc_id 0, so they cannot be looked
    // up this way.
    int64_t entry_of(int64_t doc_id) { return scalar("SELECT id FROM ar_ap_entry WHERE doc_id = ?;", doc_id); }
    SettlementRow pay(int64_t doc_id, int64_t cents) {
        SettlementCreateInput in;
        in.direction = 1;
        in.amount_cents = cents;
        in.account_id = 1;
        in.method = "CASH";
        // The allocation takes the whole receipt, so no part of the payment is left unassigned to
        // an entry.
        in.allocations.push_back({entry_of(doc_id), cents});
        return SettlementService(db()).create(in);
    }

    // Keys whose kept balance differs from the sum of their open entries.
    int64_t mismatches() {
        // The full join keeps keys found on one side only, and COALESCE reads the absent side as
        // 0. A leftover balance row of 0 is therefore fine, while a leftover of 500, or an open
        // entry without a balance row, counts as a mismatch.
        return scalar(
            "SELECT COUNT(*) FROM (SELECT partner_key, direction, SUM(amount_cents - settled_cents) AS owed "
            "FROM ar_ap_entry WHERE status IN ('OPEN', 'PARTIAL') GROUP BY partner_key, direction) e "
            "FULL JOIN partner_open_balance b USING (partner_key, direction) "
            "WHERE COALESCE(e.owed, 0) <> COALESCE(b.open_cents, 0);");
    }
};

struct History {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::function<void(OpenBalanceTest&)> run;
    int64_t used_cents;  // what the customer's family owes afterwards
};

class OpenBalanceHistories : public OpenBalanceTest, public ::testing::WithParamInterface<History> {};

TEST_P(OpenBalanceHistories, KeptBalanceEqualsOpenEntries) {
    GetParam().run(*this);
    EXPECT_EQ(mismatches(), 0);
    // The credit check reads the kept balances: a limit of 0.01 over what is
    // owed lets 0.01 pass and warns at 0.02, naming exactly what is owed.
    const int64_t used = GetParam().used_cents;
    // With 2800 owed the limit becomes 2801: a sale of 2 would reach 2802 and is warned about, a
    // sale of 1 reaches 2801 exactly and passes.
    exec("UPDATE partner SET credit_limit_cents = " + std::to_string(used + 1) + " WHERE id = " +
         std::to_string(customer));
    std::string message;
    // The refused sale must leave nothing owed, or the sale of 1 further down would no longer fit
    // under the limit.
    EXPECT_EQ(test::error_code(
                  [&] { engine().save_and_approve(doc("SAL_OUT", {line(apple, U, 2)}, customer), false); }, &message),
              "CREDIT_LIMIT_WARNING");
    // Builds two decimals by hand so that zeros stay: 800 becomes 8, then 0 and 0, giving 8.00.
    const std::string owed = std::to_string(used / 100) + "." + std::to_string(used % 100 / 10) +
                             std::to_string(used % 10);
    // The words before the figure and the comma after it pin the whole number, so 8.00 cannot
    // match inside 18.00.
    EXPECT_NE(message.find("已占用 " + owed + "，"), std::string::npos) << message;
    EXPECT_NO_THROW(engine().save_and_approve(doc("SAL_OUT", {line(apple, U, 1)}, customer), false));
    EXPECT_EQ(mismatches(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenBalanceHistories,
    ::testing::Values(
        History{"sales_and_a_return",
                [](OpenBalanceTest& t) {
                    t.sell(t.customer, 2, 1000);
                    t.sell(t.customer, 3, 500);
                    // The return counts against the sales: 2000 + 1500 - 700 leaves 2800.
                    t.sell(t.customer, 1, 700, "SAL_RET");
                },
                2000 + 1500 - 700},
        History{"partial_and_full_settlements",
                [](OpenBalanceTest& t) {
                    const SavedDoc a = t.sell(t.customer, 2, 1000);
                    const SavedDoc b = t.sell(t.customer, 3, 500);
                    // Leaves 800 of 2000 open. The other sale is paid in full, so its entry drops
                    // out of the open sum and its share of the balance must fall to 0.
                    t.pay(a.id, 1200);  // PARTIAL
                    t.pay(b.id, 1500);  // SETTLED
                },
                800},
        History{"settlement_reversed",
                [](OpenBalanceTest& t) {
                    const SavedDoc a = t.sell(t.customer, 2, 1000);
                    const SettlementRow s = t.pay(a.id, 2000);
                    SettlementService(t.db()).reverse(s.id);
                },
                2000},
        History{"document_reversed",
                [](OpenBalanceTest& t) {
                    t.sell(t.customer, 2, 1000);
                    const SavedDoc b = t.sell(t.customer, 4, 1000);
                    t.engine().reverse(b.id, -1);
                },
                2000},
        History{"approved_draft",
                [](OpenBalanceTest& t) {
                    const SavedDoc d = t.engine().save_draft(t.doc("SAL_OUT", {line(t.apple, 5 * U, 300)}, t.customer));
                    // The draft is booked on approval, and 5 units at 300 must count once, not
                    // once for each step.
                    t.engine().approve(d.id, true, -1);
                },
                1500},
        History{"opening_entries_and_payables",
                [](OpenBalanceTest& t) {
                    const std::string c = std::to_string(t.customer);
                    // Written with plain SQL, past the engine, so the kept balance has to follow
                    // changes to the table itself. 9000 less 1000 settled gives the 8000 expected;
                    // the payable of 7000 has the other direction and does not use up the
                    // customer's credit.
                    t.exec("INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_key, partner_name, "
                           "biz_date, amount_cents, settled_cents, status, created_at, opening) VALUES "
                           "(9001, 0, 'QC1', 'OPENING_AR', 1, 'P:" + c + "', 'x', '2024-01-01', 9000, 1000, 'PARTIAL', 'x', 1),"
                           "(9002, 0, 'QC2', 'OPENING_AR', 1, 'C:" + c + "', 'x', '2024-01-01', 500, 0, 'OPEN', 'x', 1),"
                           "(9003, 0, 'QC3', 'OPENING_AP', -1, 'P:" + c + "', 'x', '2024-01-01', 7000, 0, 'OPEN', 'x', 1);");
                    t.receive(t.apple, U, 100);  // a payable to the supplier
                    // Deleting an open entry must take its 500 off the balance of its key.
                    t.exec("DELETE FROM ar_ap_entry WHERE id = 9002;");
                },
                8000},
        History{"merged_customer",
                [](OpenBalanceTest& t) {
                    t.sell(t.customer, 1, 1000);
                    const SavedDoc b = t.sell(t.customer2, 3, 1000);
                    t.pay(b.id, 500);
                    // The merge changes only the partner row. The 2500 still open stays under the
                    // second customer's key, so the credit check has to add up the keys of the
                    // whole family: 1000 + 2500 + 300 = 3800.
                    t.exec("UPDATE partner SET merged_into = " + std::to_string(t.customer) + " WHERE id = " +
                           std::to_string(t.customer2));
                    // After the merge, the branch's entries are still its own
                    // keys; a new sale to the branch counts for the family too.
                    t.sell(t.customer2, 1, 300);
                },
                1000 + 2500 + 300},
        History{"entry_moved_between_keys",
                [](OpenBalanceTest& t) {
                    const SavedDoc a = t.sell(t.customer2, 2, 1000);
                    // Key and amount change in one statement: the old key must lose the old 2000
                    // and the new key gain the new 2500. Applying just the difference of 500 would
                    // leave both keys wrong.
                    t.exec("UPDATE ar_ap_entry SET partner_key = 'P:" + std::to_string(t.customer) +
                           "', amount_cents = 2500 WHERE doc_id = " + std::to_string(a.id));
                },
                2500}),
    [](const ::testing::TestParamInfo<History>& info) { return std::string(info.param.name); });

} // namespace
} // namespace mirvel
