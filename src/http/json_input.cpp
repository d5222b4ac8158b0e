/*
 * Converts JSON members, path ids and query parameters into C++ values, or throws through refuse.
 * A route checks the body with require_object, then calls read_member for each field of a record
 * that already holds its defaults. Integers in JSON all pass through json_to_int64, while numbers
 * in the address are parsed from text with from_chars.
 */
#include "http/json_input.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace mirvel {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw AppError("BAD_REQUEST", message); }

std::string member_name(std::string_view key) { return "字段 " + std::string(key); }

} // namespace

// Returns a reference to its argument, so the body must outlive the result.
const nlohmann::json& require_object(const nlohmann::json& body) {
    // find on an array or a number just reports no member, so without this check a body of [1]
    // would read as a record full of defaults.
    if (!body.is_object()) refuse("请求体应为 JSON 对象");
    return body;
}

void read_member(const nlohmann::json& obj, std::string_view key, std::string& out) {
    const auto it = obj.find(std::string(key));
    // Absent leaves `out` as it was. Warehouse routes start from a fresh record, so a PUT without
    // "status" passes true on, not the stored value.
    if (it == obj.end()) return;
    if (!it->is_string()) refuse(member_name(key) + " 应为字符串");
    out = it->get<std::string>();
}

void read_member(const nlohmann::json& obj, std::string_view key, int64_t& out) {
    const auto it = obj.find(std::string(key));
    if (it == obj.end()) return;
    out = json_to_int64(*it, member_name(key));
}

void read_member(const nlohmann::json& obj, std::string_view key, bool& out) {
    const auto it = obj.find(std::string(key));
    if (it == obj.end()) return;
    if (!it->is_boolean()) refuse(member_name(key) + " 应为 true 或 false");
    out = it->get<bool>();
}

std::optional<int64_t> read_version(const nlohmann::json& obj) {
    const auto it = obj.find("version");
    // Unlike in read_member, null counts as absent here.
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return json_to_int64(*it, member_name("version"));
}

int64_t json_to_int64(const nlohmann::json& value, std::string_view what) {
    const std::string name(what);
    // Tested first because is_number_integer is also true for unsigned values, and reading
    // 9223372036854775808 as signed would wrap to a negative number.
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) refuse(name + " 超出整数范围");
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        // A fraction is refused, never cut: 1234.9 cents or unit 1.5 is a
        // client fault, not 1234 or unit 1. A whole number written with a
        // fraction part (12.0, 1e3) is taken.
        const double d = value.get<double>();
        // Infinity equals its own trunc, so it needs the separate test.
        if (!std::isfinite(d) || std::trunc(d) != d) refuse(name + " 应为整数");
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) refuse(name + " 超出整数范围");
        // The range check has to precede this cast: converting a double that does not fit is
        // undefined behaviour.
        return static_cast<int64_t>(d);
    }
    refuse(name + " 应为整数");
}

int64_t parse_path_id(std::string_view digits) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it cannot use, so "12a" is caught by `end`, an
    // overflow by `ec`, and "-5", which it would accept, by the sign test.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0) {
        refuse("编号无效: " + std::string(digits));
    }
    return value;
}

std::optional<int64_t> parse_query_int(std::string_view name, std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        // from_chars takes no plus sign, so it is stripped above. Then "+-5" would parse as -5;
        // emptying the digits makes it refused, as a lone "+" is.
        if (!digits.empty() && digits.front() == '-') digits = {};
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        refuse("参数 " + std::string(name) + " 不是有效的整数: " + std::string(text));
    }
    return value;
}

} // namespace mirvel
