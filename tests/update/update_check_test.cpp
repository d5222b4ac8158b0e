/*
 * Runs the whole update check on signed manifest files, from reading the file to the final
 * decision. A check can end early with its own code when the manifest is absent, malformed,
 * unsigned or altered; otherwise ok is true and the decision carries the verdict, even if that
 * verdict is a refusal. The later tests cover the two settings that act on a verified manifest
 * from outside: a local rollout limit, which can only narrow an offer, and a minimum supported
 * version. Neither is part of the signed text, so a test can vary them without signing again.
 */
#include <gtest/gtest.h>

#include "support/paths.h"
#include "update/update_check.h"
#include "update/verifier.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

using nlohmann::json;

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_verifier_cache();
        dir_ = test::temp_dir("check");
    }

    // Anything a test wants in the manifest must be in m before this call, since a later edit
    // breaks the signature. Files that have to exist side by side need different names.
    UpdateSettings signed_manifest(const json& m, const std::string& name = "manifest.json") {
        const auto path = dir_ / name;
        test::write_signed(path, m);
        return test::file_settings(path);
    }

    UpdateQuery query() {
        UpdateQuery q = self_update_query("1.0.2", "stable", 39, "/srv/data");
        // Pinned because the bucket is derived from this id; with another one the rollout rows
        // would give other answers.
        q.install_id = "probe-c";  // bucket 24
        return q;
    }

    std::filesystem::path dir_;
};

// The configured flag is what separates the two failures: without a manifest setting there is
// nothing to check, while a path that cannot be read is a setup that exists and fails.
TEST_F(UpdateCheckTest, NotConfiguredAndUnreadable) {
    const UpdateCheckResult none = check_for_update(UpdateSettings{}, query(), 1);
    EXPECT_FALSE(none.configured);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.code, "UPDATE_NOT_CONFIGURED");
    EXPECT_EQ(none.message, "未配置更新清单（[update] manifest_file / manifest_url）");

    const UpdateCheckResult missing = check_for_update(test::file_settings(dir_ / "absent.json"), query(), 1);
    EXPECT_TRUE(missing.configured);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.code, "UPDATE_MANIFEST_UNREADABLE");
    EXPECT_EQ(missing.message, "更新清单不可读：" + (dir_ / "absent.json").string());
}

TEST_F(UpdateCheckTest, RefusalsEndTheCheck) {
    json beta = test::base_manifest();
    beta["channel"] = "beta";
    UpdateSettings beta_settings = signed_manifest(beta, "beta.json");
    // The channel in the settings is compared with the manifest before the rules run, and a
    // mismatch ends the check. With that setting cleared, the check goes on, and the query's own
    // channel leads to CHANNEL_MISMATCH, which then stands in the decision and not in the result's
    // code.
    const UpdateCheckResult other_channel = check_for_update(beta_settings, query(), 1);
    EXPECT_EQ(other_channel.code, "UPDATE_CHANNEL_UNAVAILABLE");
    EXPECT_EQ(other_channel.message, "当前通道没有可用清单");
    beta_settings.channel.clear();
    EXPECT_EQ(check_for_update(beta_settings, query(), 1).decision.code, "CHANNEL_MISMATCH");

    const auto junk = dir_ / "junk.json";
    test::write_file(junk, "[1,");
    EXPECT_EQ(check_for_update(test::file_settings(junk), query(), 1).code, "UPDATE_MANIFEST_INVALID_JSON");

    json bad = test::base_manifest();
    // Signed properly, yet refused: a good signature does not excuse a plain http download
    // address.
    bad["url"] = "http://x/y.bin";
    EXPECT_EQ(check_for_update(signed_manifest(bad, "bad.json"), query(), 1).code, "MANIFEST_URL_INSECURE");

    UpdateSettings unsigned_key = signed_manifest(test::base_manifest());
    // Without a key nothing can be said about the signature, so the code is UPDATE_UNVERIFIED and
    // not the one for a signature that fails.
    unsigned_key.public_key_file.clear();
    EXPECT_EQ(check_for_update(unsigned_key, query(), 1).code, "UPDATE_UNVERIFIED");

    UpdateSettings s = signed_manifest(test::base_manifest());
    std::string text = test::read_file(s.manifest_file);
    // Twelve digits replace twelve digits, so the file is still a valid manifest with a believable
    // build number, and the signature is the only thing wrong with it.
    text.replace(text.find("202611190002"), 12, "202611190003");
    test::write_file(s.manifest_file, text);
    const UpdateCheckResult tampered = check_for_update(s, query(), 1);
    EXPECT_FALSE(tampered.ok);
    EXPECT_EQ(tampered.code, "UPDATE_SIGNATURE_INVALID");
}

