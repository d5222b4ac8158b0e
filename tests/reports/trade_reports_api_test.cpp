// The sales and purchase reports and the goods flows through the real
// server, on the small history of report_fixture.h: exact cents, the
// percentage texts, paging with totals from the same read, and the streamed
// detail downloads whose totals row matches their lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "core/xlsx_reader.h"
#include "reports/report_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// Helpers for checking downloads against independent figures: cells() and cents_of() turn a CSV
// line back into numbers a test can add up itself, and doc_no() takes a document's number from the
// database rather than from the report being checked.
class TradeReports : public ReportApi {
protected:
    // Yuan text of a CSV cell back to cents, for sums over downloaded lines.
    static int64_t cents_of(const std::string& yuan) {
        // The sign comes off first because the two halves are parsed separately: "-0.50" would
        // otherwise lose its sign in the "-0" before the dot, and in "-15.25" the cents would be
        // added to a negative number. Now "-15.25" becomes 15 * 100 + 25 = 1525, then -1525.
        const bool negative = !yuan.empty() && yuan[0] == '-';
        const std::string digits = negative ? yuan.substr(1) : yuan;
        const size_t dot = digits.find('.');
        // Needs a dot followed by exactly two decimals, as the yuan columns are written: "15.5"
        // would come out as 1505. Text without digits makes std::stoll throw, which fails the
        // test.
        const int64_t v = std::stoll(digits.substr(0, dot)) * 100 + std::stoll(digits.substr(dot + 1));
        return negative ? -v : v;
    }
    // Returns an empty string when no document has the id. The text is stored in a string outside
    // the callback, so it outlives the statement it was read from.
    std::string doc_no(int64_t id) {
        std::string no;
        db().read([&](sqlite3* c) {
            Stmt s(c, "SELECT doc_no FROM doc_header WHERE id = ?;");
            s.bind(1, id);
            if (s.step()) no = s.text(0);
        });
        return no;
    }
    // Splits at every comma and knows nothing of quoting, so it suits lines whose texts hold no
    // comma. Empty cells are kept, also at the end, so that an index is the column's position:
    // "合计,,3" gives three cells, and an empty line gives one empty cell.
    static std::vector<std::string> cells(const std::string& line) {
        std::vector<std::string> out;
        size_t start = 0;
        for (;;) {
            const size_t comma = line.find(',', start);
            out.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return out;
    }
};

TEST_F(TradeReports, SalesProfitOfTheHistory) {
    make_history();
    const HttpResult j = admin().get("/api/reports/sales-profit");
    ASSERT_EQ(j.status, 200) << j.body;
    // The sale of 2 at 15.00 brings 3000 cents; its cost is 2 at the moving average of 11.00, from
    // 3 bought for 30.00 and 1 for 14.00, so 4400 / 4 * 2 = 2200 and the profit is 800.
    EXPECT_EQ(j.json(), json::array({{{"cost_basis", "INCLUSIVE"},
                                      {"cost_basis_changed_at", ""},
                                      {"cost_cents", 2200},
                                      {"item_code", "A001"},
                                      {"item_id", apple},
                                      {"item_name", "苹果"},
                                      {"profit_cents", 800},
                                      {"qty", "2"},
                                      {"revenue_cents", 3000},
                                      {"unit", "件"}}}));
    const std::vector<std::string> lines =
        csv_lines(admin().get("/api/reports/sales-profit?format=csv&customer_id=" + std::to_string(customer)));
    // Five lines of heading, the column names at index 5, one item and the totals. The other CSV
    // checks here count on the same layout, with data from index 6.
    ASSERT_EQ(lines.size(), 8u);
    // The filter line gives the customer by ID, while the item filter that was not set reads 全部.
    EXPECT_EQ(lines[1], "筛选条件,全部期间；商品 全部；客户 ID " + std::to_string(customer) +
                            "；收入取单据金额，成本取审核写入的库存流水，已反审核单据不计入；成本口径 含税价");
    EXPECT_EQ(lines[5], "商品编码,商品名称,单位,销售数量,销售收入（元）,销售成本（元）,毛利（元）,毛利率");
    // The margin is profit over revenue, 8.00 / 30.00 = 26.7%. The JSON rows above have no such
    // member; the download adds it.
    EXPECT_EQ(lines[6], "A001,苹果,件,2,30.00,22.00,8.00,26.7%");
    EXPECT_EQ(lines[7], "合计,,,,30.00,22.00,8.00,26.7%");

    // A reversed sale is no longer approved: it drops out with its cost.
    reverse_sale();
    EXPECT_EQ(admin().get("/api/reports/sales-profit").json(), json::array());
    const std::vector<std::string> empty = csv_lines(admin().get("/api/reports/sales-profit?format=csv"));
    // Without rows the heading, column names and totals still go out, one line fewer than before.
    // Revenue is then 0, so the margin has nothing to divide by and reads "—".
    ASSERT_EQ(empty.size(), 7u);
    EXPECT_EQ(empty[6], "合计,,,,0.00,0.00,0.00,—");
}

TEST_F(TradeReports, SalesSummaryByCustomerAndBySalesperson) {
    make_history();
    // A return of one apple, valued back at the average of 11.00.
    dated("SAL_RET", "2026-03-04", json::array({line(apple, "1", 1500)}), customer);
    // The value of dimension is matched with its case: "Salesperson" with a capital is not the
    // salesperson grouping, and the answer is grouped by customer. The lower-case spelling further
    // down gets the other grouping.
    const json by_customer = admin().get("/api/reports/sales-summary?dimension=Salesperson").json();
    // The return is taken off each figure: sales 3000 less 1500 is net 1500, cost 2200 less 1100
    // is 1100, profit 400, and 400 / 1500 gives 26.7%. It counts as an order of its own, hence 2,
    // while sales_cents stays gross.
    EXPECT_EQ(by_customer.at("rows"),
              json::array({{{"cost_cents", 1100},
                            {"group_id", customer},
                            {"margin", "26.7%"},
                            {"name", "华东商贸"},
                            {"net_cents", 1500},
                            {"orders", 2},
                            {"profit_cents", 400},
                            {"qty", "1"},
                            {"ratio", "100.0%"},
                            {"return_cents", 1500},
                            {"sales_cents", 3000}}}));
    // The totals carry the margin but no ratio, group or name. Comparing whole objects makes an
    // added or missing member fail as well.
    EXPECT_EQ(by_customer.at("totals"), (json{{"cost_cents", 1100},
                                              {"margin", "26.7%"},
                                              {"net_cents", 1500},
                                              {"orders", 2},
                                              {"profit_cents", 400},
                                              {"qty", "1"},
                                              {"return_cents", 1500},
                                              {"sales_cents", 3000}}));

    const json by_person = admin().get("/api/reports/sales-summary?dimension=salesperson").json();
    ASSERT_EQ(by_person.at("rows").size(), 1u);
    // Documents without a salesperson share one row with id 0 and a fixed name, so their sales
    // still reach the totals.
    EXPECT_EQ(by_person["rows"][0].at("name"), "未指定业务员");
    EXPECT_EQ(by_person["rows"][0].at("customers"), 1);
    EXPECT_EQ(by_person["rows"][0].at("group_id"), 0);

    const std::vector<std::string> lines = csv_lines(admin().get("/api/reports/sales-summary?format=csv&dimension=salesperson"));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "报表,销售报表（按业务员）");
    EXPECT_EQ(lines[1], "筛选条件,全部期间；只计已审核的销售出库与销售退货；退货按负数冲减；毛利按出库时的移动加权成本");
    EXPECT_EQ(lines[5], "业务员,单数,客户数,销售数量,销售额（元）,退货额（元）,净销售额（元）,成本（元）,毛利（元）,毛利率,"
                        "销售额占比");
    EXPECT_EQ(lines[6], "未指定业务员,2,1,1,30.00,15.00,15.00,11.00,4.00,26.7%,100.0%");
    // The totals line leaves the customer count empty; counts per salesperson could not simply be
    // added, since one customer may buy from two of them. Its share is written 100.00%, with two
    // decimals where the rows have one.
    EXPECT_EQ(lines[7], "合计,2,,1,30.00,15.00,15.00,11.00,4.00,26.7%,100.00%");

