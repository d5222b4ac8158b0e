// Strict reading of request input for the route modules: JSON members by
// type, ids in paths and integer query parameters. Every refusal is
// "BAD_REQUEST" (400) naming what was wrong; a number never wraps or gets cut
// to fit 64 bits.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirvel {

// The body itself when it is a JSON object; anything else is refused.
const nlohmann::json& require_object(const nlohmann::json& body);

// Replaces `out` with member `key` when the object holds it. A member of
// another JSON type (null included) is refused. Integers accept JSON numbers
// that are whole and fit a signed 64-bit integer; a fraction is refused.
void read_member(const nlohmann::json& obj, std::string_view key, std::string& out);
void read_member(const nlohmann::json& obj, std::string_view key, int64_t& out);
void read_member(const nlohmann::json& obj, std::string_view key, bool& out);

// The member "version" of an edit: the version of the record the client
// saw. Absent or null: none, and nothing is checked; otherwise an integer.
std::optional<int64_t> read_version(const nlohmann::json& obj);

// The number of a JSON value that must be an integer in 64 bits; `what` names
// it in the refusal.
int64_t json_to_int64(const nlohmann::json& value, std::string_view what);

// The digits captured from a "(\d+)" path segment as an id; too large: refused.
int64_t parse_path_id(std::string_view digits);

// A query parameter's integer value: optional sign and decimal digits only.
// nullopt for an empty text; junk or a value beyond 64 bits is refused.
std::optional<int64_t> parse_query_int(std::string_view name, std::string_view text);

} // namespace mirvel
