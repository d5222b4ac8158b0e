// Pages of the reports that are read whole, through the real server: asked
// with "limit" and "offset", the stock balance, inventory summary, goods
// flow, sales profit and fund ledger answer the rows of the whole answer at
// that place, the count of every row and the sums of every row; without
// "limit" they answer the whole array as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/report_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

class ReportPages : public ReportApi {
protected:
    // Two items in two warehouses, a sale of each, and two receipts into the
    // cash account: every route below has two rows or more.
    void make_trade() {
        make_history();
        dated("PUR_IN", "2026-03-04", json::array({line(rice, "5", 300)}), supplier, wh2);
        dated("PUR_IN", "2026-03-04", json::array({line(rice, "2", 310)}), supplier);
        dated("SAL_OUT", "2026-03-05", json::array({line(rice, "1", 500)}), customer, wh2);
        exec("UPDATE fund_account SET opening_cents = 50000 WHERE id = 1;");
        for (const char* no : {"SK-1", "SK-2"}) {
            exec(std::string("INSERT INTO settlement (settle_no, direction, partner_key, partner_name, amount_cents, "
                             "settled_on, note, created_at, account_id, method) VALUES ('") +
                 no + "', 1, 'T:顾客', '顾客', 700, '2026-03-06', '', '', 1, '');");
        }
    }
};

struct PagedRoute {
    const char* path;
    std::vector<const char*> sums;  // members of the rows the totals add up
};

const std::vector<PagedRoute> kRoutes = {
    {"/api/reports/stock-balance?warehouse_id=0&item_id=0&hide_zero=0", {"amount_cents"}},
    {"/api/reports/inventory-summary?from=2026-03-01&to=2026-03-31",
     {"opening_amount_cents", "in_amount_cents", "out_amount_cents", "adjust_amount_cents", "closing_amount_cents"}},
    {"/api/reports/goods-flow?from=2026-03-01&to=2026-03-31", {"in_amount_cents", "out_amount_cents", "adjust_amount_cents"}},
    {"/api/reports/sales-profit?from=2026-03-01&to=2026-03-31", {"revenue_cents", "cost_cents", "profit_cents"}},
    {"/api/reports/fund-ledger?account_id=1&from=2026-03-01&to=2026-03-31", {}},
};

struct PageCase {
    const char* query;
    int64_t limit;   // as answered
    int64_t offset;  // as answered
};

const std::vector<PageCase> kPages = {
    {"limit=1", 1, 0},
    {"limit=2&offset=1", 2, 1},
    {"limit=100&offset=2", 100, 2},
    {"limit=5&offset=99", 5, 99},       // past the end: no rows, the count and sums all the same
    {"limit=0", 5000, 0},               // no limit is served as the largest page
    {"limit=9000&offset=-3", 5000, 0},  // a negative offset reads 0
};

TEST_F(ReportPages, APageHoldsTheRowsAtItsPlaceTheCountAndTheSumsOfAll) {
    make_trade();
    for (const PagedRoute& route : kRoutes) {
        const HttpResult whole_answer = admin().get(route.path);
        ASSERT_EQ(whole_answer.status, 200) << route.path << ": " << whole_answer.body;
        const json whole = whole_answer.json();
        ASSERT_TRUE(whole.is_array()) << route.path;
        ASSERT_GE(whole.size(), 2u) << route.path << ": " << whole.dump();
        json totals = json::object();
        for (const char* key : route.sums) {
            int64_t sum = 0;
            for (const json& row : whole) sum += row.at(key).get<int64_t>();
            totals[key] = sum;
        }
        for (const PageCase& c : kPages) {
            SCOPED_TRACE(std::string(route.path) + "&" + c.query);
            const HttpResult r = admin().get(std::string(route.path) + "&" + c.query);
            ASSERT_EQ(r.status, 200) << r.body;
            const json page = r.json();
            json rows = json::array();
            for (size_t i = static_cast<size_t>(c.offset); i < whole.size() && i < static_cast<size_t>(c.offset + c.limit);
                 ++i) {
                rows.push_back(whole[i]);
            }
            EXPECT_EQ(page, (json{{"limit", c.limit},
                                  {"offset", c.offset},
                                  {"rows", rows},
                                  {"total", static_cast<int64_t>(whole.size())},
                                  {"totals", totals}}));
        }
        expect_envelope(admin().get(std::string(route.path) + "&limit=x"), 400, "INVALID_INPUT", "参数格式不正确: limit");
        expect_envelope(admin().get(std::string(route.path) + "&limit=1&offset=1.5"), 400, "INVALID_INPUT",
                        "参数格式不正确: offset");
    }
}

} // namespace
