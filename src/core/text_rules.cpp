#include "core/text_rules.h"

#include "core/error.h"

namespace mirvel {

namespace {

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// C0 (U+0000-U+001F), DEL and C1 (U+007F-U+009F), read from the UTF-8 bytes;
// `directional` adds the marks, embeddings and isolates that reorder text
// (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069).
bool has_forbidden(std::string_view text, bool directional) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return true;
        if (!directional || c != 0xE2 || i + 2 >= n) continue;
        const unsigned char b1 = p[i + 1];
        const unsigned char b2 = p[i + 2];
        if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return true;
        if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;
    }
    return false;
}

} // namespace

std::size_t text_rule_limit(TextRule rule) {
    switch (rule) {
    case TextRule::code:
    case TextRule::barcode:
    case TextRule::username:
        return 64;
    case TextRule::name:
        return 200;
    case TextRule::short_text:
        return 100;
    case TextRule::long_text:
        return 2000;
    case TextRule::request_id:
        return 128;
    }
    return 0;
}

std::optional<std::string> text_problem(std::string_view value, std::string_view label, TextRule rule) {
    const std::size_t limit = text_rule_limit(rule);
    if (code_points(value) > limit) {
        return std::string(label) + "不能超过 " + std::to_string(limit) + " 个字符";
    }
    const bool identifier = rule == TextRule::code || rule == TextRule::barcode || rule == TextRule::username;
    if ((identifier || rule == TextRule::name) && has_forbidden(value, identifier)) {
        return std::string(label) + "不能包含控制字符";
    }
    return std::nullopt;
}

void check_text(std::string_view value, std::string_view label, TextRule rule) {
    if (std::optional<std::string> problem = text_problem(value, label, rule)) throw AppError("INVALID_INPUT", *problem);
}

void check_changed_text(std::string_view value, const std::string* stored, std::string_view label, TextRule rule) {
    if (stored && *stored == value) return;
    check_text(value, label, rule);
}

} // namespace mirvel
