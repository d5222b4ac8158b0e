// DocumentEngine: the one service through which business documents are
// created and posted. One operation is one Db::write transaction (postings:
// one savepoint of a Db::write_grouped transaction, which may carry other
// postings that arrived at the same time): a refusal anywhere (validation,
// credit limit, stock, numbering) rolls back all of it, the document number
// included. Also the writers that draft editing and order
// conversion share with saving (header, lines with their tax, receivable or
// payable entry, idempotency lookup, audit summary).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_input.h"
#include "documents/doc_kinds.h"
#include "documents/document_records.h"
#include "documents/validation.h"

struct sqlite3;

namespace mirvel {

class Db;

class DocumentEngine {
public:
    // credit_limit_mode: "reject" refuses an overrun, anything else warns.
    explicit DocumentEngine(Db& db, std::string credit_limit_mode = "warn");

    // Saves a new document and posts it at once (version 1). A request id
    // already used by the same kind of posted document returns that
    // document; used by anything else it is refused with "DUPLICATE_REQUEST".
    SavedDoc save_and_approve(const DocInput& input, bool confirm_credit);
    // Saves a new draft (version 0): numbered, nothing posted.
    SavedDoc save_draft(const DocInput& input);
    // Posts a draft; expected_version -1 skips the version check.
    void approve(int64_t doc_id, bool confirm_credit, int64_t expected_version);

    // save_and_approve inside the caller's own write transaction (imports
    // that post several documents as one unit).
    SavedDoc save_and_approve_on(sqlite3* conn, const DocInput& input, bool confirm_credit) const;

    // Drafts (draft_edit.cpp): replace a draft's header and lines, or remove
    // it; expected_version -1 skips the version check.
    void update_draft(int64_t doc_id, const DocInput& input);
    void delete_draft(int64_t doc_id, int64_t expected_version);
    // Reading (document_queries.cpp), documents in every status.
    DocDetail detail(int64_t doc_id) const;
    // Code, name, specification and unit of each item the document's lines
    // name, deleted items included: an old document shows what it moved.
    std::map<int64_t, LineItemText> line_items(const DocDetail& doc) const;
    // Up to `limit` documents of the kind, newest first.
    std::vector<DocSummary> list(const std::string& doc_type, int limit) const;
    DocListPage list_page(const DocListQuery& query) const;
    // Reversal (reversal.cpp): counter-rows for every posted move, the
    // receivable or payable voided, order quantities given back.
    void reverse(int64_t doc_id, int64_t expected_version);
    // Orders (order_conversion.cpp).
    OrderConversion convert_order(int64_t order_id, const OrderConvertInput& input);
    void close_order(int64_t order_id);

    const std::string& credit_limit_mode() const { return credit_limit_mode_; }

private:
    Db& db_;
    std::string credit_limit_mode_;
};

// ---- Writers shared with editing and conversion ----------------------------

// Header warehouse: the input's, except a cost adjustment without one takes
// its first line's.
int64_t header_warehouse(const DocInput& input, const DocumentDefinition& kind);

// Writes the header: approved (stamped as approved by its creator) or draft.
// Customer kinds keep the customer in customer_id and its partner row (the
// customer id when it has none) in partner_id; other kinds the input's
// partner_id and customer_id 0.
void insert_header(sqlite3* conn, int64_t doc_id, std::string_view doc_no, std::string_view kind_code,
                   PartnerKind partner_kind, const DocInput& input, int64_t warehouse_id, const ValidatedDoc& doc,
                   bool approved, std::string_view order_status, int64_t version = 0);

// Writes the lines numbered from 1 with new ids, filling in each line's
// tax_rate_bp (the item's when negative), net_cents and tax_cents. Returns
// the ids in line order.
std::vector<int64_t> insert_lines(sqlite3* conn, int64_t doc_id, std::vector<DocLineInput>& lines,
                                  bool cost_adjustment);

// The receivable (+1) or payable (-1) of a posted document at what the
// partner owes, negated for returns; nothing for kinds without one.
void create_ar_ap_entry(sqlite3* conn, const DocumentDefinition& kind, const DocInput& input, const ValidatedDoc& doc,
                        int64_t doc_id, std::string_view doc_no);

// {"doc_type":"SAL_OUT","qty":"3","amount_cents":300}
std::string doc_detail(std::string_view kind_code, const ValidatedDoc& doc);

// Optimistic version check; expected < 0 passes with a warning naming the action.
void ensure_doc_version(int64_t doc_id, int64_t stored_version, int64_t expected_version, std::string_view action);

} // namespace mirvel
