// The cost check against a real posting history: after receipts, issues,
// returns, transfers, counts, adjustments and reversals the replay agrees
// with every stored balance; a balance altered by hand is found, and a
// cost-adjustment draft made from the difference puts it right.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "doc_api_fixture.h"
#include "documents/cost_recalc.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

class CostCheckApi : public DocApi {
protected:
    CostRecalcResult check(int64_t item = 0, int64_t warehouse = 0) {
        return services().cost_recalc.recalculate(item, warehouse);
    }
    int64_t transfer(int64_t item, const std::string& qty, int64_t from, int64_t to) {
        json b = body("STK_TRF", json::array({line(item, qty, 0)}), 0, from);
        b["target_warehouse_id"] = to;
        return create(b);
    }
    int64_t adjust(int64_t item, int64_t warehouse, int64_t cents) {
        json b = body("CST_ADJ", json::array({json{{"item_id", item}, {"warehouse_id", warehouse},
                                                   {"adjust_cents", cents}, {"adjust_reason", "运费分摊"}}}));
        b["warehouse_id"] = 0;
        return create(b);
    }
    int64_t other(const std::string& kind, const std::string& category, json lines) {
        json b = body(kind, std::move(lines));
        b["biz_category"] = category;
        return create(b);
    }
    HttpResult drafts(json lines) {
        return admin().post("/api/cost-adjustments/drafts", json{{"lines", std::move(lines)}});
    }
};

// Receipts at two prices, an issue, a return, a transfer, counts both ways,
// a purchase return, a cost adjustment, other receipts (one a gift worth
// nothing) and issues, and reversals of an issue, a return, a transfer and a
// count: the replay ends where the balances are.
TEST_F(CostCheckApi, MixedHistoryHasNoDifference) {
    post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    post("PUR_IN", json::array({line(apple, "3", 1500)}), supplier);
    post("SAL_OUT", json::array({line(apple, "4", 3000)}), customer);
    const int64_t sales_return = post("SAL_RET", json::array({line(apple, "1", 3000)}), customer);
    const int64_t moved = transfer(apple, "3", 1, wh2);
    const int64_t count_loss = post("STK_CNT", json::array({line(apple, "6", 0)}));       // book 7
    post("STK_CNT", json::array({line(apple, "4", 0)}), 0, wh2);                          // book 3: a gain
    post("PUR_RET", json::array({line(apple, "1", 900)}), supplier);
    adjust(apple, 1, 300);
    other("OTH_IN", "OTHER", json::array({line(rice, "5", 200)}));
    other("OTH_IN", "GIFT", json::array({line(rice, "2", 0)}));
    other("OTH_OUT", "USAGE", json::array({line(rice, "1.5", 0)}));
    const int64_t wh2_sale = post("SAL_OUT", json::array({line(apple, "2", 3000)}), customer, wh2);
    ASSERT_EQ(reverse(wh2_sale).status, 200);
    ASSERT_EQ(reverse(sales_return).status, 200);
    ASSERT_EQ(reverse(moved).status, 200);
    ASSERT_EQ(reverse(count_loss).status, 200);
    post("SAL_OUT", json::array({line(apple, "3", 3000), line(apple, "1", 3000)}), customer);
    post("SAL_OUT", json::array({line(rice, "0.25", 500)}), customer);
    // Every kind of ledger row the history should have made is there.
    EXPECT_EQ(text("SELECT group_concat(biz_type, ',') FROM (SELECT DISTINCT biz_type FROM stock_ledger "
                   "ORDER BY biz_type);"),
              "CST_ADJ,OTH_IN,OTH_OUT,PUR_IN,PUR_RET,REVERSE,SAL_OUT,SAL_RET,STK_CNT_IN,STK_CNT_OUT,"
              "STK_CNT_OUT_REVERSE,STK_TRF,STK_TRF_IN,STK_TRF_IN_REVERSE");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_ledger WHERE amount_cents = 0;"), 1);  // the gift

    const CostRecalcResult all = check();
    EXPECT_EQ(all.ledger_rows, scalar("SELECT COUNT(*) FROM stock_ledger;"));
    EXPECT_EQ(all.item_count, 3);  // apple in both warehouses, rice in one
    EXPECT_EQ(all.difference_count, 0);
    EXPECT_TRUE(all.differences.empty());
    for (int64_t item : {apple, rice}) {
        for (int64_t wh : {int64_t{1}, wh2, int64_t{-1}}) EXPECT_EQ(check(item, wh).difference_count, 0);
    }
    expect_refusal(drafts(json::array({json{{"item_id", apple}, {"warehouse_id", 1}}})),
                   {400, "NO_DIFFERENCE", "该商品与仓库没有成本差异"}, "nothing to adjust");
}

