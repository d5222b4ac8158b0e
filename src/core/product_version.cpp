#include "core/product_version.h"

#include <cstdint>

namespace mirvel {

namespace {

constexpr int kMaxVersionPart = 100000;

// Reads one part; false for an empty part, a non-digit or a value above the cap.
bool parse_part(std::string_view part, int& value) {
    if (part.empty()) return false;
    int v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > kMaxVersionPart) return false;
    }
    value = v;
    return true;
}

// Part k of a dotted text: the leading digits of the segment up to the next
// dot; `rest` moves past that dot (empty when there was none).
uint64_t next_dotted_part(std::string_view& rest) {
    const size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    uint64_t value = 0;
    for (char c : segment) {
        if (c < '0' || c > '9') break;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    }
    return value;
}

} // namespace

int compare_product_version(const ProductVersion& a, const ProductVersion& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return 0;
}

std::string format_product_version(const ProductVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

int compare_dotted_version(std::string_view a, std::string_view b) {
    for (int k = 0; k < 4; ++k) {
        const uint64_t x = next_dotted_part(a);
        const uint64_t y = next_dotted_part(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool parse_product_version(std::string_view text, ProductVersion& out) {
    size_t first = text.find('.');
    if (first == std::string_view::npos) return false;
    std::string_view rest = text.substr(first + 1);
    size_t second = rest.find('.');
    if (second == std::string_view::npos) return false;
    std::string_view third = rest.substr(second + 1);
    if (third.find('.') != std::string_view::npos) return false;

    ProductVersion v;
    if (!parse_part(text.substr(0, first), v.major)) return false;
    if (!parse_part(rest.substr(0, second), v.minor)) return false;
    if (!parse_part(third, v.patch)) return false;
    out = v;
    return true;
}

} // namespace mirvel
