// The duplicate-partner preview: a read-only look at customers, suppliers and
// ledger keys that seem to be one trading unit, found by tax number, by name
// and telephone, and by name alone, plus names under which the ledger books
// several keys. It never writes; renderings live in preview_format.h.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

class Db;

// What a preview row stands for.
enum class PreviewSide : int32_t {
    Customer = 0,    // live customer archive row, or a "C:" ledger key
    Supplier = 1,    // live supplier archive row, or an "S:" ledger key
    LedgerOnly = 2,  // a ledger key of no known prefix ("T:" and the like)
    Partner = 3,     // a "P:" ledger key
};

// The rule that formed a group, in falling confidence.
enum class PreviewMatch : int32_t {
    TaxNo = 0,
    NamePhone = 1,
    NameOnly = 2,
};

// "客户", "供应商", "无档案流水", "往来单位"; "未知" for any other value.
std::string_view preview_side_label(PreviewSide side);
// "税号相同", "名称+电话相同", "仅名称相同"; "未知" for any other value.
std::string_view preview_match_label(PreviewMatch match);

// One archive row or one ledger key. Texts are as stored, not normalised.
struct PartnerPreviewRow {
    PreviewSide side = PreviewSide::Customer;
    std::string code;       // empty for a ledger key
    std::string name;       // archive name, or the ledger's name of the key
    std::string tax_no;     // empty for a ledger key
    std::string phone;      // empty for a ledger key
    // An archive row's figures are those of every key its partner carries
    // in the ledger (partner_key_aliases: its P: key, the keys of partners
    // merged into it, its C: and S: keys); a ledger key's are its own.
    int64_t ar_open_cents = 0;
    int64_t ap_open_cents = 0;
    int64_t ar_docs = 0;    // distinct documents with receivable entries
    int64_t ap_docs = 0;    // distinct documents with payable entries
    int64_t opening_rows = 0;  // entries without a document
    std::string partner_key;   // "C:<id>"/"S:<id>" for archive rows, whatever keys it counts
    std::string origin;        // origin of the partner behind the key, or empty
};

struct PartnerPreviewGroup {
    PreviewMatch match = PreviewMatch::NameOnly;
    std::string match_value;  // the normalised value the rows share
    bool keys_conflict = false;  // more than one distinct non-empty key
    std::vector<PartnerPreviewRow> rows;  // two or more
};

// A ledger name (as stored) under which two or more keys are booked.
struct PartnerMultiKeyUnit {
    std::string name;
    std::vector<PartnerPreviewRow> keys;  // ascending byte order of partner_key
};

struct PartnerPreviewReport {
    int64_t customer_total = 0;    // live, unmerged customer rows
    int64_t supplier_total = 0;    // live, unmerged supplier rows
    int64_t ledger_key_total = 0;  // distinct keys in the whole ledger
    int64_t high = 0;              // TaxNo groups
    int64_t medium = 0;            // NamePhone groups
    int64_t name_only = 0;         // NameOnly groups
    int64_t group_records = 0;     // rows of side Customer or Supplier over all groups
    std::vector<PartnerPreviewGroup> candidates;
    std::vector<PartnerMultiKeyUnit> multi_key;
};

// The whole analysis in one read transaction. A key booked under several
// names counts the figures of all of them and shows the name of its newest
// entry. Keys counted under an archive row are no ledger-key rows, so a
// partner never forms a group with its own keys; merged partners are no
// archive rows, their keys count under the surviving one. Needs schema 29 or newer; a statement that fails throws its
// "DB_PREPARE" / "DB_STEP" AppError.
PartnerPreviewReport partner_merge_preview(const Db& db);

// The matching keys, exposed for tests. normalize_common decodes UTF-8
// leniently (a truncated sequence ends the text, a bad lead byte or a stray
// continuation byte is dropped), folds full-width ASCII and U+3000 to ASCII,
// upper-cases a-z, turns tab, CR and LF into spaces, and trims and collapses
// spaces. normalize_phone also drops " ()+-" and a leading "86" when more
// than 11 bytes remain; tax_key drops spaces and "-".
std::string normalize_common(std::string_view text);
std::string normalize_phone(std::string_view text);
std::string tax_key(std::string_view text);

} // namespace mirvel
