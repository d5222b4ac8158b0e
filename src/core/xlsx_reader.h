// XLSX reader for spreadsheet imports: the first worksheet of an uploaded
// workbook as a grid of text, its header checked against the columns an
// import accepts, cells read by header name. The XML parts are scanned with
// byte searches, not parsed into a tree. Every refusal is AppError
// "IMPORT_INVALID" with a message the user can act on; the container and its
// size limits are zip_reader's.
//
// Cells read as a person sees them in a spreadsheet program: text as it is;
// a number in a date or time format as YYYY-MM-DD, HH:MM:SS or both; in a
// percent format as the percentage (0.13 shown as 13% reads "13"); any
// other number as a plain decimal without exponent, rounded to the 15
// significant digits a spreadsheet shows, with at least the decimals its
// format shows ("0.00": 12.5 reads "12.50"; digits beyond them are kept, never
// rounded away); a boolean as TRUE or FALSE.
//
// Bounds: a cell reference beyond column XFD (16,384) or row 1,048,576 is
// refused, and the table may not grow past kSheetMaxTableBytes (cells are
// counted with their bookkeeping), so a small upload cannot make the reader
// allocate without bound. With a row limit the reader stops at the first
// data row beyond it instead of reading on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

inline constexpr int64_t kSheetMaxColumns = 16384;
inline constexpr int64_t kSheetMaxRows = 1048576;
inline constexpr uint64_t kSheetMaxTableBytes = 128ull * 1024 * 1024;

struct SheetRow {
    int32_t row = 0;                 // spreadsheet row number; 1 is the header
    std::vector<std::string> cells;  // column 0 first, untrimmed; gaps are ""
    // Columns (0-based, ascending) whose cell is a plain number of more than
    // 15 significant digits (number_beyond_shown_digits): digits a
    // spreadsheet program may already have changed.
    std::vector<size_t> long_numbers;
};

struct SheetTable {
    // Row 1's cells trimmed, trailing empty names dropped, then widened with
    // empty names to the widest data row.
    std::vector<std::string> header;
    std::vector<SheetRow> rows;  // worksheet order, blank rows left out
};

class ColumnMap {
public:
    // The cell under that header, trimmed; "" when the column or cell is absent.
    std::string cell(const SheetRow& row, std::string_view name) const;
    // The same cell as written, untrimmed (a code matched byte for byte).
    std::string raw_cell(const SheetRow& row, std::string_view name) const;
    // Whether the cell under that header is one of the row's long numbers.
    bool long_number(const SheetRow& row, std::string_view name) const;
    bool has(std::string_view name) const;
    // Throws IMPORT_INVALID "表头缺少列「name」" when absent.
    size_t index(std::string_view name) const;

private:
    friend ColumnMap map_columns(const std::vector<std::string>&, const std::vector<std::string>&,
                                 const std::vector<std::string>&);
    std::map<std::string, size_t, std::less<>> columns_;
};

// `max_data_rows` 0: every row. Otherwise at most that many data rows plus
// one are read, so the caller sees that the sheet is over its limit.
SheetTable read_first_sheet(std::string_view bytes, size_t max_data_rows = 0);

// The text of a number cell under its number format (see above); exposed
// for tests. `decimals`: the fixed decimals the format shows.
enum class NumberLook : uint8_t { plain, date, time, date_time, percent };
std::string number_text(std::string_view stored, NumberLook look, bool date1904 = false, int decimals = 0);
// True for a stored number of more than the 15 significant digits a
// spreadsheet program keeps, counted from its first non-zero digit to its
// last digit, the zeros that end a whole number included (123456789012345678
// and 1.23456789012346E17 both have 18).
bool number_beyond_shown_digits(std::string_view stored);
// The look of a number format code ("0.00%", "yyyy-mm-dd", ...).
NumberLook number_look(std::string_view format_code);
// The decimals a plain or percent format code always shows ("0.00" 2,
// "#,##0.0%" 1, "0.00E+00" 0).
int number_decimals(std::string_view format_code);
// The look and fixed decimals of a built-in number format id (styles.xml
// names formats below 164 by id alone).
NumberLook builtin_format_look(int64_t id);
int builtin_format_decimals(int64_t id);

// Every header name must be allowed, named and unique; every required name
// must be present. Allowed names are listed in messages in the given order.
ColumnMap map_columns(const std::vector<std::string>& header, const std::vector<std::string>& allowed,
                      const std::vector<std::string>& required);

// Without leading and trailing spaces, tabs, CR and LF.
std::string trim_text(std::string_view text);

} // namespace mirvel
