// Printing reports: the filter from the query string, the report's own
// service call, and its rows, subtitle and totals as printed texts. Printing
// only formats what the stock, settlement and report services answer; it
// never runs a report query of its own.
#include <climits>

#include <httplib.h>

#include "app/services.h"
#include "core/db.h"
#include "core/error.h"
#include "documents/code_labels.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
#include "printing/print_catalog.h"
#include "printing/print_render.h"
#include "reports/report_filter.h"
#include "reports/report_service.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

// A print asks for up to 100,000 rows unless it says otherwise; 0 or less
// means no limit.
constexpr int64_t kPrintRowLimit = 100000;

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
    f.flow = flow == "in" ? 1 : flow == "out" ? -1 : 0;
    f.biz_category = param_text(req, "biz_category");
    // Clamped, never narrowed: 4294967296 must not become 0 (no limit).
    const int64_t limit = param_i64(req, "limit", kPrintRowLimit);
    f.limit = static_cast<int32_t>(limit < INT_MIN ? INT_MIN : limit > INT_MAX ? INT_MAX : limit);
    f.offset = 0;
    return f;
}

std::string category_word(const ReportFilter& f) {
    return f.biz_category.empty() ? std::string("全部") : biz_category_label(f.biz_category);
}

// "；共 N 行，本次仅含前 M 行" when the limit left lines out.
std::string truncation_remark(int64_t count, size_t printed) {
    if (count <= static_cast<int64_t>(printed)) return {};
    return "；共 " + std::to_string(count) + " 行，本次仅含前 " + std::to_string(printed) + " 行";
}

int64_t add(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw AppError("INVALID_INPUT", "金额超出允许范围");
    return r;
}

// Absent: include zero balances; "0": include them; any other value, the
// empty one included: hide them.
void print_stock_balance(Services& services, const httplib::Request& req, const ReportFilter& f, PrintRender& out) {
    const bool hide_zero = req.has_param("hide_zero") && param_text(req, "hide_zero") != "0";
    out.subtitle = dimension_label(f.warehouse_id, "仓库") + "；" + dimension_label(f.item_id, "商品") +
                   (hide_zero ? "；隐藏零库存" : "；包含零库存") + "；数量跨单位不可加总，合计只汇总金额";
    int64_t amount = 0;
    for (const StockBalanceRow& r : services.stock.balances(f.warehouse_id, f.item_id, hide_zero)) {
        out.rows.push_back({{"amount_cents", r.amount_cents},
                            {"item_code", r.item_code},
                            {"item_name", r.item_name},
                            {"qty", qty_text(r.qty)},
                            {"unit", r.unit},
                            {"warehouse_code", r.warehouse_code},
                            {"warehouse_name", r.warehouse_name}});
        amount = add(amount, r.amount_cents);
    }
    out.totals = {{"text", "合计 " + std::to_string(out.rows.size()) + " 行，金额 " + export_yuan(amount) + " 元"}};
}

// The lines and their totals come from one snapshot, so a posting between
// the two reads cannot make them disagree. Lines go straight into the print
// rows; none is kept.
void print_stock_ledger(Services& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    StockLedgerTotals totals;
    services.db.read([&](sqlite3* conn) {
        for_each_ledger_row(conn, f, [&out](const LedgerDetailRow& r) {
            out.rows.begin_row()
                .cell("amount_cents", r.amount_cents)
                .cell("biz_category", r.biz_category.empty() ? std::string() : biz_category_label(r.biz_category))
                .cell("biz_time", r.biz_time)
                .cell("biz_type", ledger_biz_label(r))
                .cell("doc_no", r.doc_no)
                .cell("item_code", r.item_code)
                .cell("item_name", r.item_name)
                .cell("qty", qty_text(r.qty))
                .cell("warehouse_name", r.warehouse_name)
                .end_row();
            return true;
        });
        totals = stock_ledger_totals(conn, f);
    });
    const char* direction = f.flow > 0 ? "入库" : f.flow < 0 ? "出库" : "全部";
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.item_id, "商品") + "；" +
                   dimension_label(f.warehouse_id, "仓库") + "；方向 " + direction + "；业务类型 " + category_word(f) +
                   truncation_remark(totals.count, out.rows.size());
    out.totals = {{"total_qty", qty_text(totals.qty)}, {"total_amount_text", export_yuan(totals.amount_cents)}};
}

