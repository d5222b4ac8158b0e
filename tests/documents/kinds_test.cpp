// Kinds table, life cycle, valuation rules and document numbering.
#include <gtest/gtest.h>

#include <climits>

#include "documents/doc_kinds.h"
#include "documents/valuation.h"
#include "engine_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// Quantities here count ten-thousandths of a unit, so 1 * U is 10,000, and amounts are cents.
// value is what qty should cost when it is taken from, or returned to, a balance of bal_qty worth
// bal_amount.
struct AverageCase {
    int64_t qty, bal_qty, bal_amount;
    Flow flow;
    int64_t value;
};

TEST(MovingAverageCost, RoundsHalfUpAndCapsOutflows) {
    // The average is not rounded by itself; the product is divided once. Two of three units worth
    // 100 give 200 / 3 = 66.67, so 67, whereas an average rounded first to 33 would give 66. Five
    // of three come to 166.67: an outflow stops at 100, an inflow becomes 167.
    const AverageCase cases[] = {
        {1 * U, 3 * U, 100, Flow::out, 33},
        {2 * U, 3 * U, 100, Flow::out, 67},
        {3 * U, 3 * U, 100, Flow::out, 100},
        {5 * U, 3 * U, 100, Flow::out, 100},  // capped at what the balance holds
        {5 * U, 3 * U, 100, Flow::in, 167},   // a return at the average is not capped
        {1 * U, 0, 100, Flow::out, 0},         // nothing on hand
        {1 * U, -2 * U, 100, Flow::out, 0},    // negative on hand
        {1 * U, -2 * U, 100, Flow::in, 0},
        {1 * U, 3 * U, 0, Flow::out, 0},       // stock without value
        {1 * U, 1, 100, Flow::out, 100},       // one ten-thousandth on hand
        {0, 3 * U, 100, Flow::out, 0},
        {-1 * U, 3 * U, 100, Flow::out, 0},
        {1, 2, 1, Flow::out, 1},               // exactly a half rounds up
        {1, 3, 1, Flow::out, 0},
        // 128-bit product: 1,000,000 units out of a balance worth ~9.2e18 cents
        {10'000'000'000, 10'000'000'000, INT64_MAX, Flow::out, INT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(moving_average_cost(c.qty, c.bal_qty, c.bal_amount, c.flow), c.value)
            << c.qty << " of " << c.bal_qty << " worth " << c.bal_amount;
    }
}

TEST(MovingAverageCost, RefusesAnIncreaseBeyondSixtyFourBits) {
    // The quotient is about 4.6e18 times 1e10, far outside 64 bits. Flow::in matters: an outflow
    // larger than its balance is capped at the balance's worth, which fits, so it would not reach
    // the refusal.
    EXPECT_EQ(error_code([] { moving_average_cost(10'000'000'000, 1, INT64_MAX / 2, Flow::in); }), "INVALID_INPUT");
}

// price is cents per whole unit while qty is in ten-thousandths, so the amount is qty * price /
// 10,000, rounded to a cent.
struct PriceCase {
    int64_t qty, price, amount;
};

TEST(PriceAmount, RoundsHalfAwayFromZero) {
    // Rounding mirrors around zero: 15000 * 333 / 10,000 is 499.5 and gives 500, and the negative
    // quantity gives -500, so a line and its opposite cancel exactly. In the last row the product
    // is about 9.2e21, too big for 64 bits, although the result of about 9.2e17 fits; the
    // intermediate has to be wider than the result.
    const PriceCase cases[] = {
        {15000, 333, 500},       // 499.5 -> 500
        {2 * U, 1234, 2468},
        {1, 4999, 0},            // 0.4999
        {1, 5000, 1},            // 0.5 -> 1
        {-1, 5000, -1},          // -0.5 -> -1
        {-15000, 333, -500},
        {0, 999, 0},
        {10'000'000'000, 922'337'203'685, 922'337'203'685'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(price_amount_cents(c.qty, c.price), c.amount) << c.qty << " x " << c.price;
    // 1,000,000 units at 9.3e12 cents no longer fits 64 bits.
    EXPECT_EQ(error_code([] { price_amount_cents(10'000'000'000, 9'300'000'000'000); }), "INVALID_INPUT");
    // The sum is one past the largest 64-bit value. Signed overflow is undefined in C++, so the
    // check has to come before the addition, not after it.
    EXPECT_EQ(error_code([] { checked_add(INT64_MAX, 1); }), "INVALID_INPUT");
}

// rate is in hundredths of a percent, so 1300 means 13 %. owed is net plus tax in both modes; with
// an inclusive price that is the amount itself, with an exclusive one the tax comes on top.
struct TaxCase {
    int64_t qty, price, rate;
    bool inclusive;
    int64_t amount, net, tax, owed;
};

TEST(LineAmounts, SplitsTax) {
    // An inclusive price holds its tax, so the divisor is 10,000 + rate: 11300 * 1300 / 11300 =
    // 1300. An exclusive price divides by 10,000: 10000 * 1300 / 10,000 = 1300. After rounding,
    // net and tax must still add up to the cent, as 942 + 57 = 999 does.
    const TaxCase cases[] = {
        {1 * U, 11300, 1300, true, 11300, 10000, 1300, 11300},   // 113.00 incl. 13 %
        {1 * U, 10000, 1300, false, 10000, 10000, 1300, 11300},  // 100.00 plus 13 %
        {1 * U, 10000, 0, true, 10000, 10000, 0, 10000},
        {1 * U, 10000, 0, false, 10000, 10000, 0, 10000},
        {3 * U, 333, 600, true, 999, 942, 57, 999},              // 999 * 600 / 10600 = 56.55 -> 57
        {1 * U, 5, 1000, false, 5, 5, 1, 6},                     // 0.5 -> 1
        {1 * U, 100, 10000, true, 100, 50, 50, 100},
    };
    for (const auto& c : cases) {
        const LineAmounts a = line_amounts(c.qty, c.price, c.rate, c.inclusive);
        EXPECT_EQ(a.amount_cents, c.amount) << c.price << "@" << c.rate;
        EXPECT_EQ(a.net_cents, c.net) << c.price << "@" << c.rate;
        EXPECT_EQ(a.tax_cents, c.tax) << c.price << "@" << c.rate;
        EXPECT_EQ(a.owed_cents(), c.owed) << c.price << "@" << c.rate;
    }
}

TEST(UnitPriceValuation, FollowsTheCostBasis) {
    DocLineInput l;
    l.qty = 15000;
    l.price_cents = 333;
    // Set by hand and different from what quantity times price gives, so the two cost bases cannot
    // pass by returning the same number.
    l.net_cents = 442;
    // The inclusive basis computes 1.5 units at 333 = 499.5, rounded to 500; the net basis takes
    // the line's net_cents as it stands. The stock balance is passed as zero because a value by
    // unit price does not depend on it.
    EXPECT_EQ(amount_by_unit_price(l, 0, 0, CostBasis::inclusive), 500);
    EXPECT_EQ(amount_by_unit_price(l, 0, 0, CostBasis::net), 442);
}

TEST(Kinds, TableDescribesElevenKinds) {
    // ar_ap is 1 for kinds that book receivables and -1 for payables. A return keeps the sign of
    // its side, so SAL_RET is 1 like SAL_OUT, and is_return tells the two apart.
    struct Row {
        const char* code;
        const char* prefix;
        StockKind stock;
        PartnerKind partner;
        int ar_ap;
        bool is_return;
        int is_order;
        const char* convert_to;
        const char* permission;
    };
    // Rows are compared by position, so they must stand in the same order as the definitions;
    // inserting or moving a kind there means doing the same here.
    const Row rows[] = {
        {"SAL_OUT", "XSCK", StockKind::out, PartnerKind::customer, 1, false, 0, "", "document.write"},
        {"PUR_IN", "CGRK", StockKind::in, PartnerKind::supplier, -1, false, 0, "", "document.write"},
        {"PUR_RET", "CGTH", StockKind::out, PartnerKind::supplier, -1, true, 0, "", "document.write"},
        {"SAL_RET", "XSTH", StockKind::in, PartnerKind::customer, 1, true, 0, "", "document.write"},
        {"STK_TRF", "DBD", StockKind::transfer, PartnerKind::none, 0, false, 0, "", "document.write"},
        {"STK_CNT", "PDD", StockKind::count, PartnerKind::none, 0, false, 0, "", "document.write"},
        {"CST_ADJ", "CBTZ", StockKind::cost_adjustment, PartnerKind::none, 0, false, 0, "", "cost.adjust"},
        {"SAL_ORDER", "XSDD", StockKind::none, PartnerKind::customer, 0, false, 1, "SAL_OUT", "document.write"},
        {"PUR_ORDER", "CGDD", StockKind::none, PartnerKind::supplier, 0, false, 1, "PUR_IN", "document.write"},
        {"OTH_IN", "QTRK", StockKind::in, PartnerKind::none, 0, false, 0, "", "document.write"},
        {"OTH_OUT", "QTCK", StockKind::out, PartnerKind::none, 0, false, 0, "", "document.write"},
    };
    const auto& kinds = document_definitions();
    // This has to be an assertion that stops the test: the loop runs to kinds.size() and would
    // read past the end of rows if the definitions were longer.
    ASSERT_EQ(kinds.size(), std::size(rows));
    for (size_t i = 0; i < kinds.size(); ++i) {
        const auto& k = kinds[i];
        const Row& r = rows[i];
        EXPECT_EQ(k.code, r.code);
        EXPECT_EQ(k.prefix, r.prefix) << r.code;
        EXPECT_EQ(k.stock_kind, r.stock) << r.code;
        // Not a column of its own in the expected rows: a kind moves stock exactly when its stock
        // kind is something other than none, which leaves out the two orders.
        EXPECT_EQ(k.moves_stock, r.stock != StockKind::none) << r.code;
        EXPECT_EQ(k.partner_kind, r.partner) << r.code;
        EXPECT_EQ(k.ar_ap_direction, r.ar_ap) << r.code;
        EXPECT_EQ(k.is_return, r.is_return) << r.code;
        EXPECT_EQ(k.is_order, r.is_order) << r.code;
        EXPECT_EQ(k.convert_to, r.convert_to) << r.code;
        EXPECT_EQ(k.permission, r.permission) << r.code;
        EXPECT_FALSE(k.post_hook) << r.code;
        EXPECT_FALSE(k.reverse_hook) << r.code;
        // Compares addresses, not contents: the lookup must hand out the entry of the shared table
        // itself, not a copy.
        EXPECT_EQ(find_document_definition(r.code), &k);
    }
    // Codes match by exact case, and an unknown code gives a null pointer here, while
    // require_document_definition raises an error that names the code.
    EXPECT_EQ(find_document_definition("sal_out"), nullptr);
    EXPECT_EQ(find_document_definition(""), nullptr);
    std::string message;
    EXPECT_EQ(error_code([] { require_document_definition("XYZ"); }, &message), "UNKNOWN_DOC_TYPE");
    EXPECT_EQ(message, "未知单据类型: XYZ");
}

TEST(Kinds, ValuationHooksPerKind) {
    DocLineInput l;
    l.qty = 5 * U;
    // The price makes the rules tell apart: 5 units at 200 are 1000, the average for 5 out of 3
    // worth 100 is 167, and the capped outflow is 100.
    l.price_cents = 200;
    // Balance of 3 worth 100 cents.
    EXPECT_EQ(find_document_definition("SAL_OUT")->cost_hook(l, 3 * U, 100, CostBasis::inclusive), 100);
    EXPECT_EQ(find_document_definition("OTH_OUT")->cost_hook(l, 3 * U, 100, CostBasis::inclusive), 100);
    EXPECT_EQ(find_document_definition("SAL_RET")->cost_hook(l, 3 * U, 100, CostBasis::inclusive), 167);
    // A purchase return leaves stock like a sale but is valued at its own price, so it gives 1000
    // where the cap would give 100.
    EXPECT_EQ(find_document_definition("PUR_RET")->cost_hook(l, 3 * U, 100, CostBasis::inclusive), 1000);
    EXPECT_EQ(find_document_definition("PUR_IN")->cost_hook(l, 3 * U, 100, CostBasis::inclusive), 1000);
    EXPECT_EQ(find_document_definition("OTH_IN")->cost_hook(l, 3 * U, 100, CostBasis::inclusive), 1000);
    // A transfer has no valuation hook, so code that goes through the kinds must test the hook
    // before calling it.
    EXPECT_FALSE(find_document_definition("STK_TRF")->cost_hook);
}

TEST(Lifecycle, OnlyListedTransitionsPass) {
    struct Case {
        DocAction action;
        const char* status;
        const char* refusal;  // "" when allowed
    };
    // The refusal text depends on the action, not on the status it met. The last row shows that
    // statuses are compared by exact case.
    const Case cases[] = {
        {DocAction::approve, "DRAFT", ""},
        {DocAction::approve, "APPROVED", "只有草稿可以审核"},
        {DocAction::approve, "VOIDED", "只有草稿可以审核"},
        {DocAction::update_draft, "DRAFT", ""},
        {DocAction::update_draft, "APPROVED", "只有草稿可以编辑"},
        {DocAction::delete_draft, "DRAFT", ""},
        {DocAction::delete_draft, "VOIDED", "只有草稿可以删除"},
        {DocAction::reverse, "APPROVED", ""},
        {DocAction::reverse, "DRAFT", "只有已审核的单据可以反审核"},
        {DocAction::reverse, "VOIDED", "只有已审核的单据可以反审核"},
        {DocAction::approve, "draft", "只有草稿可以审核"},
    };
    for (const auto& c : cases) {
        std::string message;
        const std::string code = error_code([&] { require_transition(c.action, c.status); }, &message);
        // An empty refusal marks an allowed transition, for which error_code gives an empty string
        // because nothing was thrown.
        if (*c.refusal == 0) {
            EXPECT_EQ(code, "") << c.status;
        } else {
            EXPECT_EQ(code, "INVALID_STATUS") << c.status;
            EXPECT_EQ(message, c.refusal);
        }
    }
    EXPECT_EQ(transition_for(DocAction::approve).to, "APPROVED");
    // Reversal does not lead back to DRAFT: it ends in VOIDED, from which the rows above refuse
    // approval, deletion and a second reversal.
    EXPECT_EQ(transition_for(DocAction::reverse).to, "VOIDED");
}

TEST(CalendarDate, AcceptsRealDatesOnly) {
    // The century rows check the full leap rule: 1900 divides by 100 but not by 400, so it has no
    // 29 February, while 2000 has one. The rest pin the shape: ten characters, zero-padded,
    // dashes, nothing trailing, and no year 0000.
    const std::pair<const char*, bool> cases[] = {
        {"2024-01-15", true},  {"2024-02-29", true},  {"2023-02-29", false}, {"1900-02-29", false},
        {"2000-02-29", true},  {"2024-04-31", false}, {"2024-12-31", true},  {"2024-13-01", false},
        {"2024-00-10", false}, {"2024-01-00", false}, {"2024-1-5", false},   {"20240115", false},
        {"2024/01/15", false}, {"2024-01-1x", false}, {"0000-01-01", false}, {"", false},
        {"2024-01-15 ", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_calendar_date(text), ok) << text;
}

class NumberingTest : public EngineTest {
protected:
    // Runs one allocation in a write transaction of its own, so a number is committed before the
    // next call asks for one; an error inside reaches the caller.
    std::string next(const std::string& prefix, const std::string& date) {
        std::string no;
        db().write([&](sqlite3* c) { no = allocate_doc_no(c, prefix, date); });
        return no;
    }
};

TEST_F(NumberingTest, CountsPerPrefixAndDate) {
    EXPECT_EQ(next("XSCK", "2024-01-15"), "XSCK20240115-0001");
    EXPECT_EQ(next("XSCK", "2024-01-15"), "XSCK20240115-0002");
    EXPECT_EQ(next("CGRK", "2024-01-15"), "CGRK20240115-0001");
    EXPECT_EQ(next("XSCK", "2024-01-16"), "XSCK20240116-0001");
    // next_val holds the last number given out, despite its name: with 9999 stored, the next one
    // is 10000. Four digits are a minimum width, so the number grows to five rather than wrapping
    // or being cut. period_key is the date without its dashes.
    exec("UPDATE doc_seq SET next_val = 9999 WHERE doc_type = 'XSCK' AND period_key = '20240115';");
    EXPECT_EQ(next("XSCK", "2024-01-15"), "XSCK20240115-10000");
}

TEST_F(NumberingTest, RefusesDatesThatAreNotDates) {
    for (const char* bad : {"2024/01/15", "20240115", "2024-02-30", ""}) {
        std::string message;
        EXPECT_EQ(error_code([&] { next("XSCK", bad); }, &message), "INVALID_INPUT") << bad;
        EXPECT_EQ(message, "单据日期格式应为 YYYY-MM-DD");
    }
    // A refused date must not leave a counter row behind, not even for the form without dashes
    // that period_key itself uses.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_seq;"), 0);
}

TEST_F(NumberingTest, RolledBackSaveReturnsItsNumber) {
    EXPECT_EQ(next("XSCK", "2024-01-15"), "XSCK20240115-0001");
    // The allocation takes 0002, then the exception undoes the transaction and the counter with
    // it, so the next save gets 0002 again and the sequence has no gap.
    EXPECT_THROW(db().write([&](sqlite3* c) {
        allocate_doc_no(c, "XSCK", "2024-01-15");
        throw AppError("STOCK_INSUFFICIENT", "x");
    }),
                 AppError);
    EXPECT_EQ(next("XSCK", "2024-01-15"), "XSCK20240115-0002");
}

} // namespace