// The replay rules one by one. Each story posts through the API for an item
// of its own, then changes the stored value of one ledger row and its
// balance by the same 10 cents, so ledger and balance still agree: a row the
// replay revalues (issues, transfers, counts, returns, reversals that undo a
// revalued row) shows the change as a difference, a row it keeps (receipts,
// purchase returns at their price, adjustments, reversals that bring stock
// back) does not. Posting and replay share the valuation rules, so without a
// change there is never a difference, even where an increase at the average
// goes beyond the value on hand.
TEST_F(CostCheckApi, ReplayRevaluesWhatPostingValuedAtTheAverage) {
    using History = std::function<void(int64_t item)>;
    struct Case {
        const char* label;
        History history;
        std::string altered;      // biz_type of the row changed by hand; "" for none
        int64_t warehouse;        // of that row and of the pair checked
        int64_t book_amount;      // the pair's value as posted
        int64_t amount_diff;      // replay - book after the change; 0: no difference
    };
    auto receive = [&](int64_t item, const std::string& qty, int64_t price) {
        post("PUR_IN", json::array({line(item, qty, price)}), supplier);
    };
    auto count = [&](int64_t item, const std::string& qty) {
        return post("STK_CNT", json::array({line(item, qty, 0)}));
    };
    auto sales_return = [&](int64_t item, const std::string& qty) {
        return post("SAL_RET", json::array({line(item, qty, 3000)}), customer);
    };
    const std::vector<Case> cases = {
        {"an issue is revalued at the average",
         [&](int64_t i) { receive(i, "10", 1000); post("SAL_OUT", json::array({line(i, "4", 3000)}), customer); },
         "SAL_OUT", 1, 6000, -10},
        {"a receipt keeps its stored value", [&](int64_t i) { receive(i, "10", 1000); }, "PUR_IN", 1, 10000, 0},
        {"a transfer's receipt takes the value replayed for its issue",
         [&](int64_t i) { receive(i, "10", 1000); transfer(i, "3", 1, wh2); }, "STK_TRF_IN", wh2, 3000, -10},
        {"a count gain is revalued at the average", [&](int64_t i) { receive(i, "10", 1000); count(i, "12"); },
         "STK_CNT_IN", 1, 12000, -10},
        {"a count loss is revalued at the average", [&](int64_t i) { receive(i, "10", 1000); count(i, "8"); },
         "STK_CNT_OUT", 1, 8000, -10},
        {"a sales return comes back at the average",
         [&](int64_t i) { receive(i, "10", 1000); sales_return(i, "2"); }, "SAL_RET", 1, 12000, -10},
        {"a purchase return keeps its own price",
         [&](int64_t i) { receive(i, "10", 1000); post("PUR_RET", json::array({line(i, "2", 900)}), supplier); },
         "PUR_RET", 1, 8200, 0},
        {"a cost adjustment keeps its value", [&](int64_t i) { receive(i, "10", 1000); adjust(i, 1, 300); },
         "CST_ADJ", 1, 10300, 0},
        {"reversing a return takes back the value replayed for it",
         [&](int64_t i) { receive(i, "10", 1000); ASSERT_EQ(reverse(sales_return(i, "2")).status, 200); },
         "REVERSE", 1, 10000, -10},
        {"reversing an issue keeps the value it restored",
         [&](int64_t i) {
             receive(i, "10", 1000);
             ASSERT_EQ(reverse(post("SAL_OUT", json::array({line(i, "4", 3000)}), customer)).status, 200);
         },
         "REVERSE", 1, 10000, 0},
        {"reversing a count gain takes back the value replayed for it",
         [&](int64_t i) { receive(i, "10", 1000); ASSERT_EQ(reverse(count(i, "12")).status, 200); },
         "STK_CNT_IN_REVERSE", 1, 10000, -10},
        {"a return beyond the stock on hand comes back at the full average",
         [&](int64_t i) { receive(i, "1", 100); sales_return(i, "3"); }, "", 1, 400, 0},
        {"a count gain beyond the stock on hand at the full average",
         [&](int64_t i) { receive(i, "1", 100); count(i, "5"); }, "", 1, 500, 0},
    };
    int n = 0;
    int64_t transferred = 0;
    for (const Case& c : cases) {
        ++n;
        const int64_t item = add_item("Z" + std::to_string(n), "核对品" + std::to_string(n));
        c.history(item);
        if (c.altered == "STK_TRF_IN") transferred = item;
        EXPECT_EQ(balance(c.warehouse, item).amount_cents, c.book_amount) << c.label;
        EXPECT_EQ(check(item).difference_count, 0) << c.label << ": as posted";
        if (!c.altered.empty()) {
            const std::string id = std::to_string(item);
            exec("UPDATE stock_ledger SET amount_cents = amount_cents + 10 WHERE item_id = " + id +
                 " AND biz_type = '" + c.altered + "';");
            exec("UPDATE stock_balance SET amount_cents = amount_cents + 10 WHERE item_id = " + id +
                 " AND warehouse_id = " + std::to_string(c.warehouse) + ";");
        }
        const CostRecalcResult r = check(item);
        if (c.amount_diff == 0) {
            EXPECT_EQ(r.difference_count, 0) << c.label;
            continue;
        }
        ASSERT_EQ(r.difference_count, 1) << c.label;
        EXPECT_EQ(r.differences[0].warehouse_id, c.warehouse) << c.label;
        EXPECT_EQ(r.differences[0].qty_diff, 0) << c.label;
        EXPECT_EQ(r.differences[0].amount_diff_cents, c.amount_diff) << c.label;
        EXPECT_EQ(r.qty_difference_count, 0) << c.label;
    }
    // Checked in the receiving warehouse alone, the transfer's issue is not
    // read, so its receipt keeps the value stored.
    ASSERT_NE(transferred, 0);
    EXPECT_EQ(check(transferred, wh2).difference_count, 0);
    EXPECT_EQ(check(transferred, 1).difference_count, 0);
}

