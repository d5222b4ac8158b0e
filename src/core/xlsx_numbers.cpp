// Number cells as a person sees them: the stored number under its format
// (plain, percent, date, time), as the reader gives it. See xlsx_reader.h.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/xlsx_reader.h"

namespace mirvel {

namespace {

constexpr size_t npos = std::string_view::npos;

// A number text as 0.<digits> x 10^exponent: digits without leading or
// trailing zeros (none for zero).
struct Decimal {
    bool negative = false;
    // 12.5 is held as digits 125 with exponent 2, and 0.005 as digit 5 with exponent -2.
    std::string digits;
    int64_t exponent = 0;
};

constexpr size_t kShownDigits = 15;     // what a spreadsheet program shows
// Bounds the run of zeros plain_text may write, since a parsed exponent can be near 100,000.
constexpr int64_t kMaxPlainExponent = 400;

// Any character left over after the number fails the parse, and a failure leaves `out` untouched.
// Traced: "0012.50e1" gives mantissa 001250, point 4, two leading zeros and exp10 1, so digits 125
// and exponent 4 - 2 + 1 = 3, which is 125.
bool parse_decimal(std::string_view stored, Decimal& out) {
    const std::string trimmed = trim_text(stored);
    const std::string_view text = trimmed;
    size_t i = 0;
    Decimal d;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
    std::string mantissa;
    // Count of mantissa digits ahead of the decimal point; -1 until a point is met.
    int64_t point = -1;
    bool any = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            // Past 4096 digits, those after the point are skipped, but losing one before the point
            // would change the magnitude, so the parse fails.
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
            // Capped at every step, so a long run of exponent digits cannot overflow.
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
    // Zero has one form, without sign or exponent: "-0.00" reads as 0.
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
        // The carry runs left through nines. If all 15 were nines, they become 1 followed by zeros
        // and the exponent rises by one: 0.9999999999999999 ends as 1.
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

// The exponent says where the point falls. Digit 5 with exponent -2 gives 0.005, digits 12 with
// exponent 4 give 1200, and digits 125 with exponent 2 give 12.5.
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
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and each
    // era of 400 years has 146,097 days. Day 0 of 1970 lands in era 4, year 369, day 306, which is
    // 1 January; the last line then moves January and February into the next year.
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
    // This date never existed, so no day count can produce it. In the 1904 system serial 60 is an
    // ordinary day.
    if (!date1904 && serial == 60) return "1900-02-29";
    // Days from 1970-01-01: 1899-12-30 is -25569, 1904-01-01 is -24107.
    int64_t days = 0;
    // In the 1900 system the offset changes at serial 60 to step over the extra day: 59 gives
    // 1900-02-28 and 61 gives 1900-03-01.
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

// Expects 0 to 86,399, the range serial_parts leaves.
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
    // The first `exponent` digits are whole days, the rest the fraction. 45123.75 is digits
    // 4512375 with exponent 5: day 45123 and fraction 75, which comes to 64,800 seconds or
    // 18:00:00.
    for (int64_t k = 0; k < static_cast<int64_t>(d.digits.size()); ++k) {
        if (k < d.exponent) days = days * 10 + (d.digits[static_cast<size_t>(k)] - '0');
        else fraction.push_back(d.digits[static_cast<size_t>(k)]);
    }
    // Puts back the trailing zeros that parsing dropped: 45000 is held as digits 45 with exponent
    // 5.
    for (int64_t k = static_cast<int64_t>(d.digits.size()); k < d.exponent; ++k) days *= 10;
    // The fraction of a day, to the second.
    double part = 0;
    double scale = 0.1;
    // A negative exponent stands for zeros between the point and the first digit, so the first
    // digit weighs less.
    for (int64_t k = d.exponent; k < 0; ++k) scale /= 10;
    for (char c : fraction) {
        part += (c - '0') * scale;
        scale /= 10;
    }
    seconds = static_cast<int64_t>(part * 86400 + 0.5);
    // Rounding can fill the day: 0.999999 comes to 86,400 seconds and becomes midnight of the next
    // day.
    if (seconds >= 86400) {
        ++days;
        seconds -= 86400;
    }
    return days <= 2958465;
}

} // namespace

// Built-in formats are known by id alone, without a format code for number_look to read. Ids not
// listed here come out plain.
NumberLook builtin_format_look(int64_t id) {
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

// Id 10 is also a percent look in builtin_format_look, so 0.5 under it reads 50.00.
int builtin_format_decimals(int64_t id) {
    switch (id) {
        case 2: case 4: case 7: case 8: case 10: case 39: case 40: case 43: case 44: return 2;
        default: return 0;
    }
}

// False for zero and for text that is no number. Digits after the point count too:
// 0.1234567890123456 has 16.
bool number_beyond_shown_digits(std::string_view stored) {
    Decimal d;
    if (!parse_decimal(stored, d) || d.digits.empty()) return false;
    // The zeros that end a whole number count: 1.23456789012346E17 stands
    // for an 18-digit number whose last three digits were lost.
    const int64_t digits = std::max<int64_t>(static_cast<int64_t>(d.digits.size()), d.exponent);
    return digits > static_cast<int64_t>(kShownDigits);
}

// Text that does not parse as a number comes back as stored.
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
    // A date or time look also arrives here when the serial is negative or too large, and is then
    // shown as a plain number.
    round_shown(d);
    // Times 100 by moving the exponent, which costs no precision: 0.125 becomes 12.5. No percent
    // sign is added here.
    if (look == NumberLook::percent && !d.digits.empty()) d.exponent += 2;
    if (d.exponent > kMaxPlainExponent || d.exponent < -kMaxPlainExponent) return std::string(stored);
    std::string text = plain_text(d);
    // The decimals the format shows, as zeros; more digits are kept.
    const size_t point = text.find('.');
    const size_t shown = point == std::string::npos ? 0 : text.size() - point - 1;
    // With two decimals 12 becomes 12.00 and 12.5 becomes 12.50, while 3.14159 stays whole.
    if (decimals > 0 && shown < static_cast<size_t>(decimals)) {
        if (point == std::string::npos) text.push_back('.');
        text.append(static_cast<size_t>(decimals) - shown, '0');
    }
    return text;
}

// Counts the zeros after the point in the first section: "#,##0.00" gives 2 and "0.0#" gives 1,
// since # and ? keep the run going uncounted. Quoted, escaped and bracketed text is skipped.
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
            // "General" leaves here too, through its first e, with the same 0.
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
            // Brackets hold colours, locales and conditions as well as elapsed time. Dropping them
            // keeps the d of [Red] from passing as a day, and only h, m and s inside mark a time,
            // as in [h]:mm.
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
    // The 12-hour markers count as an hour, so their m is not read as a month.
    for (const char* marker : {"am/pm", "a/p"}) {
        size_t at;
        while ((at = letters.find(marker)) != std::string::npos) letters.replace(at, std::string_view(marker).size(), "h");
    }
    auto contains = [&](char ch) { return letters.find(ch) != std::string::npos; };
    // An m alone is ambiguous: it means minutes beside an hour or second and a month otherwise. So
    // "mm:ss" is a time, "mmm" a date, and "yyyy-mm-dd hh:mm" both.
    const bool time_part = elapsed_time || contains('h') || contains('s');
    const bool date_part = contains('y') || contains('d') || (contains('m') && !time_part);
    if (date_part && time_part) return NumberLook::date_time;
    if (date_part) return NumberLook::date;
    if (time_part) return NumberLook::time;
    if (percent) return NumberLook::percent;
    return NumberLook::plain;
}

} // namespace mirvel