void print_inventory_summary(Services& services, const httplib::Request&, const ReportFilter& f, PrintRender& out) {
    out.subtitle = period_label(f.from, f.to) + "；" + dimension_label(f.item_id, "商品") + "；" +
                   dimension_label(f.warehouse_id, "仓库") +
                   "；按商品跨仓库汇总；数量跨单位不可加总，合计只汇总金额；数量为 0、只动金额的流水单列「其他调整」";
    int64_t opening = 0, in = 0, outgoing = 0, adjust = 0, closing = 0;
    for (const InventorySummaryRow& r : services.report.inventory_summary(f)) {
        out.rows.push_back({{"adjust_amount_cents", r.adjust_amount_cents},
                            {"closing_amount_cents", r.closing_amount_cents},
                            {"closing_qty", qty_text(r.closing_qty)},
                            {"in_amount_cents", r.in_amount_cents},
                            {"in_qty", qty_text(r.in_qty)},
                            {"item_code", r.item_code},
                            {"item_name", r.item_name},
                            {"opening_amount_cents", r.opening_amount_cents},
                            {"opening_qty", qty_text(r.opening_qty)},
                            {"out_amount_cents", r.out_amount_cents},
                            {"out_qty", qty_text(r.out_qty)},
                            {"unit", r.unit}});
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

// "all" every account, absent or empty the settlements without one.
int64_t fund_account_param(const httplib::Request& req) {
    if (param_text(req, "account_id") == "all") return -1;
    return param_i64(req, "account_id", 0);
}

void print_fund_ledger(Services& services, const httplib::Request& req, const ReportFilter& f, PrintRender& out) {
    const int64_t account = fund_account_param(req);
    out.subtitle = period_label(f.from, f.to) + "；账户 " +
                   (account < 0 ? std::string("全部账户") : account > 0 ? "ID " + std::to_string(account) : "未指定账户");
    for (const FundLedgerRow& r : services.settlement.ledger(account, f.from, f.to)) {
        // A reversal is known by the settlement it reverses, never by a note
        // a user happened to begin with "撤销".
        std::string kind = "期初";
        if (!r.opening) {
            kind = r.direction == 1 ? "收款" : "付款";
            if (r.reverses_id != 0) kind = "撤销" + kind;
        }
        out.rows.push_back({{"balance_cents", r.balance_cents},
                            {"date", r.settled_on},
                            {"doc_no", r.settle_no},
                            {"expense_cents", r.expense_cents},
                            {"income_cents", r.income_cents},
                            {"kind", kind},
                            {"method", method_label(r.method)},
                            {"operator", r.operator_name},
                            {"partner_name", r.partner_name},
                            {"summary", r.note}});
    }
}

using ReportPrinter = void (*)(Services&, const httplib::Request&, const ReportFilter&, PrintRender&);

struct ReportEntry {
    const char* code;
    ReportPrinter print;
};

// The report targets printable in this build, by catalogue code.
constexpr ReportEntry kReports[] = {
    {"stock-balance", print_stock_balance},
    {"stock-ledger", print_stock_ledger},
    {"inventory-summary", print_inventory_summary},
    {"fund-ledger", print_fund_ledger},
};

const ReportEntry* find_report(const std::string& code) {
    for (const ReportEntry& e : kReports) {
        if (code == e.code) return &e;
    }
    return nullptr;
}

} // namespace

bool report_print_available(const PrintTargetDef& target) { return find_report(target.code) != nullptr; }

void render_report(Services& services, const PrintTargetDef& target, const httplib::Request& req, PrintRender& out) {
    const ReportFilter filter = read_filter(req);
    const ReportEntry* entry = find_report(target.code);
    if (!entry) throw AppError("NOT_IMPLEMENTED", "当前版本尚未提供该报表的打印：" + target.label);
    entry->print(services, req, filter, out);
}

} // namespace mirvel
