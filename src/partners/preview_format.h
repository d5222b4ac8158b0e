// The three renderings of a partner preview report (a Chinese text report,
// compact JSON and CSV without byte-order mark, LF line ends) and the yuan
// text of an amount in cents. None of them fails or keeps state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "partners/partner_preview.h"

namespace mirvel {

std::string partner_preview_text(const PartnerPreviewReport& report);
// One object, no white space between tokens, then one line feed. Bytes
// below 0x20 are escaped; invalid UTF-8 becomes U+FFFD so that the text
// always parses.
std::string partner_preview_json(const PartnerPreviewReport& report);
std::string partner_preview_csv(const PartnerPreviewReport& report);

// "-" for a negative amount, whole yuan without separators, "." and two
// digits of cents: 0 gives "0.00", -150 gives "-1.50"; INT64_MIN is exact.
std::string format_cents(int64_t cents);

struct ParsedCents {
    int64_t cents = 0;  // 0 when !ok
    bool ok = false;
};

// The inverse of format_cents for amounts of zero and above: ASCII blanks
// around, digits with at most one point and two fraction digits, at most
// 1,000,000,000,000 whole yuan. No sign, no separators; ".5" is 50.
ParsedCents parse_cents(std::string_view text);

} // namespace mirvel