    // Net sales of 0: every ratio and the margin read "—".
    dated("SAL_RET", "2026-03-05", json::array({line(apple, "1", 1500)}), customer);
    // Sales of 30.00 less two returns of 15.00 leave nothing to divide by. The customer keeps its
    // row even so.
    const json zero = admin().get("/api/reports/sales-summary").json();
    EXPECT_EQ(zero["rows"][0].at("ratio"), "—");
    EXPECT_EQ(zero["totals"].at("margin"), "—");
}

// Customers typed by name group by the exact name typed, with id 0; a merged
// customer counts under the surviving one; the salesperson grouping counts
// each of them once.
TEST_F(TradeReports, SalesSummaryGroupsTypedNamesAndMergedCustomers) {
    make_history();  // 华东商贸 bought 2 at 15.00
    // Makes a sale whose customer is just a name in the partner field, with no customer ID passed
    // to body(). Such documents are what the groups with id 0 are built from.
    const auto typed_sale = [&](const std::string& name, const std::string& qty, int64_t price) {
        json b = body("SAL_OUT", json::array({line(apple, qty, price)}));
        b["doc_date"] = "2026-03-04";
        b["partner"] = name;
        create(b);
    };
    // The history leaves 2 apples in stock and the four sales below take 4, so more are received
    // first.
    post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    typed_sale("路人甲", "1", 1200);
    typed_sale("路人乙", "1", 3200);
    typed_sale("路人甲", "1", 500);
    const int64_t branch = add_customer("KH002", "华东商贸分号");
    dated("SAL_OUT", "2026-03-04", json::array({line(apple, "1", 1000)}), branch);
    // The branch is merged after its sale was written, so the report has to bring a document made
    // under the old record to the survivor.
    ASSERT_EQ(admin().post("/api/partners/merge", json{{"target_id", customer}, {"source_ids", json::array({branch})}})
                  .status,
              200);

    struct Row {
        int64_t group_id;
        std::string name;
        int64_t orders, net_cents;
    };
    // Rows are compared by position, so their order is part of the check: largest net sales first.
    // The survivor has 3000 + 1000 = 4000 from two orders; 路人甲 has 1200 + 500 = 1700, also from
    // two, and stands below the single sale of 3200.
    const std::vector<Row> want = {
        {customer, "华东商贸", 2, 4000}, {0, "路人乙", 1, 3200}, {0, "路人甲", 2, 1700}};
    const json rows = admin().get("/api/reports/sales-summary").json().at("rows");
    ASSERT_EQ(rows.size(), want.size()) << rows.dump();
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rows[i].at("group_id"), want[i].group_id) << i;
        EXPECT_EQ(rows[i].at("name"), want[i].name) << i;
        EXPECT_EQ(rows[i].at("orders"), want[i].orders) << i;
        EXPECT_EQ(rows[i].at("net_cents"), want[i].net_cents) << i;
    }
    // One salesperson (none), four customers: the merged pair counts once,
    // each typed name once.
    const json by_person = admin().get("/api/reports/sales-summary?dimension=salesperson").json().at("rows");
    ASSERT_EQ(by_person.size(), 1u);
    // Three customers: the merged pair, 路人甲 and 路人乙. Orders are not folded that way: one from the
    // history, one of the branch and three typed ones make 5.
    EXPECT_EQ(by_person[0].at("customers"), 3);
    EXPECT_EQ(by_person[0].at("orders"), 5);

    // The print of the customer grouping holds the same three groups.
    const HttpResult print = admin().get("/api/print/render?target_type=REPORT&target_key=sales-customer");
    ASSERT_EQ(print.status, 200) << print.body;
    const json printed = print.json().at("rows");
    ASSERT_EQ(printed.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(printed[i].at("name"), want[i].name) << i;
}

