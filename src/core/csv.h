// The one CSV dialect of every file the system writes: UTF-8 with a byte-order
// mark, comma separators, CR LF after every record (the last one included),
// and double quotes only around a field that holds a comma, a double quote,
// CR or LF (its quotes doubled inside). Nothing else is escaped.
//
// Spreadsheet programs run a cell that begins with "=", "+", "-" or "@" as a
// formula, so free text (names, notes, user names, anything a user typed) is
// written with a leading apostrophe when it begins with one of them. Numbers,
// amounts, quantities, dates and codes that the system formats itself are
// written as they are: mark them with CsvField::plain or CsvField::integer.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "core/table_cell.h"

namespace mirvel {

// The byte-order mark that begins every CSV file, once.
inline constexpr std::string_view kCsvBom = "\xEF\xBB\xBF";

// One field of a record. Built implicitly from text, it is free text and is
// guarded against formula injection; plain() and integer() are not.
class CsvField {
public:
    CsvField(std::string text) : text_(std::move(text)) {}
    CsvField(std::string_view text) : text_(text) {}
    CsvField(const char* text) : text_(text) {}

    // Text the system formatted itself (amounts like "-12.50", quantities,
    // dates, codes, labels): written unchanged.
    static CsvField plain(std::string text);
    static CsvField integer(int64_t value);

    const std::string& text() const { return text_; }
    bool free_text() const { return free_text_; }

private:
    std::string text_;
    bool free_text_ = true;
};

// The text with U+FFFD for each byte that starts no well-formed UTF-8
// sequence (a stray continuation byte, an overlong form, a surrogate, a
// sequence cut short), for text echoed from a request into a file.
std::string utf8_or_replacement(std::string_view text);

// Appends one record, its CR LF included. No fields, or one empty field,
// give a bare CR LF.
void csv_row(std::string& out, std::initializer_list<CsvField> fields);
void csv_row(std::string& out, const std::vector<CsvField>& fields);
// The same record from cells that only point at their text: text cells are
// free text, plain ones are not, numbers and money are written as decimals.
void csv_row(std::string& out, std::span<const TableCell> cells);

} // namespace mirvel