TEST_F(UpdateCheckTest, RolloutNarrowedByConfiguration) {
    json m = test::base_manifest();
    m["rollout_percent"] = 50;
    const UpdateSettings base = signed_manifest(m);
    // The effective value is the smaller of the manifest's 50 and the configured one, with 0
    // raised to 1. So 250 cannot widen the rollout past 50, and 30 narrows it. Bucket 24 is inside
    // 30 percent but outside 24.
    const struct {
        int32_t configured;
        int32_t effective;
        const char* code;  // for bucket 24
    } cases[] = {{0, 1, "NOT_IN_ROLLOUT"}, {250, 50, "UPDATE_AVAILABLE"}, {30, 30, "UPDATE_AVAILABLE"},
                 {24, 24, "NOT_IN_ROLLOUT"}};
    for (const auto& c : cases) {
        UpdateSettings s = base;
        s.rollout_percent = c.configured;
        const UpdateCheckResult r = check_for_update(s, query(), 1);
        // Being outside the rollout is a normal outcome, so ok holds for the refused rows too.
        ASSERT_TRUE(r.ok) << r.message;
        // The returned manifest shows the narrowed percentage, not the 50 that was signed.
        EXPECT_EQ(r.manifest.rollout_percent, c.effective) << c.configured;
        EXPECT_EQ(r.decision.code, c.code) << c.configured;
        EXPECT_EQ(r.manifest_source, "file");
        EXPECT_FALSE(r.manifest_stale);
    }
}

// The minimum supported version only widens an offer.
TEST_F(UpdateCheckTest, MinimumSupportedVersionOverride) {
    // A minimum above the installed version turns an offer into a required update and overrides
    // the two refusals that only delay one, rollout and skip. It cannot override a refusal that
    // means the package would not fit or is not newer. The skip row holds because the check runs
    // at time 50 and the skip lasts until 100.
    const struct {
        const char* name;
        std::function<void(json&, UpdateQuery&)> change;
        const char* decision;
        const char* below_minimum;  // the code when 1.0.2 is below the minimum
        // Compared only when the minimum applies and an update is offered. A manifest that is
        // already mandatory keeps its own reason, SECURITY, and does not get MIN_SUPPORTED.
        const char* reason;
    } cases[] = {
        {"offer", [](json&, UpdateQuery&) {}, "UPDATE_AVAILABLE", "UPDATE_REQUIRED", "MIN_SUPPORTED"},
        {"not in rollout", [](json& m, UpdateQuery&) { m["rollout_percent"] = 10; }, "NOT_IN_ROLLOUT", "UPDATE_REQUIRED", "MIN_SUPPORTED"},
        {"skipped", [](json&, UpdateQuery& q) { q.skipped_version = "1.0.3"; q.skip_until = 100; }, "SKIPPED", "UPDATE_REQUIRED", "MIN_SUPPORTED"},
        {"already required", [](json& m, UpdateQuery&) { m["mandatory"] = true; m["mandatory_reason"] = "SECURITY"; }, "UPDATE_REQUIRED", "UPDATE_REQUIRED", "SECURITY"},
        {"no newer build", [](json&, UpdateQuery& q) { q.build = 202611190002LL; }, "NO_UPDATE", "NO_UPDATE", ""},
        {"platform", [](json&, UpdateQuery& q) { q.platform = "windows"; }, "PLATFORM_MISMATCH", "PLATFORM_MISMATCH", ""},
        {"os", [](json& m, UpdateQuery& q) { m["min_os"] = "99"; q.skip_os_check = false; }, "OS_UNSUPPORTED", "OS_UNSUPPORTED", ""},
        {"schema", [](json& m, UpdateQuery&) { m["schema_max"] = 38; }, "INCOMPATIBLE_SCHEMA", "INCOMPATIBLE_SCHEMA", ""},
        {"api", [](json& m, UpdateQuery&) { m["api_min"] = 2; m["api_max"] = 2; }, "INCOMPATIBLE_API", "INCOMPATIBLE_API", ""},
        {"intermediate", [](json& m, UpdateQuery&) { m["schema_min"] = 40; m["upgrade_path"] = json::array({{{"schema", 40}, {"version", "1.0.2"}, {"build", 5}}}); }, "INTERMEDIATE_REQUIRED", "INTERMEDIATE_REQUIRED", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        json m = test::base_manifest();
        UpdateQuery q = query();
        // Must come before signing, because many rows change the manifest itself.
        c.change(m, q);
        UpdateSettings s = signed_manifest(m, "m" + std::to_string(n++) + ".json");
        // Only 1.1.0 is above the installed 1.0.2. An equal minimum is already met, an empty one
        // is switched off, and text that is not a version is ignored, so a typing mistake in the
        // settings does not force an update on anyone.
        for (const char* minimum : {"", "1.0.2", "1.1.0", "not-a-version"}) {
            s.min_supported_version = minimum;
            const UpdateCheckResult r = check_for_update(s, q, 50);
            ASSERT_TRUE(r.ok) << c.name << " " << r.message;
            const bool below = std::string(minimum) == "1.1.0";
            EXPECT_EQ(r.decision.code, below ? c.below_minimum : c.decision) << c.name << " min=" << minimum;
            // Ties the flag to the code: update_available must be true for these two codes and
            // false for the others in the table, whether or not the minimum changed the decision.
            const bool offered = r.decision.code == std::string("UPDATE_AVAILABLE") ||
                                 r.decision.code == std::string("UPDATE_REQUIRED");
            EXPECT_EQ(r.decision.update_available, offered) << c.name << " min=" << minimum;
            if (below && offered) {
                EXPECT_EQ(r.decision.mandatory_reason, c.reason) << c.name;
            }
        }
    }
}

} // namespace
} // namespace mirvel
