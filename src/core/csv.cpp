// CSV records by the system's one dialect; see csv.h.
#include "core/csv.h"

namespace mirvel {

namespace {

// Only the first character counts, so "a=b" is left alone. The empty test must come first, as
// front() on an empty view is undefined.
bool starts_like_formula(std::string_view text) {
    if (text.empty()) return false;
    char c = text.front();
    return c == '=' || c == '+' || c == '-' || c == '@';
}

bool needs_quotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

// The guard is decided on the raw text and its apostrophe goes inside the quotes, where a reader
// sees it as the first character of the cell: free text =1,"a" is written as "'=1,""a""".
void append_text(std::string& out, std::string_view text, bool free_text) {
    const bool guard = free_text && starts_like_formula(text);
    if (!needs_quotes(text)) {
        if (guard) out.push_back('\'');
        out.append(text);
        return;
    }
    out.push_back('"');
    if (guard) out.push_back('\'');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_field(std::string& out, const CsvField& field) { append_text(out, field.text(), field.free_text()); }

template <typename Range>
void append_record(std::string& out, const Range& fields) {
    // The comma goes before each field but the first, so empty fields keep their place: a, empty,
    // b gives "a,,b".
    bool first = true;
    for (const CsvField& field : fields) {
        if (!first) out.push_back(',');
        first = false;
        append_field(out, field);
    }
    out.append("\r\n");
}

// Length (2 to 4) of the well-formed sequence at text[i] (a lead byte of
// 0x80 or above), 0 when it is malformed.
size_t utf8_length_at(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t len = 0;
    // Bounds of the second byte, narrowed for four lead bytes: E0 and F0 raise the low end against
    // overlong forms, ED lowers the high end against surrogates, F4 against code points beyond
    // U+10FFFF. No code point has to be computed.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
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
        return 0;
    }
    // The caller keeps i below the size, so the subtraction cannot wrap.
    if (text.size() - i < len) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return len;
}

} // namespace

// Goes on one byte after a malformed start, so E2 82 followed by "A" gives two U+FFFD and then the
// "A". Control characters stay, unlike in clean_audit_text.
std::string utf8_or_replacement(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        const size_t len = utf8_length_at(text, i);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

CsvField CsvField::plain(std::string text) {
    CsvField field(std::move(text));
    field.free_text_ = false;
    return field;
}

// Goes through plain() so that -5 is not given an apostrophe for its minus sign.
CsvField CsvField::integer(int64_t value) { return plain(std::to_string(value)); }

void csv_row(std::string& out, std::initializer_list<CsvField> fields) { append_record(out, fields); }

void csv_row(std::string& out, const std::vector<CsvField>& fields) { append_record(out, fields); }

void csv_row(std::string& out, std::span<const TableCell> cells) {
    bool first = true;
    for (const TableCell& cell : cells) {
        if (!first) out.push_back(',');
        first = false;
        // Integers and money skip append_text: their digits, sign and point never need quotes, and
        // a leading minus must stay unguarded.
        switch (cell.kind) {
            case TableCell::Kind::text:
            case TableCell::Kind::code: append_text(out, cell.value, true); break;
            case TableCell::Kind::plain:
            case TableCell::Kind::quantity:
            case TableCell::Kind::percent: append_text(out, cell.value, false); break;
            case TableCell::Kind::integer: append_decimal(out, cell.number); break;
            case TableCell::Kind::money: append_yuan(out, cell.number); break;
        }
    }
    out.append("\r\n");
}

void append_decimal(std::string& out, int64_t n) {
    // Enough for the 20 digits of the largest uint64_t; the digits are collected lowest first and
    // written out in reverse.
    char buf[24];
    size_t len = 0;
    // Unsigned magnitude, so INT64_MIN formats too.
    uint64_t m = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    // The body runs once even for 0, which gives "0" and not an empty field.
    do {
        buf[len++] = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (n < 0) out.push_back('-');
    while (len > 0) out.push_back(buf[--len]);
}

void append_yuan(std::string& out, int64_t cents) {
    const uint64_t m = cents < 0 ? uint64_t{0} - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    // The sign is written apart from the whole part, which loses it for small amounts: -5 cents
    // has the whole part 0 and becomes "-0.05".
    if (cents < 0) out.push_back('-');
    append_decimal(out, static_cast<int64_t>(m / 100));
    out.push_back('.');
    // Two digits in every case: 1250 cents ends in "50", 1205 in "05".
    out.push_back(static_cast<char>('0' + m % 100 / 10));
    out.push_back(static_cast<char>('0' + m % 10));
}

} // namespace mirvel
