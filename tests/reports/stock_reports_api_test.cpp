// The stock reports through the real server, on the small history of
// report_fixture.h: stock balance, inventory summary, stock ledger and the
// cost check, their downloads, the route table and its permissions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/xlsx_reader.h"
#include "reports/report_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// The whole expected line is spelled out here and not built from the report code's own constant,
// so a change of wording there shows up as a failure.
const std::string kAmountNote = "金额说明,金额单位为元，由整数分按 1 元 = 100 分换算并保留两位小数，无浮点误差";

// Rebuilds the date part of a download's file name from today_text, as 2026-03-04 gives 20260304.
std::string today_stamp() {
    std::string d = today_text();
    d.erase(std::remove(d.begin(), d.end(), '-'), d.end());
    return d;
}

class StockReports : public ReportApi {};

// The history buys 3 apples for 3000 cents and 1 for 1400, which makes 4 for 4400, an average of
// 1100. The sale of 2 takes out 2200, so 2 apples worth 2200 remain; the figures in the other
// tests that use this history follow from the same sum.
TEST_F(StockReports, StockBalanceAnswersAndDownloads) {
    make_history();
    const HttpResult j = admin().get("/api/reports/stock-balance");
    ASSERT_EQ(j.status, 200) << j.body;
    EXPECT_EQ(j.header("Cache-Control"), "no-store");
    // The whole array is compared, so a field added to or dropped from the answer fails here too.
    EXPECT_EQ(j.json(), json::array({{{"amount_cents", 2200},
                                      {"item_code", "A001"},
                                      {"item_id", apple},
                                      {"item_name", "苹果"},
                                      {"qty", "2"},
                                      {"unit", "件"},
                                      {"warehouse_code", "MAIN"},
                                      {"warehouse_name", "主仓库"}}}));

    // An id of 0 means no filter, just as leaving it out does, which is why the filter line below
    // says 全部 for both.
    const HttpResult c = admin().get("/api/reports/stock-balance?warehouse_id=0&item_id=0&hide_zero=0&format=csv");
    ASSERT_EQ(c.status, 200) << c.body;
    EXPECT_EQ(c.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(c.header("Content-Disposition"), "attachment; filename=\"stock-balance-" + today_stamp() + ".csv\"");
    EXPECT_EQ(c.header("Content-Length"), std::to_string(c.body.size()));
    const std::vector<std::string> lines = csv_lines(c);
    // Five preamble lines, the last of them empty, then the column titles, one row and the total.
    ASSERT_EQ(lines.size(), 8u) << c.body;
    EXPECT_EQ(lines[0], "报表,库存余额表");
    EXPECT_EQ(lines[1], "筛选条件,仓库 全部；商品 全部；包含零库存；数量跨单位不可加总，合计只汇总金额");
    // The label is four characters of three bytes each plus the comma, 13 bytes. The time after it
    // changes with each run and is not compared.
    EXPECT_EQ(lines[2].substr(0, 13), "导出时间,");
    EXPECT_EQ(lines[3], kAmountNote);
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "商品编码,商品名称,单位,仓库编码,仓库名称,数量,金额（元）");
    EXPECT_EQ(lines[6], "A001,苹果,件,MAIN,主仓库,2,22.00");
    EXPECT_EQ(lines[7], "合计 1 行,,,,,,22.00");

    // The same rows in the workbook, amounts as numbers.
    const HttpResult x = admin().get("/api/reports/stock-balance?format=xlsx");
    ASSERT_EQ(x.status, 200);
    EXPECT_EQ(x.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(x.header("Content-Disposition"), "attachment; filename=\"stock-balance-" + today_stamp() + ".xlsx\"");
    const SheetTable sheet = read_first_sheet(x.body);
    // The reader takes the first line as the header, so the titles are at index 3, the apple row
    // at 4 and the total at 5, where the CSV has them at 5, 6 and 7.
    ASSERT_EQ(sheet.rows.size(), 6u);  // the empty row is left out
    EXPECT_EQ(sheet.header, (std::vector<std::string>{"报表", "库存余额表", "", "", "", "", ""}));
    EXPECT_EQ(sheet.rows[4].cells, (std::vector<std::string>{"A001", "苹果", "件", "MAIN", "主仓库", "2", "22.00"}));
    EXPECT_EQ(sheet.rows[5].cells.front(), "合计 1 行");

    // Filters: an empty hide_zero hides, "0" shows; unknown ids name the id.
    reverse_sale();
    // Sets the quantity alone to zero and leaves the amount as it was. The row is then hidden all
    // the same, so hiding goes by quantity and not by value.
    exec("UPDATE stock_balance SET qty = 0 WHERE item_id = " + std::to_string(apple) + ";");
    EXPECT_EQ(admin().get("/api/reports/stock-balance?hide_zero=0").json().size(), 1u);
    EXPECT_EQ(admin().get("/api/reports/stock-balance?hide_zero").json().size(), 0u);
    // The text false does not switch hiding off: it hides the row just as the bare name does.
    EXPECT_EQ(admin().get("/api/reports/stock-balance?hide_zero=false").json().size(), 0u);
    const std::vector<std::string> none = csv_lines(admin().get("/api/reports/stock-balance?format=csv&hide_zero=1"
                                                                "&warehouse_id=99"));
    // A warehouse id that matches nothing is no error. The file still has its five preamble lines,
    // the titles and a total of zero rows.
    ASSERT_EQ(none.size(), 7u);
    EXPECT_EQ(none[1], "筛选条件,仓库 ID 99；商品 全部；隐藏零库存；数量跨单位不可加总，合计只汇总金额");
    EXPECT_EQ(none[6], "合计 0 行,,,,,,0.00");
}

// Stock a deleted item or a deleted warehouse still holds stays in the
// balance, marked deleted in every form, so the balance adds up to the
// dashboard's stock value; an other issue or a stock count may write it
// off, nothing else may name them.
TEST_F(StockReports, StockOfDeletedItemsAndWarehousesIsListedUntilWrittenOff) {
    // Two more items besides apple, so that one can be deleted itself while the other stays and
    // only its warehouse is deleted.
    const int64_t old_item = add_item("B001", "乙品");
    const int64_t far_item = add_item("C001", "丙品");
    // The main warehouse gets 10 x 1000 = 10000 cents of apples and 5 x 700 = 3500 of B001. The
    // second one gets 3 x 200 = 600 of C001, and one apple that is issued again below.
    post("PUR_IN", json::array({line(apple, "10", 1000), line(old_item, "5", 700)}), supplier);
    post("PUR_IN", json::array({line(far_item, "3", 200), line(apple, "1", 1000)}), supplier, wh2);
    post("OTH_OUT", json::array({line(apple, "1", 0)}), 0, wh2);  // apple in 二号仓 back to nothing
    // Both deletions succeed although stock is still held; the rest of the test depends on that.
    ASSERT_EQ(admin().del("/api/items/" + std::to_string(old_item)).status, 200);
    ASSERT_EQ(admin().del("/api/warehouses/" + std::to_string(wh2)).status, 200);

    // Adds up the amounts the report lists for a query. It asks the server anew on each call, so
    // it can be used again after the write-offs.
    const auto balance_sum = [&](const std::string& query) {
        int64_t sum = 0;
        for (const json& r : admin().get("/api/reports/stock-balance" + query).json()) {
            sum += r.at("amount_cents").get<int64_t>();
        }
        return sum;
    };
    // Reads the stock value from the dashboard, a separate route, so that comparing it with the
    // sum of the rows checks one report against the other.
    const auto stock_value = [&] {
        return admin().get("/api/reports/dashboard").json().at("stock_value_cents").get<int64_t>();
    };
    // The rows come in order of item code. The mark goes on whichever name was deleted: on the
    // item for B001, on the warehouse for C001. The apple that was used up in the second warehouse
    // has no row, so three are left.
    const json rows = admin().get("/api/stock/balances").json();
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0].at("item_name"), "苹果");
    EXPECT_EQ(rows[0].at("amount_cents"), 10000);
    EXPECT_EQ(rows[1].at("item_code"), "B001");
    EXPECT_EQ(rows[1].at("item_name"), "乙品（已删除）");
    EXPECT_EQ(rows[1].at("warehouse_name"), "主仓库");
    EXPECT_EQ(rows[1].at("amount_cents"), 3500);
    EXPECT_EQ(rows[2].at("item_name"), "丙品");
    EXPECT_EQ(rows[2].at("warehouse_code"), "WH2");
    EXPECT_EQ(rows[2].at("warehouse_name"), "二号仓（已删除）");
    EXPECT_EQ(rows[2].at("qty"), "3");
    EXPECT_EQ(admin().get("/api/reports/stock-balance").json(), rows);
    // 10000 + 3500 + 600 = 14100, stock of the deleted item and warehouse included.
    EXPECT_EQ(balance_sum(""), 14100);
    EXPECT_EQ(balance_sum(""), stock_value());
    // Filters and hide_zero take them as any row.
    EXPECT_EQ(admin().get("/api/reports/stock-balance?item_id=" + std::to_string(old_item) + "&hide_zero=1").json(),
              json::array({rows[1]}));
    EXPECT_EQ(admin().get("/api/reports/stock-balance?warehouse_id=" + std::to_string(wh2)).json(),
              json::array({rows[2]}));
    const std::vector<std::string> lines = csv_lines(admin().get("/api/reports/stock-balance?format=csv"));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[7], "B001,乙品（已删除）,件,MAIN,主仓库,5,35.00");
    EXPECT_EQ(lines[8], "C001,丙品,件,WH2,二号仓（已删除）,3,6.00");
    EXPECT_EQ(lines[9], "合计 3 行,,,,,,141.00");
    // The workbook and the printed page are only searched for the marked names, since the exact
    // rows are already pinned by the JSON and the CSV.
    const std::vector<std::string> sheet = xlsx_lines(admin().get("/api/reports/stock-balance?format=xlsx"));
    EXPECT_NE(std::find(sheet.begin(), sheet.end(), "B001,乙品（已删除）,件,MAIN,主仓库,5,35.00"), sheet.end());
    const HttpResult print = admin().get("/api/print/render?target_type=REPORT&target_key=stock-balance");
    ASSERT_EQ(print.status, 200) << print.body;
    EXPECT_NE(print.body.find("二号仓（已删除）"), std::string::npos);
    EXPECT_NE(print.body.find("乙品（已删除）"), std::string::npos);

    // Nothing but the write-offs may name them; a refusal changes nothing.
    const auto doc = [&](const std::string& kind, int64_t item, int64_t warehouse, const std::string& qty) {
        // Each request gets the partner and price its kind calls for: a supplier and 700 for a
        // purchase, a customer and 700 for a sale, neither for the rest. What is left to refuse is
        // then the deleted item or warehouse, not an incomplete document.
        json b = body(kind, json::array({line(item, qty, kind == "PUR_IN" || kind == "SAL_OUT" ? 700 : 0)}),
                      kind == "PUR_IN" ? supplier : kind == "SAL_OUT" ? customer : 0, warehouse);
        // A transfer always goes to the other of the two warehouses, so one starting in warehouse
        // 1 names the deleted one as its target.
        if (kind == "STK_TRF") b["target_warehouse_id"] = warehouse == 1 ? wh2 : 1;
        return b;
    };
    struct Refused {
        json request;
        std::string what;
    };
    // The last two cases use the kinds that may write stock off. They are refused because the
    // deleted warehouse holds nothing of that item: its apple was issued earlier, and B001 was
    // never there. The permission thus reaches no further than the stock that is left.
    const std::vector<Refused> refused = {
        {doc("SAL_OUT", old_item, 1, "1"), "a sale of a deleted item"},
        {doc("PUR_IN", old_item, 1, "1"), "a receipt of a deleted item"},
        {doc("OTH_IN", old_item, 1, "1"), "an other receipt of a deleted item"},
        {doc("PUR_IN", apple, wh2, "1"), "a receipt into a deleted warehouse"},
        {doc("STK_TRF", far_item, wh2, "1"), "a transfer out of a deleted warehouse"},
        {doc("STK_TRF", apple, 1, "1"), "a transfer into a deleted warehouse"},
        {doc("OTH_OUT", apple, wh2, "1"), "an issue of what a deleted warehouse no longer holds"},
        {doc("STK_CNT", old_item, wh2, "0"), "a count of a deleted item the warehouse never held"},
    };
    // Taken before the first refusal and compared after the last, so a refused document that left
    // something behind would be noticed.
    const std::string before = state();
    for (const Refused& r : refused) {
        const HttpResult answer = admin().post("/api/documents", r.request);
        EXPECT_EQ(answer.status, 404) << r.what << ": " << answer.body;
    }
    EXPECT_EQ(state(), before);

    // Written off: an other issue of the deleted item, a count of the
    // deleted warehouse; the rows leave the balance, which still adds up.
    create(doc("OTH_OUT", old_item, 1, "5"));
    // Counting 0 where the books say 3 removes all that was left of C001, as the issue of 5 did
    // for B001. Only the apples' 10000 cents remain.
    create(doc("STK_CNT", far_item, wh2, "0"));
    const json after = admin().get("/api/stock/balances").json();
    ASSERT_EQ(after.size(), 1u) << after.dump();
    EXPECT_EQ(after[0].at("item_name"), "苹果");
    EXPECT_EQ(balance_sum(""), stock_value());
    EXPECT_EQ(balance_sum(""), 10000);
}