// A filter by one customer or supplier selects its whole merge family,
// asked by the survivor or by the record merged into it, in every report
// that takes it, whether its figures come from the kept totals (one filter)
// or from the lines (two); the purchase summary folds the merged supplier
// under the survivor as the sales summary folds customers.
TEST_F(TradeReports, AFilterByACustomerOrSupplierSelectsItsMergeFamily) {
    make_history();  // 华东商贸 bought 2 for 30.00; 绿源果业 delivered 4 for 44.00
    const int64_t branch = add_customer("KH002", "华东商贸分号");
    dated("SAL_OUT", "2026-03-04", json::array({line(apple, "1", 2000)}), branch);
    const int64_t grower = add_supplier("GYS002", "青山农场");
    dated("PUR_IN", "2026-03-04", json::array({line(apple, "2", 900)}), grower);
    // The merge works on partner IDs. The customers' IDs are passed to it as they are, but a
    // supplier's ID has to be looked up in the map first, on the supplier side, as the same number
    // may stand for another partner.
    const auto partner_of = [&](int64_t supplier_id) {
        return scalar("SELECT partner_id FROM partner_legacy_map WHERE side = 'supplier' AND legacy_id = ?;",
                      supplier_id);
    };
    ASSERT_EQ(admin().post("/api/partners/merge", json{{"target_id", customer}, {"source_ids", json::array({branch})}})
                  .status,
              200);
    ASSERT_EQ(admin()
                  .post("/api/partners/merge", json{{"target_id", partner_of(supplier)},
                                                    {"source_ids", json::array({partner_of(grower)})}})
                  .status,
              200);

    const std::string apple_id = "&item_id=" + std::to_string(apple);
    // Each of the two IDs is asked with and without the item filter. Apples are the one item
    // traded here, so the added filter must leave every figure as it was: 3000 + 2000 = 5000 from
    // two orders.
    for (const int64_t id : {customer, branch}) {
        for (const std::string& more : {std::string(), apple_id}) {
            const std::string q = "?customer_id=" + std::to_string(id) + more;
            const std::string what = "customer " + std::to_string(id) + more;
            const json rows = admin().get("/api/reports/sales-summary" + q).json().at("rows");
            ASSERT_EQ(rows.size(), 1u) << what << rows.dump();
            // The group carries the survivor's ID and name even when the merged record's ID was
            // asked for.
            EXPECT_EQ(rows[0].at("group_id"), customer) << what;
            EXPECT_EQ(rows[0].at("name"), "华东商贸") << what;
            EXPECT_EQ(rows[0].at("orders"), 2) << what;
            EXPECT_EQ(rows[0].at("net_cents"), 5000) << what;
            const json detail = admin().get("/api/reports/sales-detail" + q).json();
            EXPECT_EQ(detail.at("total"), 2) << what;
            EXPECT_EQ(detail.at("totals").at("amount_cents"), 5000) << what;
            ASSERT_EQ(detail.at("rows").size(), 2u) << what;
            // The detail keeps the name the document was written with, so the second line still
            // shows the branch; the summary above shows the survivor.
            EXPECT_EQ(detail["rows"][1].at("customer"), "华东商贸分号") << what;
            const json profit = admin().get("/api/reports/sales-profit" + q).json();
            ASSERT_EQ(profit.size(), 1u) << what;
            EXPECT_EQ(profit[0].at("revenue_cents"), 5000) << what;
        }
        const json printed = admin()
                                 .get("/api/print/render?target_type=REPORT&target_key=sales-customer&customer_id=" +
                                      std::to_string(id))
                                 .json()
                                 .at("rows");
        ASSERT_EQ(printed.size(), 1u) << id;
        EXPECT_EQ(printed[0].at("name"), "华东商贸") << id;
    }
    for (const int64_t id : {supplier, grower}) {
        for (const std::string& more : {std::string(), apple_id}) {
            const std::string q = "?supplier_id=" + std::to_string(id) + more;
            const std::string what = "supplier " + std::to_string(id) + more;
            const json detail = admin().get("/api/reports/purchase-detail" + q).json();
            // Three receipt lines: two from the history for 4400 and the merged supplier's 2 at
            // 9.00 for 1800, together 6200 cents and 6 apples.
            EXPECT_EQ(detail.at("total"), 3) << what;
            EXPECT_EQ(detail.at("totals").at("amount_cents"), 6200) << what;
            const json summary = admin().get("/api/reports/purchase-summary" + q).json();
            ASSERT_EQ(summary.at("rows").size(), 1u) << what << summary.dump();
            EXPECT_EQ(summary["rows"][0].at("partner_id"), supplier) << what;
            EXPECT_EQ(summary["rows"][0].at("supplier"), "绿源果业") << what;
            EXPECT_EQ(summary["rows"][0].at("in_qty"), "6") << what;
            EXPECT_EQ(summary["rows"][0].at("amount_cents"), 6200) << what;
        }
    }
    // Unfiltered, the merged supplier is no row of its own either.
    const json all = admin().get("/api/reports/purchase-summary").json().at("rows");
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0].at("supplier"), "绿源果业");
}

