// Chinese labels of the business codes that documents, the stock ledger and
// settlements store: what reports, downloads and printed pages show. Exact,
// case-sensitive matches; a code without a label comes back unchanged.
#pragma once
#include <string>
#include <string_view>

namespace mirvel {

// Business categories of other receipts and issues: "GIFT" 赠品, "USAGE" 领用,
// "LOSS" 报损, "OPENING" 期初, "OTHER" 其他.
std::string biz_category_label(std::string_view code);

// Settlement methods; the empty code (never recorded) reads "未记录".
std::string method_label(std::string_view code);

// Document kinds as an entry of a partner's account shows them: the six kinds
// that make receivables, payables or stock counts, and the opening entries
// (OPENING_AR, OPENING_AP), are translated.
std::string doc_type_label(std::string_view code);

// Business type of a stock ledger row. "REVERSE" and "<code>_REVERSE" are
// reversals (回冲); note STK_TRF reads 调拨出库 and STK_CNT 盘点调整 here.
std::string stock_biz_label(std::string_view code);
// Whether the business type is one of stock_biz_label's reversals.
bool is_reversal_biz_type(std::string_view code);

} // namespace mirvel
