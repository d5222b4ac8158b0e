// XLSX reader: workbook -> relationships -> first worksheet, shared strings,
// cells, header. See xlsx_reader.h. Every scan moves forward through its part
// once; searches that can fail stop the scan instead of restarting it.
#include "core/xlsx_reader.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/error.h"
#include "core/zip_reader.h"

namespace mirvel {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr uint64_t kStringCost = sizeof(std::string);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// First "<name" at or after pos that is followed by a blank, "/" or ">".
size_t find_open_tag(std::string_view text, size_t pos, std::string_view name) {
    std::string needle = "<";
    needle.append(name);
    while ((pos = text.find(needle, pos)) != npos) {
        size_t after = pos + needle.size();
        if (after >= text.size()) return npos;
        char c = text[after];
        if (is_blank(c) || c == '/' || c == '>') return pos;
        ++pos;
    }
    return npos;
}

// The ">" closing the tag that starts at lt, skipping quoted attribute values.
size_t tag_end(std::string_view text, size_t lt) {
    char quote = 0;
    for (size_t i = lt; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return npos;
}

bool self_closing(std::string_view text, size_t gt) { return gt > 0 && text[gt - 1] == '/'; }

// Raw value of name="..." or name='...' in a tag's text; "" when absent.
std::string_view attribute(std::string_view tag, std::string_view name) {
    std::string needle(name);
    needle.push_back('=');
    size_t pos = 0;
    while ((pos = tag.find(needle, pos)) != npos) {
        size_t q = pos + needle.size();
        if (pos > 0 && is_blank(tag[pos - 1]) && q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) {
            size_t close = tag.find(tag[q], q + 1);
            if (close != npos) return tag.substr(q + 1, close - q - 1);
        }
        ++pos;
    }
    return {};
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "&#..." / "&#x..." body (without "&#" and ";"): false when not a number.
// Values past U+10FFFF saturate there instead of wrapping.
bool numeric_reference(std::string_view body, uint32_t& cp) {
    int base = 10;
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
        base = 16;
        body.remove_prefix(1);
    }
    if (body.empty()) return false;
    uint32_t v = 0;
    for (char c : body) {
        int d = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return false;
        v = std::min<uint32_t>(v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d), 0x110000);
    }
    cp = v;
    return true;
}

std::string xml_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t amp = s.find('&', i);
        if (amp == npos) break;
        out.append(s.substr(i, amp - i));
        size_t semi = s.find(';', amp + 1);
        if (semi == npos) {
            i = amp;  // no ";" anywhere after: the rest is literal
            break;
        }
        std::string_view name = s.substr(amp + 1, semi - amp - 1);
        uint32_t cp = 0;
        if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "amp") out.push_back('&');
        else if (name == "quot") out.push_back('"');
        else if (name == "apos") out.push_back('\'');
        else if (!name.empty() && name[0] == '#' && numeric_reference(name.substr(1), cp)) {
            // Beyond Unicode or a lone surrogate cannot be UTF-8: nothing.
            if (cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) append_utf8(out, cp);
        } else {
            out.append(s.substr(amp, semi - amp + 1));
        }
        i = semi + 1;
    }
    out.append(s.substr(i));
    return out;
}

// Concatenated text of the fragment's <t> elements, phonetic runs left out.
std::string collect_text(std::string_view fragment) {
    std::string cleaned;
    size_t p = 0;
    while (true) {
        size_t a = fragment.find("<rPh", p);
        if (a == npos) break;
        size_t b = fragment.find("</rPh>", a);
        if (b == npos) break;
        cleaned.append(fragment.substr(p, a - p));
        p = b + 6;
    }
    cleaned.append(fragment.substr(p));

    std::string_view text = cleaned;
    std::string out;
    size_t pos = 0;
    while ((pos = find_open_tag(text, pos, "t")) != npos) {
        size_t gt = tag_end(text, pos);
        if (gt == npos) break;
        if (self_closing(text, gt)) {
            pos = gt + 1;
            continue;
        }
        size_t close = text.find("</t>", gt + 1);
        if (close == npos) break;
        out.append(xml_unescape(text.substr(gt + 1, close - gt - 1)));
        pos = close + 4;
    }
    return out;
}

