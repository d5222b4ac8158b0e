// The receivable, payable and fund reports and the dashboard through the
// real server: a statement with a receipt and its reversal, ageing bands at
// their boundaries, merged partners folded, and the fund ledger and balances
// of an account with an opening amount.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/db.h"
#include "reports/report_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// Helpers on top of the fixture's sales history. Those that use the sale need make_history to have
// run first, because they look up its ledger entry by document id.
class FinanceReports : public ReportApi {
protected:
    // Reads the key from the ledger entry, so the tests do not depend on how the key of a
    // registered partner is formed.
    std::string customer_key() {
        return text("SELECT partner_key FROM ar_ap_entry WHERE doc_id = ?;", sale);
    }
    int64_t sale_entry() { return scalar("SELECT id FROM ar_ap_entry WHERE doc_id = ?;", sale); }

    // A receipt from the customer against the sale, on the cash account.
    json receive(int64_t cents, const std::string& on, const std::string& note = "") {
        // The single allocation equals the receipt's amount, so the whole receipt goes against the
        // sale and nothing stays unallocated.
        const HttpResult r = admin().post(
            "/api/settlements", json{{"direction", 1},
                                     {"partner_key", customer_key()},
                                     {"amount_cents", cents},
                                     {"account_id", 1},
                                     {"method", "CASH"},
                                     {"settled_on", on},
                                     {"note", note},
                                     {"allocations", json::array({{{"entry_id", sale_entry()}, {"amount_cents", cents}}})}});
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // The request names no date: a reversal is booked on the day it is made. The reply is the new
    // reversing settlement with its own number and date, not the original one.
    json reverse_settlement(int64_t id) {
        const HttpResult r = admin().post("/api/settlements/" + std::to_string(id) + "/reverse");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    // An opening entry as the opening import writes it (no document).
    void entry(const std::string& key, const std::string& name, int direction, const std::string& biz_date,
               const std::string& due_date, int64_t cents, const std::string& status = "OPEN") {
        // The values are pasted into the SQL, so names and keys must not contain a single quote.
        // The counter gives each entry its own number, X1, X2 and so on, and an empty due date
        // means that none was agreed.
        exec("INSERT INTO ar_ap_entry (doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, "
             "due_date, amount_cents, status, created_at) VALUES (0, 'X" +
             std::to_string(++entries_) + "', '" + (direction == 1 ? "OPENING_AR" : "OPENING_AP") + "', " +
             std::to_string(direction) + ", '" + name + "', '" + key +
             "', '" + biz_date + "', '" + due_date + "', " + std::to_string(cents) + ", '" + status + "', '');");
    }

private:
    // Starts at 0 in every test, since the framework builds a new fixture object for each.
    int entries_ = 0;
};

TEST_F(FinanceReports, StatementWithReceiptAndReversal) {
    make_history();
    const json receipt = receive(1000, "2026-03-05", "现金收讫");
    const json reversal = reverse_settlement(receipt.at("id").get<int64_t>());
    const std::string key = customer_key();

    // The start date leaves the sale out of the lines and puts its 3000 into the opening. The
    // receipt then lowers the balance to 2000 and the reversal raises it back to 3000, so opening
    // and closing agree.
    const HttpResult r = admin().get("/api/reports/statement?partner_key=" + key + "&from=2026-03-04");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("X-Mirvel-Data-Scope"), "ar_ap_since_v7");
    const json s = r.json();
    EXPECT_EQ(s.at("partner_name"), "华东商贸");
    EXPECT_EQ(s.at("direction"), 1);
    EXPECT_EQ(s.at("opening_cents"), 3000);
    EXPECT_EQ(s.at("closing_cents"), 3000);
    EXPECT_EQ(s.at("reverse_count"), 1);
    EXPECT_EQ(s.at("reverse_cents"), 1000);
    // The receipt of 1000 less the reversed 1000.
    EXPECT_EQ(s.at("settle_net_cents"), 0);
    EXPECT_EQ(s.at("data_scope"), "ar_ap_since_v7");
    ASSERT_EQ(s.at("lines").size(), 2u);
    const json& paid = s["lines"][0];
    EXPECT_EQ(paid.at("kind_label"), "收款");
    EXPECT_EQ(paid.at("summary"), "现金收讫");
    EXPECT_EQ(paid.at("decrease_cents"), 1000);
    EXPECT_EQ(paid.at("balance_cents"), 2000);
    const json& back = s["lines"][1];
    EXPECT_EQ(back.at("kind_label"), "收款撤销");
    EXPECT_EQ(back.at("is_reverse"), true);
    EXPECT_EQ(back.at("reverses_no"), receipt.at("settle_no"));
    // The stored note "撤销 <number>" is not repeated after the words.
    EXPECT_EQ(back.at("summary"), "撤销收款（原单 " + receipt.at("settle_no").get<std::string>() + "）");
    EXPECT_EQ(back.at("increase_cents"), 1000);
    EXPECT_EQ(back.at("balance_cents"), 3000);
    // The reversal carries the day of the run, so its date is compared with the reply and not with
    // a literal.
    EXPECT_EQ(back.at("date"), reversal.at("settled_on"));

    // From the start: the sale is a line and the opening is 0.
    const json all = admin().get("/api/reports/statement?partner_key=" + key + "&direction=AR").json();
    EXPECT_EQ(all.at("opening_cents"), 0);
    // The sale, the receipt and the reversal; with no start date nothing is moved into the
    // opening.
    ASSERT_EQ(all.at("lines").size(), 3u);
    EXPECT_EQ(all["lines"][0].at("summary"), "销售出库");
    EXPECT_EQ(all["lines"][0].at("kind_label"), "单据");

    const HttpResult c = admin().get("/api/reports/statement?format=csv&partner_key=" + key + "&from=2026-03-04");
    EXPECT_EQ(c.header("X-Mirvel-Data-Scope"), "ar_ap_since_v7");
    const std::vector<std::string> lines = csv_lines(c);
    // Five lines precede the column heads at index 5. Then come the opening, the two movements,
    // the period totals, the reversals and the net settled amount: 5 + 1 + 1 + 2 + 3 = 12.
    ASSERT_EQ(lines.size(), 12u) << c.body;
    // The partner by its name and code, never its key.
    EXPECT_EQ(lines[1], "筛选条件,往来单位 华东商贸（KH001）；方向 应收；期间 2026-03-04 至 截止不限；仅统计 v7 迁移后审核的单据，已反审核单据不计入；"
                            "撤销收付款按撤销当天入账，标注原单并单列净额");
    EXPECT_EQ(lines[5], "日期,类型,单号,摘要,增加（元）,减少（元）,余额（元）");
    EXPECT_EQ(lines[6], "期初余额,,,,,,30.00");
    EXPECT_EQ(lines[7], "2026-03-05,收款," + receipt.at("settle_no").get<std::string>() + ",现金收讫,0.00,10.00,20.00");
    // A reversal counts as an increase, not as a negative decrease, so both totals are 10.00 and
    // the balance ends where it began.
    EXPECT_EQ(lines[9], "本期合计,,,,10.00,10.00,30.00");
    EXPECT_EQ(lines[10], "其中：撤销收付款,,1 笔,,10.00,,");
    EXPECT_EQ(lines[11], "期间核销净额,,,收款 − 撤销回冲,,0.00,");

    expect_envelope(admin().get("/api/reports/statement"), 400, "INVALID_INPUT", "请指定往来单位");
    expect_envelope(admin().get("/api/reports/statement?partner_key="), 400, "INVALID_INPUT", "请指定往来单位");
    // A typed name nobody used: no lines, the name as typed in downloads.
    const std::vector<std::string> none = csv_lines(admin().get("/api/reports/statement?format=csv&partner_key=T:无名"));
    // The same layout as above without the two movement lines, 12 - 2 = 10.
    ASSERT_EQ(none.size(), 10u);
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // prefix test.
    EXPECT_EQ(none[1].rfind("筛选条件,往来单位 无名；方向 应收；期间 全部期间；", 0), 0u) << none[1];
}

// A partner typed by name has no side of its own: its entries decide. A
// supplier typed by name gets its statement as a payable without asking.
TEST_F(FinanceReports, TypedNameStatementTakesTheSideOfItsEntries) {
    entry("T:房东", "房东", -1, "2026-03-01", "", 30000);
    entry("T:散客", "散客", 1, "2026-03-01", "", 500);
    // With no direction in the query the entries decide, and a name without entries falls back to
    // receivable. A direction that is given wins: asking for the supplier's receivables finds none
    // of its 30000 and closes at 0.
    struct Case {
        std::string query;
        int direction;
        int64_t closing;
    } cases[] = {
        {"partner_key=T:房东", -1, 30000},
        {"partner_key=T:房东&direction=AR", 1, 0},
        {"partner_key=T:散客", 1, 500},
        {"partner_key=T:无名", 1, 0},
    };
    for (const Case& c : cases) {
        const json s = admin().get("/api/reports/statement?" + c.query).json();
        EXPECT_EQ(s.at("direction"), c.direction) << c.query;
        EXPECT_EQ(s.at("closing_cents"), c.closing) << c.query;
    }
    // Printing goes through another route and has to settle on the same side, here payable,
    // without being told.
    const HttpResult print = admin().get("/api/print/render?target_type=REPORT&target_key=statement&partner_key=T:房东");
    ASSERT_EQ(print.status, 200) << print.body;
    EXPECT_EQ(print.json().at("subtitle"), "往来单位 房东；方向 应付；期间 全部期间");
    // Opening entries read as what they are.
    const json lines = admin().get("/api/reports/statement?partner_key=T:房东").json().at("lines");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("summary"), "期初应付");
}

