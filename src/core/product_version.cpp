#include "core/product_version.h"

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

} // namespace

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

const char* current_product_version() { return "1.0.2"; }
int64_t current_build_number() { return 202611190001LL; }
int32_t current_api_version() { return 1; }

} // namespace mirvel
