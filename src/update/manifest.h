// The server's update manifest: one flat JSON object naming the newest
// release of one platform and channel, its package and the schema and API
// range it supports. parse_manifest checks every member's presence, JSON
// type and value before any rule sees the record; it never throws.
// (The desktop updater reads its own per-platform layout.)
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirvel {

// An intermediate release that a server whose schema is below the
// manifest's `schema_min` must install first.
struct UpgradeStep {
    int32_t schema = 0;
    std::string version;  // a product version
    int64_t build = 0;
};

struct UpdateManifest {
    int32_t manifest_version = 1;
    std::string key_id;    // kept for the verifier, only checked for presence
    std::string platform;  // "macos", "windows" or "linux"
    std::string channel;   // "stable" or "beta"
    std::string version;   // product version text, as written
    int64_t build = 0;     // builds decide what is newer, never versions
    std::string min_os;    // dotted OS version; empty: any
    std::string url;       // https only
    std::string sha256;    // 64 hex digits, either case
    int64_t size = 0;      // package bytes, at least 1
    std::string published_at;  // YYYY-MM-DDTHH:MM:SSZ
    std::string release_notes_url;
    bool mandatory = false;
    std::string mandatory_reason;    // SECURITY, PROTOCOL, REGULATORY, MIN_SUPPORTED; empty unless mandatory
    std::string mandatory_deadline;  // UTC ISO 8601 or empty; empty unless mandatory
    int32_t schema_min = 0;
    int32_t schema_max = 0;
    int32_t api_min = 0;
    int32_t api_max = 0;
    int32_t rollout_percent = 100;  // 1..100
    std::string signature;          // base64, checked by the verifier
    std::vector<UpgradeStep> upgrade_path;  // sorted by schema
};

// Both empty unless parsing failed.
struct ManifestError {
    std::string code;
    std::string message;
};

// On success replaces `out` and returns true; on failure leaves `out` as it
// was, fills `error` with the first refusal (MANIFEST_* codes) and returns
// false. 32-bit members are read as 64-bit and judged before narrowing: a
// value outside the 32-bit range fails that member's value rule.
bool parse_manifest(const nlohmann::json& value, UpdateManifest& out, ManifestError& error);
// Reads a present, non-null "upgrade_path"; the steps come out sorted by schema.
bool parse_upgrade_path(const nlohmann::json& value, std::vector<UpgradeStep>& out, ManifestError& error);
// Seconds since 1970 for exactly YYYY-MM-DDTHH:MM:SSZ; nothing otherwise.
// The day is not checked against the month (Feb 31 counts on into March).
std::optional<int64_t> parse_iso8601_utc(std::string_view text);

} // namespace mirvel
