// The report queries: read-only, each operation one read transaction
// (Db::read), rows typed as below. Routes (report_routes.h) and printing call
// the same operations. Money is 64-bit cents, quantities are scaled by
// 10,000 and keep their ledger signs: positive moves stock in, negative out,
// 0 changes only the value.
//
// The paged reports also have connection-level forms, for callers already
// inside a read transaction: a streamed export reads its totals and its rows
// from one snapshot through them.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/report_filter.h"

struct sqlite3;

namespace mirvel {

class Db;

// ---- inventory summary -----------------------------------------------------

// One item's figures over a period, summed over the warehouses in scope.
struct InventorySummaryRow {
    int64_t item_id = 0;
    std::string item_code;
    std::string item_name;
    std::string unit;
    int64_t opening_qty = 0;           // signed sum before the period
    int64_t in_qty = 0;                // positive quantities of the period
    int64_t out_qty = 0;               // negative quantities of the period, sign turned
    int64_t closing_qty = 0;           // opening + in - out
    int64_t opening_amount_cents = 0;
    int64_t in_amount_cents = 0;       // values of the rows counted in in_qty
    int64_t out_amount_cents = 0;      // values of the rows counted in out_qty, sign turned
    int64_t adjust_amount_cents = 0;   // value-only rows (quantity 0) of the period
    int64_t closing_amount_cents = 0;  // opening + in - out + adjust
};

// ---- stock ledger ----------------------------------------------------------

// One stock-ledger movement as reported.
struct LedgerDetailRow {
    int64_t id = 0;             // larger ids were posted later
    std::string biz_time;       // YYYY-MM-DD HH:MM:SS as stored
    std::string biz_type;       // business type code ("SAL_OUT", "STK_CNT_IN", "REVERSE", ...)
    std::string biz_category;   // the document's business category; empty when it has none
    std::string doc_no;
    std::string doc_date;       // the document's own date
    std::string item_code;
    std::string item_name;
    std::string warehouse_code;
    std::string warehouse_name;
    int64_t qty = 0;
    int64_t amount_cents = 0;
};

// Over every movement that matches a filter, whatever the page.
struct StockLedgerTotals {
    int64_t count = 0;
    int64_t qty = 0;
    int64_t amount_cents = 0;
};

// One page and the totals of the same filter, read from one snapshot.
struct StockLedgerPage {
    std::vector<LedgerDetailRow> rows;
    StockLedgerTotals totals;
};

// Answers true to go on, false to stop the query.
using LedgerRowCallback = std::function<bool(const LedgerDetailRow&)>;

// Whether the movement undoes an earlier one ("REVERSE", "<type>_REVERSE").
bool is_reverse(const LedgerDetailRow& row);
// stock_biz_label of the business type; a reversal adds "（原单 <doc_date>）"
// when its document has a date.
std::string ledger_biz_label(const LedgerDetailRow& row);

// Connection-level forms, for callers inside a read transaction.
std::vector<InventorySummaryRow> inventory_summary(sqlite3* conn, const ReportFilter& filter);
// The movements of the filter, newest first, within its limit and offset,
// handed to `fn` while the statement steps (the row is reused: copy what you
// keep). False when `fn` stopped it. Reads from, to, item_id, warehouse_id,
// flow, biz_category, limit and offset.
bool for_each_ledger_row(sqlite3* conn, const ReportFilter& filter, const LedgerRowCallback& fn);
StockLedgerTotals stock_ledger_totals(sqlite3* conn, const ReportFilter& filter);
// The totals and one page; a page past the middle of the totals' count is
// read from the oldest end.
StockLedgerPage stock_ledger_page(sqlite3* conn, const ReportFilter& filter);

// ---- goods flow ------------------------------------------------------------

// One item in one warehouse over a period: quantities across the bounds,
// amounts of the period only.
struct GoodsFlowRow {
    int64_t item_id = 0;
    std::string item_code;
    std::string item_name;
    std::string unit;
    std::string warehouse_code;
    std::string warehouse_name;
    int64_t opening_qty = 0;          // signed sum before the period
    int64_t in_qty = 0;               // positive quantities of the period
    int64_t out_qty = 0;              // negative quantities of the period, sign turned
    int64_t closing_qty = 0;          // opening + in - out
    int64_t in_amount_cents = 0;      // values of the rows counted in in_qty
    int64_t out_amount_cents = 0;     // values of the rows counted in out_qty, sign turned
    int64_t adjust_amount_cents = 0;  // value-only rows of the period, sign kept
};

// ---- other receipts and issues ---------------------------------------------

// Approved other receipts and issues of one business category.
struct OtherFlowSummaryRow {
    std::string category;  // the stored code ("GIFT", ...), possibly empty
    int64_t in_qty = 0;
    int64_t in_amount_cents = 0;
    int64_t out_qty = 0;           // sign turned
    int64_t out_amount_cents = 0;  // sign turned
};

// Connection-level forms, for callers inside a read transaction.
std::vector<GoodsFlowRow> goods_flow(sqlite3* conn, const ReportFilter& filter);
std::vector<OtherFlowSummaryRow> other_flow_summary(sqlite3* conn, const ReportFilter& filter);

// ---- sales -----------------------------------------------------------------

// One item's approved sales net of returns; cost is what each approval
// wrote to the stock ledger.
struct SalesProfitRow {
    int64_t item_id = 0;
    std::string item_code;
    std::string item_name;
    std::string unit;
    int64_t qty = 0;
    int64_t revenue_cents = 0;
    int64_t cost_cents = 0;
    int64_t profit_cents = 0;  // revenue - cost
};

// Sales of one customer or one salesperson.
struct SalesSummaryRow {
    int64_t group_id = 0;  // customer or salesperson id; 0 for documents without one
    std::string name;
    int64_t orders = 0;     // distinct documents
    int64_t customers = 0;  // distinct customer ids
    int64_t qty = 0;
    int64_t sales_cents = 0;
    int64_t return_cents = 0;  // a positive figure
    int64_t net_cents = 0;     // sales - returns
    int64_t cost_cents = 0;
    int64_t profit_cents = 0;  // net - cost
};

// The grouping of the sales summary: "salesperson" exactly, else customers.
inline constexpr const char* kBySalesperson = "salesperson";

struct DashboardPeriod {
    int64_t sales_cents = 0;
    int64_t return_cents = 0;
    int64_t cost_cents = 0;
    int64_t profit_cents = 0;  // sales - returns - cost
};

struct DashboardDebtor {
    int64_t partner_id = 0;  // the surviving partner; 0 when the key is no partner's
    std::string name;
    int64_t outstanding_cents = 0;
};

struct DashboardResult {
    std::string as_of;
    std::string month_start;  // first seven bytes of as_of + "-01"; empty when shorter
    DashboardPeriod today;
    DashboardPeriod month;
    int64_t stock_value_cents = 0;
    std::vector<DashboardDebtor> top_debtors;  // at most 10, largest first
};

// One line of an approved sales issue or return; a return's quantity,
// amount and cost are negated, its price is not.
struct SalesDetailRow {
    std::string date;
    std::string doc_no;
    std::string customer;     // "未指定客户" when the document has none
    std::string salesperson;  // "未指定业务员" when the document has none
    std::string item_code;
    std::string item_name;
    std::string spec;
    std::string unit;
    int64_t qty = 0;
    int64_t price_cents = 0;
    int64_t amount_cents = 0;
    int64_t cost_cents = 0;  // profit is amount - cost
};

struct SalesDetailTotals {
    int64_t count = 0;
    int64_t qty = 0;
    int64_t amount_cents = 0;
    int64_t cost_cents = 0;
    int64_t profit_cents = 0;
};

struct SalesDetailPage {
    std::vector<SalesDetailRow> rows;
    SalesDetailTotals totals;
};

using SalesDetailCallback = std::function<bool(const SalesDetailRow&)>;

// ---- purchases -------------------------------------------------------------

inline constexpr const char* kPurchaseInLabel = "采购入库";
inline constexpr const char* kPurchaseReturnLabel = "采购退货";

// One line of an approved purchase receipt or return; a return's quantity
// and amount are negated, its price is not.
struct PurchaseDetailRow {
    std::string date;
    std::string doc_no;
    std::string kind;      // "采购入库" or "采购退货"
    std::string supplier;  // supplier name, else the document's partner text, else "未指定供应商"
    int64_t partner_id = 0;
    int64_t item_id = 0;
    std::string item_code;
    std::string item_name;
    std::string spec;
    std::string unit;
    std::string warehouse_name;
    int64_t qty = 0;
    int64_t price_cents = 0;
    int64_t amount_cents = 0;
};

struct PurchaseDetailTotals {
    int64_t count = 0;
    int64_t qty = 0;
    int64_t amount_cents = 0;
};

struct PurchaseDetailPage {
    std::vector<PurchaseDetailRow> rows;
    PurchaseDetailTotals totals;
};

using PurchaseRowCallback = std::function<bool(const PurchaseDetailRow&)>;

// Inbound figures shared by the purchase summary rows and totals.
struct PurchaseFigures {
    int64_t in_qty = 0;
    int64_t in_amount_cents = 0;
    int64_t return_amount_cents = 0;  // a positive figure
    int64_t qty = 0;                  // net: receipts minus returns
    int64_t amount_cents = 0;         // net
    int64_t avg_price_cents = 0;      // in_amount / in_qty per unit; 0 without inbound
    bool has_inbound = false;         // in_qty > 0
};

struct PurchaseSupplierSummaryRow : PurchaseFigures {
    int64_t partner_id = 0;
    std::string supplier;
};

struct PurchaseItemSummaryRow : PurchaseFigures {
    int64_t item_id = 0;
    std::string item_code;
    std::string item_name;
    std::string spec;
    std::string unit;
};

struct PurchaseSummaryTotals : PurchaseFigures {};

// Rows and totals of one summary, folded from one read of the lines.
struct PurchaseSupplierSummary {
    std::vector<PurchaseSupplierSummaryRow> rows;
    PurchaseSummaryTotals totals;
};
struct PurchaseItemSummary {
    std::vector<PurchaseItemSummaryRow> rows;
    PurchaseSummaryTotals totals;
};

// ---- receivables and payables ------------------------------------------

struct StatementLine {
    std::string date;
    std::string kind;      // "DOC" (a receivable or payable) or "SETTLE"
    std::string doc_no;    // document or settlement number
    std::string doc_type;  // DOC lines only
    std::string note;      // SETTLE lines only
    bool is_reverse = false;
    std::string reverses_no;  // the reversed settlement's number, when found
    int64_t increase_cents = 0;
    int64_t decrease_cents = 0;
    int64_t balance_cents = 0;  // running balance after the line
};

struct StatementResult {
    std::string partner_key;  // as asked, not folded
    std::string partner_name;
    std::string partner_code;  // the archive's code; "" for a typed name (downloads and prints only)
    int32_t direction = 1;  // 1 receivable, -1 payable
    std::string from;
    std::string to;
    int64_t opening_cents = 0;
    int64_t increase_cents = 0;
    int64_t decrease_cents = 0;
    int64_t closing_cents = 0;
    int64_t settle_net_cents = 0;  // receipts or payments net of their reversals
    int64_t reverse_cents = 0;
    int64_t reverse_count = 0;
    std::vector<StatementLine> lines;
};

// Open receivables or payables of one folded partner key as of a cut-off.
struct AgingRow {
    std::string partner_key;
    std::string partner_name;
    int32_t direction = 1;
    int64_t total_cents = 0;
    int64_t not_due_cents = 0;
    int64_t d1_30_cents = 0;
    int64_t d31_60_cents = 0;
    int64_t d61_90_cents = 0;
    int64_t d90_plus_cents = 0;
};

// The six sums of the ageing rows of one direction: total, not due, 1-30,
// 31-60, 61-90 and over 90 days. Beyond 64 bits: "AMOUNT_OVERFLOW".
using AgingSums = std::array<int64_t, 6>;
AgingSums aging_sums(const std::vector<AgingRow>& rows, int32_t direction);

// Connection-level forms of the sales and purchase lines, for callers inside
// a read transaction. Rows come in report order (date, number, line); the
// filter's limit (0 or less: all) and offset apply.
bool for_each_sales_detail_row(sqlite3* conn, const ReportFilter& filter, const SalesDetailCallback& fn);
SalesDetailTotals sales_detail_totals(sqlite3* conn, const ReportFilter& filter);
SalesDetailPage sales_detail_page(sqlite3* conn, const ReportFilter& filter);
// `limit` 0 or less: every line after the filter's offset.
bool for_each_purchase_row(sqlite3* conn, const ReportFilter& filter, int64_t limit, const PurchaseRowCallback& fn);
std::vector<PurchaseDetailRow> load_purchase_rows(sqlite3* conn, const ReportFilter& filter, int64_t limit);
PurchaseDetailTotals purchase_detail_totals(sqlite3* conn, const ReportFilter& filter);
PurchaseDetailPage purchase_detail_page(sqlite3* conn, const ReportFilter& filter);

// ---- the service -----------------------------------------------------------

class ReportService {
public:
    explicit ReportService(Db& db) : db_(db) {}

