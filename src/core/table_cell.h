// One cell of a table written as CSV or XLSX by the streaming writers
// (table_stream.h). A cell only points at its text: it is built, written and
// dropped within one row, so rows cost no allocation.
#pragma once
#include <cstdint>
#include <string_view>

namespace mirvel {

struct TableCell {
    enum class Kind : uint8_t {
        text,     // free text a user typed: guarded against formulas in CSV
        plain,    // text the system formatted itself (dates, codes, labels)
        integer,  // a whole number
        money,    // cents, written as yuan with two decimals ("-12.34")
        code,     // text a user typed that must stay text (codes, barcodes, phone
                  // and tax numbers): guarded in CSV like text; in XLSX marked
                  // with the text number format, so a spreadsheet program keeps
                  // "001" as "001" when it is edited
        quantity, // a quantity's decimal text ("12.5"): the text in CSV; in XLSX
                  // a number shown with as many decimals as the text has
        percent,  // a percentage text ("12.3%", "-0.0%"): the text in CSV; in
                  // XLSX the fraction (0.123) shown as "0.0%"; any other text
                  // ("—") stays text
    };
    Kind kind = Kind::text;
    std::string_view value;  // text and plain
    int64_t number = 0;      // integer and money

    static TableCell text(std::string_view v) { return {Kind::text, v, 0}; }
    static TableCell plain(std::string_view v) { return {Kind::plain, v, 0}; }
    static TableCell integer(int64_t n) { return {Kind::integer, {}, n}; }
    static TableCell money(int64_t cents) { return {Kind::money, {}, cents}; }
    static TableCell code(std::string_view v) { return {Kind::code, v, 0}; }
    static TableCell quantity(std::string_view v) { return {Kind::quantity, v, 0}; }
    static TableCell percent(std::string_view v) { return {Kind::percent, v, 0}; }
};

// Appends the decimal form of n ("-9223372036854775808" included).
void append_decimal(std::string& out, int64_t n);
// Appends cents as yuan with exactly two decimals: "123.45", "-0.05".
void append_yuan(std::string& out, int64_t cents);

} // namespace mirvel
