// Checks a document input against its kind and the master data before it is
// written, and derives what the writers take from it (ValidatedDoc); checks a
// sales issue against the customer's credit limit. Everything runs on the
// connection of the caller's write transaction; a refusal is an AppError
// that rolls the whole operation back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_input.h"
#include "documents/doc_kinds.h"

struct sqlite3;

namespace mirvel {

inline constexpr int kMaxRemarkChars = 200;
// The label of a partner typed by name (no archive chosen).
inline constexpr const char* kPartnerNameLabel = "往来单位名称";
inline constexpr int kMaxAdjustReasonChars = 100;

struct ValidatedDoc {
    std::string doc_date;          // YYYY-MM-DD, today when the input gave none
    std::string biz_time;          // doc_date + the time of day of validation; stamps the stock moves
    std::string partner_name;      // archive row's name when partner_id is given, else the typed name
    std::string partner_key;       // ledger key of the partner
    std::string biz_category;      // other receipts and issues only
    int64_t salesperson_id = 0;    // sales kinds only
    std::string salesperson_name;
    int64_t total_qty = 0;         // sum of line quantities; 0 for a cost adjustment
    int64_t total_amount_cents = 0;  // sum of qty x price; of adjust_cents for a cost adjustment
    int64_t total_owed_cents = 0;  // what the partner owes: lines' net plus tax (with tax on top of
                                   // tax-exclusive prices); the receivable or payable amount
    std::vector<int64_t> line_tax_rates;  // each goods line's rate, the item's where the line has none;
                                          // empty for a cost adjustment
};

// Approval form: require_complete and create_partner true; draft form: both
// false (lines and a purchase's supplier may wait, no partner row is made).
ValidatedDoc validate_document(sqlite3* conn, const DocInput& input, const DocumentDefinition& kind,
                               bool require_complete, bool create_partner);

// Returns for an active warehouse; "INVALID_INPUT" for id 0, "NOT_FOUND" else.
void ensure_warehouse(sqlite3* conn, int64_t warehouse_id);

// Sales issues only: open receivables of the customer's whole merge family
// plus this document against the surviving partner's limit. Mode "reject"
// refuses an overrun; any other mode warns, or records the overrun in the
// audit log when the caller confirmed the warning.
void enforce_credit_limit(sqlite3* conn, const DocumentDefinition& kind, const DocInput& input,
                          const ValidatedDoc& doc, int64_t doc_id, bool confirmed, std::string_view mode);

// Customer kinds: the partner row that stands for the document's customer, as
// its validated key names it ("P:<id>"); 0 when the key names none.
int64_t partner_id_of_key(std::string_view partner_key);

// Unicode characters of UTF-8 text (bytes that are not continuation bytes).
int64_t utf8_chars(std::string_view text);

} // namespace mirvel
