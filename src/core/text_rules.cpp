#include "core/text_rules.h"

#include <cstdint>
#include <iterator>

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

// Format characters (general category Cf) and the line and paragraph
// separators (Zl, Zp) as of Unicode 15.0, as inclusive ranges in order. None
// of them shows a glyph of its own, so an identifier holding one looks like
// another identifier.
struct Range {
    char32_t first;
    char32_t last;
};
constexpr Range kInvisible[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_invisible(char32_t cp) {
    std::size_t low = 0;
    std::size_t high = std::size(kInvisible);
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        if (cp < kInvisible[mid].first) {
            high = mid;
        } else if (cp > kInvisible[mid].last) {
            low = mid + 1;
        } else {
            return true;
        }
    }
    return false;
}

// The embeddings, overrides and isolates that reorder the text around them,
// so a name could display as another.
bool is_reordering(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// C0 (U+0000-U+001F), DEL and C1 (U+007F-U+009F).
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The code point starting at text[i] and its length in bytes. A byte that
// starts no well-formed sequence is taken alone as itself: it is none of
// the characters looked for, and broken UTF-8 is refused elsewhere.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[i];
    length = 1;
    std::size_t need = 0;
    char32_t cp = c;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
    } else {
        return c < 0x80 ? cp : 0xFFFD;
    }
    if (text.size() - i <= need) return 0xFFFD;
    for (std::size_t k = 1; k <= need; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    length = need + 1;
    return cp;
}

// Controls always; `identifier` adds every invisible character, otherwise
// (names) the reordering ones are added.
bool has_forbidden(std::string_view text, bool identifier) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t cp = decode_at(text, i, length);
        i += length;
        if (is_control(cp)) return true;
        if (identifier ? is_invisible(cp) : is_reordering(cp)) return true;
    }
    return false;
}

// Unicode's White_Space property (PropList.txt): what a code or barcode
// loses at its ends. Both trims are built from this one list.
constexpr std::string_view kCodeBlanks[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",       "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The bytes that begin and end one of kCodeBlanks: most codes start and end
// with neither, and are passed at once.
struct BlankEdges {
    bool first_byte[256] = {};
    bool last_byte[256] = {};
};

const BlankEdges& blank_edges() {
    static const BlankEdges edges = [] {
        BlankEdges e;
        for (const std::string_view b : kCodeBlanks) {
            e.first_byte[static_cast<unsigned char>(b.front())] = true;
            e.last_byte[static_cast<unsigned char>(b.back())] = true;
        }
        return e;
    }();
    return edges;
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
    const bool identifier = rule == TextRule::code || rule == TextRule::barcode || rule == TextRule::username ||
                            rule == TextRule::request_id;
    if ((identifier || rule == TextRule::name) && has_forbidden(value, identifier)) {
        return std::string(label) + "不能包含控制字符";
    }
    return std::nullopt;
}

void check_text(std::string_view value, std::string_view label, TextRule rule) {
    if (std::optional<std::string> problem = text_problem(value, label, rule)) throw AppError("INVALID_INPUT", *problem);
}

std::string trim_code(std::string_view value) {
    // Byte sequences compared as SQLite's trim compares them, so the two
    // agree on broken UTF-8 too.
    const BlankEdges& edges = blank_edges();
    const auto blank_at_start = [&](std::string_view text) -> size_t {
        if (text.empty() || !edges.first_byte[static_cast<unsigned char>(text.front())]) return 0;
        for (const std::string_view b : kCodeBlanks) {
            if (text.substr(0, b.size()) == b) return b.size();
        }
        return 0;
    };
    const auto blank_at_end = [&](std::string_view text) -> size_t {
        if (text.empty() || !edges.last_byte[static_cast<unsigned char>(text.back())]) return 0;
        for (const std::string_view b : kCodeBlanks) {
            if (text.size() >= b.size() && text.substr(text.size() - b.size()) == b) return b.size();
        }
        return 0;
    };
    std::string_view text = value;
    while (const size_t n = blank_at_start(text)) text.remove_prefix(n);
    while (const size_t n = blank_at_end(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string trimmed_code_sql(std::string_view column) {
    static const std::string blanks = [] {
        std::string list = "char(";
        for (const std::string_view b : kCodeBlanks) {
            std::size_t length = 0;
            if (list.size() > 5) list.append(", ");
            list.append(std::to_string(static_cast<uint32_t>(decode_at(b, 0, length))));
        }
        return list + ")";
    }();
    std::string sql = "trim(";
    return sql.append(column).append(", ").append(blanks).append(")");
}

void trim_changed_identifier(std::string& value, const std::string* stored) {
    if (stored && *stored == value) return;
    value = trim_code(value);
}

void check_changed_text(std::string_view value, const std::string* stored, std::string_view label, TextRule rule) {
    if (stored && *stored == value) return;
    check_text(value, label, rule);
}

} // namespace mirvel
