// Printing reports: the filter from the query string, the report's own
// service call, and its rows, subtitle and totals as printed texts. Printing
// only formats what the stock, settlement and report services answer; it
// never runs a report query of its own.
#include <climits>
#include <stdexcept>

#include <httplib.h>

#include "core/money.h"
#include "core/db.h"
#include "core/error.h"
#include "documents/code_labels.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
#include "documents/settlement.h"
#include "documents/stock_service.h"
#include "masterdata/partner_keys.h"
#include "printing/print_catalog.h"
#include "printing/print_render.h"
#include "printing/print_services.h"
#include "reports/report_defs.h"
#include "reports/report_filter.h"
#include "reports/report_service.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

// A print asks for up to 100,000 rows unless it says otherwise; 0 or less
// means no limit.
constexpr int64_t kPrintRowLimit = 100000;

// Fills every field whichever report is asked for, so a malformed customer_id refuses a stock
// report too. An absent id becomes 0; dates are passed on as the texts they came as, unchecked
// here.
ReportFilter read_filter(const httplib::Request& req) {
    ReportFilter f;
    f.from = param_text(req, "from");
    f.to = param_text(req, "to");
    f.item_id = param_i64(req, "item_id", 0);
    f.warehouse_id = param_i64(req, "warehouse_id", 0);
    f.customer_id = param_i64(req, "customer_id", 0);
    f.supplier_id = param_i64(req, "supplier_id", 0);
    f.salesperson_id = param_i64(req, "salesperson_id", 0);
    const std::string flow = param_text(req, "flow");
    // Only the exact words count: "in" gives 1, "out" gives -1, and anything else, absent or
    // unknown, gives 0 without an error. The stock ledger's subtitle reads the sign back into a
    // word.
    f.flow = flow == "in" ? 1 : flow == "out" ? -1 : 0;
    f.biz_category = param_text(req, "biz_category");
    // Clamped, never narrowed: 4294967296 must not become 0 (no limit).
    const int64_t limit = param_i64(req, "limit", kPrintRowLimit);
    // The bounds are compared in 64 bits before the cast, so 4294967296 ends as 2147483647, while
    // -5 stays -5 and still means no limit.
    f.limit = static_cast<int32_t>(limit < INT_MIN ? INT_MIN : limit > INT_MAX ? INT_MAX : limit);
    f.offset = 0;
    return f;
}

// The empty category is the filter's "no restriction", so it gets its own word here and never
// reaches the label lookup.
std::string category_word(const ReportFilter& f) {
    return f.biz_category.empty() ? std::string("全部") : biz_category_label(f.biz_category);
}

// "；共 N 行，本次仅含前 M 行" when the limit left lines out.
std::string truncation_remark(int64_t count, size_t printed) {
    // `count` is the number of matching lines and `printed` the rows already written, so callers
    // must fill the rows first. With 120000 matching and 100000 printed the text says 共 120000 行
    // and 前 100000 行; with 80 and 80 it is empty. The text brings its own leading separator, so
    // callers append it without a test.
    if (count <= static_cast<int64_t>(printed)) return {};
    return "；共 " + std::to_string(count) + " 行，本次仅含前 " + std::to_string(printed) + " 行";
}

// Totals that the printers below add up row by row go through this call instead of a bare +, so
// they all follow the rules of read_sum.
int64_t add(int64_t a, int64_t b) { return read_sum(a, b); }

// Writes the printed rows of a report's definition, one per row given.
template <class Row>
class RowPrinter {
public:
    // Both arguments are kept by reference, so the definition and the print rows must outlive the
    // printer. Row is deduced from the definition, which is why the printers below can write plain
    // RowPrinter.
    RowPrinter(const ReportDef<Row>& def, PrintRows& rows) : def_(def), rows_(rows) {}

