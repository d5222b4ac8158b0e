// The column definitions of every report with rows: one ReportDef per report
// (report_columns.h), from which its JSON rows, its CSV and XLSX rows and its
// printed rows are written. The cost check and the dashboard have one output
// each and no definition.
#pragma once
#include <string_view>
#include <vector>

#include "documents/fund_ledger.h"
#include "documents/stock_service.h"
#include "reports/report_columns.h"
#include "reports/report_service.h"

namespace mirvel {

// A sales summary row with the net sales of all groups, the base of its share.
struct SalesSummaryLine {
    const SalesSummaryRow& row;
    int64_t all_net_cents = 0;
};

// A statement line read in the statement's direction.
struct StatementEntry {
    const StatementLine& line;
    int32_t direction = 1;
};

const ReportDef<StockBalanceRow>& stock_balance_def();
const ReportDef<InventorySummaryRow>& inventory_summary_def();
const ReportDef<LedgerDetailRow>& stock_ledger_def();
const ReportDef<GoodsFlowRow>& goods_flow_def();
const ReportDef<OtherFlowSummaryRow>& other_flow_summary_def();
const ReportDef<SalesProfitRow>& sales_profit_def();
const ReportDef<SalesSummaryLine>& sales_customer_def();
const ReportDef<SalesSummaryLine>& sales_salesperson_def();
const ReportDef<SalesDetailRow>& sales_detail_def();
const ReportDef<PurchaseDetailRow>& purchase_detail_def();
const ReportDef<PurchaseSupplierSummaryRow>& purchase_supplier_def();
const ReportDef<PurchaseItemSummaryRow>& purchase_item_def();
// The figures alone, for the totals of either summary.
const ReportDef<PurchaseSummaryTotals>& purchase_totals_def();
const ReportDef<AgingRow>& ar_ap_aging_def();
const ReportDef<StatementEntry>& statement_def();
const ReportDef<FundLedgerRow>& fund_ledger_def();
const ReportDef<FundBalanceRow>& fund_balances_def();

// A printed report as the print catalogue offers it.
struct ReportPrintTarget {
    std::string_view code;   // "stock-balance", ...
    std::string_view title;  // the printed title
    std::vector<ReportPrintColumn> columns;
};

// The fourteen printed reports, in the catalogue's order.
std::vector<ReportPrintTarget> report_print_targets();

} // namespace mirvel