TEST_F(FinanceReports, AgeingBandsAtTheirBoundaries) {
    // Days overdue are the cut-off less the due date. In order the cases are 0 days, no due date,
    // then 1, 30, 31, 60, 61, 90 and 91 days, so both ends of the three middle bands are covered.
    // An entry due on the cut-off day itself, or with no due date, is not yet due.
    struct Case {
        std::string due;
        const char* band;
    } cases[] = {
        {"2025-03-31", "not_due_cents"},  {"", "not_due_cents"},          {"2025-03-30", "d1_30_cents"},
        {"2025-03-01", "d1_30_cents"},    {"2025-02-28", "d31_60_cents"}, {"2025-01-30", "d31_60_cents"},
        {"2025-01-29", "d61_90_cents"},   {"2024-12-31", "d61_90_cents"}, {"2024-12-30", "d90_plus_cents"},
    };
    // One partner per case, with the due date in its key, so that each case gets a row of its own
    // and can be found again below.
    for (const Case& c : cases) entry("T:due " + c.due, "客户" + c.due, 1, "2024-12-01", c.due, 100);
    entry("T:later", "以后", 1, "2025-04-01", "", 100);            // after the cut-off
    entry("T:void", "作废", 1, "2025-01-01", "", 100, "VOIDED");   // voided
    entry("T:pay", "供应商", -1, "2025-01-01", "2025-01-01", 700);  // a payable

    const HttpResult r = admin().get("/api/reports/ar-ap-aging?as_of=2025-03-31&direction=1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("X-Mirvel-Data-Scope"), "ar_ap_since_v7");
    const json rows = r.json();
    // Just the nine cases: the later and the voided entry are left out, and direction=1 leaves out
    // the payable.
    ASSERT_EQ(rows.size(), std::size(cases));
    for (const Case& c : cases) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const json& x) { return x.at("partner_key") == "T:due " + c.due; });
        ASSERT_NE(row, rows.end()) << c.due;
        // Checks the other bands for 0 as well, so an amount counted in two bands would fail.
        for (const char* band : {"not_due_cents", "d1_30_cents", "d31_60_cents", "d61_90_cents", "d90_plus_cents"}) {
            EXPECT_EQ(row->at(band), std::string(band) == c.band ? 100 : 0) << c.due << " " << band;
        }
    }
    // Without a direction both come, the payable first by its size.
    const json both = admin().get("/api/reports/ar-ap-aging?as_of=2025-03-31").json();
    // The payable adds one row and, with 700 against 100 for each of the others, sorts to the top.
    ASSERT_EQ(both.size(), std::size(cases) + 1);
    EXPECT_EQ(both[0].at("direction"), -1);
    EXPECT_EQ(admin().get("/api/reports/ar-ap-aging?as_of=2025-03-31&direction=AP").json().size(), 1u);
    // An empty as_of gives no rows. It is not the same as leaving the parameter out, which still
    // reports what is open.
    EXPECT_EQ(admin().get("/api/reports/ar-ap-aging?as_of=").json(), json::array());

    const std::vector<std::string> lines = csv_lines(admin().get("/api/reports/ar-ap-aging?as_of=2025-03-31&format=csv"));
    // Six lines up to the column heads, the payable, the nine cases and two totals lines: 7 + 9 +
    // 2 = 18.
    ASSERT_EQ(lines.size(), 7u + std::size(cases) + 2);
    EXPECT_EQ(lines[1], "筛选条件,方向 全部；截止日 2025-03-31；仅统计 v7 迁移后审核的单据；按截止日时点还原：业务日期晚于截止日不计入，"
                        "核销按核销日期还原");
    // After the name and the side come the total and the five bands. This entry is 89 days overdue
    // at the cut-off, so its 7.00 stands in the band of 61 to 90 days.
    EXPECT_EQ(lines[6], "供应商,应付,7.00,0.00,0.00,0.00,7.00,0.00");

    // Receivables and payables are never added up together: without a
    // direction each has its own totals line, in both files.
    struct Totals {
        std::string query;
        std::vector<std::string> last;
    };
    // Nine entries of 1.00, two in each band except the last, which has one.
    const std::string receivable = "应收合计,,9.00,2.00,2.00,2.00,2.00,1.00";
    const std::string payable = "应付合计,,7.00,0.00,0.00,0.00,7.00,0.00";
    // When the query picks one side there is a single totals line, and its label does not name the
    // side.
    const Totals totals[] = {
        {"", {receivable, payable}},
        {"&direction=1", {"合计,,9.00,2.00,2.00,2.00,2.00,1.00"}},
        {"&direction=AP", {"合计,,7.00,0.00,0.00,0.00,7.00,0.00"}},
    };
    for (const Totals& t : totals) {
        const std::string path = "/api/reports/ar-ap-aging?as_of=2025-03-31" + t.query;
        const std::vector<std::string> csv = csv_lines(admin().get(path + "&format=csv"));
        const std::vector<std::string> xlsx = xlsx_lines(admin().get(path + "&format=xlsx"));
        for (const auto& [format, got] : {std::pair{"csv", csv}, std::pair{"xlsx", xlsx}}) {
            ASSERT_GE(got.size(), t.last.size()) << t.query << " " << format;
            // Takes as many lines from the end as are expected; the size check above keeps the
            // start of the range inside the vector.
            const std::vector<std::string> tail(got.end() - static_cast<std::ptrdiff_t>(t.last.size()), got.end());
            EXPECT_EQ(tail, t.last) << t.query << " " << format;
            // Data rows have the side in their second column, after a comma, while totals lines
            // begin with their label. An extra totals line above the expected ones would therefore
            // not match.
            EXPECT_NE(got[got.size() - t.last.size() - 1].find(",应"), std::string::npos)
                << t.query << " " << format << ": a data row before the totals";
        }
    }
}