    // The printed cells in byte order of their keys; an absent figure
    // prints "—".
    void operator()(const Row& row) {
        rows_.begin_row();
        // The indexes point into columns() and arrive in the order PrintRows needs: cells are
        // appended as text at once, so nothing sorts them afterwards. The same index picks the
        // column, its scratch slot and its printed key.
        for (size_t i : def_.print_cells()) {
            // Each column has its own scratch slot, and the next row uses it again. A text that
            // lies in a slot must therefore be written into the rows before that, as the switch
            // below does.
            const CellValue v = def_.columns()[i].value(row, scratch_.at(i));
            const std::string_view key = def_.print_key(i);
            switch (v.kind) {
                case CellValue::Kind::number: rows_.cell(key, v.number); break;
                // A flag is written as its number, not as a JSON true or false.
                case CellValue::Kind::flag: rows_.cell(key, v.number); break;
                case CellValue::Kind::text: rows_.cell(key, v.text); break;
                // The key is written even without a figure, so the rows of one report all carry
                // the same keys.
                case CellValue::Kind::none: rows_.cell(key, "—"); break;
            }
        }
        rows_.end_row();
    }

private:
    const ReportDef<Row>& def_;
    PrintRows& rows_;
    // Kept for the life of the printer, so the slots are shared by successive rows and one printer
    // must not be used by two threads at once.
    RowScratch scratch_;
};

// Absent: include zero balances; "0": include them; any other value, the
// empty one included: hide them.
void print_stock_balance(const PrintServices& services, const httplib::Request& req, const ReportFilter& f, PrintRender& out) {
    // param_text answers "" for both an absent and an empty parameter, so has_param has to tell
    // them apart: no hide_zero keeps the zero balances, while "hide_zero=" hides them.
    const bool hide_zero = req.has_param("hide_zero") && param_text(req, "hide_zero") != "0";
    out.subtitle = dimension_label(f.warehouse_id, "仓库") + "；" + dimension_label(f.item_id, "商品") +
                   (hide_zero ? "；隐藏零库存" : "；包含零库存") + "；数量跨单位不可加总，合计只汇总金额";
    int64_t amount = 0;
    RowPrinter print(stock_balance_def(), out.rows);
    // Only the warehouse, the item and the zero switch go into this query. The dates and the limit
    // of the filter play no part, so each balance returned is printed.
    for (const StockBalanceRow& r : services.stock.balances(f.warehouse_id, f.item_id, hide_zero)) {
        print(r);
        amount = add(amount, r.amount_cents);
    }
    // The row count is taken from the printed rows, so this line has to follow the loop. The
    // nested braces make a JSON object with the single key "text".
    out.totals = {{"text", "合计 " + std::to_string(out.rows.size()) + " 行，金额 " + export_yuan(amount) + " 元"}};
}

// The lines and their totals come from one snapshot, so a posting between
// the two reads cannot make them disagree. Lines go straight into the print
// rows; none is kept.
void print_stock_ledger(const PrintServices& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    // Declared outside the callback because the subtitle and totals are built after the read has
    // ended.
    StockLedgerTotals totals;
    services.db.read([&](sqlite3* conn) {
        RowPrinter print(stock_ledger_def(), out.rows);
        // The callback answers true for each line and counts nothing: the row limit travels inside
        // the filter, not in the printer.
        for_each_ledger_row(conn, f, [&print](const LedgerDetailRow& r) {
            print(r);
            return true;
        });
        totals = stock_ledger_totals(conn, f);
    });
    const char* direction = f.flow > 0 ? "入库" : f.flow < 0 ? "出库" : "全部";
    // Built after the read, unlike in the reports that set the subtitle first, because the
    // truncation remark compares the total line count with the rows actually printed.
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.item_id, "商品") + "；" +
                   dimension_label(f.warehouse_id, "仓库") + "；方向 " + direction + "；业务类型 " + category_word(f) +
                   truncation_remark(totals.count, out.rows.size());
    out.totals = {{"total_qty", qty_text(totals.qty)}, {"total_amount_text", export_yuan(totals.amount_cents)}};
}

