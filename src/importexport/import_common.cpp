// See import_common.h.
#include "importexport/import_common.h"

#include <limits>

#include "core/error.h"
#include "core/log.h"
#include "documents/doc_kinds.h"

namespace mirvel {

namespace {

constexpr const char* kDefaultFileName = "import.xlsx";
constexpr size_t kMasterNameBytes = 120;

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// value * 10 + digit without passing INT64_MAX.
bool push_digit(int64_t& value, char digit) {
    const int64_t d = digit - '0';
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    value = value * 10 + d;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8: no stray continuation byte, overlong form, surrogate or
// code point past U+10FFFF.
bool valid_utf8(std::string_view s) {
    // The first byte gives the length, and `low` and `high` narrow the second byte where the full
    // range would admit a forbidden form. E0 9F BF would spell U+07FF, which fits in two bytes, so
    // after E0 the second byte starts at A0. ED stops at 9F, before the surrogates; F0 starts at
    // 90; F4 stops at 8F, the end of Unicode.
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i < len) return false;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < low || second > high) return false;
        for (size_t k = 2; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Only ASCII letters of `text` are folded, so `lower_ascii` must already be in lower case or it
// can never match.
bool equals_folded(std::string_view text, std::string_view lower_ascii) {
    if (text.size() != lower_ascii.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_ascii[i]) return false;
    }
    return true;
}

} // namespace

SheetTable read_import_sheet(std::string_view body, const ImportLimits& limits) {
    if (body.empty()) throw AppError("IMPORT_INVALID", "请选择要导入的 .xlsx 文件");
    // Checked before parsing, so an oversized body costs no parsing work. The row limit can only
    // be checked afterwards; exactly max_rows rows pass.
    if (body.size() > limits.max_bytes) throw AppError("IMPORT_TOO_LARGE", kTooLargeMessage);
    SheetTable table = read_first_sheet(body, limits.max_rows);
    if (table.rows.size() > limits.max_rows) {
        throw AppError("IMPORT_TOO_LARGE", "单次最多导入 " + std::to_string(limits.max_rows) + " 行，请分批导入");
    }
    return table;
}

namespace {

std::mutex& import_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

// Waits here while another import has its turn: every ImportTurn locks the same process-wide
// mutex.
ImportTurn::ImportTurn() : lock_(import_mutex()) {}

// Without a caller's struct the times go to own_, so the other methods need no null check. The
// struct is reset first, so phases never reached do not show times from an earlier import.
ImportPhases::ImportPhases(std::string what, ImportTimings* timings)
    : what_(std::move(what)), last_(Clock::now()), timings_(timings ? timings : &own_) {
    *timings_ = ImportTimings{};
}

// Gives the time since the previous mark and moves the mark. Time of a phase that is not marked
// therefore falls to the next one that is: read() at 40 ms and then written() at 100 ms records 60
// ms of writing.
double ImportPhases::lap() {
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
}

void ImportPhases::read() { timings_->read_ms = lap(); }
void ImportPhases::checked() { timings_->check_ms = lap(); }
void ImportPhases::backed_up() { timings_->backup_ms = lap(); }
void ImportPhases::written() { timings_->write_ms = lap(); }

// Logging in the destructor gives a line for imports that end by an exception too. Nothing may
// escape from here, since a throw during unwinding would end the program.
ImportPhases::~ImportPhases() {
    try {
        const auto part = [](const char* name, double ms) {
            // A negative time marks a phase that was not reached and leaves it out; the others are
            // rounded, 12.6 to 13.
            return ms < 0 ? std::string()
                          : std::string("，") + name + " " + std::to_string(static_cast<int64_t>(ms + 0.5)) + " ms";
        };
        std::string line = "导入 " + what_ + "：" + std::to_string(rows_) + " 行" + part("读取", timings_->read_ms) +
                           part("检查", timings_->check_ms) + part("备份", timings_->backup_ms) +
                           part("写入", timings_->write_ms);
        if (!outcome_.empty()) line += "，" + outcome_;
        log_message(LogLevel::INFO, line);
    } catch (...) {
    }
}

// An empty cell is kept apart from "no", so the caller can tell a value not given from one given.
// Spaces are not trimmed here: " 1" is refused.
CellFlag parse_bool(std::string_view cell) {
    if (cell.empty()) return CellFlag::absent;
    if (cell == "是" || cell == "启用" || cell == "1" || equals_folded(cell, "true")) return CellFlag::yes;
    if (cell == "否" || cell == "停用" || cell == "0" || equals_folded(cell, "false")) return CellFlag::no;
    return CellFlag::refused;
}

// Reads an unsigned decimal as hundredths, allowing ASCII spaces around it: " 12.5 " gives 1250
// and "12." gives 1200. Signs, ".5" and "1.234" are refused. `hundredths` is written only on
// success.
bool parse_scaled_decimal(std::string_view text, int64_t& hundredths) {
    if (text.empty()) return false;
    size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::string_view whole;
    std::string_view fraction;
    const size_t start = i;
    bool point = false;
    size_t fraction_start = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (is_digit(c)) continue;
        if (c == '.') {
            if (point) return false;
            point = true;
            whole = text.substr(start, i - start);
            fraction_start = i + 1;
            continue;
        }
        if (is_ascii_space(c)) break;
        return false;
    }
    if (point) {
        fraction = text.substr(fraction_start, i - fraction_start);
    } else {
        whole = text.substr(start, i - start);
    }
    // After the first trailing space only spaces may follow, so "1 2" is refused rather than read
    // as 1.
    for (; i < text.size(); ++i) {
        if (!is_ascii_space(text[i])) return false;
    }
    if (whole.empty()) return false;
    if (fraction.size() > 2) return false;
    int64_t value = 0;
    for (char c : whole) {
        if (!push_digit(value, c)) return false;
    }
    // Two digits are always pushed, a missing one as 0, which does the scaling: 12 and "5" go 12,
    // 125, 1250. Overflow is thus checked on the scaled value.
    for (size_t k = 0; k < 2; ++k) {
        if (!push_digit(value, k < fraction.size() ? fraction[k] : '0')) return false;
    }
    hundredths = value;
    return true;
}

// Unlike parse_scaled_decimal this takes a sign and an empty whole part: "-.5" gives -50. A sign
// or point alone is refused, and so are spaces between the sign and the digits.
bool parse_signed_money(std::string_view raw, int64_t& cents) {
    const std::string text = trim_text(raw);
    if (text.empty()) return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    std::string whole;
    std::string fraction;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (is_digit(c)) {
            (point ? fraction : whole).push_back(c);
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (whole.empty() && fraction.empty()) return false;
    if (fraction.size() > 2) return false;
    // Magnitudes up to 2^63 (INT64_MIN's) are read; the sign decides what fits.
    uint64_t magnitude = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    const auto push = [&](char c) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (magnitude > (kLimit - d) / 10) return false;
        magnitude = magnitude * 10 + d;
        return true;
    };
    for (char c : whole) {
        if (!push(c)) return false;
    }
    for (size_t k = 0; k < 2; ++k) {
        if (!push(k < fraction.size() ? fraction[k] : '0')) return false;
    }
    // "-92233720368547758.08" has exactly this magnitude and fits as INT64_MIN; the same amount
    // without the minus is one cent too many.
    if (!negative && magnitude == kLimit) return false;
    // Negated while unsigned, because 2^63 has no positive int64_t to negate.
    cents = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool valid_date(std::string_view t) { return is_calendar_date(t); }

// Takes off one leading apostrophe, and only before =, +, - or @: '-5 becomes -5, while 'abc and a
// lone apostrophe stay. It changes the cells in place, so checks that should see the bare value
// must run after it.
void strip_formula_guards(SheetTable& sheet) {
    for (SheetRow& row : sheet.rows) {
        for (std::string& cell : row.cells) {
            if (cell.size() < 2 || cell[0] != '\'') continue;
            const char next = cell[1];
            if (next == '=' || next == '+' || next == '-' || next == '@') cell.erase(0, 1);
        }
    }
}

std::string hundredths_text(int64_t value) {
    // The magnitude is taken in unsigned arithmetic so that INT64_MIN works too. The sign is
    // written separately, since -5 has a whole part of 0 and must still give "-0.05".
    const uint64_t m = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string out = value < 0 ? "-" : "";
    out += std::to_string(m / 100);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + m % 100 / 10));
    out.push_back(static_cast<char>('0' + m % 10));
    return out;
}