// Leading blanks, optional sign, digits; trailing text ignored. Saturates far
// beyond any bound we check. False when no digit is there.
bool parse_leading_int(std::string_view s, bool allow_minus, int64_t& value) {
    size_t i = 0;
    while (i < s.size() && (is_blank(s[i]) || s[i] == '\v' || s[i] == '\f')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || (allow_minus && s[i] == '-'))) negative = s[i++] == '-';
    size_t start = i;
    int64_t v = 0;
    constexpr int64_t kCap = int64_t{1} << 40;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = std::min<int64_t>(v * 10 + (s[i] - '0'), kCap);
        ++i;
    }
    if (i == start) return false;
    value = negative ? -v : v;
    return true;
}

// ---- number cells as a person sees them ----------------------------------

// A number text as 0.<digits> x 10^exponent: digits without leading or
// trailing zeros (none for zero).
struct Decimal {
    bool negative = false;
    std::string digits;
    int64_t exponent = 0;
};

constexpr size_t kShownDigits = 15;     // what a spreadsheet program shows
constexpr int64_t kMaxPlainExponent = 400;

bool parse_decimal(std::string_view text, Decimal& out) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t end = text.size();
    while (end > i && is_blank(text[end - 1])) --end;
    text = text.substr(i, end - i);
    i = 0;
    Decimal d;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
    std::string mantissa;
    int64_t point = -1;
    bool any = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (mantissa.size() < 4096) mantissa.push_back(c);
            else if (point >= 0) continue;  // far beyond what is shown
            else return false;
            any = true;
        } else if (c == '.' && point < 0) {
            point = static_cast<int64_t>(mantissa.size());
        } else {
            break;
        }
    }
    if (!any) return false;
    int64_t exp10 = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
        const size_t start = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            exp10 = std::min<int64_t>(exp10 * 10 + (text[i] - '0'), 100000);
        }
        if (i == start) return false;
        if (neg) exp10 = -exp10;
    }
    if (i != text.size()) return false;
    if (point < 0) point = static_cast<int64_t>(mantissa.size());
    size_t lead = 0;
    while (lead < mantissa.size() && mantissa[lead] == '0') ++lead;
    d.digits = mantissa.substr(lead);
    d.exponent = point - static_cast<int64_t>(lead) + exp10;
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) {
        d.negative = false;
        d.exponent = 0;
    }
    out = std::move(d);
    return true;
}

// Half up on the first digit beyond what a spreadsheet shows.
void round_shown(Decimal& d) {
    if (d.digits.size() <= kShownDigits) return;
    const bool up = d.digits[kShownDigits] >= '5';
    d.digits.resize(kShownDigits);
    if (up) {
        size_t k = d.digits.size();
        while (k > 0 && d.digits[k - 1] == '9') {
            d.digits[k - 1] = '0';
            --k;
        }
        if (k == 0) {
            d.digits.insert(d.digits.begin(), '1');
            d.digits.pop_back();
            ++d.exponent;
        } else {
            ++d.digits[k - 1];
        }
    }
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

std::string plain_text(const Decimal& d) {
    if (d.digits.empty()) return "0";
    std::string out = d.negative ? "-" : "";
    const auto n = static_cast<int64_t>(d.digits.size());
    if (d.exponent <= 0) {
        out.append("0.").append(static_cast<size_t>(-d.exponent), '0').append(d.digits);
    } else if (d.exponent >= n) {
        out.append(d.digits).append(static_cast<size_t>(d.exponent - n), '0');
    } else {
        out.append(d.digits.substr(0, static_cast<size_t>(d.exponent)))
            .append(".")
            .append(d.digits.substr(static_cast<size_t>(d.exponent)));
    }
    return out;
}

// Proleptic Gregorian date of a day count from 1970-01-01.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

void append_two(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Serial day numbers: 1900 system (day 1 is 1900-01-01, and day 60 the
// 1900-02-29 that spreadsheet programs keep for compatibility) or 1904
// system (day 0 is 1904-01-01).
std::string date_text(int64_t serial, bool date1904) {
    if (!date1904 && serial == 60) return "1900-02-29";
    // Days from 1970-01-01: 1899-12-30 is -25569, 1904-01-01 is -24107.
    int64_t days = 0;
    if (date1904) days = serial - 24107;
    else days = serial - (serial < 60 ? 25568 : 25569);
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, y, m, d);
    std::string out = std::to_string(y);
    while (out.size() < 4) out.insert(out.begin(), '0');
    out.push_back('-');
    append_two(out, m);
    out.push_back('-');
    append_two(out, d);
    return out;
}

std::string time_text(int64_t seconds) {
    std::string out;
    append_two(out, static_cast<unsigned>(seconds / 3600));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(seconds / 60 % 60));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(seconds % 60));
    return out;
}