void print_inventory_summary(const PrintServices& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.item_id, "商品") + "；" +
                   dimension_label(f.warehouse_id, "仓库") +
                   "；按商品跨仓库汇总；数量跨单位不可加总，合计只汇总金额；数量为 0、只动金额的流水单列「其他调整」";
    // Each figure is summed from its own column. The closing total is the sum of the rows' closing
    // amounts, not opening plus movements worked out again, so it agrees with the printed column.
    int64_t opening = 0, in = 0, outgoing = 0, adjust = 0, closing = 0;
    RowPrinter print(inventory_summary_def(), out.rows);
    for (const InventorySummaryRow& r : services.report.inventory_summary(f)) {
        print(r);
        opening = add(opening, r.opening_amount_cents);
        in = add(in, r.in_amount_cents);
        outgoing = add(outgoing, r.out_amount_cents);
        adjust = add(adjust, r.adjust_amount_cents);
        closing = add(closing, r.closing_amount_cents);
    }
    out.totals = {{"text", "合计：期初 " + export_yuan(opening) + " 元，入库 " + export_yuan(in) + " 元，出库 " +
                               export_yuan(outgoing) + " 元，其他调整 " + export_yuan(adjust) + " 元，期末 " +
                               export_yuan(closing) + " 元"}};
}

void print_goods_flow(const PrintServices& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.warehouse_id, "仓库") +
                   "；数量跨单位不可加总，合计只汇总金额";
    // Sums of the three printed movement amounts only; this report has no opening or closing
    // figure. Quantities are left out of the totals because the goods may have different units.
    int64_t in = 0, outgoing = 0, adjust = 0;
    RowPrinter print(goods_flow_def(), out.rows);
    for (const GoodsFlowRow& r : services.report.goods_flow(f)) {
        print(r);
        in = add(in, r.in_amount_cents);
        outgoing = add(outgoing, r.out_amount_cents);
        adjust = add(adjust, r.adjust_amount_cents);
    }
    out.totals = {{"text", "合计：收入金额 " + export_yuan(in) + " 元，发出金额 " + export_yuan(outgoing) +
                               " 元，其他调整 " + export_yuan(adjust) + " 元"}};
}

void print_other_flow_summary(const PrintServices& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.warehouse_id, "仓库") + "；业务类型 " +
                   category_word(f);
    // No sums are taken here, so the totals stay the empty object that PrintRender starts with.
    RowPrinter print(other_flow_summary_def(), out.rows);
    for (const OtherFlowSummaryRow& r : services.report.other_flow_summary(f)) print(r);
}

void print_sales_profit(const PrintServices& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    // The customer is shown by number alone, as "ID 7" for customer 7; 0 means no customer filter
    // and prints 全部.
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.item_id, "商品") + "；客户 " +
                   (f.customer_id != 0 ? "ID " + std::to_string(f.customer_id) : std::string("全部"));
    int64_t revenue = 0, cost = 0, profit = 0;
    RowPrinter print(sales_profit_def(), out.rows);
    for (const SalesProfitRow& r : services.report.sales_profit(f)) {
        print(r);
        revenue = add(revenue, r.revenue_cents);
        cost = add(cost, r.cost_cents);
        profit = add(profit, r.profit_cents);
    }
    // margin_text gets the summed revenue and profit, so the margin is that of the whole period
    // and not an average of the row margins. Revenues of 100 and 300 with profits of 50 and 30
    // give 80 out of 400, not the mean of 50% and 10%.
    out.totals = {{"text", "合计：收入 " + export_yuan(revenue) + " 元，成本 " + export_yuan(cost) + " 元，毛利 " +
                               export_yuan(profit) + " 元，毛利率 " + margin_text(revenue, profit)}};
}

// The share of each group is taken of the net sales of all groups, so the
// sums come first.
void print_sales_summary(const PrintServices& services, const ReportFilter& f, const char* dimension,
                         const ReportDef<SalesSummaryLine>& def, PrintRender& out) {
    out.subtitle = period_label(f.from, f.to) +
                   "；只计已审核的销售出库与销售退货；退货按负数冲减；毛利按出库时的移动加权成本";
    // Held in a vector because the rows are walked twice: once for the sums, once to print.
    const std::vector<SalesSummaryRow> rows = services.report.sales_summary(f, dimension);
    int64_t qty = 0, net = 0, profit = 0;
    for (const SalesSummaryRow& r : rows) {
        qty = add(qty, r.qty);
        net = add(net, r.net_cents);
        profit = add(profit, r.profit_cents);
    }
    RowPrinter print(def, out.rows);
    // Each row is paired with the net sales of all groups. Groups with 300 and 100 are both
    // printed against 400. Returns count as negative, so this base can also be 0 or below, and it
    // is passed on as it is.
    for (const SalesSummaryRow& r : rows) print(SalesSummaryLine{r, net});
    out.totals = {{"text", "合计 " + std::to_string(rows.size()) + " 组，数量 " + qty_text(qty) + "，净销售额 " +
                               export_yuan(net) + " 元，毛利 " + export_yuan(profit) + " 元"}};
}

