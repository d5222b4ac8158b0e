// The report definitions as data: within each output a report's names are
// unique (a JSON member or a printed key written twice would make an object
// with two values for one name), every downloaded or listed column is headed,
// and the JSON and printed cells come in byte order of their names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "http/http_json.h"
#include "reports/report_defs.h"

using namespace mirvel;

namespace {

struct Checked {
    std::string name;
    std::vector<std::string> problems;
};

template <class Row>
Checked check(const ReportDef<Row>& def) {
    Checked out{def.title()[0] ? def.title() : "purchase totals", {}};
    std::set<std::string> json, printed;
    std::string previous_json, previous_print;
    for (size_t i : def.json_columns()) {
        const std::string key = def.columns()[i].key;
        if (!json.insert(key).second) out.problems.push_back("JSON member twice: " + key);
        if (key < previous_json) out.problems.push_back("JSON member out of order: " + key);
        previous_json = key;
    }
    for (size_t i : def.print_cells()) {
        const std::string key(def.print_key(i));
        if (!printed.insert(key).second) out.problems.push_back("printed key twice: " + key);
        if (key < previous_print) out.problems.push_back("printed key out of order: " + key);
        previous_print = key;
    }
    for (size_t i : def.download_columns()) {
        if (!def.columns()[i].heading) {
            out.problems.push_back("download column without heading: " + std::string(def.columns()[i].key));
        }
    }
    for (size_t i : def.catalog_columns()) {
        if (!def.columns()[i].heading) {
            out.problems.push_back("listed column without label: " + std::string(def.print_key(i)));
        }
    }
    if (def.print_code() && def.catalog_columns().empty()) out.problems.push_back("printed without columns");
    return out;
}

// The rows written as text against the same rows built as a tree and dumped.
template <class Row>
void expect_text_as_tree(const ReportDef<Row>& def, const std::vector<Row>& rows) {
    JsonText text;
    write_json_rows(text, def, rows);
    nlohmann::json tree = nlohmann::json::array();
    for (const Row& r : rows) tree.push_back(json_row(def, r));
    EXPECT_EQ(text.text(), json_text(tree)) << def.title();
}

} // namespace

// Texts that need escaping or replacing, and figures at their extremes,
// answer the same bytes either way.
TEST(ReportDefs, RowsWrittenAsTextAreTheTreeDumped) {
    const std::vector<std::string> texts = {"",
                                            "苹果 A001",
                                            "茶叶 \"明前\" \\ /",
                                            std::string("nul \0 \x01\x1f\x7f\b\f\n\r\t", 14),
                                            "bad \xFF byte",
                                            "cut \xE8\x8B",
                                            "surrogate \xED\xA0\x80"};
    const std::vector<int64_t> figures = {0, 1, -1, 1234567, -999, INT64_MAX, -INT64_MAX};
    std::vector<GoodsFlowRow> flow;
    std::vector<OtherFlowSummaryRow> other;
    std::vector<AgingRow> ageing;
    std::vector<FundBalanceRow> funds;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        const int64_t n = figures[i % figures.size()];
        const int64_t m = figures[(i + 3) % figures.size()];
        flow.push_back({n, t, t + "x", t, t, "仓" + t, n, m, n, m, m, n, m});
        other.push_back({t, n, m, m, n});
        ageing.push_back({"P:" + t, t, i % 2 ? -1 : 1, n, m, n, m, n, m});
        funds.push_back({n, t, t, t, m, n, m, n});
    }
    expect_text_as_tree(goods_flow_def(), flow);
    expect_text_as_tree(goods_flow_def(), std::vector<GoodsFlowRow>{});
    expect_text_as_tree(other_flow_summary_def(), other);
    expect_text_as_tree(other_flow_summary_def(), std::vector<OtherFlowSummaryRow>{});
    expect_text_as_tree(ar_ap_aging_def(), ageing);
    expect_text_as_tree(fund_balances_def(), funds);
}

TEST(ReportDefs, NamesAreUniqueOrderedAndHeadedPerOutput) {
    const std::vector<Checked> all = {
        check(stock_balance_def()),     check(inventory_summary_def()), check(stock_ledger_def()),
        check(goods_flow_def()),        check(other_flow_summary_def()), check(sales_profit_def()),
        check(sales_customer_def()),    check(sales_salesperson_def()), check(sales_detail_def()),
        check(purchase_detail_def()),   check(purchase_supplier_def()), check(purchase_item_def()),
        check(purchase_totals_def()),   check(ar_ap_aging_def()),       check(statement_def()),
        check(fund_ledger_def()),       check(fund_balances_def()),
    };
    for (const Checked& c : all) {
        EXPECT_TRUE(c.problems.empty()) << c.name << ": " << ::testing::PrintToString(c.problems);
    }
}

TEST(ReportDefs, FourteenPrintedReportsEachWithItsListedColumns) {
    const std::vector<ReportPrintTarget> targets = report_print_targets();
    ASSERT_EQ(targets.size(), 14u);
    std::set<std::string_view> codes;
    for (const ReportPrintTarget& t : targets) {
        EXPECT_TRUE(codes.insert(t.code).second) << t.code;
        EXPECT_FALSE(t.columns.empty()) << t.code;
        for (const ReportPrintColumn& c : t.columns) EXPECT_GT(c.width, 0) << t.code << " " << c.key;
    }
}
