// What every spreadsheet import shares: its limits and the reading of the
// uploaded file within them, the problem record, the turn that lets one
// import run at a time, the phase timer that logs check, backup and write,
// the cell parsers (flags, amounts, dates) and the uploaded file's name.
// Nothing here touches the database.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/text_rules.h"
#include "core/xlsx_reader.h"

namespace mirvel {

inline constexpr size_t kImportMaxBytes = 5242880;  // 5 MiB; exactly that passes
inline constexpr size_t kImportMaxRows = 5000;      // data rows; blank rows do not count
inline constexpr const char* kTooLargeMessage = "文件超过 5MB 上限，请分批导入";

struct ImportLimits {
    size_t max_bytes = kImportMaxBytes;
    size_t max_rows = kImportMaxRows;
};

// One problem found in one cell: the sheet row (the header is row 1; 1 also
// for a problem with the whole kind), the column's header name, the reason.
struct ImportIssue {
    int32_t row = 0;
    std::string column;
    std::string reason;
};

// The first sheet of an upload within the limits: an empty body is
// "IMPORT_INVALID", too many bytes or data rows "IMPORT_TOO_LARGE" (the rows
// are counted while reading, which stops one row past the limit); the
// reader's own refusals pass through.
SheetTable read_import_sheet(std::string_view body, const ImportLimits& limits);

// Held for the whole of one import, from reading the sheet to the last
// write: imports run one at a time and later ones wait, so at most one
// uploaded sheet is unpacked in memory and two imports never interleave.
class ImportTurn {
public:
    ImportTurn();
    ImportTurn(const ImportTurn&) = delete;
    ImportTurn& operator=(const ImportTurn&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// How long each phase of one import took, in milliseconds; -1 for a phase
// that did not run.
struct ImportTimings {
    double read_ms = -1;
    double check_ms = -1;
    double backup_ms = -1;
    double write_ms = -1;
};

// Logs how long each phase of one import took, as one line at the end:
// "导入 <what>：<rows> 行，读取 9 ms，检查 12 ms，备份 340 ms，写入 85 ms", and
// hands the figures to `timings` when given.
class ImportPhases {
public:
    explicit ImportPhases(std::string what, ImportTimings* timings = nullptr);
    ~ImportPhases();
    ImportPhases(const ImportPhases&) = delete;
    ImportPhases& operator=(const ImportPhases&) = delete;

    void read();           // end of reading the sheet
    void checked();        // end of the check phase
    void backed_up();      // end of the backup
    void written();        // end of the writing
    void rows(size_t n) { rows_ = n; }
    void outcome(std::string text) { outcome_ = std::move(text); }

private:
    using Clock = std::chrono::steady_clock;
    double lap();

    std::string what_;
    std::string outcome_;
    Clock::time_point last_;
    ImportTimings own_;
    ImportTimings* timings_;
    size_t rows_ = 0;
};

// ---- cells --------------------------------------------------------------

enum class CellFlag { absent, yes, no, refused };

// Empty: absent; "是", "启用", "1", "true" (ASCII letters in any case): yes;
// "否", "停用", "0", "false": no; anything else refused.
CellFlag parse_bool(std::string_view cell);

// A cell that breaks its text rule, as a row problem's reason ("不能超过 64 个
// 字符"; the problem's column names the field). A value equal to `stored` (the
// record's current one; none for a new record) passes.
std::optional<std::string> cell_text_problem(std::string_view value, const std::string* stored, TextRule rule);

// Whether a filled cell changes the stored value (`stored`; none for a new
// record): not when the cell equals the stored value trimmed as cells are
// (trim_text), so an untouched export leaves the stored text exactly as it
// is, blanks at its ends included.
bool cell_changes(std::string_view cell, const std::string* stored);

// The reason of a sheet code that matches several stored codes once trimmed
// (trim_code) and none byte for byte.
std::string ambiguous_code_reason(std::string_view code);
// The reason of a sheet code whose stored record is deleted: "记录已被删除"
// when `planned_live` (the ids an earlier check of the same sheet found
// live) holds it, else the code is only taken.
std::string deleted_record_reason(const std::unordered_set<int64_t>* planned_live, int64_t id);

// One problem per named text column (codes, barcodes, phones, tax numbers)
// whose cell in the row is a number of more than 15 significant digits,
// which a spreadsheet program has already changed.
void long_number_problems(const SheetRow& row, const ColumnMap& columns, std::initializer_list<const char*> names,
                          std::vector<ImportIssue>& errors);

// A non-negative decimal with at most two decimals, as hundredths: "1234.5"
// gives 123450, "5." 500. Refused: empty, ".5", signs, separators, a third
// decimal (even "1.500"), anything beyond signed 64 bits. Blanks around the
// number are allowed.
bool parse_scaled_decimal(std::string_view text, int64_t& hundredths);

// Yuan with an optional sign and at most two decimals, as cents: "-0.05"
// gives -5, ".5" 50, "5." 500. Refused: empty, a sign or point alone, inner
// blanks, separators, a third decimal, and cents beyond signed 64 bits.
bool parse_signed_money(std::string_view text, int64_t& cents);

// A real calendar date YYYY-MM-DD (2024-02-30 is refused: date arithmetic
// in the ageing would turn it into nothing).
bool valid_date(std::string_view text);

// Takes back the apostrophe that CSV exports put before a cell beginning
// with "=", "+", "-" or "@" (so a spreadsheet program reads it as text): one
// leading "'" goes where the rest begins with one of them. Data rows only.
void strip_formula_guards(SheetTable& sheet);

// Hundredths as text: 123456 gives "1234.56", 5 gives "0.05".
std::string hundredths_text(int64_t value);

// ---- the uploaded file's name ------------------------------------------------

// The X-File-Name header value percent-decoded (%XX only; any other "%" stays
// as it is); "import.xlsx" when absent, empty, or not valid UTF-8 once decoded.
std::string decode_file_name(std::string_view header, bool present);
// For the master-data audit row: control bytes, "/" and "\" become "_", an
// empty name "import.xlsx", a name over 120 bytes is cut to at most 120
// bytes at a character boundary.
std::string master_audit_file_name(std::string_view name);
// For the opening-balance audit row: control bytes become "_"; an empty name
// becomes `fallback`.
std::string opening_audit_file_name(std::string_view name, std::string_view fallback);

} // namespace mirvel