    // Items that moved or held stock: opening, in, out, value-only
    // adjustments and closing over [from, to], by item code. Reads from, to,
    // item_id and warehouse_id.
    std::vector<InventorySummaryRow> inventory_summary(const ReportFilter& filter) const;

    // One page of movements (the filter's limit and offset; 0 or less: all).
    std::vector<LedgerDetailRow> stock_ledger(const ReportFilter& filter) const;
    bool stream_stock_ledger(const ReportFilter& filter, const LedgerRowCallback& fn) const;
    StockLedgerTotals stock_ledger_totals(const ReportFilter& filter) const;
    StockLedgerPage stock_ledger_page(const ReportFilter& filter) const;

    // Per item and warehouse: quantities before, in, out and after [from,
    // to], amounts of the period. Reads from, to, item_id and warehouse_id.
    std::vector<GoodsFlowRow> goods_flow(const ReportFilter& filter) const;

    // Approved other receipts and issues by business category, GIFT,
    // OPENING, USAGE, LOSS, OTHER first. Reads from, to, warehouse_id and
    // biz_category.
    std::vector<OtherFlowSummaryRow> other_flow_summary(const ReportFilter& filter) const;

    // Per item, by item code. Reads from, to, item_id and customer_id.
    std::vector<SalesProfitRow> sales_profit(const ReportFilter& filter) const;