// A registered customer's group takes the customer's current name (a
// deleted one its last name), whatever the documents carry; a name typed on
// a document stays as typed. The purchase summary names suppliers alike.
TEST_F(TradeReports, SummariesNameRegisteredPartnersByTheirCurrentName) {
    make_history();  // 华东商贸 bought 2; 绿源果业 delivered 4
    // The sales are written before the rename and the deletion below, so the documents hold the
    // old names and a summary that simply copied them would fail.
    const int64_t gone = add_customer("KH009", "丙商店");
    dated("SAL_OUT", "2026-03-04", json::array({line(apple, "1", 1000)}), gone);
    json typed = body("SAL_OUT", json::array({line(apple, "1", 900)}));
    typed["doc_date"] = "2026-03-04";
    typed["partner"] = "甲公司";
    create(typed);
    const std::string id = std::to_string(customer);
    ASSERT_EQ(admin().put("/api/customers/" + id, json{{"code", "KH001"}, {"name", "乙公司"}}).status, 200);
    ASSERT_EQ(admin().del("/api/customers/" + std::to_string(gone)).status, 200);
    ASSERT_EQ(admin().put("/api/suppliers/" + std::to_string(supplier), json{{"code", "GYS001"}, {"name", "丁农场"}})
                  .status,
              200);

    struct Case {
        std::string query;
        std::vector<std::string> names;
    };
    // No filter, customer, item and both: every combination must name the groups alike. The names
    // stand in order of net sales, 3000, 1000 and 900.
    const std::vector<Case> cases = {
        {"", {"乙公司", "丙商店", "甲公司"}},
        {"?customer_id=" + id, {"乙公司"}},
        {"?item_id=" + std::to_string(apple), {"乙公司", "丙商店", "甲公司"}},
        {"?customer_id=" + id + "&item_id=" + std::to_string(apple), {"乙公司"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        const json rows = admin().get("/api/reports/sales-summary" + c.query).json().at("rows");
        for (const json& r : rows) {
            names.push_back(r.at("name").get<std::string>());
        }
        EXPECT_EQ(names, c.names) << c.query;
    }
    const std::vector<std::string> lines = csv_lines(admin().get("/api/reports/sales-summary?format=csv"));
    // Six lines up to the column names, three groups and the totals.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[6].substr(0, lines[6].find(',')), "乙公司");
    // The documents keep the name they were written with.
    EXPECT_EQ(admin().get("/api/reports/sales-detail").json().at("rows")[0].at("customer"), "华东商贸");

    for (const std::string& q : {std::string(), "?supplier_id=" + std::to_string(supplier)}) {
        const json rows = admin().get("/api/reports/purchase-summary" + q).json().at("rows");
        ASSERT_EQ(rows.size(), 1u) << q;
        EXPECT_EQ(rows[0].at("supplier"), "丁农场") << q;
    }
}

TEST_F(TradeReports, SalesDetailPagesAndStreamedDownload) {
    make_history();
    dated("SAL_RET", "2026-03-04", json::array({line(apple, "1", 1500)}), customer);
    // The page is the second of two lines, the return of 2026-03-04. The total and totals still
    // cover both: 3000 - 1500 = 1500, and 2200 - 1100 = 1100.
    const json page = admin().get("/api/reports/sales-detail?limit=1&offset=1").json();
    EXPECT_FALSE(page.contains("truncated"));
    EXPECT_EQ(page.at("limit"), 1);
    EXPECT_EQ(page.at("total"), 2);
    EXPECT_EQ(page.at("totals"), (json{{"amount_cents", 1500}, {"cost_cents", 1100}, {"profit_cents", 400}, {"qty", "1"}}));
    ASSERT_EQ(page.at("rows").size(), 1u);
    const json ret = page["rows"][0];
    // On a return the quantity, amount, cost and profit are negative while the price stays
    // positive, so the lines can be summed as they stand.
    EXPECT_EQ(ret.at("qty"), "-1");
    EXPECT_EQ(ret.at("price_cents"), 1500);
    EXPECT_EQ(ret.at("amount_cents"), -1500);
    EXPECT_EQ(ret.at("cost_cents"), -1100);
    EXPECT_EQ(ret.at("profit_cents"), -400);
    EXPECT_EQ(ret.at("customer"), "华东商贸");
    EXPECT_EQ(ret.at("salesperson"), "未指定业务员");
    // No limit, or one above the bound, is served as the bound.
    EXPECT_EQ(admin().get("/api/reports/sales-detail?limit=0").json().at("limit"), 5000);

    // The download ignores the page and ends with totals of its own lines.
    const HttpResult c = admin().get("/api/reports/sales-detail?format=csv&limit=1&offset=5");
    ASSERT_EQ(c.status, 200) << c.body;
    // No length is sent, as the answer is streamed and its size is not known when the headers go
    // out.
    EXPECT_EQ(c.header("Content-Length"), "");
    const std::vector<std::string> lines = csv_lines(c);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1], "筛选条件,全部期间；只计已审核的销售出库与销售退货；共 2 行；全部导出");
    EXPECT_EQ(lines[6], "2026-03-03," + doc_no(sale) +
                            ",华东商贸,未指定业务员,A001,苹果,,件,2,15.00,30.00,22.00,8.00");
    // Adds up the two lines as downloaded, 30.00 and -15.00 in column 10, cost in 11 and profit in
    // 12, so the totals row is held against the text a reader sees and not against the JSON.
    int64_t amount = 0, cost = 0, profit = 0;
    for (size_t i = 6; i < 8; ++i) {
        const std::vector<std::string> c9 = cells(lines[i]);
        amount += cents_of(c9[10]);
        cost += cents_of(c9[11]);
        profit += cents_of(c9[12]);
    }
    const std::vector<std::string> total = cells(lines[8]);
    EXPECT_EQ(total[0], "合计");
    EXPECT_EQ(total[8], "1");
    EXPECT_EQ(cents_of(total[10]), amount);
    EXPECT_EQ(cents_of(total[11]), cost);
    EXPECT_EQ(cents_of(total[12]), profit);

    const SheetTable sheet = read_first_sheet(admin().get("/api/reports/sales-detail?format=xlsx").body);
    // The reader gives 7 rows where the CSV has 9 lines, so the row is taken from the back. Cell
    // 10 is again the net amount, 30.00 - 15.00.
    ASSERT_EQ(sheet.rows.size(), 7u);
    EXPECT_EQ(sheet.rows.back().cells.at(10), "15.00");
}

