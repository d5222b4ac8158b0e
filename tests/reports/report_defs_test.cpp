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

// What check() found for one definition: the name a failure is reported under and one sentence per
// broken rule. An empty list means the definition passed.
struct Checked {
    std::string name;
    std::vector<std::string> problems;
};

// Asserts nothing itself but collects the problems, so one run shows the faults of a definition
// together. Only the definition is read, no rows, so it works for whatever Row type a report has.
template <class Row>
Checked check(const ReportDef<Row>& def) {
    // A definition with an empty title would fail without a name, so it is reported as "purchase
    // totals".
    Checked out{def.title()[0] ? def.title() : "purchase totals", {}};
    // One set per output: the same name may stand in both the JSON and the print, but not twice
    // within either.
    std::set<std::string> json, printed;
    std::string previous_json, previous_print;
    for (size_t i : def.json_columns()) {
        const std::string key = def.columns()[i].key;
        if (!json.insert(key).second) out.problems.push_back("JSON member twice: " + key);
        // Compares neighbours only, with a strict less-than: names a, c, b report b alone, and an
        // equal name is left to the duplicate check above. The first name is compared with the
        // empty string and so cannot be out of order.
        if (key < previous_json) out.problems.push_back("JSON member out of order: " + key);
        previous_json = key;
    }
    for (size_t i : def.print_cells()) {
        // Printed cells go by print_key(i), which need not be the column's JSON key, so this order
        // is checked apart from the JSON one.
        const std::string key(def.print_key(i));
        if (!printed.insert(key).second) out.problems.push_back("printed key twice: " + key);
        if (key < previous_print) out.problems.push_back("printed key out of order: " + key);
        previous_print = key;
    }
    for (size_t i : def.download_columns()) {
        // Tests only that a heading is there; one that is present but empty passes.
        if (!def.columns()[i].heading) {
            out.problems.push_back("download column without heading: " + std::string(def.columns()[i].key));
        }
    }
    for (size_t i : def.catalog_columns()) {
        if (!def.columns()[i].heading) {
            out.problems.push_back("listed column without label: " + std::string(def.print_key(i)));
        }
    }
    // A definition with a print code offers itself for printing, so it must list at least one
    // column.
    if (def.print_code() && def.catalog_columns().empty()) out.problems.push_back("printed without columns");
    return out;
}

// The rows written as text against the same rows built as a tree and dumped.
template <class Row>
void expect_text_as_tree(const ReportDef<Row>& def, const std::vector<Row>& rows) {
    JsonText text;
    write_json_rows(text, def, rows);
    // Starts as an array, not a default value, because with no rows a default tree would dump as
    // null instead of [].
    nlohmann::json tree = nlohmann::json::array();
    // The tree keeps its members sorted by name, so the text can match it only when its members
    // are written in that same byte order. This is why check() insists on the order of
    // json_columns().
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
        // Three places on from n, so the two figures of a row differ: row 4 pairs -999 with 0, row
        // 5 pairs INT64_MAX with 1. A writer that took a figure from the wrong member would then
        // show wherever n and m alternate.
        const int64_t m = figures[(i + 3) % figures.size()];
        flow.push_back({n, t, t + "x", t, t, "仓" + t, n, m, n, m, m, n, m});
        other.push_back({t, n, m, m, n});
        ageing.push_back({"P:" + t, t, i % 2 ? -1 : 1, n, m, n, m, n, m});
        funds.push_back({n, t, t, t, m, n, m, n});
    }
    expect_text_as_tree(goods_flow_def(), flow);
    // No rows at all must still answer an empty array.
    expect_text_as_tree(goods_flow_def(), std::vector<GoodsFlowRow>{});
    expect_text_as_tree(other_flow_summary_def(), other);
    expect_text_as_tree(other_flow_summary_def(), std::vector<OtherFlowSummaryRow>{});
    expect_text_as_tree(ar_ap_aging_def(), ageing);
    expect_text_as_tree(fund_balances_def(), funds);
}