TEST_F(FinanceReports, AgeingAndDashboardFoldMergedPartners) {
    make_history();
    // A second customer with its own sale, then merged into the first.
    const int64_t branch = add_customer("KH002", "华东商贸分号");
    dated("SAL_OUT", "2026-03-03", json::array({line(apple, "1", 2000)}), branch);
    // The merge comes after the branch's sale and touches only the partner row. The reports
    // therefore have to follow merged_into to bring that sale to the first customer.
    exec("UPDATE partner SET merged_into = " + std::to_string(customer) + " WHERE id = " + std::to_string(branch) + ";");
    entry("T:散客", "散客甲", 1, "2026-03-03", "", 500);

    const json d = admin().get("/api/reports/dashboard?today=2026-03-03").json();
    EXPECT_EQ(d.at("as_of"), "2026-03-03");
    EXPECT_EQ(d.at("month_start"), "2026-03-01");
    // Sales are 3000 from the history plus 2000 from the branch, and the profit is 5000 - 3300 =
    // 1700. The opening entry of 500 is a debt but no sale, so it shows up only among the debtors,
    // with partner id 0 because its name was merely typed.
    EXPECT_EQ(d.at("today"), (json{{"cost_cents", 3300},
                                   {"net_cents", 5000},
                                   {"profit_cents", 1700},
                                   {"return_cents", 0},
                                   {"sales_cents", 5000}}));
    // Both sales fall on this day and the month has no others so far, so the two blocks are equal.
    EXPECT_EQ(d.at("month"), d.at("today"));
    EXPECT_EQ(d.at("stock_value_cents"), 1100);
    EXPECT_EQ(d.at("top_debtors"), json::array({{{"name", "华东商贸"}, {"outstanding_cents", 5000}, {"partner_id", customer}},
                                                {{"name", "散客甲"}, {"outstanding_cents", 500}, {"partner_id", 0}}}));
    // One day later the daily figures start again from 0 while the month keeps its 5000.
    const json next = admin().get("/api/reports/dashboard?today=2026-03-04").json();
    EXPECT_EQ(next.at("today").at("sales_cents"), 0);
    EXPECT_EQ(next.at("month").at("sales_cents"), 5000);
    EXPECT_EQ(admin().get("/api/reports/dashboard?today=").json().at("month_start"), "");

    const json aging = admin().get("/api/reports/ar-ap-aging?direction=1&as_of=2026-03-31").json();
    // Two rows, not three: the branch is folded into the surviving customer, and the typed name
    // stays on its own.
    ASSERT_EQ(aging.size(), 2u) << aging.dump();
    EXPECT_EQ(aging[0].at("partner_key"), "P:" + std::to_string(customer));
    EXPECT_EQ(aging[0].at("partner_name"), "华东商贸");
    EXPECT_EQ(aging[0].at("total_cents"), 5000);
    // A settlement after the cut-off leaves the entry open; one before it
    // reduces it, and its reversal gives it back.
    const json receipt = receive(1000, "2026-03-10");
    // The cut-off includes its own day: one day before the receipt the full 5000 is open, on the
    // day itself 4000. The customer stays in first place because 4000 is still more than the other
    // partner's 500.
    EXPECT_EQ(admin().get("/api/reports/ar-ap-aging?direction=1&as_of=2026-03-09").json()[0].at("total_cents"), 5000);
    EXPECT_EQ(admin().get("/api/reports/ar-ap-aging?direction=1&as_of=2026-03-10").json()[0].at("total_cents"), 4000);
    reverse_settlement(receipt.at("id").get<int64_t>());
    // No as_of here, because the reversal is dated on the day of the run and an earlier cut-off
    // would not include it yet.
    EXPECT_EQ(admin().get("/api/reports/ar-ap-aging?direction=1").json()[0].at("total_cents"), 5000);
}