// Under the net cost basis a purchase return leaves at its net amount, and
// the check agrees with it.
TEST_F(CostCheckApi, NetBasisPurchaseReturnHasNoDifference) {
    exec("UPDATE app_setting SET value = 'NET' WHERE key = 'cost_basis';");
    const int64_t pear = add_item("A002", "梨", 1, 1300);
    json in = line(pear, "3", 11300);
    in["price_includes_tax"] = true;
    post("PUR_IN", json::array({in}), supplier);
    json out = line(pear, "1", 11300);
    out["price_includes_tax"] = true;
    post("PUR_RET", json::array({out}), supplier);
    ASSERT_EQ(balance(1, pear), (Balance{20000, 20000}));
    EXPECT_EQ(check().difference_count, 0);
}

// A balance changed behind the ledger's back is found; a draft made from the
// difference and approved brings the book back to the replay.
TEST_F(CostCheckApi, HandAlteredBalanceIsFoundAndAdjusted) {
    post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    post("SAL_OUT", json::array({line(apple, "4", 3000)}), customer);
    post("PUR_IN", json::array({line(rice, "4", 250)}), supplier);
    ASSERT_EQ(check().difference_count, 0);

    exec("UPDATE stock_balance SET amount_cents = amount_cents + 77 WHERE warehouse_id = 1 AND item_id = " +
         std::to_string(apple) + ";");
    const CostRecalcResult found = check();
    ASSERT_EQ(found.difference_count, 1);
    EXPECT_EQ(found.qty_difference_count, 0);
    const CostRecalcRow& row = found.differences[0];
    EXPECT_EQ(row.item_id, apple);
    EXPECT_EQ(row.item_code, "A001");
    EXPECT_EQ(row.item_name, "苹果");
    EXPECT_EQ(row.warehouse_id, 1);
    EXPECT_EQ(row.warehouse_name, "主仓库");
    EXPECT_EQ(row.book_qty, 60000);
    EXPECT_EQ(row.replay_qty, 60000);
    EXPECT_EQ(row.book_amount_cents, 6077);
    EXPECT_EQ(row.replay_amount_cents, 6000);
    EXPECT_EQ(row.qty_diff, 0);
    EXPECT_EQ(row.amount_diff_cents, -77);
    EXPECT_EQ(check(rice, 0).difference_count, 0);

    // A quantity difference is a matter for a stock count; one bad element
    // saves nothing of the request.
    exec("UPDATE stock_balance SET qty = qty + 10000 WHERE item_id = " + std::to_string(rice) + ";");
    EXPECT_EQ(check().qty_difference_count, 1);
    const std::string before = state();
    expect_refusal(drafts(json::array({json{{"item_id", apple}, {"warehouse_id", 1}},
                                       json{{"item_id", rice}, {"warehouse_id", 1}}})),
                   {400, "QTY_DIFF", "数量差异请使用盘点单处理"}, "a quantity difference");
    EXPECT_EQ(state(), before);
    exec("UPDATE stock_balance SET qty = qty - 10000 WHERE item_id = " + std::to_string(rice) + ";");

    const HttpResult made = drafts(json::array({json{{"item_id", apple}, {"warehouse_id", 1}}}));
    ASSERT_EQ(made.status, 200) << made.body;
    const int64_t id = made.json().at("id").get<int64_t>();
    EXPECT_EQ(made.json().at("doc_no").get<std::string>().rfind("CBTZ", 0), 0u);
    const json d = detail(id);
    EXPECT_EQ(d.at("doc_type"), "CST_ADJ");
    EXPECT_EQ(d.at("status"), "DRAFT");
    EXPECT_EQ(d.at("warehouse_id"), 1);
    ASSERT_EQ(d.at("lines").size(), 1u);
    EXPECT_EQ(d.at("lines")[0].at("adjust_cents"), -77);
    EXPECT_EQ(d.at("lines")[0].at("adjust_reason"), "成本重算差异");

    ASSERT_EQ(approve(id, 0).status, 200);
    EXPECT_EQ(balance(1, apple), (Balance{60000, 6000}));
    // The book now holds the value the replay gave, and the check says so.
    EXPECT_EQ(check().difference_count, 0);
}