// Date and time parts of a serial; false when it is no day a calendar shows.
bool serial_parts(const Decimal& d, int64_t& days, int64_t& seconds) {
    if (d.negative) return false;
    if (d.exponent > 7) return false;  // beyond 9999-12-31 anyway
    days = 0;
    std::string fraction;
    for (int64_t k = 0; k < static_cast<int64_t>(d.digits.size()); ++k) {
        if (k < d.exponent) days = days * 10 + (d.digits[static_cast<size_t>(k)] - '0');
        else fraction.push_back(d.digits[static_cast<size_t>(k)]);
    }
    for (int64_t k = static_cast<int64_t>(d.digits.size()); k < d.exponent; ++k) days *= 10;
    // The fraction of a day, to the second.
    double part = 0;
    double scale = 0.1;
    for (int64_t k = d.exponent; k < 0; ++k) scale /= 10;
    for (char c : fraction) {
        part += (c - '0') * scale;
        scale /= 10;
    }
    seconds = static_cast<int64_t>(part * 86400 + 0.5);
    if (seconds >= 86400) {
        ++days;
        seconds -= 86400;
    }
    return days <= 2958465;
}

NumberLook builtin_look(int64_t id) {
    switch (id) {
        case 9: case 10: return NumberLook::percent;
        case 14: case 15: case 16: case 17: case 27: case 28: case 29: case 30: case 31: case 36:
        case 50: case 51: case 52: case 53: case 54: case 57: case 58: return NumberLook::date;
        case 22: return NumberLook::date_time;
        case 18: case 19: case 20: case 21: case 32: case 33: case 34: case 35: case 45: case 46: case 47:
        case 55: case 56: return NumberLook::time;
        default: return NumberLook::plain;
    }
}

int builtin_decimals(int64_t id) {
    switch (id) {
        case 2: case 4: case 7: case 8: case 10: case 39: case 40: case 43: case 44: return 2;
        default: return 0;
    }
}

struct NumberFormat {
    NumberLook look = NumberLook::plain;
    uint8_t decimals = 0;
};

// What the reader knows of the workbook's number formats: the look of every
// cell style (xl/styles.xml, cellXfs in order) and the date system.
struct CellLooks {
    std::vector<NumberFormat> by_style;
    bool date1904 = false;

    NumberFormat of(std::string_view style) const {
        int64_t index = 0;
        if (style.empty() || !parse_leading_int(style, false, index)) return {};
        if (index < 0 || index >= static_cast<int64_t>(by_style.size())) return {};
        return by_style[static_cast<size_t>(index)];
    }
};

CellLooks read_cell_looks(const ZipArchive& zip, std::string_view workbook) {
    CellLooks looks;
    size_t pr = find_open_tag(workbook, 0, "workbookPr");
    if (pr != npos) {
        size_t gt = tag_end(workbook, pr);
        if (gt != npos) {
            std::string_view v = attribute(workbook.substr(pr, gt - pr + 1), "date1904");
            looks.date1904 = v == "1" || v == "true";
        }
    }
    const ZipEntry* entry = zip.find("xl/styles.xml");
    if (!entry) return looks;
    const std::string styles = zip.extract(*entry);
    const std::string_view view = styles;
    std::map<int64_t, NumberFormat> custom;
    size_t pos = 0;
    while ((pos = find_open_tag(view, pos, "numFmt")) != npos) {
        size_t gt = tag_end(view, pos);
        if (gt == npos) break;
        std::string_view tag = view.substr(pos, gt - pos + 1);
        int64_t id = 0;
        if (parse_leading_int(attribute(tag, "numFmtId"), false, id)) {
            const std::string code = xml_unescape(attribute(tag, "formatCode"));
            custom[id] = NumberFormat{number_look(code), static_cast<uint8_t>(number_decimals(code))};
        }
        pos = gt + 1;
    }
    size_t xfs = find_open_tag(view, 0, "cellXfs");
    if (xfs == npos) return looks;
    size_t xfs_end = view.find("</cellXfs>", xfs);
    if (xfs_end == npos) return looks;
    pos = xfs;
    while ((pos = find_open_tag(view, pos + 1, "xf")) != npos && pos < xfs_end) {
        size_t gt = tag_end(view, pos);
        if (gt == npos) break;
        int64_t id = 0;
        NumberFormat format;
        if (parse_leading_int(attribute(view.substr(pos, gt - pos + 1), "numFmtId"), false, id)) {
            auto it = custom.find(id);
            format = it != custom.end() ? it->second
                                        : NumberFormat{builtin_look(id), static_cast<uint8_t>(builtin_decimals(id))};
        }
        looks.by_style.push_back(format);
        if (looks.by_style.size() > 65536) break;
    }
    return looks;
}

