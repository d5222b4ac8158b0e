/*
 * Reads query parameters strictly and builds the header value for downloads. Both parsers fetch
 * their text through param_or_empty, so an absent parameter and an empty one are treated alike,
 * and text they can't read ends in malformed, which throws with the parameter's name.
 * attachment_disposition builds both forms of the file name in one pass over its bytes.
 */
#include "documents/route_params.h"

#include <httplib.h>

#include "core/error.h"
#include "documents/doc_kinds.h"

namespace mirvel {

namespace {

[[noreturn]] void malformed(const char* name) { throw AppError("INVALID_INPUT", std::string("参数格式不正确: ") + name); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// RFC 5987 attr-char: what filename*= may carry without percent-encoding.
bool is_attr_char(char c) {
    if (is_alnum(c)) return true;
    for (char ok : std::string_view("!#$&+-.^_`|~")) {
        if (c == ok) return true;
    }
    return false;
}

} // namespace

std::string param_or_empty(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

int64_t parse_int_param(const httplib::Request& req, const char* name, int64_t fallback) {
    const std::string text = param_or_empty(req, name);
    if (text.empty()) return fallback;
    size_t pos = 0;
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    // Only blanks or a bare sign: refused, not taken as 0 or as the fallback.
    if (pos == text.size()) malformed(name);
    // Magnitude limit: 2^63 - 1, or 2^63 for a negative value.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        if (!is_digit(text[pos])) malformed(name);
        const uint64_t d = static_cast<uint64_t>(text[pos] - '0');
        // Tested before multiplying, so the next line can't pass the limit. For 2^63 - 1 and
        // magnitude 922337203685477580, digit 7 still fits and 8 is refused.
        if (magnitude > (limit - d) / 10) malformed(name);
        magnitude = magnitude * 10 + d;
    }
    // Negated while unsigned, because 2^63 has no positive int64_t form.
    return negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
}

std::string parse_date_param(const httplib::Request& req, const char* name) {
    std::string text = param_or_empty(req, name);
    if (!text.empty() && !is_calendar_date(text)) malformed(name);
    return text;
}

std::string attachment_disposition(std::string_view file_name) {
    std::string fallback, encoded;
    for (char c : file_name) {
        // Works on bytes: "单" becomes "___" here and "%E5%8D%95" in the encoded form.
        fallback += is_alnum(c) || c == '-' || c == '.' || c == '_' ? c : '_';
        if (is_attr_char(c)) {
            encoded += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            // char may be signed; a negative value would index outside kHex.
            const auto b = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += kHex[b >> 4];
            encoded += kHex[b & 0x0F];
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

} // namespace mirvel
