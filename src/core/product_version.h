// The identity of this build and the strict three-part release version
// (major.minor.patch). Pure code; the configuration loader and the updater
// both use it, so it lives in the foundation.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvel {

struct ProductVersion {
    int major = 0;  // 0..100000 after a successful parse
    int minor = 0;
    int patch = 0;
};

// True only for exactly three non-empty runs of ASCII digits joined by single
// dots, each at most 100000 (leading zeros allowed). On false `out` is left
// as it was.
bool parse_product_version(std::string_view text, ProductVersion& out);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`; parts are
// compared as numbers (1.0.10 is newer than 1.0.9).
int compare_product_version(const ProductVersion& a, const ProductVersion& b);
// "major.minor.patch" in decimal.
std::string format_product_version(const ProductVersion& v);

// Lenient comparison of operating-system versions ("13.4.1", "10.15",
// "1.2.3-beta"); never fails. Up to four parts count, a missing part is 0
// and a part is its leading run of digits (15b reads 15, beta reads 0).
// A run too long for 64 bits saturates.
int compare_dotted_version(std::string_view a, std::string_view b);

// Defined in build_identity.cpp.
const char* current_product_version();  // "1.0.2"
int64_t current_build_number();         // larger is newer
int32_t current_api_version();

} // namespace mirvel