// The value of a cell of type `type` as the sheet shows it.
std::string shown_value(std::string value, std::string_view type, NumberFormat format, bool date1904) {
    if (type == "b") {
        if (value == "1") return "TRUE";
        if (value == "0") return "FALSE";
        return value;
    }
    if (type == "d") {
        // ISO 8601 as stored: the date, and the time when it is not midnight.
        std::string text = trim_text(value);
        if (text.size() >= 19 && text[10] == 'T') {
            std::string time = text.substr(11, 8);
            text.resize(10);
            if (time != "00:00:00") text += " " + time;
        }
        return text;
    }
    if (!type.empty() && type != "n") return value;
    return number_text(value, format.look, date1904, format.decimals);
}

[[noreturn]] void reference_out_of_range() { invalid("xlsx 的单元格位置超出范围（最大为 XFD1048576）"); }

// Column index (0-based) from the letters at the start of a cell reference;
// the row digits after them are checked against the sheet's bound.
int64_t reference_column(std::string_view ref) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < ref.size(); ++i) {
        char c = ref[i];
        int letter = c >= 'A' && c <= 'Z' ? c - 'A' + 1 : c >= 'a' && c <= 'z' ? c - 'a' + 1 : 0;
        if (letter == 0) break;
        v = v * 26 + letter;
        if (v > kSheetMaxColumns) reference_out_of_range();
    }
    int64_t row = 0;
    if (i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && parse_leading_int(ref.substr(i), false, row) &&
        row > kSheetMaxRows) {
        reference_out_of_range();
    }
    return v > 1 ? v - 1 : 0;
}

std::string column_letters(size_t index) {
    std::string letters;
    uint64_t j = static_cast<uint64_t>(index) + 1;
    while (true) {
        uint64_t c = j - 1;
        letters.insert(letters.begin(), static_cast<char>('A' + c % 26));
        if (c <= 25) break;
        j = c / 26;
    }
    return letters;
}

// Shared strings in one pool, so that many tiny entries stay cheap.
struct SharedStrings {
    std::string pool;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length

    std::string_view at(size_t i) const { return std::string_view(pool).substr(spans[i].first, spans[i].second); }
};

SharedStrings read_shared_strings(std::string_view sst) {
    SharedStrings out;
    size_t pos = 0;
    while ((pos = find_open_tag(sst, pos, "si")) != npos) {
        size_t gt = tag_end(sst, pos);
        if (gt == npos) invalid("xlsx 的共享字符串损坏");
        if (self_closing(sst, gt)) {
            out.spans.emplace_back(static_cast<uint32_t>(out.pool.size()), 0);
            pos = gt + 1;
            continue;
        }
        size_t close = sst.find("</si>", gt + 1);
        if (close == npos) invalid("xlsx 的共享字符串损坏");
        std::string text = collect_text(sst.substr(gt + 1, close - gt - 1));
        // The pool never outgrows the part (at most 64 MiB), so offsets fit.
        out.spans.emplace_back(static_cast<uint32_t>(out.pool.size()), static_cast<uint32_t>(text.size()));
        out.pool.append(text);
        pos = close + 5;
    }
    return out;
}

