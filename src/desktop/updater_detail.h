// What the desktop updater's files share (updater.cpp, updater_check.cpp,
// updater_prefetch.cpp): lenient reading of prefs.json and manifest members,
// where a missing member or one of another type reads as empty, 0 or false.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace mirvel::desktop::updater_detail {

using nlohmann::json;

inline const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline std::string text_of(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline int64_t int_of(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

inline bool bool_of(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

inline const json& object_of(const json& object, const char* key) {
    static const json empty = json::object();
    const json* v = member(object, key);
    return v && v->is_object() ? *v : empty;
}

inline bool file_exists(const std::string& p) {
    std::error_code ec;
    return !p.empty() && std::filesystem::is_regular_file(p, ec);
}

} // namespace mirvel::desktop::updater_detail