// Undoes percent-encoding. A % without two hex digits after it is kept as it stands, and + is not
// turned into a space. UTF-8 is checked after decoding, because the escapes carry single bytes of
// a character.
std::string decode_file_name(std::string_view header, bool present) {
    if (!present) return kDefaultFileName;
    std::string out;
    out.reserve(header.size());
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '%' && i + 2 < header.size()) {
            const int hi = hex_digit(header[i + 1]);
            const int lo = hex_digit(header[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(header[i]);
    }
    if (out.empty() || !valid_utf8(out)) return kDefaultFileName;
    return out;
}

std::string master_audit_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes of multi-byte characters are 0x80 or above and match none of these tests, so such
        // characters stay whole.
        out.push_back(is_control(b) || c == '/' || c == '\\' ? '_' : c);
    }
    if (out.empty()) return kDefaultFileName;
    if (out.size() > kMasterNameBytes) {
        // out[cut] is the first byte dropped, so the cut is right once that byte begins a
        // character. If a three-byte character starts at byte 119, the cut moves from 120 to 119
        // and the whole character goes.
        size_t cut = kMasterNameBytes;
        // Never inside a character: back up over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// Differs from the master version: slashes stay, the length is not cut, and the caller chooses the
// name used when none is given.
std::string opening_audit_file_name(std::string_view name, std::string_view fallback) {
    if (name.empty()) return std::string(fallback);
    std::string out(name);
    for (char& c : out) {
        if (is_control(static_cast<unsigned char>(c))) c = '_';
    }
    return out;
}

// Adds one issue for each named column with such a number, so a row can report several at once.
void long_number_problems(const SheetRow& row, const ColumnMap& columns, std::initializer_list<const char*> names,
                          std::vector<ImportIssue>& errors) {
    for (const char* name : names) {
        if (!columns.long_number(row, name)) continue;
        errors.push_back(ImportIssue{row.row, name,
                                     std::string(name) + "超过 15 位的数字已被表格软件改动，请把该列设为文本后重新填写"});
    }
}

// Only the stored text is trimmed, so `cell` must arrive trimmed or its outer spaces count as a
// change. With nothing stored, even an empty cell is a change.
bool cell_changes(std::string_view cell, const std::string* stored) { return !stored || trim_text(*stored) != cell; }

std::string ambiguous_code_reason(std::string_view code) {
    return "编码「" + std::string(code) + "」对应多条记录（首尾空格不同），请先在页面中改码";
}

// An id in `planned_live` was counted as live by the plan, so the record itself has since been
// deleted. Otherwise, or without a set, the message says a deleted record occupies the code.
std::string deleted_record_reason(const std::unordered_set<int64_t>* planned_live, int64_t id) {
    if (planned_live && planned_live->count(id) != 0) return "记录已被删除";
    return "编码已被已删除的档案占用，请改用其它编码";
}

// Text equal to what is stored passes unchecked, so an old value that breaks the rule does not
// block a row that leaves it alone. The comparison is exact, without the trimming of cell_changes.
std::optional<std::string> cell_text_problem(std::string_view value, const std::string* stored, TextRule rule) {
    if (stored && *stored == value) return std::nullopt;
    return text_problem(value, "", rule);
}

} // namespace mirvel