// The first sheet's part; `workbook` receives xl/workbook.xml.
std::string worksheet_path(const ZipArchive& zip, std::string& workbook) {
    const ZipEntry* wb_entry = zip.find("xl/workbook.xml");
    if (!wb_entry) invalid("xlsx 缺少 workbook.xml");
    workbook = zip.extract(*wb_entry);

    std::string rid;
    size_t lt = find_open_tag(workbook, 0, "sheet");
    if (lt != npos) {
        size_t gt = tag_end(workbook, lt);
        if (gt == npos) invalid("xlsx 的 workbook.xml 损坏");
        rid = std::string(attribute(std::string_view(workbook).substr(lt, gt - lt + 1), "r:id"));
    }

    const ZipEntry* rels_entry = zip.find("xl/_rels/workbook.xml.rels");
    if (!rid.empty() && rels_entry) {
        std::string rels = zip.extract(*rels_entry);
        std::string_view view = rels;
        size_t pos = 0;
        while ((pos = find_open_tag(view, pos, "Relationship")) != npos) {
            size_t gt = tag_end(view, pos);
            if (gt == npos) break;
            std::string_view tag = view.substr(pos, gt - pos + 1);
            if (attribute(tag, "Id") == rid) {
                std::string_view target = attribute(tag, "Target");
                if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
                if (!target.empty()) return "xl/" + std::string(target);
                break;
            }
            pos = gt + 1;
        }
    }
    if (!zip.find("xl/worksheets/sheet1.xml")) invalid("xlsx 中找不到工作表");
    return "xl/worksheets/sheet1.xml";
}

// Counts what the table will hold; refuses past kSheetMaxTableBytes.
struct Budget {
    uint64_t used = 0;
    void spend(uint64_t bytes) {
        used += bytes;
        if (used > kSheetMaxTableBytes) invalid("xlsx 内容过大，请拆分后再导入");
    }
};

struct Cell {
    size_t column;
    std::string value;
};

// Cells of one row's content, in order. Stops quietly at a broken cell.
std::vector<Cell> read_cells(std::string_view content, const SharedStrings& shared, const CellLooks& looks,
                             Budget& budget) {
    std::vector<Cell> cells;
    size_t pos = 0;
    int64_t next_column = 0;
    while ((pos = find_open_tag(content, pos, "c")) != npos) {
        size_t gt = tag_end(content, pos);
        if (gt == npos) break;
        std::string_view tag = content.substr(pos, gt - pos + 1);
        std::string_view ref = attribute(tag, "r");
        int64_t column = ref.empty() ? next_column : reference_column(ref);
        if (column >= kSheetMaxColumns) reference_out_of_range();
        next_column = column + 1;
        std::string_view type = attribute(tag, "t");

        std::string value;
        if (self_closing(content, gt)) {
            pos = gt + 1;
        } else {
            size_t close = content.find("</c>", gt + 1);
            if (close == npos) break;
            std::string_view inner = content.substr(gt + 1, close - gt - 1);
            pos = close + 4;
            if (type == "inlineStr") {
                size_t is = inner.find("<is");
                if (is != npos) value = collect_text(inner.substr(is));
            } else {
                size_t v = find_open_tag(inner, 0, "v");
                size_t vgt = v == npos ? npos : tag_end(inner, v);
                if (vgt != npos && !self_closing(inner, vgt)) {
                    size_t vclose = inner.find("</v>", vgt + 1);
                    if (vclose != npos) value = xml_unescape(inner.substr(vgt + 1, vclose - vgt - 1));
                }
            }
        }
        if (type == "s" && !value.empty()) {
            int64_t index = 0;
            if (!parse_leading_int(value, false, index)) invalid("xlsx 的共享字符串索引无效");
            if (index >= static_cast<int64_t>(shared.spans.size())) invalid("xlsx 的共享字符串索引越界");
            budget.spend(shared.spans[static_cast<size_t>(index)].second);
            value = std::string(shared.at(static_cast<size_t>(index)));
        } else {
            value = shown_value(std::move(value), type, looks.of(attribute(tag, "s")), looks.date1904);
            budget.spend(value.size());
        }
        budget.spend(kStringCost);
        cells.push_back(Cell{static_cast<size_t>(column), std::move(value)});
    }
    return cells;
}

bool all_blank(const std::vector<Cell>& cells) {
    return std::all_of(cells.begin(), cells.end(), [](const Cell& c) {
        return std::all_of(c.value.begin(), c.value.end(), is_blank);
    });
}