// The dimension tells the service how to group and the definition tells the printer which columns
// to write, so the two must be changed together. The salesperson version below differs in just
// this pair.
void print_sales_customer(const PrintServices& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    print_sales_summary(services, f, "customer", sales_customer_def(), out);
}

void print_sales_salesperson(const PrintServices& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    print_sales_summary(services, f, kBySalesperson, sales_salesperson_def(), out);
}

// 1 receivables, -1 payables, 0 both (absent or empty).
int32_t aging_direction(const httplib::Request& req) {
    // Any non-empty value other than "-1" and "AP" selects receivables, "0" included. Both sides
    // together are reached only by leaving the parameter out or empty.
    const std::string d = param_text(req, "direction");
    if (d.empty()) return 0;
    return d == "-1" || d == "AP" ? -1 : 1;
}

// Everything except -1 reads as receivables, so a caller that allows 0 for both sides has to
// choose its word before calling this, as the aging subtitle does.
const char* direction_word(int32_t direction) { return direction == -1 ? "应付" : "应收"; }

void print_ar_ap_aging(const PrintServices& services, const httplib::Request& req, const ReportFilter&, PrintRender& out) {
    const int32_t direction = aging_direction(req);
    // Present but empty stays empty; only an absent cut-off means today.
    const std::string as_of = req.has_param("as_of") ? param_text(req, "as_of") : today_text();
    // With no direction the rows hold both, each naming its own.
    out.subtitle = std::string("方向 ") + (direction == 0 ? "应收及应付" : direction_word(direction)) + "；截止日 " +
                   as_of + "；按截止日时点还原（业务日期晚于截止日不计入，核销按核销日期还原）";
    // Makes the cut-off available to header and footer texts as {as_of}. Subtitle, placeholder and
    // query use the one value taken above, so a print made around midnight cannot show two dates.
    out.placeholders["as_of"] = as_of;
    // Kept in a vector because aging_sums goes over the rows again after printing, twice when both
    // directions are asked for.
    const std::vector<AgingRow> rows = services.report.ar_ap_aging(direction, as_of);
    RowPrinter print(ar_ap_aging_def(), out.rows);
    for (const AgingRow& r : rows) print(r);
    // Slot 0 of the sums is the total, slot 1 the part not yet due, and slots 2 to 5 the overdue
    // bands from 1-30 days to over 90. The labels rely on that order.
    const auto line = [](const char* label, const AgingSums& s) {
        return std::string(label) + " " + export_yuan(s[0]) + " 元；未到期 " + export_yuan(s[1]) + "；1-30 天 " +
               export_yuan(s[2]) + "；31-60 天 " + export_yuan(s[3]) + "；61-90 天 " + export_yuan(s[4]) +
               "；90 天以上 " + export_yuan(s[5]);
    };
    // Receivables and payables are never added together.
    const std::string text = direction == 0 ? line("应收合计", aging_sums(rows, 1)) + "\n" +
                                                  line("应付合计", aging_sums(rows, -1))
                                            : line("合计", aging_sums(rows, direction));
    out.totals = {{"text", text}};
}

// Given "-1" or "AP": payables; any other non-empty value: receivables;
// none: the partner key's own side.
int32_t statement_direction(const PrintServices& services, const httplib::Request& req, const std::string& key) {
    const std::string d = param_text(req, "direction");
    // An explicit direction wins and costs no database read; an empty one counts as not given.
    if (!d.empty()) return d == "-1" || d == "AP" ? -1 : 1;
    int32_t direction = 1;
    // The callback hands its answer out through the captured variable, so the 1 set above is only
    // a starting value.
    services.db.read([&](sqlite3* conn) { direction = partner_key_direction(conn, key); });
    return direction;
}