    // By customer, or by salesperson for kBySalesperson; net sales
    // descending. Reads from, to, customer_id, item_id, warehouse_id and
    // salesperson_id.
    std::vector<SalesSummaryRow> sales_summary(const ReportFilter& filter, std::string_view dimension) const;

    // The day's and month's sales, the stock value and the ten largest
    // open receivables, merged partners folded; one read.
    DashboardResult dashboard(std::string_view as_of) const;

    // Sales lines: one page, the same lines streamed, their totals, and a
    // page with its totals from one read.
    std::vector<SalesDetailRow> sales_detail(const ReportFilter& filter) const;
    bool stream_sales_detail(const ReportFilter& filter, const SalesDetailCallback& fn) const;
    SalesDetailTotals sales_detail_totals(const ReportFilter& filter) const;
    SalesDetailPage sales_detail_page(const ReportFilter& filter) const;

    // Purchase lines, likewise.
    std::vector<PurchaseDetailRow> purchase_detail(const ReportFilter& filter) const;
    bool stream_purchase_detail(const ReportFilter& filter, const PurchaseRowCallback& fn) const;
    PurchaseDetailTotals purchase_detail_totals(const ReportFilter& filter) const;
    PurchaseDetailPage purchase_detail_page(const ReportFilter& filter) const;

    // Every matching purchase line folded per supplier or per item (byte
    // order of "<text>\x1F<id>"), and over all lines. The filter's limit and
    // offset are not used: a summary always covers every line.
    std::vector<PurchaseSupplierSummaryRow> purchase_summary_by_supplier(const ReportFilter& filter) const;
    std::vector<PurchaseItemSummaryRow> purchase_summary_by_item(const ReportFilter& filter) const;
    PurchaseSummaryTotals purchase_summary_totals(const ReportFilter& filter) const;
    PurchaseSupplierSummary purchase_summary_of_suppliers(const ReportFilter& filter) const;
    PurchaseItemSummary purchase_summary_of_items(const ReportFilter& filter) const;

    // Open amounts as of a cut-off per folded partner key and direction
    // (0: both), in age bands; largest total first.
    std::vector<AgingRow> ar_ap_aging(int32_t direction, std::string_view as_of) const;

    // One partner's entries and settlements over [from, to] with the
    // opening balance and a running balance; every alias of the key counts.
    StatementResult partner_statement(std::string_view partner_key, int32_t direction, std::string_view from,
                                      std::string_view to) const;

private:
    Db& db_;
};

} // namespace mirvel