// Every other report answered as text, with texts and figures at their
// extremes in each of its text and figure members.
TEST(ReportDefs, EveryReportsRowsWrittenAsTextAreTheTreeDumped) {
    // Besides awkward texts this list holds code words such as REVERSE and CASH, so that members
    // which may be translated by value meet both known and unknown ones.
    const std::vector<std::string> texts = {"", "苹果 A001", "茶叶 \"明前\" \\ /",
                                            std::string("nul \0 \x01\x1f\x7f\b\f\n\r\t", 14), "bad \xFF byte",
                                            "cut \xE8\x8B", "REVERSE", "SAL_OUT", "CASH", "SETTLE"};
    const std::vector<int64_t> figures = {0, 1, -1, 1234567, -999, INT64_MAX, -INT64_MAX, 10000, 250000};
    std::vector<StockBalanceRow> balances;
    std::vector<InventorySummaryRow> inventory;
    std::vector<LedgerDetailRow> ledger;
    std::vector<SalesProfitRow> profit;
    std::vector<SalesSummaryRow> summary;
    std::vector<SalesDetailRow> sales;
    std::vector<PurchaseDetailRow> purchases;
    std::vector<PurchaseSupplierSummaryRow> suppliers;
    std::vector<PurchaseItemSummaryRow> items;
    std::vector<StatementLine> statement;
    std::vector<FundLedgerRow> funds;
    // Two passes over ten texts against nine figures, so a text meets other figures the second
    // time: the empty text comes with 0 in row 0 and with 1 in row 10.
    for (size_t i = 0; i < texts.size() * 2; ++i) {
        const std::string& t = texts[i % texts.size()];
        const std::string& u = texts[(i + 1) % texts.size()];
        const int64_t n = figures[i % figures.size()];
        const int64_t m = figures[(i + 4) % figures.size()];
        balances.push_back({n, t, u, t, u, t, n, m});
        inventory.push_back({n, t, u, t, n, m, n, m, m, n, m, n, m});
        LedgerDetailRow l;
        l.id = n;
        l.biz_time = "2026-03-01 10:00:00";
        // Every third row is a reversal whatever its text. SAL_OUT therefore gets here only in the
        // second pass: row 6 is overridden, row 16 keeps it.
        l.biz_type = i % 3 == 0 ? "REVERSE" : u;
        l.biz_category = t;
        l.doc_no = u;
        l.doc_date = i % 2 ? "2026-02-01" : "";
        l.item_code = t;
        l.item_name = u;
        l.warehouse_code = t;
        l.warehouse_name = u;
        l.qty = m;
        l.amount_cents = n;
        ledger.push_back(l);
        profit.push_back({n, t, u, t, n, m, n, m});
        summary.push_back({n, t, m, n, m, n, m, n, m, n});
        sales.push_back({t, u, t, u, t, u, t, u, n, m, n, m});
        PurchaseDetailRow p;
        p.date = t;
        p.doc_no = u;
        p.kind = i % 2 ? kPurchaseInLabel : kPurchaseReturnLabel;
        p.supplier = t;
        p.partner_id = n;
        p.item_id = m;
        p.item_code = u;
        p.item_name = t;
        p.spec = u;
        p.unit = t;
        p.warehouse_name = u;
        p.qty = n;
        p.price_cents = m;
        p.amount_cents = n;
        purchases.push_back(p);
        PurchaseSupplierSummaryRow s;
        s.in_qty = n;
        s.in_amount_cents = m;
        s.return_amount_cents = n;
        s.qty = m;
        s.amount_cents = n;
        s.avg_price_cents = m;
        // False on even rows while the average stays filled, as with -999 in row 0, so both
        // writers must agree on a row that has an average but no inbound.
        s.has_inbound = i % 2;
        s.partner_id = n;
        s.supplier = t;
        suppliers.push_back(s);
        PurchaseItemSummaryRow it;
        // Assigns only the figures both summaries share, so s must be filled before this; the
        // item's own members follow.
        static_cast<PurchaseFigures&>(it) = s;
        it.item_id = m;
        it.item_code = t;
        it.item_name = u;
        it.spec = t;
        it.unit = u;
        items.push_back(it);
        // Kind alternates by two and the flag by three, so six rows in a row cover each pairing of
        // the two.
        statement.push_back({t, i % 2 ? "DOC" : "SETTLE", u, t, u, i % 3 == 0, t, n, m, n});
        FundLedgerRow f;
        f.opening = i == 0;
        f.settled_on = t;
        f.settle_no = u;
        f.partner_name = t;
        f.method = i % 2 ? "CASH" : u;
        f.operator_name = t;
        f.note = u;
        // Zero on the other rows, so entries with and without a reversed one both occur; row 3
        // carries 1234567.
        f.reverses_id = i % 3 == 0 ? n : 0;
        f.direction = i % 2 ? 1 : -1;
        f.income_cents = n;
        f.expense_cents = m;
        f.balance_cents = n;
        funds.push_back(f);
    }
    expect_text_as_tree(stock_balance_def(), balances);
    expect_text_as_tree(inventory_summary_def(), inventory);
    expect_text_as_tree(stock_ledger_def(), ledger);
    expect_text_as_tree(sales_profit_def(), profit);
    expect_text_as_tree(sales_detail_def(), sales);
    expect_text_as_tree(purchase_detail_def(), purchases);
    expect_text_as_tree(purchase_supplier_def(), suppliers);
    expect_text_as_tree(purchase_item_def(), items);
    expect_text_as_tree(fund_ledger_def(), funds);
    // The total is handed in, not added up from the rows, so zero and a negative one can be tried
    // with the same lines.
    for (const int64_t all_net : {int64_t{0}, int64_t{12345}, int64_t{-7}}) {
        std::vector<SalesSummaryLine> lines;
        for (const SalesSummaryRow& r : summary) lines.push_back({r, all_net});
        expect_text_as_tree(sales_customer_def(), lines);
        expect_text_as_tree(sales_salesperson_def(), lines);
    }
    // The direction belongs to the whole statement, not to a line, so the same lines are written
    // once under each sign.
    for (const int32_t direction : {1, -1}) {
        std::vector<StatementEntry> entries;
        for (const StatementLine& l : statement) entries.push_back({l, direction});
        expect_text_as_tree(statement_def(), entries);
    }
}

TEST(ReportDefs, NamesAreUniqueOrderedAndHeadedPerOutput) {
    // Listed by hand: a new definition is checked only once it is added here. The purchase totals
    // appear in this test alone, not in the row comparisons above.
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
    // Stops the test on a wrong count; giving a report a print form, or taking one away, means
    // changing this number.
    ASSERT_EQ(targets.size(), 14u);
    // Holds views, not copies, so targets has to outlive it.
    std::set<std::string_view> codes;
    for (const ReportPrintTarget& t : targets) {
        EXPECT_TRUE(codes.insert(t.code).second) << t.code;
        EXPECT_FALSE(t.columns.empty()) << t.code;
        for (const ReportPrintColumn& c : t.columns) EXPECT_GT(c.width, 0) << t.code << " " << c.key;
    }
}
