// GET /api/stock/balances and GET /api/stock/ledger through the real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "doc_api_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

class StockApi : public DocApi {};

// Balances come by item code, then warehouse code; an emptied balance
// stays listed, a deleted item's only while it holds stock, marked deleted.
TEST_F(StockApi, BalancesListLiveItemsInCodeOrder) {
    const int64_t gone = add_item("B001", "旧品");
    const int64_t emptied = add_item("B002", "清空的旧品");
    post("PUR_IN", json::array({line(rice, "2.5", 400), line(apple, "5", 100), line(gone, "1", 100),
                                line(emptied, "1", 100)}),
         supplier);
    json t = body("STK_TRF", json::array({line(apple, "2", 0)}));
    t["target_warehouse_id"] = wh2;
    create(t);
    post("SAL_OUT", json::array({line(rice, "2.5", 900), line(emptied, "1", 900)}), customer);
    services().item.remove(gone);
    services().item.remove(emptied);

    const HttpResult r = admin().get("/api/stock/balances");
    ASSERT_EQ(r.status, 200) << r.body;
    const json want = json::array({
        json{{"item_id", apple}, {"item_code", "A001"}, {"item_name", "苹果"}, {"unit", "件"},
             {"warehouse_code", "MAIN"}, {"warehouse_name", "主仓库"}, {"qty", "3"}, {"amount_cents", 300}},
        json{{"item_id", apple}, {"item_code", "A001"}, {"item_name", "苹果"}, {"unit", "件"},
             {"warehouse_code", "WH2"}, {"warehouse_name", "二号仓"}, {"qty", "2"}, {"amount_cents", 200}},
        json{{"item_id", gone}, {"item_code", "B001"}, {"item_name", "旧品（已删除）"}, {"unit", "件"},
             {"warehouse_code", "MAIN"}, {"warehouse_name", "主仓库"}, {"qty", "1"}, {"amount_cents", 100}},
        json{{"item_id", rice}, {"item_code", "R001"}, {"item_name", "大米"}, {"unit", "千克"},
             {"warehouse_code", "MAIN"}, {"warehouse_name", "主仓库"}, {"qty", "0"}, {"amount_cents", 0}},
    });
    EXPECT_EQ(r.json(), want);

    // The service's own filters.
    EXPECT_EQ(services().stock.balances(wh2, 0, false).size(), 1u);
    EXPECT_EQ(services().stock.balances(0, apple, false).size(), 2u);
    EXPECT_EQ(services().stock.balances(0, 0, true).size(), 3u);
    EXPECT_EQ(services().stock.balances(1, rice, true).size(), 0u);
}

// The ledger newest first, for all items or one, quantities as text, each
// row carrying the cost basis in force; reversal rows are listed too.
TEST_F(StockApi, LedgerNewestFirstWithCostBasis) {
    post("PUR_IN", json::array({line(apple, "5", 100), line(rice, "4", 250)}), supplier);
    const int64_t sale = post("SAL_OUT", json::array({line(rice, "2.5", 900)}), customer);
    ASSERT_EQ(reverse(sale).status, 200);

    const HttpResult all = admin().get("/api/stock/ledger");
    ASSERT_EQ(all.status, 200) << all.body;
    const json rows = all.json();
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> seen;
    for (const json& r : rows) {
        seen.push_back(r.at("biz_type").get<std::string>() + ":" + r.at("item_code").get<std::string>() + ":" +
                       r.at("qty").get<std::string>() + ":" + r.at("amount_cents").dump());
        EXPECT_EQ(r.at("cost_basis"), "INCLUSIVE");
        EXPECT_EQ(r.at("cost_basis_changed_at"), "");
        EXPECT_EQ(r.at("warehouse_name"), "主仓库");
        EXPECT_EQ(r.at("warehouse_code"), "MAIN");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"REVERSE:R001:2.5:625", "SAL_OUT:R001:-2.5:-625", "PUR_IN:R001:4:1000",
                                              "PUR_IN:A001:5:500"}));
    EXPECT_EQ(rows[1].at("doc_no"), "XSCK20260302-0001");
    EXPECT_GT(rows[0].at("id").get<int64_t>(), rows[1].at("id").get<int64_t>());

    EXPECT_EQ(admin().get("/api/stock/ledger?item_id=0").json(), rows);
    const json apples = admin().get("/api/stock/ledger?item_id=" + std::to_string(apple)).json();
    ASSERT_EQ(apples.size(), 1u);
    EXPECT_EQ(apples[0].at("item_code"), "A001");

    SystemSettings next = services().setting.load();
    next.cost_basis = "NET";
    services().setting.update(next);
    const json after = admin().get("/api/stock/ledger").json();
    ASSERT_EQ(after.size(), 4u);
    for (const json& r : after) {
        EXPECT_EQ(r.at("cost_basis"), "NET");
        EXPECT_FALSE(r.at("cost_basis_changed_at").get<std::string>().empty());
    }
}