TEST_F(FinanceReports, FundLedgerAndBalances) {
    make_history();
    // Account 1 is the one that receive() pays into. Its balance then runs 50000, plus 2500 is
    // 52500, less the payment of 300 is 52200, less the reversed 2500 is 49700.
    exec("UPDATE fund_account SET opening_cents = 50000 WHERE id = 1;");
    const json receipt = receive(10000 / 4, "2026-03-05");  // 25.00 against the 30.00 sale
    reverse_settlement(receipt.at("id").get<int64_t>());
    // A payment whose note a user began with "撤销" is a payment all the same.
    exec("INSERT INTO settlement (settle_no, direction, partner_key, partner_name, amount_cents, settled_on, note, "
         "created_at, account_id, method) VALUES ('FK-1', -1, 'T:房东', '房东', 300, '2026-03-06', '撤销押金', '', 1, "
         "'');");

    const json rows = admin().get("/api/reports/fund-ledger?account_id=1&from=2026-03-01").json();
    ASSERT_EQ(rows.size(), 4u) << rows.dump();
    EXPECT_EQ(rows[0].at("direction_text"), "期初");
    // The opening is a row made for the report, not a settlement, and takes the start date of the
    // query as its date.
    EXPECT_EQ(rows[0].at("settled_on"), "2026-03-01");
    EXPECT_EQ(rows[0].at("balance_cents"), 50000);
    EXPECT_EQ(rows[1].at("direction_text"), "收款");
    EXPECT_EQ(rows[1].at("balance_cents"), 52500);
    EXPECT_EQ(rows[1].at("method_text"), "现金");
    // Ordered by date: the payment of 03-06 comes before today's reversal.
    EXPECT_EQ(rows[2].at("direction_text"), "付款");
    EXPECT_EQ(rows[2].at("method_text"), "未记录");
    // The reversal of a receipt is a negative receipt: the column of its
    // type, and the running balance, agree.
    EXPECT_EQ(rows[3].at("direction_text"), "撤销收款");
    EXPECT_EQ(rows[3].at("income_cents"), -2500);
    EXPECT_EQ(rows[3].at("expense_cents"), 0);
    EXPECT_EQ(rows[3].at("balance_cents"), 49700);

    const std::vector<std::string> lines = csv_lines(admin().get("/api/reports/fund-ledger?account_id=1&format=csv"));
    // The column heads and four rows: this download has no title or filter lines in front, unlike
    // the statement.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "日期,单号,类型,往来单位,结算方式,经办人,摘要,收入（元）,支出（元）,余额（元）");
    // Without a start date the opening row has no date. Its income and expense cells are blank and
    // not 0.00, since it is no movement.
    EXPECT_EQ(lines[1], ",,期初,,未记录,,期初余额,,,500.00");
    EXPECT_EQ(lines[3], "2026-03-06,FK-1,付款,房东,未记录,,撤销押金,0.00,3.00,522.00");
    const std::string reversal_tail = ",-25.00,0.00,497.00";
    // Recognises the reversal by its type and its amounts, because its date and number come from
    // the run. The length test comes first so that the subtraction cannot wrap below zero.
    const auto ends_with_reversal = [&](const std::string& line) {
        return line.size() > reversal_tail.size() &&
               line.compare(line.size() - reversal_tail.size(), reversal_tail.size(), reversal_tail) == 0 &&
               line.find(",撤销收款,") != std::string::npos;
    };
    EXPECT_TRUE(ends_with_reversal(lines[4])) << lines[4];
    const std::vector<std::string> sheet = xlsx_lines(admin().get("/api/reports/fund-ledger?account_id=1&format=xlsx"));
    ASSERT_FALSE(sheet.empty());
    EXPECT_TRUE(ends_with_reversal(sheet.back())) << sheet.back();

    // A well-formed id without an account gives 404, while text that is not a number is refused as
    // bad input with the parameter's name.
    expect_envelope(admin().get("/api/reports/fund-ledger?account_id=99"), 404, "NOT_FOUND", "资金账户不存在");
    expect_envelope(admin().get("/api/reports/fund-ledger?account_id=x"), 400, "INVALID_INPUT", "参数格式不正确: account_id");
    EXPECT_EQ(admin().get("/api/reports/fund-ledger").json().size(), 1u);  // no settlement without an account
    // The word "all" has to be asked for: leaving account_id out does not bring the three
    // settlements, as the line above shows.
    EXPECT_EQ(admin().get("/api/reports/fund-ledger?account_id=all").json().size(), 4u);

    // The cut-off takes in the receipt of that same day but neither the later payment nor the
    // reversal, so the balance is 50000 + 2500 = 52500.
    const json balances = admin().get("/api/reports/fund-balances?as_of=2026-03-05").json();
    ASSERT_GE(balances.size(), 1u);
    EXPECT_EQ(balances[0].at("kind_text"), "现金");
    EXPECT_EQ(balances[0].at("inflow_cents"), 2500);
    EXPECT_EQ(balances[0].at("balance_cents"), 52500);
    const std::vector<std::string> b = csv_lines(admin().get("/api/reports/fund-balances?format=csv"));
    // A minimum only, because further accounts may follow; the cash account is the first row after
    // the heads.
    ASSERT_GE(b.size(), 7u);
    EXPECT_EQ(b[1], "筛选条件,截至 今天；期初 + 累计收入 − 累计支出");
    EXPECT_EQ(b[5], "账户编码,账户名称,类型,期初（元）,累计收入（元）,累计支出（元）,余额（元）");
    // Up to today the reversal cancels the receipt within income, giving 0.00 and not an expense.
    // Opening 500.00 less the 3.00 payment is 497.00, the same balance on which the ledger ends.
    EXPECT_EQ(b[6], "CASH,现金,现金,500.00,0.00,3.00,497.00");
}

} // namespace
