// Where a sales or purchase report reads its sums: the kept per-day trade
// totals (written by the postings, see the trade_*_day_total tables) when at
// most one filter narrows the lines, else the lines themselves.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/sql_where.h"
#include "reports/report_filter.h"

struct sqlite3;

namespace mirvel {

enum class TradeSide { sales, purchase };

// One kept table, aliased "h" (its key columns are named as doc_header's:
// customer_id, customer, partner_id, warehouse_id, salesperson_id,
// salesperson_name, doc_type, plus biz_date and item_id), with the
// conditions of the filter's period and its one filter.
struct KeptTrade {
    std::string from;  // " FROM <table> h"
    SqlWhere where{" WHERE 1 = 1"};
};

// The kept table that answers the lines of `side` under `f` (its dates and
// at most one of the side's filters: customer, item, warehouse and
// salesperson for sales; supplier, item and warehouse for purchases);
// nothing when two or more are set. A customer or supplier stands for its
// merge family, read on `conn`.
std::optional<KeptTrade> kept_trade(sqlite3* conn, const ReportFilter& f, TradeSide side);

// `table` (one of the kept trade tables, aliased "h") over the period of `f`
// and the kinds of `side`, without its other filters.
KeptTrade kept_table(const char* table, const ReportFilter& f, TradeSide side);

// The conditions that find the approved lines of `f.item_id` of `side`
// through the movements their approvals wrote, on the ledger rows aliased
// `movement` and joined before the documents: every such line has exactly
// one movement of its document's kind, of its item and its document's
// warehouse, stamped with its document's date. The rows of one item come
// from the ledger's item index instead of from every document.
void add_item_movements(SqlWhere& where, const ReportFilter& f, TradeSide side, const char* movement);

// For a page of one item's lines of `side` (no other filter of the side;
// `limit` rows after `f.offset`, in report order or `backwards`): narrows
// `f` to the days that hold the page, from the item's kept day totals, and
// its offset to the lines of those days to skip. False when the page lies
// past the last line. Other filters, or no limit, leave `f` as it is.
bool narrow_to_page_days(sqlite3* conn, ReportFilter& f, int64_t limit, TradeSide side, bool backwards);

// SQL that is 0 when any of the kept sums named (e.g. "h.qty") is no longer
// an integer: an addition past 64 bits turned it into a real, no longer exact.
std::string kept_exact_sql(std::initializer_list<const char*> columns);

// The same once per group: SQL that is 0 when any of the aggregates named
// (e.g. "SUM(h.qty)", written as in the select list, so SQLite adds up
// once) came out a real: SUM turns real when one kept total it adds is one.
std::string sums_exact_sql(std::initializer_list<std::string_view> sums);

// Throws AMOUNT_OVERFLOW unless `exact` (the value of kept_exact_sql or
// sums_exact_sql).
void require_exact(bool exact);

} // namespace mirvel
