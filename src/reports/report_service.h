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
#include <cstdint>
#include <functional>
#include <string>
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

// The movements of the filter, newest first, within its limit and offset,
// handed to `fn` while the statement steps (the row is reused: copy what you
// keep). False when `fn` stopped it. Reads from, to, item_id, warehouse_id,
// flow, biz_category, limit and offset.
std::vector<InventorySummaryRow> inventory_summary(sqlite3* conn, const ReportFilter& filter);
bool for_each_ledger_row(sqlite3* conn, const ReportFilter& filter, const LedgerRowCallback& fn);
StockLedgerTotals stock_ledger_totals(sqlite3* conn, const ReportFilter& filter);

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

private:
    Db& db_;
};

} // namespace mirvel
