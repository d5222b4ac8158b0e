// The phrases reports and printed reports share: periods, filter dimensions,
// percentages and the cost basis. Amounts in yuan are export_yuan
// (documents/quantity.h), business labels are in documents/code_labels.h.
#pragma once
#include <cstdint>
#include <string>

#include "reports/report_filter.h"

namespace mirvel {

struct SystemSettings;
struct StatementLine;
struct FundLedgerRow;

// "全部期间" when both are empty, else "<from|起始不限> 至 <to|截止不限>";
// the dates are shown as given.
std::string period_label(const std::string& from, const std::string& to);
inline std::string period_label(const ReportFilter& f) { return period_label(f.from, f.to); }

// "<name> 全部" for id 0, else "<name> ID <id>".
std::string dimension_label(int64_t id, const std::string& name);

// part ÷ base as a percentage with one decimal, the magnitude rounded half
// up, "-" when the signs differ ("-0.0%" included); "—" for a zero base.
std::string margin_text(int64_t base, int64_t part);

// "不含税净额" for the NET basis, else "含税价"; then "（切换于 <time>）" when
// the basis was ever switched.
std::string cost_basis_label(const SystemSettings& settings);

// The filter in words of the purchase reports: period, supplier, item,
// warehouse and what the lines cover.
std::string purchase_scope(const ReportFilter& filter);

// A partner statement line's type: "单据" for an entry; "收款" or "付款"
// (direction -1) for a settlement, followed by "撤销" on a reversal.
std::string statement_kind_label(int32_t direction, const StatementLine& line);
// Its summary: the document kind in words for an entry; a settlement's note,
// or "收款"/"付款"; for a reversal "撤销收款（原单 <no>）" and any note other
// than the stored "撤销 <no>" after "；".
std::string statement_summary(int32_t direction, const StatementLine& line);
// A fund ledger line's type: "期初", "收款", "付款", "撤销收款", "撤销付款";
// a reversal is known by the settlement it reverses, never by its note.
std::string fund_ledger_type_text(const FundLedgerRow& row);

// Today's local date as eight digits, YYYYMMDD: the stamp of file names.
std::string date_stamp();

} // namespace mirvel