// A page of the ledger holds at most 200 rows, the newest.
TEST_F(StockApi, LedgerAnswerIsCappedAt200) {
    const int64_t receipt = post("PUR_IN", json::array({line(apple, "1", 100)}), supplier);
    // 250 further rows written straight into the ledger under the same document.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
         "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty, "
         "amount_cents, created_at) SELECT 9000000000000000 + i, " + std::to_string(receipt) +
         ", i, 'PUR_IN', '2026-03-02 00:00:00', 1, " + std::to_string(apple) + ", 10000, 1, 'x' FROM n;");
    const json rows = admin().get("/api/stock/ledger").json();
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows[0].at("id").get<int64_t>(), 9000000000000250);
    EXPECT_EQ(rows[199].at("id").get<int64_t>(), 9000000000000051);
    EXPECT_EQ(admin().get("/api/stock/ledger?item_id=" + std::to_string(apple)).json(), rows);
}

} // namespace

namespace {

// What a deleted item, or any item in a deleted warehouse, still holds may
// only be written off, whatever the negative-stock setting and also when a
// draft made before the delete is approved: a count lies between 0 and the
// book quantity, an other issue takes at most what is held. A refusal
// changes nothing; a write-off within the holding goes through.
TEST_F(StockApi, DeletedStockIsOnlyWrittenOff) {
    const int64_t gone = add_item("D001", "旧品", 7);  // kilograms, three decimals
    const int64_t far = add_item("F001", "远仓品");
    post("PUR_IN", json::array({line(gone, "8", 500)}), supplier);
    post("PUR_IN", json::array({line(far, "3", 200)}), supplier, wh2);
    const int64_t count_draft = draft("STK_CNT", json::array({line(gone, "20", 500)}));
    const int64_t issue_draft = draft("OTH_OUT", json::array({line(far, "4", 0)}), 0, wh2);
    ASSERT_EQ(admin().del("/api/items/" + std::to_string(gone)).status, 200);
    ASSERT_EQ(admin().del("/api/warehouses/" + std::to_string(wh2)).status, 200);

    const Refusal item_gain{400, "INVALID_INPUT", "已删除的商品只能盘减"};
    const Refusal warehouse_gain{400, "INVALID_INPUT", "已删除的仓库只能盘减"};
    const Refusal too_much{400, "STOCK_INSUFFICIENT", ""};
    const std::string before = state();
    for (const char* negative : {"0", "1"}) {
        exec(std::string("UPDATE app_setting SET value = '") + negative + "' WHERE key = 'allow_negative_stock';");
        const struct Case {
            const char* what;
            json request;
            Refusal refusal;
        } cases[] = {
            {"a count above the book", body("STK_CNT", json::array({line(gone, "20", 500)})), item_gain},
            {"a count just above", body("STK_CNT", json::array({line(gone, "8.001", 500)})), item_gain},
            {"a count of the deleted warehouse above", body("STK_CNT", json::array({line(far, "4", 200)}), 0, wh2),
             warehouse_gain},
            {"a second line above what the first left",
             body("STK_CNT", json::array({line(gone, "5", 0), line(gone, "6", 0)})), item_gain},
            {"an issue beyond the holding", body("OTH_OUT", json::array({line(gone, "9", 0)})), too_much},
            {"an issue beyond the deleted warehouse's", body("OTH_OUT", json::array({line(far, "4", 0)}), 0, wh2),
             too_much},
        };
        for (const Case& c : cases) {
            expect_refusal(admin().post("/api/documents", c.request), c.refusal, std::string(c.what) + " " + negative);
        }
        expect_refusal(approve(count_draft, version_of(count_draft)), item_gain, std::string("draft count ") + negative);
        expect_refusal(approve(issue_draft, version_of(issue_draft)), too_much, std::string("draft issue ") + negative);
        EXPECT_EQ(state(), before) << negative;
    }

    // Within the holding: counted down, then issued to nothing.
    post("STK_CNT", json::array({line(gone, "8", 0), line(gone, "5", 0)}));
    EXPECT_EQ(balance(1, gone), (Balance{50000, 2500}));
    post("OTH_OUT", json::array({line(gone, "5", 0)}));
    post("STK_CNT", json::array({line(far, "0", 0)}), 0, wh2);
    EXPECT_EQ(balance(1, gone), (Balance{0, 0}));
    EXPECT_EQ(balance(wh2, far), (Balance{0, 0}));
}

} // namespace
