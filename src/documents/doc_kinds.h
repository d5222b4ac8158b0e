// The eleven document kinds and what each does when posted (numbering prefix,
// stock kind, partner side, receivable or payable, valuation, approval
// permission); the document life cycle as a table of allowed transitions;
// and the per-kind, per-date document numbers.
// Everything in the engine asks these tables instead of testing kind codes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_input.h"
#include "documents/valuation.h"

struct sqlite3;

namespace mirvel {

// Trading side a kind names; not the same enumeration as PartnerSide.
enum class PartnerKind : int32_t { none = 0, supplier = 1, customer = 2 };

// How posting moves stock.
enum class StockKind : int32_t { none = 0, in = 1, out = 2, transfer = 3, count = 4, cost_adjustment = 5 };

// Value in cents of a line's move, given the balance (qty, amount) before it.
using CostHook = std::function<int64_t(const DocLineInput& line, int64_t bal_qty, int64_t bal_amount, CostBasis)>;
// Extra work run with (connection, document id) while posting or reversing.
using DocHook = std::function<void(sqlite3*, int64_t)>;

struct DocumentDefinition {
    std::string code;          // stored in doc_header.doc_type and most ledger biz_type values
    std::string prefix;        // document-number prefix
    StockKind stock_kind = StockKind::none;
    bool moves_stock = false;  // false only for orders
    int32_t is_order = 0;      // 1: approval confirms it; it can be converted and closed
    PartnerKind partner_kind = PartnerKind::none;
    int32_t ar_ap_direction = 0;  // +1 receivable, -1 payable, 0 none
    bool is_return = false;       // red-ink: its receivable or payable is negated
    CostHook cost_hook;           // empty when moves are not valued line by line
    std::string convert_to;       // kind an order converts into
    DocHook post_hook;            // empty in every built-in kind
    DocHook reverse_hook;         // empty in every built-in kind
    std::string permission;       // needed to approve (post) a document of the kind
};

// The kinds in table order (also the lookup order). Built once, never changed.
const std::vector<DocumentDefinition>& document_definitions();
// Exact, case-sensitive match on the code; nullptr when there is none.
const DocumentDefinition* find_document_definition(std::string_view code);
// find_document_definition, refusing an unknown code with "UNKNOWN_DOC_TYPE".
const DocumentDefinition& require_document_definition(std::string_view code);

// Valuation hooks of the kinds table.
// Issues and other outflows at moving average, capped at the balance amount.
int64_t moving_average_hook(const DocLineInput& line, int64_t bal_qty, int64_t bal_amount, CostBasis basis);
// Sales returns come back at the current moving average, not capped.
int64_t average_return_hook(const DocLineInput& line, int64_t bal_qty, int64_t bal_amount, CostBasis basis);
// The line's own amount: qty x price (inclusive basis) or its net_cents (net).
int64_t amount_by_unit_price(const DocLineInput& line, int64_t bal_qty, int64_t bal_amount, CostBasis basis);

// ---- Life cycle ------------------------------------------------------------
// Document status and, for orders, order status.
inline constexpr std::string_view kStatusDraft = "DRAFT";
inline constexpr std::string_view kStatusApproved = "APPROVED";
inline constexpr std::string_view kStatusVoided = "VOIDED";
inline constexpr std::string_view kOrderConfirmed = "CONFIRMED";
inline constexpr std::string_view kOrderConverted = "CONVERTED";
inline constexpr std::string_view kOrderClosed = "CLOSED";

enum class DocAction { update_draft, delete_draft, approve, reverse };

struct DocTransition {
    DocAction action;
    std::string_view action_name;  // as written to the audit log and version warnings
    std::string_view from;         // the only status the action accepts
    std::string_view to;           // status afterwards; empty: the document is gone
    std::string_view refusal;      // "INVALID_STATUS" message for any other status
};

// The allowed transitions, one row per action.
const std::vector<DocTransition>& document_transitions();
const DocTransition& transition_for(DocAction action);
// Throws "INVALID_STATUS" with the action's message unless `status` is its `from`.
void require_transition(DocAction action, std::string_view status);

// ---- Numbering -------------------------------------------------------------
// True for a real calendar date written YYYY-MM-DD.
bool is_calendar_date(std::string_view text);

// The dates a user may give a document, an order, a conversion or a
// settlement; a date the server takes from its own clock is not held to them.
inline constexpr std::string_view kFirstBusinessDate = "2000-01-01";
inline constexpr std::string_view kLastBusinessDate = "2099-12-31";
// Opening receivables and payables may date from long before the ledger.
inline constexpr std::string_view kFirstOpeningDate = "1970-01-01";

// A calendar date within first..last, both included.
bool date_within(std::string_view date, std::string_view first, std::string_view last = kLastBusinessDate);
// "超出允许范围（<first> 至 <last>）", after the field's label in a message.
std::string date_range_text(std::string_view first = kFirstBusinessDate, std::string_view last = kLastBusinessDate);

// Next number of the kind with `prefix` on `doc_date`: prefix + YYYYMMDD + "-"
// + at least four digits, from a sequence per prefix and date. Must run inside
// the caller's write transaction, so a failed save returns its number.
std::string allocate_doc_no(sqlite3* conn, std::string_view prefix, std::string_view doc_date);

} // namespace mirvel
