// Money bounds at entry (unit price, line and document amounts, settlements)
// and sums that can never wrap: a total
// that leaves 64 bits answers a clear error, never 500 and never a figure.
#include <gtest/gtest.h>

#include <string>

#include "doc_api_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

constexpr int64_t kPriceCap = 1'000'000'000'000;
constexpr int64_t kAmountCap = 100'000'000'000'000;
const Refusal kOutOfRange{400, "INVALID_INPUT", "金额超出允许范围"};

struct EntryCase {
    const char* name;
    json lines;  // receipt lines of apple (whole units, no tax) and rice (three decimals)
    bool accepted;
};

class AmountLimits : public DocApi {
protected:
    json apple_line(const std::string& qty, int64_t price) { return line(apple, qty, price); }
    json rice_line(const std::string& qty, int64_t price) { return line(rice, qty, price); }
};

TEST_F(AmountLimits, GoodsEntryTable) {
    const int64_t taxed = add_item("T001", "含税品", 1, 1300);
    const EntryCase cases[] = {
        {"price at the cap", json::array({line(apple, "1", kPriceCap)}), true},
        {"price one cent above", json::array({line(apple, "1", kPriceCap + 1)}), false},
        {"price near 64 bits", json::array({line(apple, "1", INT64_MAX)}), false},
        {"line at the amount cap", json::array({line(apple, "100", kPriceCap)}), true},
        {"line above the amount cap", json::array({line(rice, "100.001", kPriceCap)}), false},
        {"document at the cap", json::array({line(apple, "50", kPriceCap), line(apple, "50", kPriceCap)}), true},
        {"document one cent above", json::array({line(apple, "100", kPriceCap), line(apple, "1", 1)}), false},
        // 13 % on top of a price without tax: what the partner owes counts too.
        {"owed above the cap", json::array({json{{"item_id", taxed}, {"qty", "90"}, {"price_cents", kPriceCap},
                                                 {"price_includes_tax", false}}}),
         false},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = state();
        const HttpResult r = admin().post("/api/documents", body("PUR_IN", c.lines, supplier));
        if (c.accepted) {
            EXPECT_EQ(r.status, 200) << r.body;
        } else {
            expect_refusal(r, kOutOfRange, c.name);
            EXPECT_EQ(state(), before) << "a refusal writes nothing";
        }
    }
}

// The largest price entry takes keeps every list, later receipts and the
// reversal working.
TEST_F(AmountLimits, LargestPriceLeavesListsAndReversalsWorking) {
    const int64_t id = post("PUR_IN", json::array({line(apple, "100", kPriceCap)}), supplier);
    ASSERT_NE(id, 0);
    post("PUR_IN", json::array({line(apple, "100", kPriceCap)}), supplier);
    EXPECT_EQ(admin().get("/api/documents?doc_type=PUR_IN&page=1&page_size=20").status, 200);
    EXPECT_EQ(admin().get("/api/stock/balances").status, 200);
    EXPECT_EQ(admin().get("/api/ar-ap?direction=-1").status, 200);
    EXPECT_EQ(reverse(id, version_of(id)).status, 200);
    EXPECT_EQ(admin().get("/api/documents?doc_type=PUR_IN&page=1&page_size=20").status, 200);
}

TEST_F(AmountLimits, Settlements) {
    const int64_t cash = scalar("SELECT id FROM fund_account ORDER BY id LIMIT 1;");
    const auto settlement = [&](int64_t amount) {
        return admin().post("/api/settlements", json{{"direction", 1},
                                                     {"partner_key", "C:" + std::to_string(customer)},
                                                     {"amount_cents", amount},
                                                     {"account_id", cash},
                                                     {"method", "CASH"},
                                                     {"settled_on", "2026-03-02"}});
    };
    EXPECT_EQ(settlement(kAmountCap).status, 200);
    expect_refusal(settlement(kAmountCap + 1), kOutOfRange, "settlement above the cap");
}

// Documents at the cap, more of them than 64 bits can total (or amounts a
// database got before the caps): the list says so instead of answering 500
// or a wrapped figure. Narrower filters still answer.
TEST_F(AmountLimits, TotalsBeyondSixtyFourBitsAnswerAClearError) {
    const auto insert = [&](const std::string& values) {
        db().write_raw([&](sqlite3* c) {
            exec_sql(c,
                     "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, status, "
                     "total_amount_cents, created_at) " + values + ";");
        });
    };
    insert("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 92234) "
           "SELECT i, 'CG' || i, 'PUR_IN', '2026-03-01', 1, 'APPROVED', 100000000000000, '2026-03-01 08:00:00' FROM n");
    insert("VALUES (100001, 'OLD1', 'PUR_IN', '2026-02-01', 1, 'APPROVED', 9223372036854775807, '2026-02-01 08:00:00'), "
           "(100002, 'OLD2', 'PUR_IN', '2026-02-02', 1, 'APPROVED', 1, '2026-02-02 08:00:00')");
    const Refusal overflow{400, "AMOUNT_OVERFLOW", "金额合计超出可计算的范围，请缩小查询范围"};
    expect_refusal(admin().get("/api/documents?doc_type=PUR_IN&page=1&page_size=20&date_from=2026-03-01"), overflow,
                   "many documents at the cap");
    expect_refusal(admin().get("/api/documents?doc_type=PUR_IN&page=1&page_size=20&date_to=2026-02-28"), overflow,
                   "amounts stored before the caps");
    const HttpResult narrow = admin().get("/api/documents?doc_type=PUR_IN&page=1&page_size=20&date_to=2026-02-01");
    ASSERT_EQ(narrow.status, 200) << narrow.body;
    EXPECT_EQ(narrow.json().at("total_amount_cents"), INT64_MAX);
}

} // namespace
