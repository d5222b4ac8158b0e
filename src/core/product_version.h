// The identity of this build and the strict three-part release version
// (major.minor.patch). Pure code; the configuration loader and the updater
// both use it, so it lives in the foundation.
#pragma once
#include <cstdint>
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

const char* current_product_version();  // "1.0.2"
int64_t current_build_number();         // larger is newer
int32_t current_api_version();

} // namespace mirvel
