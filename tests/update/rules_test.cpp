/*
 * Checks the pure decision rules of the updater by value: a manifest and a query go in, a decision
 * comes out, and the clock is an argument, so no test waits or touches the network. A valid base
 * manifest and a query that earns an offer from it are the starting point, and a row bends one or
 * two fields to reach one rule. The later tests pin the helpers behind those decisions, above all
 * their boundary values. The rollout rows depend on the install id in the base query falling in
 * bucket 24, which a separate test fixes.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "update/rules.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

// A parse failure is reported but does not stop the caller, which goes on with whatever the parser
// left in the result. Look at this failure first when many later expectations break together.
UpdateManifest manifest_from(const nlohmann::json& m) {
    UpdateManifest out;
    ManifestError error;
    EXPECT_TRUE(parse_manifest(m, out, error)) << error.message;
    return out;
}

// Left unchanged, this query passes every rule against the base manifest and gets
// UPDATE_AVAILABLE. A new rule that reads another query field needs a passing value here, or rows
// that have nothing to do with it will fail.
UpdateQuery base_query() {
    UpdateQuery q;
    q.current_version = "1.0.2";
    q.build = 202611190001LL;
    q.channel = "stable";
    q.platform = "linux";
    q.schema_version = 39;
    q.api_version = 1;
    q.install_id = "probe-c";  // bucket 24 for build 202611190002
    return q;
}

// One row of the rule table. The change function gets the manifest and the query together because
// several rules compare a field of one with a field of the other.
struct RuleCase {
    const char* name;
    std::function<void(UpdateManifest&, UpdateQuery&)> change;
    const char* code;
    // Also decides what the loop expects for the mandatory flag and its reason, not just for
    // update_available.
    bool available;
};

TEST(EvaluateManifest, RulesInOrder) {
    // Fixed so that the skip rows sit right at the edge: a skip until 1800000001 still holds,
    // while one until 1800000000 has already run out because the end moment itself no longer
    // counts.
    const int64_t now = 1800000000;
    // The "platform first" row breaks platform and channel at once, so it fails if the two checks
    // change places. Builds alone decide what is newer: version 0.9.0 with a higher build is
    // offered, and an equal build is refused even when the asker's version text is 0.0.1. OS
    // versions compare by number, so "13" satisfies "13.0". An API version of 0 turns the API rule
    // off. With bucket 24, a rollout of 24 percent refuses and 25 percent admits.
    const RuleCase cases[] = {
        {"offer", [](UpdateManifest&, UpdateQuery&) {}, "UPDATE_AVAILABLE", true},
        {"platform first", [](UpdateManifest& m, UpdateQuery& q) { m.platform = "windows"; q.channel = "beta"; }, "PLATFORM_MISMATCH", false},
        {"channel", [](UpdateManifest& m, UpdateQuery&) { m.channel = "beta"; }, "CHANNEL_MISMATCH", false},
        {"os too old", [](UpdateManifest& m, UpdateQuery& q) { m.min_os = "13.0"; q.os_version = "12.7"; }, "OS_UNSUPPORTED", false},
        {"os skipped", [](UpdateManifest& m, UpdateQuery& q) { m.min_os = "13.0"; q.os_version = "12.7"; q.skip_os_check = true; }, "UPDATE_AVAILABLE", true},
        {"os 13 passes", [](UpdateManifest& m, UpdateQuery& q) { m.min_os = "13.0"; q.os_version = "13"; }, "UPDATE_AVAILABLE", true},
        {"empty os", [](UpdateManifest& m, UpdateQuery& q) { m.min_os = "13.0"; q.os_version = ""; }, "OS_UNSUPPORTED", false},
        {"schema above", [](UpdateManifest& m, UpdateQuery& q) { m.schema_min = 20; m.schema_max = 25; q.schema_version = 26; }, "INCOMPATIBLE_SCHEMA", false},
        {"schema below, no step", [](UpdateManifest& m, UpdateQuery& q) { m.schema_min = 20; m.schema_max = 25; q.schema_version = 19; m.upgrade_path = {{18, "1.0.0", 5}}; }, "INCOMPATIBLE_SCHEMA", false},
        {"schema inside", [](UpdateManifest& m, UpdateQuery& q) { m.schema_min = 20; m.schema_max = 25; q.schema_version = 22; m.upgrade_path = {{21, "1.0.1", 6}}; }, "UPDATE_AVAILABLE", true},
        {"api outside", [](UpdateManifest& m, UpdateQuery& q) { m.api_min = 2; m.api_max = 3; }, "INCOMPATIBLE_API", false},
        {"api 0 skips", [](UpdateManifest& m, UpdateQuery& q) { m.api_min = 2; m.api_max = 3; q.api_version = 0; }, "UPDATE_AVAILABLE", true},
        {"same build", [](UpdateManifest& m, UpdateQuery& q) { q.build = m.build; q.current_version = "0.0.1"; }, "NO_UPDATE", false},
        {"older build", [](UpdateManifest& m, UpdateQuery& q) { q.build = m.build + 1; }, "NO_UPDATE", false},
        {"newer build, older version text", [](UpdateManifest& m, UpdateQuery& q) { m.version = "0.9.0"; }, "UPDATE_AVAILABLE", true},
        {"bucket 24 at 24 %", [](UpdateManifest& m, UpdateQuery&) { m.rollout_percent = 24; }, "NOT_IN_ROLLOUT", false},
        {"bucket 24 at 25 %", [](UpdateManifest& m, UpdateQuery&) { m.rollout_percent = 25; }, "UPDATE_AVAILABLE", true},
        {"mandatory ignores rollout", [](UpdateManifest& m, UpdateQuery&) { m.rollout_percent = 1; m.mandatory = true; m.mandatory_reason = "SECURITY"; }, "UPDATE_REQUIRED", true},
        {"skipped until later", [](UpdateManifest& m, UpdateQuery& q) { q.skipped_version = "1.0.3"; q.skip_until = 1800000001; }, "SKIPPED", false},
        {"skip ran out", [](UpdateManifest& m, UpdateQuery& q) { q.skipped_version = "1.0.3"; q.skip_until = 1800000000; }, "UPDATE_AVAILABLE", true},
        {"other version skipped", [](UpdateManifest& m, UpdateQuery& q) { q.skipped_version = "1.0.4"; q.skip_until = 1900000000; }, "UPDATE_AVAILABLE", true},
        {"mandatory ignores skip", [](UpdateManifest& m, UpdateQuery& q) { m.mandatory = true; m.mandatory_reason = "PROTOCOL"; q.skipped_version = "1.0.3"; q.skip_until = 1900000000; }, "UPDATE_REQUIRED", true},
    };
    const UpdateManifest base = manifest_from(test::base_manifest());
    for (const RuleCase& c : cases) {
        // Fresh copies for each row, since the change function writes to both and would otherwise
        // leak into the rows after it.
        UpdateManifest m = base;
        UpdateQuery q = base_query();
        c.change(m, q);
        const UpdateDecision d = evaluate_manifest(m, q, now);
        EXPECT_EQ(d.code, c.code) << c.name;
        EXPECT_EQ(d.update_available, c.available) << c.name;
        // The expected values are read from the manifest after the change, so a mandatory row is
        // checked against the reason it set itself, and a refused row must carry neither the flag
        // nor a reason.
        EXPECT_EQ(d.mandatory, c.available && m.mandatory) << c.name;
        EXPECT_EQ(d.mandatory_reason, c.available ? m.mandatory_reason : "") << c.name;
        EXPECT_FALSE(d.intermediate) << c.name;
    }
}

TEST(EvaluateManifest, IntermediateStep) {
    UpdateManifest m = manifest_from(test::base_manifest());
    m.schema_min = 20;
    m.schema_max = 25;
    // Schema 19 is under the minimum of 20, so a stepping stone is looked for. The step at 18 is
    // not above 19, and of 22 and 21 the smaller wins although it is listed last. An intermediate
    // step is not an offer, so update_available stays false.
    m.upgrade_path = {{18, "1.0.0", 5}, {22, "1.0.2", 9}, {21, "1.0.1", 7}};
    UpdateQuery q = base_query();
    q.schema_version = 19;
    const UpdateDecision d = evaluate_manifest(m, q, 0);
    EXPECT_EQ(d.code, "INTERMEDIATE_REQUIRED");
    EXPECT_FALSE(d.update_available);
    EXPECT_TRUE(d.intermediate);
    EXPECT_EQ(d.intermediate_schema, 21);
    EXPECT_EQ(d.intermediate_version, "1.0.1");
    EXPECT_EQ(d.intermediate_build, 7);

    // The first of equal smallest schemas, whatever the order.
    auto step = select_intermediate_step({{30, "1.0.4", 2}, {25, "1.0.3", 1}, {25, "1.0.5", 3}}, 24);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(step);
    EXPECT_EQ(step->version, "1.0.3");
    // A step must lie strictly above the current schema: 24 does not help an install that is
    // already at 24.
    EXPECT_FALSE(select_intermediate_step({{24, "1.0.3", 1}}, 24));
}

// Pinned numbers: a change in how id and build are turned into a bucket would move installs in or
// out of a running rollout, and it fails here first. The value 24 for probe-c also carries the
// rollout rows of the rule table.
TEST(Rollout, Buckets) {
    const struct {
        const char* id;
        int64_t build;
        int32_t bucket;
    } cases[] = {{"probe-c", 202611190002LL, 24}, {"B", 202611190002LL, 50}, {"probe-a", 202611190002LL, 53}};
    for (const auto& c : cases) EXPECT_EQ(rollout_bucket(c.id, c.build), c.bucket) << c.id;
    // A negative build keeps its sign in the key; the bucket stays in range.
    const int32_t negative = rollout_bucket("x", -5);
    EXPECT_GE(negative, 0);
    EXPECT_LT(negative, 100);
}

// An install is let in when its bucket is below the percentage, so 50 percent covers buckets 0 to
// 49. Percentages outside 0 to 100 act like the nearest end, and a negative bucket is refused even
// at 10 percent.
TEST(Rollout, Allows) {
    const struct {
        int32_t percent, bucket;
        bool allowed;
    } cases[] = {{100, 99, true}, {50, 50, false}, {50, 49, true}, {150, 99, true}, {-1, 0, false}, {0, 0, false},
                 {10, -1, false}};
    for (const auto& c : cases) EXPECT_EQ(rollout_allows(c.percent, c.bucket), c.allowed) << c.percent << "/" << c.bucket;
}

TEST(SmallRules, Table) {
    // The wait is the last check plus the interval minus now: 1000 + 600 - 1100 = 500.
    EXPECT_EQ(manual_check_retry_after(1000, 1100, 600), 500);
    EXPECT_EQ(manual_check_retry_after(1000, 1700, 600), 0);
    EXPECT_EQ(manual_check_retry_after(0, 1100, 600), 0);
    // The clock has gone backwards, from 1000 to 900. The answer is no wait, not the 700 seconds
    // that plain arithmetic would give.
    EXPECT_EQ(manual_check_retry_after(1000, 900, 600), 0);
    EXPECT_EQ(manual_check_retry_after(1000, 1100, 0), 0);
    // Adding the interval to the last check would overflow, so the end of the wait is held at
    // INT64_MAX and 5 seconds remain.
    EXPECT_EQ(manual_check_retry_after(INT64_MAX - 10, INT64_MAX - 5, INT64_MAX), INT64_MAX - (INT64_MAX - 5));

    for (int32_t d : {1, 7, 30}) EXPECT_TRUE(valid_skip_days(d)) << d;
    for (int32_t d : {0, 31, -1}) EXPECT_FALSE(valid_skip_days(d)) << d;

    // Paired by index with the failure counts below: no failure and one failure both wait 60
    // seconds, two wait 600, and from three on the delay stays at 3600.
    const int64_t delays[] = {60, 60, 600, 3600, 3600};
    const int32_t failures[] = {0, 1, 2, 3, 10};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(check_retry_delay(failures[i]), delays[i]) << failures[i];

    // With the same numbers 5 and 1, the flag alone moves the result from 1 to 0. With the flag
    // set, two equal numbers give 2.
    EXPECT_EQ(decide_install(false, 5, 1), 1);
    EXPECT_EQ(decide_install(true, 5, 1), 0);
    EXPECT_EQ(decide_install(true, 1, 1), 2);
    EXPECT_EQ(decide_resume(true), 0);
    EXPECT_EQ(decide_resume(false), 1);

    // The first number must reach the second, and then one of two triggers is enough: the third
    // argument reaching 10 or the fifth going past it. That is why 10 in the fifth place is
    // refused and 11 is accepted. A second argument of 0 switches the rule off, even with both
    // triggers met.
    EXPECT_FALSE(should_enter_recovery(3, 3, 0, 10, 10));
    EXPECT_TRUE(should_enter_recovery(3, 3, 0, 10, 11));
    EXPECT_TRUE(should_enter_recovery(4, 3, 10, 10, 0));
    EXPECT_FALSE(should_enter_recovery(2, 3, 10, 10, 0));
    EXPECT_FALSE(should_enter_recovery(9, 0, 10, 10, 11));
    EXPECT_STREQ(update_platform(), "linux");
}

} // namespace
} // namespace mirvel