// The period starts on the second day of the history, so the first receipt has to appear as
// opening stock and not as a receipt.
TEST_F(StockReports, InventorySummaryFromMidHistory) {
    make_history();
    const HttpResult r = admin().get("/api/reports/inventory-summary?from=2026-03-02&to=2026-03-03");
    ASSERT_EQ(r.status, 200) << r.body;
    // The sides must add up: 3 + 1 - 2 = 2 in quantity and 3000 + 1400 - 2200 = 2200 in cents.
    // Issues are given as positive figures here, unlike in the stock ledger, where they are
    // negative.
    EXPECT_EQ(r.json(), json::array({{{"adjust_amount_cents", 0},
                                      {"closing_amount_cents", 2200},
                                      {"closing_qty", "2"},
                                      {"in_amount_cents", 1400},
                                      {"in_qty", "1"},
                                      {"item_code", "A001"},
                                      {"item_id", apple},
                                      {"item_name", "苹果"},
                                      {"opening_amount_cents", 3000},
                                      {"opening_qty", "3"},
                                      {"out_amount_cents", 2200},
                                      {"out_qty", "2"},
                                      {"unit", "件"}}}));
    // Before anything moved, and after the period: nothing to list.
    EXPECT_EQ(admin().get("/api/reports/inventory-summary?to=2026-02-28").json(), json::array());
    // No movement falls on this day, yet the item is listed, because stock carried over from
    // before the period is enough for a row.
    EXPECT_EQ(admin().get("/api/reports/inventory-summary?from=2026-03-04&to=2026-03-04&item_id=" +
                          std::to_string(apple))
                  .json()
                  .at(0)
                  .at("closing_qty"),
              "2");

    // The reversal counts on its own side: in as much as went out.
    reverse_sale();
    // The receipts are 3 + 1 and the reversal adds 2, which makes 6 in, while the 2 that went out
    // stay as they are. A reversal does not shrink the issues; it balances them, and the closing
    // amount is back at 4400.
    const json all = admin().get("/api/reports/inventory-summary").json();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("in_qty"), "6");
    EXPECT_EQ(all[0].at("out_qty"), "2");
    EXPECT_EQ(all[0].at("closing_amount_cents"), 4400);

    const std::vector<std::string> lines =
        csv_lines(admin().get("/api/reports/inventory-summary?format=csv&from=2026-03-02&to=2026-03-03&warehouse_id=1"));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "筛选条件,2026-03-02 至 2026-03-03；商品 全部；仓库 ID 1；按商品跨仓库汇总；数量跨单位不可加总，"
                        "合计只汇总金额；数量为 0、只动金额的流水单列「其他调整」");
    EXPECT_EQ(lines[5], "商品编码,商品名称,单位,期初数量,期初金额（元）,入库数量,入库金额（元）,出库数量,"
                        "出库金额（元）,其他调整（元）,期末数量,期末金额（元）");
    EXPECT_EQ(lines[6], "A001,苹果,件,3,30.00,1,14.00,2,22.00,0.00,2,22.00");
    // The total row leaves the quantity columns empty and sums only the amounts, as the filter
    // line announces, because quantities of different units have no common sum.
    EXPECT_EQ(lines[7], "合计,,,,30.00,,14.00,,22.00,0.00,,22.00");
}

