// Partner keys: the short texts that name a trading partner in receivable,
// payable and settlement rows ("P:<partner id>", "C:<customer id>",
// "S:<supplier id>", "T:<name>"). Stored keys are never rewritten; readers
// fold them to the surviving partner through these functions.
// All take the raw connection of the caller's Db::read or Db::write closure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "masterdata/partner_records.h"

struct sqlite3;

namespace mirvel {

// The number in a "C:", "S:" or "P:" style key: nullopt unless the body after
// the two-character prefix is one or more ASCII digits and nothing else.
// Leading zeros are fine ("P:007" is 7). A body too long for 64 bits gives
// nullopt too, and sets `*out_of_range` when that is given.
std::optional<int64_t> partner_key_number(std::string_view key, bool* out_of_range = nullptr);

// Key for a partner without archive row and without name.
inline constexpr std::string_view kUnnamedPartnerKey = "T:（未指定）";

// Key to store for a partner picked from the archive (archive_id > 0) or typed
// as a bare name: "P:<surviving id>" when a partner is found (or created when
// `create` is set; then call inside Db::write), else "T:<name>" exactly as
// given, or "T:（未指定）" for an empty name.
std::string partner_key_for_archive(sqlite3* conn, PartnerSide side, int64_t archive_id,
                                    std::string_view name, bool create);

// Canonical form: "P:<id at the end of the merge chain>" for P:/C:/S: keys
// that reach a partner row; every other key comes back unchanged.
std::string partner_dimension_key(sqlite3* conn, std::string_view key);

// Every stored key that denotes the same partner, canonical key first, then the
// other merged P: keys, then C: keys, then S: keys. A key that reaches no
// partner gives the one-element list of the key as passed.
std::vector<std::string> partner_key_aliases(sqlite3* conn, std::string_view key);

// Display name of the key (the surviving partner's name when it folds), or
// the empty text ("T:" keys included).
std::string partner_key_name(sqlite3* conn, std::string_view key);

// What a shop owner calls the partner of a key in a download, a print or a
// pick list: the archive's name and code (the surviving partner's when it
// folds); a name typed on a document ("T:" key) by that text, without code;
// the key of documents that named nobody by "未指定客户" (receivables) or
// "未指定供应商" (payables). A key that reaches no row gives empty texts.
struct PartnerLabel {
    std::string name;
    std::string code;
};
PartnerLabel partner_label(sqlite3* conn, std::string_view key, int direction);

// "未指定客户" for direction 1, "未指定供应商" for -1.
std::string unnamed_partner_text(int direction);

// "<name>（<code>）", or the name alone when there is no code.
std::string partner_label_text(const std::string& name, const std::string& code);

// +1 when the key's balance is a receivable (customer side), -1 when a payable.
// A key of one side says so itself; a partner of both sides or none, and a
// "T:" key, is -1 only when its non-voided entries are all payables.
int partner_key_direction(sqlite3* conn, std::string_view key);

} // namespace mirvel
