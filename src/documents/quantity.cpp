/*
 * Converts between the integers used for calculation and their text: quantities in units of
 * 0.0001, money in cents and rates in hundredths of a percent. Parsing stays in integer arithmetic
 * and refuses surplus decimals, so no input is rounded. parse_qty reports bad text as an empty
 * optional, which parse_qty_field turns into an AppError; the money parser throws directly.
 */
#include "documents/quantity.h"

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace mirvel {

namespace {

// Accepts ASCII digits only. Unlike std::isdigit it ignores the locale and is defined for negative
// char values, such as UTF-8 bytes where char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Magnitude of a signed value as unsigned, valid for INT64_MIN too.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

} // namespace

// Drops trailing zeros, and the point with them when nothing follows: 12500 gives 1.25, 30000
// gives 3. The sign is written separately because the whole part may be 0, as in -500, which gives
// -0.05.
std::string qty_text(int64_t qty) {
    const uint64_t mag = magnitude(qty);
    std::string out;
    if (qty < 0) out += '-';
    out += std::to_string(mag / 10000);
    uint64_t frac = mag % 10000;
    if (frac != 0) {
        // All four places are filled first so that inner zeros survive: 500 becomes 0500, then 05
        // once the trailing zeros are cut.
        char digits[5] = {char('0' + frac / 1000), char('0' + frac / 100 % 10), char('0' + frac / 10 % 10),
                          char('0' + frac % 10), 0};
        int len = 4;
        while (len > 0 && digits[len - 1] == '0') --len;
        out += '.';
        out.append(digits, static_cast<size_t>(len));
    }
    return out;
}

// Takes an optional minus, one to nine digits and, after a point, one to `decimals` digits. A plus
// sign, blanks, "1." and ".5" are refused, and with decimals 0 so is "1.0".
std::optional<int64_t> parse_qty(std::string_view text, int decimals) {
    if (text.empty() || decimals < 0 || decimals > 4) return std::nullopt;
    size_t pos = 0;
    const bool negative = text[0] == '-';
    if (negative) ++pos;
    int64_t whole = 0;
    int whole_digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        // Leading zeros count towards the nine digits. The cap keeps whole * 10000 far inside 64
        // bits, so the range test below can work on the scaled value.
        if (++whole_digits > 9) return std::nullopt;
        whole = whole * 10 + (text[pos] - '0');
        ++pos;
    }
    if (whole_digits == 0) return std::nullopt;
    int64_t frac = 0;
    if (pos < text.size()) {
        if (text[pos] != '.' || pos + 1 == text.size()) return std::nullopt;
        ++pos;
        int frac_digits = 0;
        for (; pos < text.size(); ++pos) {
            if (!is_digit(text[pos]) || ++frac_digits > decimals) return std::nullopt;
            frac = frac * 10 + (text[pos] - '0');
        }
        static constexpr int64_t kScale[] = {0, 1000, 100, 10, 1};
        // Scales by the number of digits read: "1.25" gives 25 with two digits, times 100 is 2500,
        // and the result is 12500. Entry 0 is not reached, since a point must be followed by a
        // digit.
        frac *= kScale[frac_digits];
    }
    const int64_t mag = whole * 10000 + frac;
    if (mag > kMaxQtyScaled) return std::nullopt;
    return negative ? -mag : mag;
}

// The string "1.25" gives 12500 and the number 3 gives 30000. A string keeps its minus sign, while
// a negative number is refused.
int64_t parse_qty_field(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        auto q = parse_qty(text, 4);
        if (!q) throw AppError("INVALID_INPUT", "数量格式不正确，最多 4 位小数：" + text);
        return *q;
    }
    if (value.is_number_integer()) {
        // An unsigned number beyond the signed range reads as negative, and is
        // refused as such.
        const int64_t units = value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>())
                                                         : value.get<int64_t>();
        if (units < 0) throw AppError("INVALID_INPUT", "数量不能为负数");
        // The text form's limit holds for numbers too; it also keeps the
        // scaled value inside 64 bits.
        if (units > kMaxQtyScaled / 10000) {
            throw AppError("INVALID_INPUT", "数量不能超过 1000000：" + std::to_string(units));
        }
        return units * 10000;
    }
    // Numbers with a fraction or exponent end here, even 2.0, because binary floating point cannot
    // hold most decimals exactly. Null and booleans do too.
    throw AppError("INVALID_INPUT", "数量请使用十进制字符串，例如 \"1.25\"");
}

// Empty or blank text counts as 0. Spaces and tabs are dropped wherever they stand, so "1 234.5"
// gives 123450.
int64_t parse_yuan_cents(const std::string& text) {
    if (text.empty()) return 0;
    std::string s;
    s.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t') s += c;
    }
    if (s.empty()) return 0;
    size_t pos = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        pos = 1;
    }
    std::string yuan, frac;
    bool seen_point = false;
    for (; pos < s.size(); ++pos) {
        const char c = s[pos];
        if (c == '.') {
            if (seen_point) throw AppError("INVALID_INPUT", "金额格式不正确: " + text);
            seen_point = true;
        } else if (is_digit(c)) {
            (seen_point ? frac : yuan) += c;
        } else {
            throw AppError("INVALID_INPUT", "金额格式不正确: " + text);
        }
    }
    // One side of the point is enough: ".5" gives 50 and "5." gives 500, but a lone point or sign
    // is refused.
    if (yuan.empty() && frac.empty()) throw AppError("INVALID_INPUT", "金额格式不正确: " + text);
    if (frac.size() > 2) throw AppError("INVALID_INPUT", "金额最多两位小数: " + text);
    // Tested after the format, so malformed text is reported as such first. Even "-0" is refused.
    if (negative) throw AppError("INVALID_INPUT", "金额不能为负数: " + text);
    while (frac.size() < 2) frac += '0';
    if (yuan.empty()) yuan = "0";
    // With the fraction padded to two digits, joining both parts gives cents: "12.5" becomes 1250.
    const std::string digits = yuan + frac;
    uint64_t v = 0;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    for (char c : digits) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d cannot pass INT64_MAX.
        if (v > (kMax - d) / 10) throw AppError("INVALID_INPUT", "金额超出范围: " + text);
        v = v * 10 + d;
    }
    return static_cast<int64_t>(v);
}

// 1300 gives 13%, 650 gives 6.5% and 605 gives 6.05%.
std::string rate_text(int64_t bp) {
    std::string out = std::to_string(bp / 100);
    int64_t rem = bp % 100;
    if (rem != 0) {
        if (rem < 0) {
            // Rates are never negative; keep the text readable should one be.
            rem = -rem;
            // Division truncates towards zero, so -50 has a whole part of 0 and would lose its
            // sign; this makes it -0.5%.
            if (bp / 100 == 0) out = "-0";
        }
        out += '.';
        out += char('0' + rem / 10);
        if (rem % 10 != 0) out += char('0' + rem % 10);
    }
    out += '%';
    return out;
}

// Keeps two decimals and adds no grouping: 5 gives 0.05 and -123450 gives -1234.50.
std::string export_yuan(int64_t cents) {
    const uint64_t mag = magnitude(cents);
    std::string out;
    if (cents < 0) out += '-';
    out += std::to_string(mag / 100);
    const uint64_t rem = mag % 100;
    out += '.';
    out += char('0' + rem / 10);
    out += char('0' + rem % 10);
    return out;
}

} // namespace mirvel