TEST_F(TradeReports, PurchaseDetailAndSummary) {
    make_history();
    dated("PUR_RET", "2026-03-05", json::array({line(apple, "1", 1200)}), supplier);
    // Two of three lines are on this page, so truncated is true; the page at offset 2 reaches the
    // last line and has it false. The totals are the same whole in any case: 4400 - 1200 = 3200.
    const json first = admin().get("/api/reports/purchase-detail?limit=2").json();
    EXPECT_EQ(first.at("total"), 3);
    EXPECT_EQ(first.at("truncated"), true);
    EXPECT_EQ(first.at("totals"), (json{{"amount_cents", 3200}, {"qty", "3"}}));
    ASSERT_EQ(first.at("rows").size(), 2u);
    EXPECT_EQ(first["rows"][0].at("kind"), "采购入库");
    EXPECT_EQ(first["rows"][0].at("supplier"), "绿源果业");
    EXPECT_EQ(first["rows"][0].at("warehouse_name"), "主仓库");
    const json last = admin().get("/api/reports/purchase-detail?limit=2&offset=2").json();
    EXPECT_EQ(last.at("truncated"), false);
    EXPECT_EQ(last["rows"][0].at("kind"), "采购退货");
    EXPECT_EQ(last["rows"][0].at("qty"), "-1");
    EXPECT_EQ(last["rows"][0].at("amount_cents"), -1200);

    // The summary counts every line whatever the page asked: offset 1 too.
    const json summary = admin().get("/api/reports/purchase-summary?offset=1&limit=1").json();
    // The average price is that of the receipts alone, 4400 / 4 = 1100; the return at 12.00 does
    // not enter it. The returned amount is given as a positive number, while qty and amount_cents
    // are net of it.
    const json totals = {{"amount_cents", 3200}, {"avg_price_cents", 1100}, {"has_inbound", true},
                         {"in_amount_cents", 4400}, {"in_qty", "4"},  {"qty", "3"},
                         {"return_amount_cents", 1200}};
    EXPECT_EQ(summary.at("totals"), totals);
    // With one supplier its row equals the totals, plus the ID and name.
    json row = totals;
    row["partner_id"] = supplier;
    row["supplier"] = "绿源果业";
    EXPECT_EQ(summary.at("rows"), json::array({row}));
    const json items = admin().get("/api/reports/purchase-summary?by=item").json();
    ASSERT_EQ(items.at("rows").size(), 1u);
    EXPECT_EQ(items["rows"][0].at("item_code"), "A001");

    // "items" is not the value "item" used above, so the download falls back to the grouping by
    // supplier, as its title shows.
    const std::vector<std::string> lines = csv_lines(admin().get("/api/reports/purchase-summary?format=csv&by=items"));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "报表,采购汇总（按供应商）");
    EXPECT_EQ(lines[6], "绿源果业,4,44.00,12.00,3,32.00,11.00");
    EXPECT_EQ(lines[7], "合计,4,44.00,12.00,3,32.00,11.00");

    const std::vector<std::string> detail = csv_lines(admin().get("/api/reports/purchase-detail?format=csv"));
    ASSERT_EQ(detail.size(), 10u);
    EXPECT_EQ(detail[1], "筛选条件,全部期间；供应商 全部；商品 全部；仓库 全部；包含采购入库与采购退货，退货数量与金额按负数冲减，"
                         "仅统计已审核单据；共 3 行；全部导出");
    EXPECT_EQ(detail[9], "合计,,,,,,,,,3,,32.00");

    // Only returns: no inbound, no average.
    const json returns_only = admin().get("/api/reports/purchase-summary?from=2026-03-05").json();
    // Nothing was received in the period, so there is no quantity to divide by: the average is
    // null in the JSON and "—" in the CSV, not 0, which would read as a price.
    EXPECT_EQ(returns_only["totals"].at("avg_price_cents"), nullptr);
    EXPECT_EQ(returns_only["totals"].at("has_inbound"), false);
    EXPECT_EQ(csv_lines(admin().get("/api/reports/purchase-summary?format=csv&from=2026-03-05")).back(),
              "合计,0,0.00,12.00,-1,-12.00,—");
}