// A difference, an adjustment made from it, approval, and the check again:
// nothing left to adjust, also after later postings. Reversing the
// adjustment brings the difference back; editing the draft's reason keeps it
// the check's own, changing its amount makes it a hand-made adjustment that
// counts like any other. The difference comes about in two ways: an issue
// stored at a wrong cost (ledger and balance agree), and a balance edited
// behind the ledger's back.
TEST_F(CostCheckApi, AdjustmentFromTheCheckClosesTheDifference) {
    const struct {
        const char* label;
        const char* ledger_sql;  // applied to the item's SAL_OUT row; "" for none
        int64_t diff;            // replay - book that results
    } cases[] = {
        {"issue stored 25 cents too cheap", "amount_cents = amount_cents + 25", -25},
        {"balance edited alone", "", 40},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ++n;
        const int64_t item = add_item("K" + std::to_string(n), "核对" + std::to_string(n));
        const std::string id_text = std::to_string(item);
        post("PUR_IN", json::array({line(item, "10", 1000)}), supplier);
        post("SAL_OUT", json::array({line(item, "4", 3000)}), customer);
        if (*c.ledger_sql) {
            exec(std::string("UPDATE stock_ledger SET ") + c.ledger_sql + " WHERE item_id = " + id_text +
                 " AND biz_type = 'SAL_OUT';");
        }
        exec("UPDATE stock_balance SET amount_cents = amount_cents - (" + std::to_string(c.diff) +
             ") WHERE warehouse_id = 1 AND item_id = " + id_text + ";");
        ASSERT_EQ(check(item).difference_count, 1);
        EXPECT_EQ(check(item).differences[0].amount_diff_cents, c.diff);

        const json pick = json::array({json{{"item_id", item}, {"warehouse_id", 1}}});
        const HttpResult made = drafts(pick);
        ASSERT_EQ(made.status, 200) << made.body;
        const int64_t adjustment = made.json().at("id").get<int64_t>();
        ASSERT_EQ(approve(adjustment, 0).status, 200);
        EXPECT_EQ(balance(1, item), (Balance{60000, 6000}));
        EXPECT_EQ(check(item).difference_count, 0);
        expect_refusal(drafts(pick), {400, "NO_DIFFERENCE", "该商品与仓库没有成本差异"}, "again");

        post("SAL_OUT", json::array({line(item, "1", 3000)}), customer);
        post("PUR_IN", json::array({line(item, "2", 1300)}), supplier);
        EXPECT_EQ(check(item).difference_count, 0) << "after later postings";

        ASSERT_EQ(reverse(adjustment).status, 200);
        ASSERT_EQ(check(item).difference_count, 1);
        EXPECT_EQ(check(item).differences[0].amount_diff_cents, c.diff) << "the reversal brings it back";
    }

    // Drafts edited before approval: the same amount with another reason
    // still closes the difference; another amount is the user's own.
    const int64_t item = add_item("K9", "核对9");
    post("PUR_IN", json::array({line(item, "10", 1000)}), supplier);
    exec("UPDATE stock_balance SET amount_cents = amount_cents + 30 WHERE item_id = " + std::to_string(item) + ";");
    auto edited_draft = [&](int64_t cents, const std::string& reason) {
        const HttpResult made = drafts(json::array({json{{"item_id", item}, {"warehouse_id", 1}}}));
        EXPECT_EQ(made.status, 200) << made.body;
        const int64_t id = made.json().at("id").get<int64_t>();
        json b = body("CST_ADJ", json::array({json{{"item_id", item}, {"warehouse_id", 1}, {"adjust_cents", cents},
                                                   {"adjust_reason", reason}}}));
        b["warehouse_id"] = 0;
        b["version"] = 0;
        const HttpResult put = admin().put("/api/documents/" + std::to_string(id), b);
        EXPECT_EQ(put.status, 200) << put.body;
        return id;
    };
    ASSERT_EQ(approve(edited_draft(-30, "月末核对"), 1).status, 200);
    EXPECT_EQ(check(item).difference_count, 0);

    exec("UPDATE stock_balance SET amount_cents = amount_cents + 30 WHERE item_id = " + std::to_string(item) + ";");
    ASSERT_EQ(approve(edited_draft(-10, "手工调整"), 1).status, 200);
    ASSERT_EQ(check(item).difference_count, 1);
    EXPECT_EQ(check(item).differences[0].amount_diff_cents, -30) << "book and replay both moved by 10";
}

} // namespace
