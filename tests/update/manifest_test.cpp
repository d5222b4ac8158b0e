/*
 * Checks how a manifest's JSON becomes an UpdateManifest, and how UTC time texts become seconds
 * since 1970. The parse_manifest tests start from test::base_manifest(), which is accepted as it
 * stands, change it in memory and look at the filled record or at the ManifestError. No key or
 * file is involved: the signature member has to be there and not be empty, but changed manifests
 * still pass, so checking it against the content is not the parser's work.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/manifest.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

using nlohmann::json;

// One row of the refusal table. The function gets the JSON by reference, so it can replace the
// whole document as well as edit a member. The message is not looked at when the code is empty.
struct Change {
    const char* name;
    std::function<void(json&)> change;
    const char* code;     // empty: accepted
    const char* message;
};

TEST(ParseManifest, ValidManifest) {
    json m = test::base_manifest();
    // The steps are given as 12, 9, 10 and must come out as 9, 10, 12: the parser sorts them by
    // schema, so a publisher may list them in any order.
    m["upgrade_path"] = json::array({{{"schema", 12}, {"version", "1.0.1"}, {"build", 3}},
                                     {{"schema", 9}, {"version", "1.0.0"}, {"build", 1}},
                                     {{"schema", 10}, {"version", "1.0.0"}, {"build", 2}}});
    // Unknown members are accepted, so a newer manifest can carry extra ones without being
    // refused.
    m["unknown_member"] = "ignored";
    UpdateManifest out;
    // Starts with old text to show that success clears the error, so a caller may reuse one object
    // across calls.
    ManifestError error{"OLD", "old"};
    ASSERT_TRUE(parse_manifest(m, out, error)) << error.code << " " << error.message;
    EXPECT_TRUE(error.code.empty());
    EXPECT_EQ(out.key_id, "test-key");
    EXPECT_EQ(out.platform, "linux");
    EXPECT_EQ(out.build, 202611190002LL);
    EXPECT_EQ(out.size, 4);
    EXPECT_EQ(out.rollout_percent, 100);
    EXPECT_FALSE(out.mandatory);
    ASSERT_EQ(out.upgrade_path.size(), 3u);
    EXPECT_EQ(out.upgrade_path[0].schema, 9);
    EXPECT_EQ(out.upgrade_path[1].schema, 10);
    EXPECT_EQ(out.upgrade_path[2].schema, 12);
}

TEST(ParseManifest, OneChangePerRow) {
    // 2^32 is 4294967296, which becomes 0 when cut to 32 bits. It is kept as text and parsed in
    // the rows because nlohmann stores a parsed non-negative integer as unsigned, as it would from
    // a real file. The lambdas hold it by reference, so it must outlive the table.
    const std::string big = std::to_string(int64_t(1) << 32);
    // Other wide values are picked to look right once cut: 2^32 + 1 would become version 1, and
    // 2^32 + 50 a rollout of 50. Null counts as missing, and 1.0 is a type error where an integer
    // is due. When two things are wrong the order of checks shows: a missing signature is reported
    // ahead of a min_os of the wrong type. Platform names and the https prefix are case-sensitive,
    // sha256 digits are not. A bad deadline is refused even when the update is not mandatory, but
    // a bad reason is not.
    const Change cases[] = {
        {"not an object", [](json& m) { m = json::array(); }, "MANIFEST_NOT_OBJECT", "清单必须是 JSON 对象"},
        {"manifest_version 2", [](json& m) { m["manifest_version"] = 2; }, "MANIFEST_VERSION_UNSUPPORTED", "不支持的清单版本"},
        {"manifest_version 1.0", [](json& m) { m["manifest_version"] = 1.0; }, "MANIFEST_FIELD_TYPE", "字段类型错误：manifest_version"},
        {"manifest_version 2^32+1", [](json& m) { m["manifest_version"] = (int64_t(1) << 32) + 1; }, "MANIFEST_VERSION_UNSUPPORTED", "不支持的清单版本"},
        {"key_id missing", [](json& m) { m.erase("key_id"); }, "MANIFEST_FIELD_MISSING", "缺少字段：key_id"},
        {"key_id null", [](json& m) { m["key_id"] = nullptr; }, "MANIFEST_FIELD_MISSING", "缺少字段：key_id"},
        {"key_id empty", [](json& m) { m["key_id"] = ""; }, "MANIFEST_KEY_ID_EMPTY", "key_id 不能为空"},
        {"mandatory as text", [](json& m) { m["mandatory"] = "true"; }, "MANIFEST_FIELD_TYPE", "字段类型错误：mandatory"},
        {"min_os a number", [](json& m) { m["min_os"] = 13; }, "MANIFEST_FIELD_TYPE", "字段类型错误：min_os"},
        {"min_os a number, signature missing", [](json& m) { m["min_os"] = 13; m.erase("signature"); }, "MANIFEST_FIELD_MISSING", "缺少字段：signature"},
        {"size 0", [](json& m) { m["size"] = 0; }, "MANIFEST_SIZE_INVALID", "size 必须为正数"},
        {"size 1.5", [](json& m) { m["size"] = 1.5; }, "MANIFEST_FIELD_TYPE", "字段类型错误：size"},
        {"build 0", [](json& m) { m["build"] = 0; }, "MANIFEST_BUILD_INVALID", "build 必须为正整数"},
        {"build beyond int64", [](json& m) { m["build"] = json::parse("18446744073709551615"); }, "", ""},
        {"platform linux", [](json& m) { m["platform"] = "linux"; }, "", ""},
        {"platform ios", [](json& m) { m["platform"] = "ios"; }, "MANIFEST_PLATFORM_INVALID", "platform 只能是 macos、windows 或 linux"},
        {"platform Linux", [](json& m) { m["platform"] = "Linux"; }, "MANIFEST_PLATFORM_INVALID", "platform 只能是 macos、windows 或 linux"},
        {"channel nightly", [](json& m) { m["channel"] = "nightly"; }, "MANIFEST_CHANNEL_INVALID", "channel 只能是 stable 或 beta"},
        {"version 1.0", [](json& m) { m["version"] = "1.0"; }, "MANIFEST_VERSION_INVALID", "version 不符合 MAJOR.MINOR.PATCH"},
        {"url http", [](json& m) { m["url"] = "http://x/y.bin"; }, "MANIFEST_URL_INSECURE", "url 必须是 https"},
        {"url HTTPS", [](json& m) { m["url"] = "HTTPS://x/y.bin"; }, "MANIFEST_URL_INSECURE", "url 必须是 https"},
        {"sha256 upper case", [](json& m) { m["sha256"] = std::string(64, 'A'); }, "", ""},
        {"sha256 63 digits", [](json& m) { m["sha256"] = std::string(63, 'a'); }, "MANIFEST_SHA256_INVALID", "sha256 必须是 64 位十六进制"},
        {"sha256 with g", [](json& m) { m["sha256"] = std::string(63, 'a') + "g"; }, "MANIFEST_SHA256_INVALID", "sha256 必须是 64 位十六进制"},
        {"published_at with fraction", [](json& m) { m["published_at"] = "2026-11-19T00:00:00.000Z"; }, "MANIFEST_TIME_INVALID", "published_at 必须是 UTC ISO 8601"},
        {"bad deadline, not mandatory", [](json& m) { m["mandatory_deadline"] = "soon"; }, "MANIFEST_TIME_INVALID", "mandatory_deadline 格式错误"},
        {"schema_min 0", [](json& m) { m["schema_min"] = 0; }, "MANIFEST_SCHEMA_RANGE_INVALID", "schema 范围非法"},
        {"schema_min above max", [](json& m) { m["schema_min"] = 101; }, "MANIFEST_SCHEMA_RANGE_INVALID", "schema 范围非法"},
        {"schema_max beyond 32 bits", [&](json& m) { m["schema_max"] = json::parse(big); }, "MANIFEST_SCHEMA_RANGE_INVALID", "schema 范围非法"},
        {"api range reversed", [](json& m) { m["api_min"] = 2; m["api_max"] = 1; }, "MANIFEST_API_RANGE_INVALID", "API 范围非法"},
        {"api_max beyond 32 bits", [&](json& m) { m["api_max"] = json::parse(big); }, "MANIFEST_API_RANGE_INVALID", "API 范围非法"},
        {"rollout 0", [](json& m) { m["rollout_percent"] = 0; }, "MANIFEST_ROLLOUT_INVALID", "rollout_percent 必须在 1–100"},
        {"rollout 101", [](json& m) { m["rollout_percent"] = 101; }, "MANIFEST_ROLLOUT_INVALID", "rollout_percent 必须在 1–100"},
        {"rollout 2^32+50", [](json& m) { m["rollout_percent"] = (int64_t(1) << 32) + 50; }, "MANIFEST_ROLLOUT_INVALID", "rollout_percent 必须在 1–100"},
        {"mandatory without reason", [](json& m) { m["mandatory"] = true; }, "MANIFEST_MANDATORY_REASON_INVALID", "mandatory_reason 必须是四类之一"},
        {"mandatory SECURITY", [](json& m) { m["mandatory"] = true; m["mandatory_reason"] = "SECURITY"; }, "", ""},
        {"odd reason, not mandatory", [](json& m) { m["mandatory_reason"] = "WHATEVER"; }, "", ""},
        {"signature empty", [](json& m) { m["signature"] = ""; }, "MANIFEST_SIGNATURE_MISSING", "signature 不能为空"},
        {"upgrade_path null", [](json& m) { m["upgrade_path"] = nullptr; }, "", ""},
        {"upgrade_path object", [](json& m) { m["upgrade_path"] = json::object(); }, "MANIFEST_UPGRADE_PATH_INVALID", "upgrade_path 必须是数组"},
        {"upgrade_path element 1", [](json& m) { m["upgrade_path"] = json::array({1}); }, "MANIFEST_UPGRADE_PATH_INVALID", "upgrade_path 元素必须是对象"},
        {"step without build", [](json& m) { m["upgrade_path"] = json::array({{{"schema", 2}, {"version", "1.0.0"}}}); }, "MANIFEST_FIELD_MISSING", "缺少字段：build"},
        {"step schema 0", [](json& m) { m["upgrade_path"] = json::array({{{"schema", 0}, {"version", "1.0.0"}, {"build", 1}}}); }, "MANIFEST_UPGRADE_PATH_INVALID", "upgrade_path 字段值非法"},
        {"step schema beyond 32 bits", [&](json& m) { m["upgrade_path"] = json::array({{{"schema", json::parse(big)}, {"version", "1.0.0"}, {"build", 1}}}); }, "MANIFEST_UPGRADE_PATH_INVALID", "upgrade_path 字段值非法"},
    };
    for (const Change& c : cases) {
        // A fresh copy for each row keeps one row's change out of the next.
        json m = test::base_manifest();
        c.change(m);
        UpdateManifest out;
        // A marker that a half-finished parse would overwrite. It shows that the record is filled
        // only once the whole manifest has passed.
        out.key_id = "untouched";
        ManifestError error;
        const bool ok = parse_manifest(m, out, error);
        if (std::string(c.code).empty()) {
            EXPECT_TRUE(ok) << c.name << ": " << error.code << " " << error.message;
            // Accepted rows have no expected code or message to compare, and their record is
            // rightly no longer untouched.
            continue;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(error.code, c.code) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        EXPECT_EQ(out.key_id, "untouched") << c.name << ": a refused manifest must leave the record alone";
    }
}

// Reason and deadline have meaning only together with mandatory, so the parser drops them and
// later code cannot show a deadline for an optional update. The deadline here has to be well
// formed, as a bad one would be refused before this point.
TEST(ParseManifest, NotMandatoryEmptiesReasonAndDeadline) {
    json m = test::base_manifest();
    m["mandatory_reason"] = "WHATEVER";
    m["mandatory_deadline"] = "2026-12-01T00:00:00Z";
    UpdateManifest out;
    ManifestError error;
    ASSERT_TRUE(parse_manifest(m, out, error));
    EXPECT_EQ(out.mandatory_reason, "");
    EXPECT_EQ(out.mandatory_deadline, "");
}

TEST(ParseIso8601, Table) {
    // The format is exact: capital T and Z, no fraction, no offset. Ranges are checked field by
    // field and not against the calendar, so February 31 passes and counts on, while month 13, day
    // 0 and hour 24 are refused. Second 60 is allowed for leap seconds and lands on the next
    // midnight: 2026-12-31T23:59:60Z is 20819 days of 86400 seconds, 1798761600. Since -1 is a
    // real time, one second before 1970, failure has to be nullopt and not a special number.
    const struct {
        const char* text;
        std::optional<int64_t> expected;
    } cases[] = {
        {"2026-11-19T00:00:00Z", 1795046400},
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-31T23:59:60Z", 1798761600},
        {"2026-02-31T00:00:00Z", 1772496000},  // counts on into March 3
        {"1969-12-31T23:59:59Z", -1},
        {"2026-11-19T00:00:00.000Z", std::nullopt},
        {"2026-11-19 00:00:00Z", std::nullopt},
        {"2026-11-19T00:00:00+08:00", std::nullopt},
        {"2026-11-19t00:00:00z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-11-00T00:00:00Z", std::nullopt},
        {"2026-11-19T24:00:00Z", std::nullopt},
        {"2026-11-19T00:60:00Z", std::nullopt},
        {"2026-11-19T00:00:61Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso8601_utc(c.text), c.expected) << c.text;
}

} // namespace
} // namespace mirvel