// Rows that hold at least one non-blank value, with their numbers; with a
// limit, no more than one data row beyond it.
std::vector<SheetRow> read_rows(std::string_view data, const SharedStrings& shared, const CellLooks& looks,
                                size_t max_data_rows) {
    std::vector<SheetRow> rows;
    size_t data_rows = 0;
    Budget budget;
    int64_t previous = 0;
    size_t pos = 0;
    while ((pos = find_open_tag(data, pos, "row")) != npos) {
        size_t gt = tag_end(data, pos);
        if (gt == npos) break;
        std::string_view tag = data.substr(pos, gt - pos + 1);
        int64_t number = 0;
        std::string_view r = attribute(tag, "r");
        bool parsed = !r.empty() && parse_leading_int(r, true, number);
        if (parsed && number > kSheetMaxRows) reference_out_of_range();
        if (!parsed || number < INT32_MIN) number = previous + 1;
        if (number > kSheetMaxRows) reference_out_of_range();
        previous = number;

        if (self_closing(data, gt)) {
            pos = gt + 1;
            continue;
        }
        size_t close = data.find("</row>", gt + 1);
        if (close == npos) break;
        std::vector<Cell> cells = read_cells(data.substr(gt + 1, close - gt - 1), shared, looks, budget);
        pos = close + 6;
        if (cells.empty() || all_blank(cells)) continue;

        size_t width = 0;
        for (const Cell& c : cells) width = std::max(width, c.column + 1);
        budget.spend(static_cast<uint64_t>(width) * kStringCost);
        SheetRow row;
        row.row = static_cast<int32_t>(number);
        row.cells.resize(width);
        for (Cell& c : cells) row.cells[c.column] = std::move(c.value);
        const bool data_row = row.row != 1;
        rows.push_back(std::move(row));
        if (data_row && max_data_rows > 0 && ++data_rows > max_data_rows) break;
    }
    return rows;
}

} // namespace

std::string trim_text(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

SheetTable read_first_sheet(std::string_view bytes, size_t max_data_rows) {
    ZipArchive zip(bytes);
    std::string workbook;
    std::string path = worksheet_path(zip, workbook);
    const ZipEntry* sheet_entry = zip.find(path);
    if (!sheet_entry) invalid("xlsx 中找不到工作表文件: " + path);
    zip.check_total_size();
    std::string sheet = zip.extract(*sheet_entry);
    if (sheet.find("<mergeCell") != npos) invalid("文件中存在合并单元格，请先取消合并再导入");

    SharedStrings shared;
    if (const ZipEntry* sst = zip.find("xl/sharedStrings.xml")) shared = read_shared_strings(zip.extract(*sst));

    size_t sd = sheet.find("<sheetData");
    if (sd == npos) invalid("xlsx 的工作表缺少 sheetData");
    size_t start = sheet.find('>', sd);
    size_t end = start == npos ? npos : sheet.find("</sheetData>", start + 1);
    if (end == npos) invalid("xlsx 的工作表损坏");
    const CellLooks looks = read_cell_looks(zip, workbook);
    std::vector<SheetRow> rows =
        read_rows(std::string_view(sheet).substr(start + 1, end - start - 1), shared, looks, max_data_rows);

    SheetTable table;
    auto header_row = std::find_if(rows.begin(), rows.end(), [](const SheetRow& r) { return r.row == 1; });
    if (header_row == rows.end()) invalid("第 1 行必须是表头");
    for (const std::string& cell : header_row->cells) table.header.push_back(trim_text(cell));
    while (!table.header.empty() && table.header.back().empty()) table.header.pop_back();
    for (SheetRow& row : rows) {
        if (row.row == 1) continue;
        if (row.cells.size() > table.header.size()) table.header.resize(row.cells.size());
        table.rows.push_back(std::move(row));
    }
    return table;
}

ColumnMap map_columns(const std::vector<std::string>& header, const std::vector<std::string>& allowed,
                      const std::vector<std::string>& required) {
    ColumnMap map;
    for (size_t i = 0; i < header.size(); ++i) {
        const std::string& name = header[i];
        if (name.empty()) invalid("表头第 " + column_letters(i) + " 列没有列名");
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            std::string list;
            for (size_t k = 0; k < allowed.size(); ++k) {
                if (k > 0) list.append("、");
                list.append(allowed[k]);
            }
            invalid("表头「" + name + "」不是可导入的列；可用列：" + list);
        }
        if (!map.columns_.emplace(name, i).second) invalid("表头「" + name + "」重复出现");
    }
    for (const std::string& name : required) {
        if (!map.has(name)) invalid("缺少必填列「" + name + "」");
    }
    return map;
}