void print_statement(const PrintServices& services, const httplib::Request& req, const ReportFilter& f, PrintRender& out) {
    const std::string key = param_text(req, "partner_key");
    // Checked before the direction is worked out, since that step may look the key up in the
    // database.
    if (key.empty()) throw AppError("INVALID_INPUT", "请指定往来单位");
    const int32_t direction = statement_direction(services, req, key);
    const StatementResult s = services.report.partner_statement(key, direction, f.from, f.to);
    out.subtitle = "往来单位 " + partner_label_text(s.partner_name, s.partner_code) + "；方向 " + direction_word(direction) + "；期间 " +
                   period_label(f.from, f.to);
    // Header and footer texts get the bare name as {partner}; the subtitle shows the name together
    // with the code.
    out.placeholders["partner"] = s.partner_name;
    RowPrinter print(statement_def(), out.rows);
    // A statement line is printed together with the direction, because the columns of the
    // definition are given both.
    for (const StatementLine& l : s.lines) print(StatementEntry{l, direction});
    // The figures are the service's own, not sums of the printed lines. Most amounts are sent
    // twice, as raw cents and as a formatted text; the increase and the decrease are sent as cents
    // only.
    out.totals = {{"closing_cents", s.closing_cents},
                  {"closing_text", export_yuan(s.closing_cents)},
                  {"decrease_cents", s.decrease_cents},
                  {"increase_cents", s.increase_cents},
                  {"opening_cents", s.opening_cents},
                  {"opening_text", export_yuan(s.opening_cents)},
                  {"reverse_cents", s.reverse_cents},
                  {"reverse_text", std::to_string(s.reverse_count) + " 笔 " + export_yuan(s.reverse_cents) + " 元"},
                  {"settle_net_cents", s.settle_net_cents},
                  {"settle_net_text", export_yuan(s.settle_net_cents) + " 元"}};
}

// The lines up to the limit and the totals of every matching line come
// from one snapshot; the lines go straight into the print rows.
void print_purchase_detail(const PrintServices& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    PurchaseDetailTotals totals;
    services.db.read([&](sqlite3* conn) {
        RowPrinter print(purchase_detail_def(), out.rows);
        // The limit is a separate argument here and applies to the lines alone; the totals call
        // below takes only the filter.
        for_each_purchase_row(conn, f, f.limit, [&print](const PurchaseDetailRow& r) {
            print(r);
            return true;
        });
        totals = purchase_detail_totals(conn, f);
    });
    // Needs both the total count and the number of printed rows, so it must stay after the read.
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.supplier_id, "供应商") + "；" +
                   dimension_label(f.item_id, "商品") + "；" + dimension_label(f.warehouse_id, "仓库") +
                   "；退货数量与金额按负数冲减" + truncation_remark(totals.count, out.rows.size());
    out.totals = {{"total_qty", qty_text(totals.qty)}, {"total_amount_text", export_yuan(totals.amount_cents)}};
}

// Rows and totals of a purchase summary are folded from one read of the
// lines; the totals count every line, whatever the limit.
void purchase_summary_totals_text(const PurchaseSummaryTotals& t, PrintRender& out) {
    // Uses the same two keys as the purchase detail print, so the totals of all three purchase
    // reports can be read alike.
    out.totals = {{"total_qty", qty_text(t.qty)}, {"total_amount_text", export_yuan(t.amount_cents)}};
}

void print_purchase_summary_supplier(const PrintServices& services, const httplib::Request&, const ReportFilter& f,
                                     PrintRender& out) {
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.item_id, "商品") + "；" +
                   dimension_label(f.warehouse_id, "仓库") + "；按供应商汇总；均价 = 入库金额 ÷ 入库数量";
    // One result holds rows and totals together, so the totals are taken from it and never added
    // up from rows that the limit may have cut.
    const PurchaseSupplierSummary summary = services.report.purchase_summary_of_suppliers(f);
    RowPrinter print(purchase_supplier_def(), out.rows);
    for (const PurchaseSupplierSummaryRow& r : summary.rows) print(r);
    purchase_summary_totals_text(summary.totals, out);
}

