// Limits on the free text that records carry, where no rule of its own
// applies: a length in Unicode code points (counted as the document checks
// count them: every byte that does not continue a UTF-8 sequence) and, for
// identifiers and names, characters that may not appear. Messages name the
// field by its label.
//
// Refused characters: control characters (C0, DEL, C1) everywhere a rule
// refuses any; in codes, barcodes, user names and request ids also every
// invisible character (Unicode 15.0 categories Cf, Zl and Zp), which would
// let two identifiers look alike; in names the embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069), which would let a name display as
// another. Other format characters stay allowed in names (emoji sequences).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirvel {

enum class TextRule {
    code,        // record codes: 64, no control or invisible characters
    barcode,     // 64, as codes
    username,    // 64, as codes
    name,        // names and display names: 200, no control or reordering characters
    short_text,  // contact, phone, tax, bank and account numbers: 100
    long_text,   // notes, addresses, remarks and other free text: 2,000
    request_id,  // idempotency keys: 128, as codes
};

// The most code points a value under the rule may hold.
std::size_t text_rule_limit(TextRule rule);

// The first broken rule as "<label>不能超过 N 个字符" or "<label>不能包含控制字符";
// nullopt when the value passes.
std::optional<std::string> text_problem(std::string_view value, std::string_view label, TextRule rule);

// text_problem as "INVALID_INPUT".
void check_text(std::string_view value, std::string_view label, TextRule rule);

// A code or barcode as records compare it: without the Unicode White_Space
// characters at its ends (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Byte for byte what
// trimmed_code_sql gives in SQLite, broken UTF-8 included.
std::string trim_code(std::string_view value);

// The same trim in SQL over `column`: "trim(code, char(9, 10, ...))". Look-ups
// write it exactly so, since an index on an expression serves only that
// expression; the indexes of trimmed codes hold it (a test compares them).
// Built-in functions alone, so every connection and any SQLite program can
// read and write the indexed tables without registering anything.
std::string trimmed_code_sql(std::string_view column);

// A code or barcode as a write takes it: a value equal to `stored` (the
// record's, none for a new record) stays exactly as stored; any other is
// trimmed (trim_code) before it is checked.
void trim_changed_identifier(std::string& value, const std::string* stored);

// As check_text, except that a value equal to `stored` always passes: what is
// already on record may be sent back unchanged. No stored value: checked.
void check_changed_text(std::string_view value, const std::string* stored, std::string_view label, TextRule rule);

} // namespace mirvel