std::string ColumnMap::cell(const SheetRow& row, std::string_view name) const {
    auto it = columns_.find(name);
    if (it == columns_.end() || it->second >= row.cells.size()) return "";
    return trim_text(row.cells[it->second]);
}

bool ColumnMap::has(std::string_view name) const { return columns_.find(name) != columns_.end(); }

size_t ColumnMap::index(std::string_view name) const {
    auto it = columns_.find(name);
    if (it == columns_.end()) invalid("表头缺少列「" + std::string(name) + "」");
    return it->second;
}

} // namespace mirvel

namespace mirvel {

std::string number_text(std::string_view stored, NumberLook look, bool date1904, int decimals) {
    Decimal d;
    if (!parse_decimal(stored, d)) return std::string(stored);
    if (look == NumberLook::date || look == NumberLook::time || look == NumberLook::date_time) {
        int64_t days = 0;
        int64_t seconds = 0;
        if (serial_parts(d, days, seconds)) {
            if (look == NumberLook::time) return time_text(seconds);
            std::string text = date_text(days, date1904);
            if (look == NumberLook::date_time) text += " " + time_text(seconds);
            return text;
        }
    }
    round_shown(d);
    if (look == NumberLook::percent && !d.digits.empty()) d.exponent += 2;
    if (d.exponent > kMaxPlainExponent || d.exponent < -kMaxPlainExponent) return std::string(stored);
    std::string text = plain_text(d);
    // The decimals the format shows, as zeros; more digits are kept.
    const size_t point = text.find('.');
    const size_t shown = point == std::string::npos ? 0 : text.size() - point - 1;
    if (decimals > 0 && shown < static_cast<size_t>(decimals)) {
        if (point == std::string::npos) text.push_back('.');
        text.append(static_cast<size_t>(decimals) - shown, '0');
    }
    return text;
}

int number_decimals(std::string_view code) {
    int decimals = 0;
    bool after_point = false;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') break;
        if (c == '"') {
            const size_t close = code.find('"', i + 1);
            if (close == npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;
        } else if (c == '[') {
            const size_t close = code.find(']', i + 1);
            if (close == npos) break;
            i = close;
        } else if (c == 'E' || c == 'e') {
            return 0;  // scientific: no fixed decimals read back
        } else if (c == '.') {
            after_point = true;
        } else if (after_point && c == '0') {
            ++decimals;
        } else if (after_point && c != '#' && c != '?') {
            after_point = false;
        }
    }
    return decimals > 30 ? 30 : decimals;
}

NumberLook number_look(std::string_view code) {
    // The first section (positive numbers) decides.
    std::string letters;
    bool percent = false;
    bool elapsed_time = false;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') break;
        if (c == '"') {
            const size_t close = code.find('"', i + 1);
            if (close == npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // an escaped, padding or fill character
        } else if (c == '[') {
            const size_t close = code.find(']', i + 1);
            if (close == npos) break;
            std::string inside(code.substr(i + 1, close - i - 1));
            for (char& ch : inside) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (!inside.empty() && inside.find_first_not_of("hms") == std::string::npos) elapsed_time = true;
            i = close;
        } else if (c == '%') {
            percent = true;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            letters.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    if (letters == "general") return NumberLook::plain;
    for (const char* marker : {"am/pm", "a/p"}) {
        size_t at;
        while ((at = letters.find(marker)) != std::string::npos) letters.replace(at, std::string_view(marker).size(), "h");
    }
    auto contains = [&](char ch) { return letters.find(ch) != std::string::npos; };
    const bool time_part = elapsed_time || contains('h') || contains('s');
    const bool date_part = contains('y') || contains('d') || (contains('m') && !time_part);
    if (date_part && time_part) return NumberLook::date_time;
    if (date_part) return NumberLook::date;
    if (time_part) return NumberLook::time;
    if (percent) return NumberLook::percent;
    return NumberLook::plain;
}

} // namespace mirvel
