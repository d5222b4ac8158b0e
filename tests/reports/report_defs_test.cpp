// The report definitions as data: within each output a report's names are
// unique (a JSON member or a printed key written twice would make an object
// with two values for one name), every downloaded or listed column is headed,
// and the JSON and printed cells come in byte order of their names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

} // namespace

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