// Covers the page envelope first, then the rows, then paging and filters, and last the download,
// all on one history with its sale reversed.
TEST_F(StockReports, StockLedgerPagesTotalsAndLabels) {
    make_history();
    reverse_sale();
    const HttpResult r = admin().get("/api/reports/stock-ledger");
    ASSERT_EQ(r.status, 200) << r.body;
    const json page = r.json();
    EXPECT_EQ(page.at("cost_basis"), "INCLUSIVE");
    EXPECT_EQ(page.at("cost_basis_changed_at"), "");
    EXPECT_EQ(page.at("limit"), 200);
    EXPECT_EQ(page.at("offset"), 0);
    EXPECT_EQ(page.at("total"), 4);
    // Signed sums over all four movements: 3 + 1 - 2 + 2 = 4 in quantity and 3000 + 1400 - 2200 +
    // 2200 = 4400 in cents.
    EXPECT_EQ(page.at("totals"), json({{"amount_cents", 4400}, {"qty", "4"}}));
    EXPECT_EQ(page.at("truncated"), false);
    const json& rows = page.at("rows");
    ASSERT_EQ(rows.size(), 4u);
    // Each row becomes one text, so a single comparison checks both the content and the order,
    // newest first. The amount and the flag go through dump because they are not strings in the
    // JSON.
    std::vector<std::string> seen;
    for (const json& row : rows) {
        seen.push_back(row.at("biz_type").get<std::string>() + "|" + row.at("biz_type_label").get<std::string>() +
                       "|" + row.at("qty").get<std::string>() + "|" + row.at("amount_cents").dump() + "|" +
                       row.at("doc_date").get<std::string>() + "|" + row.at("is_reverse").dump());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"REVERSE|反审核回冲（原单 2026-03-03）|2|2200|2026-03-03|true",
                                              "SAL_OUT|销售出库|-2|-2200|2026-03-03|false",
                                              "PUR_IN|采购入库|1|1400|2026-03-02|false",
                                              "PUR_IN|采购入库|3|3000|2026-03-01|false"}));
    EXPECT_EQ(rows[1].at("doc_no"), "XSCK20260303-0001");
    EXPECT_EQ(rows[1].at("item_code"), "A001");
    EXPECT_EQ(rows[1].at("warehouse_name"), "主仓库");
    EXPECT_EQ(rows[1].at("warehouse_code"), "MAIN");
    EXPECT_EQ(rows[1].at("biz_category"), "");
    // Only the date is compared, up to and including the blank, as the history sets the day but
    // not the time.
    EXPECT_EQ(rows[3].at("biz_time").get<std::string>().substr(0, 11), "2026-03-01 ");

    // The total and the quantity sum belong to the filter, not to the page: limit=2 returns two
    // rows but still reports 4 and 4. Truncated means that rows remain after this page, so limit=2
    // with offset=2 is complete, and so is an offset past the end. The period up to 2026-03-03
    // gives 1 - 2 = -1: the reversal has its own later time and is left out, although its label
    // names that day.
    struct Case {
        std::string query;
        int64_t limit, offset, rows, total;
        bool truncated;
        std::string qty;
    } cases[] = {
        {"limit=2", 2, 0, 2, 4, true, "4"},
        {"limit=2&offset=2", 2, 2, 2, 4, false, "4"},
        {"offset=10", 200, 10, 0, 4, false, "4"},
        {"offset=-5&limit=3", 3, 0, 3, 4, true, "4"},
        {"limit=0", 5000, 0, 4, 4, false, "4"},       // no limit is served as the largest page
        {"limit=-1", 5000, 0, 4, 4, false, "4"},
        {"limit=9000", 5000, 0, 4, 4, false, "4"},
        {"flow=in", 200, 0, 3, 3, false, "6"},
        {"flow=out", 200, 0, 1, 1, false, "-2"},
        {"flow=IN", 200, 0, 4, 4, false, "4"},        // only "in" and "out" choose a side
        {"from=2026-03-02&to=2026-03-02", 200, 0, 1, 1, false, "1"},
        {"from=2026-03-02&to=2026-03-03", 200, 0, 2, 2, false, "-1"},
        {"to=2026-03-01", 200, 0, 1, 1, false, "3"},
        {"item_id=" + std::to_string(rice), 200, 0, 0, 0, false, "0"},
        {"warehouse_id=" + std::to_string(wh2), 200, 0, 0, 0, false, "0"},
        {"biz_category=GIFT", 200, 0, 0, 0, false, "0"},
    };
    // The limit and offset in the answer are the ones actually used, not the ones typed, so
    // limit=9000 must come back as 5000.
    for (const Case& c : cases) {
        const json p = admin().get("/api/reports/stock-ledger?" + c.query).json();
        EXPECT_EQ(p.at("limit"), c.limit) << c.query;
        EXPECT_EQ(p.at("offset"), c.offset) << c.query;
        EXPECT_EQ(p.at("rows").size(), static_cast<size_t>(c.rows)) << c.query;
        EXPECT_EQ(p.at("total"), c.total) << c.query;
        EXPECT_EQ(p.at("truncated"), c.truncated) << c.query;
        EXPECT_EQ(p.at("totals").at("qty"), c.qty) << c.query;
    }

    // The download lists every movement whatever the page asked.
    const HttpResult csv = admin().get("/api/reports/stock-ledger?format=csv&limit=1&offset=3");
    ASSERT_EQ(csv.status, 200) << csv.body;
    // This download is sent in chunks, without a length known in advance, whereas the stock
    // balance above announces its Content-Length.
    EXPECT_EQ(csv.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"stock-ledger-" + today_stamp() + ".csv\"");
    const std::vector<std::string> lines = csv_lines(csv);
    // Six lines up to the titles, four movements and the total. The query asked for one row from
    // offset 3, so a page applied by mistake would leave fewer.
    ASSERT_EQ(lines.size(), 11u) << csv.body;
    EXPECT_EQ(lines[0], "报表,库存流水明细");
    EXPECT_EQ(lines[1], "筛选条件,全部期间；商品 全部；仓库 全部；方向 全部；业务类型 全部；成本口径 含税价；共 4 行；全部导出");
    EXPECT_EQ(lines[5], "时间,类型,业务类型,单据号,商品编码,商品名称,仓库,数量,金额（元）");
    // The first 19 characters are the time of the reversal, which depends on when the test runs,
    // so they are cut off before comparing.
    EXPECT_EQ(lines[6].substr(19), ",反审核回冲（原单 2026-03-03）,,XSCK20260303-0001,A001,苹果,主仓库,2,22.00");
    EXPECT_EQ(lines[9].substr(0, 11), "2026-03-01 ");
    EXPECT_EQ(lines[9].substr(19), ",采购入库,,CGRK20260301-0001,A001,苹果,主仓库,3,30.00");
    EXPECT_EQ(lines[10], "合计,,,,,,,4,44.00");

    // No issue here has the category LOSS, so the file holds no movement but still has its titles
    // and a total of zero. The filter line shows labels in place of the codes: 出库 for out and 报损
    // for LOSS.
    const std::vector<std::string> out =
        csv_lines(admin().get("/api/reports/stock-ledger?format=csv&flow=out&biz_category=LOSS&from=2026-03-01"));
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[1], "筛选条件,2026-03-01 至 截止不限；商品 全部；仓库 全部；方向 出库；业务类型 报损；成本口径 含税价；"
                      "共 0 行；全部导出");
    EXPECT_EQ(out[6], "合计,,,,,,,0,0.00");
}