void print_purchase_summary_item(const PrintServices& services, const httplib::Request&, const ReportFilter& f,
                                 PrintRender& out) {
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.supplier_id, "供应商") + "；" +
                   dimension_label(f.warehouse_id, "仓库") + "；按商品汇总；均价 = 入库金额 ÷ 入库数量";
    // The same road as the supplier summary with items as the groups; its subtitle names the
    // supplier filter where the other names the item.
    const PurchaseItemSummary summary = services.report.purchase_summary_of_items(f);
    RowPrinter print(purchase_item_def(), out.rows);
    for (const PurchaseItemSummaryRow& r : summary.rows) print(r);
    purchase_summary_totals_text(summary.totals, out);
}

// "all" every account, absent or empty the settlements without one.
int64_t fund_account_param(const httplib::Request& req) {
    // Tested first because param_i64 would refuse "all" as not a number.
    if (param_text(req, "account_id") == "all") return -1;
    return param_i64(req, "account_id", 0);
}

void print_fund_ledger(const PrintServices& services, const httplib::Request& req, const ReportFilter& f, PrintRender& out) {
    const int64_t account = fund_account_param(req);
    // Three cases by sign: below 0 all accounts, above 0 the account by its number, and exactly 0
    // the settlements with no account.
    out.subtitle = period_label(f.from, f.to) + "；账户 " +
                   (account < 0 ? std::string("全部账户") : account > 0 ? "ID " + std::to_string(account) : "未指定账户");
    RowPrinter print(fund_ledger_def(), out.rows);
    // Only the account and the dates go into the call, so the filter's limit has no effect here.
    // No totals are set.
    for (const FundLedgerRow& r : services.settlement.ledger(account, f.from, f.to)) print(r);
}

using ReportPrinter = void (*)(const PrintServices&, const httplib::Request&, const ReportFilter&, PrintRender&);

// The code must equal the target's code in the catalogue. All printers share one signature so that
// they fit this table, which is why several leave the request or the filter unnamed.
struct ReportEntry {
    const char* code;
    ReportPrinter print;
};

// The fourteen report targets of the catalogue, by code.
constexpr ReportEntry kReports[] = {
    {"stock-balance", print_stock_balance},
    {"stock-ledger", print_stock_ledger},
    {"goods-flow", print_goods_flow},
    {"inventory-summary", print_inventory_summary},
    {"other-flow-summary", print_other_flow_summary},
    {"sales-profit", print_sales_profit},
    {"sales-customer", print_sales_customer},
    {"sales-salesperson", print_sales_salesperson},
    {"purchase-detail", print_purchase_detail},
    {"purchase-summary-supplier", print_purchase_summary_supplier},
    {"purchase-summary-item", print_purchase_summary_item},
    {"ar-ap-aging", print_ar_ap_aging},
    {"statement", print_statement},
    {"fund-ledger", print_fund_ledger},
};

// Compares the text of the codes, exactly and with case. The pointer returned leads into the
// constant table and stays valid; nullptr means the code is not there.
const ReportEntry* find_report(const std::string& code) {
    for (const ReportEntry& e : kReports) {
        if (code == e.code) return &e;
    }
    return nullptr;
}

} // namespace

// The filter is read before the printer is looked up, so a malformed parameter is refused before
// any query runs. The chosen printer then fills the subtitle, rows, totals and placeholders of
// `out`; the title and header fields are not touched here.
void render_report(const PrintServices& services, const PrintTargetDef& target, const httplib::Request& req, PrintRender& out) {
    const ReportFilter filter = read_filter(req);
    const ReportEntry* entry = find_report(target.code);
    // Every report target of the catalogue has its entry (a test walks them).
    if (!entry) throw std::logic_error("no printer for report target " + target.code);
    entry->print(services, req, filter, out);
}

} // namespace mirvel
