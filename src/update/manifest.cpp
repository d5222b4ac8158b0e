/*
 * Turns a parsed JSON update manifest into an UpdateManifest, or refuses it with one error code
 * and message. parse_manifest first reads the members by type into a local object, then applies
 * the value rules, and hands the object over only when everything has passed, so a refusal leaves
 * the caller's output untouched. Small readers report through a shared ManifestError and return
 * false, which lets a caller stop at once. The upgrade path and the UTC time format have their own
 * parsers, which can also be called separately.
 */
#include "update/manifest.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/product_version.h"

namespace mirvel {

namespace {

using nlohmann::json;

// Always returns false, so that a caller can record the error and leave in one return statement.
bool set_error(ManifestError& error, const char* code, std::string message) {
    error.code = code;
    error.message = std::move(message);
    return false;
}

// The member by exact name, or nullptr when absent or null.
const json* member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// An absent optional member counts as success and leaves the output variable alone, so the value
// it held before the call acts as the default. An explicit JSON null is treated the same way.
bool missing(ManifestError& error, const char* name, bool required) {
    if (!required) return true;
    return set_error(error, "MANIFEST_FIELD_MISSING", std::string("缺少字段：") + name);
}

bool wrong_type(ManifestError& error, const char* name) {
    return set_error(error, "MANIFEST_FIELD_TYPE", std::string("字段类型错误：") + name);
}

// JSON integers only (no fraction, no exponent). An unsigned value beyond
// int64 reads as the largest int64, which every value rule refuses.
bool read_int(const json& object, const char* name, bool required, int64_t& out, ManifestError& error) {
    const json* v = member(object, name);
    if (!v) return missing(error, name, required);
    // Must be tested first: the library also reports unsigned values as integers, and reading one
    // above the int64 range directly as int64 would wrap to a negative number. Numbers such as 5.0
    // are stored as floating point and end as a type error.
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        out = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(u);
        return true;
    }
    if (!v->is_number_integer()) return wrong_type(error, name);
    out = v->get<int64_t>();
    return true;
}

bool read_string(const json& object, const char* name, bool required, std::string& out, ManifestError& error) {
    const json* v = member(object, name);
    if (!v) return missing(error, name, required);
    if (!v->is_string()) return wrong_type(error, name);
    out = v->get<std::string>();
    return true;
}

bool read_bool(const json& object, const char* name, bool required, bool& out, ManifestError& error) {
    const json* v = member(object, name);
    if (!v) return missing(error, name, required);
    if (!v->is_boolean()) return wrong_type(error, name);
    out = v->get<bool>();
    return true;
}

bool is_hex64(const std::string& text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool valid_reason(const std::string& reason) {
    return reason == "SECURITY" || reason == "PROTOCOL" || reason == "REGULATORY" || reason == "MIN_SUPPORTED";
}

bool valid_platform(const std::string& platform) {
    return platform == "macos" || platform == "windows" || platform == "linux";
}

// Howard Hinnant's days_from_civil: days since 1970-01-01.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Counts the year from March, so the leap day falls at its end. For 2024-03-01 the era is 5,
    // the year within it 24 and the day of the year 0, so doe is 24*365 + 6 = 8766 and the result
    // is 5*146097 + 8766 - 719468 = 19783.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Kept as int64_t so that the range checks compare in 64 bits before a value is narrowed.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

} // namespace

// Accepts exactly the form 2024-03-01T00:00:00Z and returns seconds since 1970, here 19783 * 86400
// = 1709251200. Fractions of a second and numeric offsets are refused, the fixed length being part
// of the rule.
std::optional<int64_t> parse_iso8601_utc(std::string_view t) {
    if (t.size() != 20) return std::nullopt;
    for (size_t i = 0; i < 20; ++i) {
        const char c = t[i];
        switch (i) {
        case 4: case 7: if (c != '-') return std::nullopt; break;
        case 10: if (c != 'T') return std::nullopt; break;
        case 13: case 16: if (c != ':') return std::nullopt; break;
        case 19: if (c != 'Z') return std::nullopt; break;
        default: if (c < '0' || c > '9') return std::nullopt;
        }
    }
    // Needs no check of its own, because the loop above has established that these positions hold
    // digits.
    const auto num = [&](size_t at, size_t len) {
        int64_t v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    const int64_t year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int64_t hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // A second of 60 is allowed for leap seconds; 23:59:60 gives the same number as midnight of
    // the next day.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Reads an array of schema, version and build steps and returns it sorted by schema. One bad
// element refuses the whole list, and out is not touched. An empty array is accepted, and unknown
// members are ignored. A missing or mistyped member keeps the general field codes, while a bad
// value gets the upgrade path code.
bool parse_upgrade_path(const json& value, std::vector<UpgradeStep>& out, ManifestError& error) {
    error = {};
    if (!value.is_array()) return set_error(error, "MANIFEST_UPGRADE_PATH_INVALID", "upgrade_path 必须是数组");
    std::vector<UpgradeStep> steps;
    for (const json& element : value) {
        if (!element.is_object()) {
            return set_error(error, "MANIFEST_UPGRADE_PATH_INVALID", "upgrade_path 元素必须是对象");
        }
        int64_t schema = 0, build = 0;
        std::string version;
        if (!read_int(element, "schema", true, schema, error)) return false;
        if (!read_string(element, "version", true, version, error)) return false;
        if (!read_int(element, "build", true, build, error)) return false;
        // Needed only as the output of the version check; the step keeps the original text.
        ProductVersion parsed;
        if (schema < 1 || schema > kInt32Max || build < 1 || !parse_product_version(version, parsed)) {
            return set_error(error, "MANIFEST_UPGRADE_PATH_INVALID", "upgrade_path 字段值非法");
        }
        steps.push_back({static_cast<int32_t>(schema), std::move(version), build});
    }
    // The stable sort keeps steps with the same schema in the order of the document. Duplicates
    // are not refused.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const UpgradeStep& a, const UpgradeStep& b) { return a.schema < b.schema; });
    out = std::move(steps);
    return true;
}

bool parse_manifest(const json& value, UpdateManifest& out, ManifestError& error) {
    error = {};
    if (!value.is_object()) return set_error(error, "MANIFEST_NOT_OBJECT", "清单必须是 JSON 对象");

    UpdateManifest m;
    int64_t manifest_version = 0;
    if (!read_int(value, "manifest_version", true, manifest_version, error)) return false;
    // Checked before the other members are read, so a manifest of another version is reported as
    // unsupported and not as lacking some field.
    if (manifest_version != 1) return set_error(error, "MANIFEST_VERSION_UNSUPPORTED", "不支持的清单版本");

    if (!read_string(value, "key_id", true, m.key_id, error)) return false;
    if (!read_string(value, "platform", true, m.platform, error)) return false;
    if (!read_string(value, "channel", true, m.channel, error)) return false;
    if (!read_string(value, "version", true, m.version, error)) return false;
    if (!read_int(value, "build", true, m.build, error)) return false;
    if (!read_string(value, "url", true, m.url, error)) return false;
    if (!read_string(value, "sha256", true, m.sha256, error)) return false;
    if (!read_int(value, "size", true, m.size, error)) return false;
    if (!read_string(value, "published_at", true, m.published_at, error)) return false;
    if (!read_bool(value, "mandatory", false, m.mandatory, error)) return false;

    // These five are all read; the last refusal among them is the one reported.
    ManifestError last;
    // Need not be cleared between the calls: a refusal overwrites both code and message, and it is
    // copied to last only after one. If min_os has the wrong type and signature is missing, the
    // signature error is reported.
    ManifestError one;
    if (!read_string(value, "min_os", false, m.min_os, one)) last = one;
    if (!read_string(value, "release_notes_url", false, m.release_notes_url, one)) last = one;
    if (!read_string(value, "mandatory_reason", false, m.mandatory_reason, one)) last = one;
    if (!read_string(value, "mandatory_deadline", false, m.mandatory_deadline, one)) last = one;
    if (!read_string(value, "signature", true, m.signature, one)) last = one;
    if (!last.code.empty()) {
        error = last;
        return false;
    }

    // Read as int64_t and narrowed only after the range checks, so an oversized number is refused
    // instead of wrapping. An absent rollout_percent keeps the 100 set here.
    int64_t schema_min = 0, schema_max = 0, api_min = 0, api_max = 0, rollout = 100;
    if (!read_int(value, "schema_min", true, schema_min, error)) return false;
    if (!read_int(value, "schema_max", true, schema_max, error)) return false;
    if (!read_int(value, "api_min", true, api_min, error)) return false;
    if (!read_int(value, "api_max", true, api_max, error)) return false;
    if (!read_int(value, "rollout_percent", false, rollout, error)) return false;

    if (const json* path = member(value, "upgrade_path")) {
        if (!parse_upgrade_path(*path, m.upgrade_path, error)) return false;
    }

    // The value rules start after the reads, so a missing size is reported even when key_id is
    // empty as well. The order of the checks decides which error the caller sees.
    ProductVersion parsed;
    if (m.key_id.empty()) return set_error(error, "MANIFEST_KEY_ID_EMPTY", "key_id 不能为空");
    if (!valid_platform(m.platform)) {
        return set_error(error, "MANIFEST_PLATFORM_INVALID", "platform 只能是 macos、windows 或 linux");
    }
    if (m.channel != "stable" && m.channel != "beta") {
        return set_error(error, "MANIFEST_CHANNEL_INVALID", "channel 只能是 stable 或 beta");
    }
    if (!parse_product_version(m.version, parsed)) {
        return set_error(error, "MANIFEST_VERSION_INVALID", "version 不符合 MAJOR.MINOR.PATCH");
    }
    if (m.build < 1) return set_error(error, "MANIFEST_BUILD_INVALID", "build 必须为正整数");
    if (m.url.size() < 8 || m.url.compare(0, 8, "https://") != 0) {
        return set_error(error, "MANIFEST_URL_INSECURE", "url 必须是 https");
    }
    if (!is_hex64(m.sha256)) return set_error(error, "MANIFEST_SHA256_INVALID", "sha256 必须是 64 位十六进制");
    if (m.size < 1) return set_error(error, "MANIFEST_SIZE_INVALID", "size 必须为正数");
    if (!parse_iso8601_utc(m.published_at)) {
        return set_error(error, "MANIFEST_TIME_INVALID", "published_at 必须是 UTC ISO 8601");
    }
    // Checked before the mandatory flag is considered, so a malformed deadline refuses the
    // manifest even when it would be cleared below.
    if (!m.mandatory_deadline.empty() && !parse_iso8601_utc(m.mandatory_deadline)) {
        return set_error(error, "MANIFEST_TIME_INVALID", "mandatory_deadline 格式错误");
    }
    // Together the three tests place both bounds between 1 and the int32 maximum, so the casts at
    // the end lose nothing.
    if (schema_min < 1 || schema_min > schema_max || schema_max > kInt32Max) {
        return set_error(error, "MANIFEST_SCHEMA_RANGE_INVALID", "schema 范围非法");
    }
    if (api_min < 1 || api_min > api_max || api_max > kInt32Max) {
        return set_error(error, "MANIFEST_API_RANGE_INVALID", "API 范围非法");
    }
    if (rollout < 1 || rollout > 100) {
        return set_error(error, "MANIFEST_ROLLOUT_INVALID", "rollout_percent 必须在 1–100");
    }
    // A mandatory update needs one of the four reasons, while its deadline may be absent.
    // Otherwise both fields are emptied, so a caller never finds a reason or deadline on an
    // optional update.
    if (m.mandatory) {
        if (!valid_reason(m.mandatory_reason)) {
            return set_error(error, "MANIFEST_MANDATORY_REASON_INVALID", "mandatory_reason 必须是四类之一");
        }
    } else {
        m.mandatory_reason.clear();
        m.mandatory_deadline.clear();
    }
    // Tests presence only; the signature is passed on in the result as text.
    if (m.signature.empty()) return set_error(error, "MANIFEST_SIGNATURE_MISSING", "signature 不能为空");

    m.manifest_version = 1;
    m.schema_min = static_cast<int32_t>(schema_min);
    m.schema_max = static_cast<int32_t>(schema_max);
    m.api_min = static_cast<int32_t>(api_min);
    m.api_max = static_cast<int32_t>(api_max);
    m.rollout_percent = static_cast<int32_t>(rollout);
    out = std::move(m);
    return true;
}

} // namespace mirvel