TEST_F(StockReports, StockLedgerOfOneCategoryAndCostBasis) {
    // This only prepares the request. It is posted after the receipt, because there must be stock
    // to issue and a cost to take from it.
    json loss = body("OTH_OUT", json::array({line(apple, "1", 0)}));
    receipt1 = dated("PUR_IN", "2026-03-01", json::array({line(apple, "3", 1000)}), supplier);
    loss["biz_category"] = "LOSS";
    create(loss);
    const json p = admin().get("/api/reports/stock-ledger?biz_category=LOSS").json();
    ASSERT_EQ(p.at("rows").size(), 1u);
    EXPECT_EQ(p.at("rows")[0].at("biz_category"), "LOSS");
    EXPECT_EQ(p.at("rows")[0].at("biz_type_label"), "其他出库");
    // The line was given no price, so the 1000 cents come from the stock: one of the three apples
    // received at 1000 each. Only the chosen category is summed, so the receipt's 3000 do not
    // appear.
    EXPECT_EQ(p.at("totals"), json({{"amount_cents", -1000}, {"qty", "-1"}}));

    // The current settings are loaded and changed in one field before they are saved, which leaves
    // the others as they were.
    SystemSettings next = services().setting.load();
    next.cost_basis = "NET";
    services().setting.update(next);
    const json net = admin().get("/api/reports/stock-ledger?limit=1").json();
    EXPECT_EQ(net.at("cost_basis"), "NET");
    // The test never sets this time; saving the new basis does. It can't be known beforehand, so
    // it is read from the JSON and then looked for in the download's filter line.
    const std::string changed = net.at("cost_basis_changed_at").get<std::string>();
    ASSERT_FALSE(changed.empty());
    const std::vector<std::string> lines = csv_lines(admin().get("/api/reports/stock-ledger?format=csv"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[1].find("；成本口径 不含税净额（切换于 " + changed + "）；共 2 行；"), std::string::npos) << lines[1];
    // The first movement listed is the loss, being the newest, with its type and its category in
    // neighbouring columns.
    EXPECT_NE(lines[6].find(",其他出库,报损,"), std::string::npos) << lines[6];
}

// The totals the posting transactions keep per day and warehouse agree with
// the movements themselves, reversals included.
TEST_F(StockReports, DayTotalsFollowTheLedger) {
    // The steps are chosen to touch both directions and both warehouses: receipts, a sale, a
    // transfer that leaves one warehouse and enters the other, and a reversal.
    make_history();
    json t = body("STK_TRF", json::array({line(apple, "1", 0)}));
    t["target_warehouse_id"] = wh2;
    create(t);
    reverse_sale();
    // Totals with a row count of 0 are left out, because grouping the movements can't produce a
    // group without rows and the two lists would differ for no reason.
    const std::string kept = dump_rows(db(), {"SELECT biz_date, warehouse_id, direction, row_count, qty, amount_cents "
                                              "FROM stock_ledger_day_total WHERE row_count <> 0 ORDER BY 1, 2, 3;"});
    // The direction is worked out from the sign of the quantity: 1 for a movement in, -1 for one
    // out, 0 for one that changes only the amount.
    const std::string summed = dump_rows(
        db(), {"SELECT substr(biz_time, 1, 10), warehouse_id, (qty > 0) - (qty < 0), COUNT(*), SUM(qty), "
               "SUM(amount_cents) FROM stock_ledger GROUP BY 1, 2, 3 ORDER BY 1, 2, 3;"});
    EXPECT_EQ(kept, summed);
    // Two empty lists would be equal as well. Finding the day of the sale shows that something was
    // really compared.
    EXPECT_NE(kept.find("2026-03-03"), std::string::npos);
}

// A kept day total that passed 64 bits became a real in SQLite's addition:
// the ledger's totals say so instead of showing a rounded figure. Totals
// read from the rows themselves still answer.
TEST_F(StockReports, KeptTotalPastSixtyFourBitsAnswersAClearError) {
    make_history();
    // The sum in the statement is itself too large for 64 bits, so SQLite stores a real, just as a
    // long run of additions would. Only the earliest day is changed; one such total is enough to
    // spoil the sum over the ledger.
    exec("UPDATE stock_ledger_day_total SET amount_cents = 9223372036854775807 + 1 "
         "WHERE biz_date = (SELECT MIN(biz_date) FROM stock_ledger_day_total);");
    expect_envelope(admin().get("/api/reports/stock-ledger"), 400, "AMOUNT_OVERFLOW",
                    "金额合计超出可计算的范围，请缩小查询范围");
    // The kept totals are per day, warehouse and direction and know nothing of items. A query for
    // one item has to add up the movements, which are still intact, and so it answers.
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?item_id=" + std::to_string(apple)).status, 200);
}

// The check replays the ledger and compares the result with the book balance. With an undisturbed
// history nothing differs: three movements of one item were read.
TEST_F(StockReports, CostCheck) {
    make_history();
    const HttpResult r = admin().get("/api/stock/cost-recalc?format=csv");
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer is JSON although the query asked for CSV, so the format parameter has no effect
    // on this route.
    EXPECT_EQ(r.json(), json({{"difference_count", 0},
                              {"differences", json::array()},
                              {"item_count", 1},
                              {"ledger_rows", 3},
                              {"qty_difference_count", 0}}));
    // A book value that drifted from the ledger is listed, quantities equal.
    exec("UPDATE stock_balance SET amount_cents = 2150 WHERE item_id = " + std::to_string(apple) + ";");
    // The difference is the replayed amount minus the book amount, 2200 - 2150 = 50, so a positive
    // figure means the books are too low. The last query shows that a negative item id filters
    // nothing here: it lists the same row as no id at all.
    for (const std::string& q : std::vector<std::string>{"", "?item_id=" + std::to_string(apple), "?item_id=-3&warehouse_id=1"}) {
        const json c = admin().get("/api/stock/cost-recalc" + q).json();
        EXPECT_EQ(c.at("difference_count"), 1) << q;
        EXPECT_EQ(c.at("qty_difference_count"), 0) << q;
        EXPECT_EQ(c.at("differences"), json::array({{{"amount_diff_cents", 50},
                                                     {"book_amount_cents", 2150},
                                                     {"book_qty", "2"},
                                                     {"item_code", "A001"},
                                                     {"item_id", apple},
                                                     {"item_name", "苹果"},
                                                     {"qty_diff", "0"},
                                                     {"replay_amount_cents", 2200},
                                                     {"replay_qty", "2"},
                                                     {"warehouse_code", "MAIN"},
                                                     {"warehouse_id", 1},
                                                     {"warehouse_name", "主仓库"}}}))
            << q;
    }
    // An item that never moved gives zero counts and no error.
    const json other = admin().get("/api/stock/cost-recalc?item_id=" + std::to_string(rice)).json();
    EXPECT_EQ(other.at("item_count"), 0);
    EXPECT_EQ(other.at("ledger_rows"), 0);
}

// Numbers that do not read as a whole number in range are refused before
// anything is read.
TEST_F(StockReports, MalformedNumbersAnswer400) {
    // The routes share one way of reading numbers, and the cases try it on each: trailing letters,
    // a fraction, a limit beyond 32 bits, an id beyond 64 bits and a lone blank. The offset case
    // shows that a download is refused in the same way, with an error envelope in place of a file.
    struct Case {
        std::string path;
        std::string name;
    } cases[] = {
        {"/api/reports/stock-balance?item_id=12abc", "item_id"},
        {"/api/reports/stock-balance?warehouse_id=abc", "warehouse_id"},
        {"/api/reports/inventory-summary?warehouse_id=1x", "warehouse_id"},
        {"/api/reports/stock-ledger?limit=3000000000", "limit"},
        {"/api/reports/stock-ledger?offset=1.5&format=csv", "offset"},
        {"/api/stock/cost-recalc?item_id=99999999999999999999", "item_id"},
        {"/api/stock/cost-recalc?warehouse_id=%20", "warehouse_id"},
    };
    for (const Case& c : cases) {
        expect_envelope(admin().get(c.path), 400, "INVALID_INPUT", "参数格式不正确: " + c.name);
    }
    // An empty value counts as absent, not as malformed, so a form that sends its blank fields
    // still gets an answer.
    EXPECT_EQ(admin().get("/api/reports/stock-balance?item_id=&warehouse_id=").status, 200);
}

TEST_F(StockReports, RoutesByPermission) {
    // The two lists split the report routes by the permission they ask for. The dashboard is among
    // the finance routes although it also shows the stock value, so stock.read does not open it.
    const std::vector<std::string> stock = {"/api/reports/stock-balance",      "/api/reports/inventory-summary",
                                            "/api/reports/stock-ledger",       "/api/reports/goods-flow",
                                            "/api/reports/other-flow-summary", "/api/stock/cost-recalc"};
    const std::vector<std::string> finance = {
        "/api/reports/sales-profit",     "/api/reports/sales-summary", "/api/reports/sales-detail",
        "/api/reports/dashboard",        "/api/reports/purchase-detail", "/api/reports/purchase-summary",
        "/api/reports/statement",        "/api/reports/ar-ap-aging",   "/api/reports/fund-ledger",
        "/api/reports/fund-balances"};
    // Each client holds exactly one permission, so an answer can only be due to that one.
    ApiClient finance_only = client_with("finance_only", {"finance.read"});
    ApiClient stock_only = client_with("stock_only", {"stock.read"});
    // The refusal is checked in full, down to the name of the missing permission. For the client
    // that has it, anything but 403 will do, as the paths are called without parameters and the
    // point is only that the permission check lets them through.
    for (const std::string& path : stock) {
        expect_envelope(finance_only.get(path), 403, "FORBIDDEN", "没有权限执行该操作: stock.read");
        EXPECT_NE(stock_only.get(path).status, 403) << path;
    }
    for (const std::string& path : finance) {
        expect_envelope(stock_only.get(path), 403, "FORBIDDEN", "没有权限执行该操作: finance.read");
        EXPECT_NE(finance_only.get(path).status, 403) << path;
    }
}

} // namespace
