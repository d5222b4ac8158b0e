// Quantities, money and tax rates cross the system as integers (quantity x
// 10,000, cents, basis points); these are the conversions at its edges.
// qty_text and parse_qty are used everywhere; the rest serve the document
// routes and the document export. No locale, no floating point.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirvel {

// Largest quantity magnitude read from a request or a sheet: 1,000,000 units.
inline constexpr int64_t kMaxQtyScaled = 10'000'000'000;

// "1.25" for 12500; at most four decimals, trailing zeros dropped, "-" for
// negatives (the most negative value included).
std::string qty_text(int64_t qty);

// Optional "-", 1 to 9 digits, optionally "." and 1 to `decimals` digits
// (decimals 0 to 4), magnitude at most 1,000,000 units. No value otherwise.
// Never throws, never allocates.
std::optional<int64_t> parse_qty(std::string_view text, int decimals);

// A quantity member of a JSON request: decimal text, or a whole non-negative
// JSON number; both limited to 1,000,000 units. Throws "INVALID_INPUT".
int64_t parse_qty_field(const nlohmann::json& value);

// An amount typed in yuan (blanks and tabs ignored, at most two decimals, not
// negative); empty text is 0. Throws "INVALID_INPUT".
int64_t parse_yuan_cents(const std::string& text);

// "13%" for 1300, "12.5%" for 1250.
std::string rate_text(int64_t bp);

// Cents as yuan with exactly two decimals: "123.45", "-0.05".
std::string export_yuan(int64_t cents);

} // namespace mirvel
