// The phrases reports and printed reports share: periods, filter dimensions
// and percentages. Amounts in yuan are export_yuan (documents/quantity.h).
#pragma once
#include <cstdint>
#include <string>

namespace mirvel {

// "全部期间" when both are empty, else "<from|起始不限> 至 <to|截止不限>";
// the dates are shown as given.
std::string period_label(const std::string& from, const std::string& to);

// "<name> 全部" for id 0, else "<name> ID <id>".
std::string dimension_label(int64_t id, const std::string& name);

// part ÷ base as a percentage with one decimal, the magnitude rounded half
// up, "-" when the signs differ ("-0.0%" included); "—" for a zero base.
std::string margin_text(int64_t base, int64_t part);

} // namespace mirvel