TEST_F(TradeReports, GoodsFlowAndOtherFlows) {
    make_history();
    const json flow = admin().get("/api/reports/goods-flow?from=2026-03-02&to=2026-03-03").json();
    // The 3 apples received before the period are its opening; 1 came in for 14.00 and 2 went out
    // at cost for 22.00, so 3 + 1 - 2 = 2 remain.
    EXPECT_EQ(flow, json::array({{{"adjust_amount_cents", 0},
                                  {"closing_qty", "2"},
                                  {"in_amount_cents", 1400},
                                  {"in_qty", "1"},
                                  {"item_code", "A001"},
                                  {"item_id", apple},
                                  {"item_name", "苹果"},
                                  {"opening_qty", "3"},
                                  {"out_amount_cents", 2200},
                                  {"out_qty", "2"},
                                  {"unit", "件"},
                                  {"warehouse_code", "MAIN"},
                                  {"warehouse_name", "主仓库"}}}));
    // A period after every movement keeps the pair through its opening.
    EXPECT_EQ(admin().get("/api/reports/goods-flow?from=2026-03-04&to=2026-03-04").json().at(0).at("opening_qty"), "2");
    const std::vector<std::string> lines = csv_lines(admin().get("/api/reports/goods-flow?format=csv&to=2026-02-01"));
    // The period ends before the first movement, so no pair has an opening or a flow to show and
    // the totals follow the column names directly.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "筛选条件,起始不限 至 2026-02-01；仓库 全部；数量跨单位不可加总，合计只汇总金额；数量为 0、只动金额的流水单列「其他调整」");
    EXPECT_EQ(lines[6], "合计,,,,,,,,,0.00,0.00,0.00");

    // Other receipts and issues by category, in the fixed order.
    auto other = [&](const std::string& kind, const std::string& category, const std::string& qty, int64_t price) {
        json b = body(kind, json::array({line(apple, qty, price)}));
        b["doc_date"] = "2026-03-06";
        b["biz_category"] = category;
        return create(b);
    };
    // Receipts and issues are created with OTHER first and LOSS last, so the expected order GIFT,
    // LOSS, OTHER cannot come from the order of entry.
    other("OTH_IN", "OTHER", "1", 1100);
    other("OTH_IN", "GIFT", "3", 500);
    other("OTH_OUT", "GIFT", "1", 0);
    other("OTH_OUT", "LOSS", "1", 0);
    const json cats = admin().get("/api/reports/other-flow-summary").json();
    ASSERT_EQ(cats.size(), 3u) << cats.dump();
    EXPECT_EQ(cats[0].at("category"), "GIFT");
    EXPECT_EQ(cats[0].at("in_qty"), "3");
    EXPECT_EQ(cats[0].at("in_amount_cents"), 1500);
    EXPECT_EQ(cats[0].at("out_qty"), "1");
    EXPECT_EQ(cats[1].at("category"), "LOSS");
    EXPECT_EQ(cats[2].at("category"), "OTHER");
    const std::vector<std::string> loss = csv_lines(admin().get("/api/reports/other-flow-summary?format=csv&biz_category=LOSS"));
    // This report has no totals line: the seventh line is the LOSS row itself.
    ASSERT_EQ(loss.size(), 7u);
    EXPECT_EQ(loss[1], "筛选条件,全部期间；仓库 全部；业务类型 报损；仅统计已审核的其他出入库，出库数量与金额取绝对值");
    // Searching backwards from position 0 can match at the start alone, so this tests a prefix.
    // The value of the issue, which follows from the stock's cost and not from the price of 0
    // entered, is left out of the comparison.
    EXPECT_EQ(loss[6].rfind("报损,0,0.00,1,", 0), 0u) << loss[6];
}

} // namespace
