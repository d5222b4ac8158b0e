// The remote manifest against a local HTTPS server: freshness, failure
// memory, refusals that never reach the cache, redirects.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "support/paths.h"
#include "support/web_server.h"
#include "update/manifest_sync.h"
#include "update/update_check.h"
#include "update/verifier.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own HTTPS server, data directory and settings, so hit counts start at zero
// and no cache exists until a test syncs. The tests steer sync_update_manifest through what the
// server answers, the cache's modification time, the .error file beside the cache, and the time
// passed in as now.
class ManifestSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_verifier_cache();
        // Has to come before the first sync, or curl would reject the server's self-made
        // certificate.
        web_.trust();
        data_ = test::temp_dir("sync");
        signed_ = data_ / "signed.json";
        test::write_signed(signed_, test::base_manifest());
        web_.put("/m.json", test::read_file(signed_));
        UpdateKeys keys;
        keys.manifest_url = web_.url("/m.json");
        keys.channel = "stable";
        keys.public_key_file = test::test_keys().public_key.string();
        settings_ = make_update_settings(data_, keys);
        // Taken from the settings, not built here, because the tests derive the names of the
        // .download and .error files from it.
        cache_ = settings_.manifest_cache_path;
    }

    // Sets the cache's modification time to `at`.
    void age_cache(int64_t at) {
        // The cache must already exist, or utime fails. A failed ASSERT leaves only this helper,
        // and the calling test runs on.
        utimbuf times{static_cast<time_t>(at), static_cast<time_t>(at)};
        ASSERT_EQ(::utime(cache_.c_str(), &times), 0);
    }

    // Gives -1 when the file cannot be read, which no time set by these tests equals.
    int64_t cache_mtime() {
        struct stat st {};
        return ::stat(cache_.c_str(), &st) == 0 ? st.st_mtime : -1;
    }

    test::LocalWebServer web_;
    fs::path data_, signed_;
    UpdateSettings settings_;
    std::string cache_;
};

TEST_F(ManifestSyncTest, FetchesVerifiesAndCachesPrivately) {
    const int64_t now = std::time(nullptr);
    const ManifestSyncResult r = sync_update_manifest(settings_, now);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.refreshed);
    EXPECT_EQ(r.manifest_path, cache_);
    // The cache holds the served bytes unchanged, signature included.
    EXPECT_EQ(test::read_file(cache_), test::read_file(signed_));
    EXPECT_FALSE(fs::exists(cache_ + ".download"));
    EXPECT_EQ(cache_, (data_ / "updates" / "manifest" / "stable" / "manifest.json").string());
    // Each directory level is checked by itself, since a private leaf says nothing about the mode
    // of its parents. The mask 0777 drops the file type bits from st_mode.
    for (const fs::path& p : {data_ / "updates", data_ / "updates" / "manifest", data_ / "updates" / "manifest" / "stable"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    struct stat st {};
    ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ManifestSyncTest, CacheAge599And600) {
    // Fills the cache so that the first row has a file to age.
    ASSERT_TRUE(sync_update_manifest(settings_, std::time(nullptr)).ok);
    // A fixed now makes the ages exact whatever the real clock says. With t = 1800000000, age 599
    // puts the file at 1799999401 and no fetch follows; age 600 puts it at 1799999400 and one
    // does. Age -1 puts it one second ahead of now, which counts as stale, so a clock set back
    // cannot keep an old copy fresh.
    const int64_t t = 1800000000;
    const struct {
        int64_t age;
        bool fetches;
    } cases[] = {{599, false}, {600, true}, {-1, true}};  // -1: modified after now
    for (const auto& c : cases) {
        // Set again for every row because a fetch rewrites the cache and its time.
        age_cache(t - c.age);
        const int before = web_.hits("/m.json");
        const ManifestSyncResult r = sync_update_manifest(settings_, t);
        EXPECT_TRUE(r.ok) << c.age;
        EXPECT_EQ(web_.hits("/m.json") - before, c.fetches ? 1 : 0) << c.age;
        EXPECT_EQ(r.refreshed, c.fetches) << c.age;
    }
    settings_.manifest_cache_max_age = 0;
    const int before = web_.hits("/m.json");
    sync_update_manifest(settings_, std::time(nullptr));
    EXPECT_EQ(web_.hits("/m.json") - before, 1) << "max age 0 fetches every time";
}

TEST_F(ManifestSyncTest, FailureMemory59And60) {
    ASSERT_TRUE(sync_update_manifest(settings_, std::time(nullptr)).ok);
    web_.remove("/m.json");
    const int64_t t = 1800000000;
    // An age of 1000 seconds is past the limit of 600, so the sync has to try the server.
    age_cache(t - 1000);
    ManifestSyncResult first = sync_update_manifest(settings_, t);
    // ok stays true because the older cached copy is still usable; refreshed and code tell that
    // the fetch failed.
    EXPECT_TRUE(first.ok);
    EXPECT_FALSE(first.refreshed);
    EXPECT_EQ(first.code, "UPDATE_MANIFEST_UNREACHABLE");
    // Only the start is compared, since curl's own text follows it. 22 is curl's exit code for an
    // HTTP error status.
    EXPECT_EQ(first.message.rfind("拉取更新清单失败（exit=22）：", 0), 0u) << first.message;
    const std::string error_file = test::read_file(cache_ + ".error");
    EXPECT_EQ(error_file, std::to_string(t) + "\n" + first.message + "\n");

    const struct {
        int64_t after;
        bool fetches;
    } cases[] = {{59, false}, {60, true}};
    for (const auto& c : cases) {
        // Written anew for each row, so that an earlier failure cannot shift the time. The cache
        // is over 1000 seconds old throughout, so only this file can hold a fetch back: at t + 59
        // it does and its message is returned, at t + 60 the server is asked again.
        test::write_file(cache_ + ".error", std::to_string(t) + "\nremembered\n");
        const int before = web_.hits("/m.json");
        const ManifestSyncResult r = sync_update_manifest(settings_, t + c.after);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(web_.hits("/m.json") - before, c.fetches ? 1 : 0) << c.after;
        if (!c.fetches) {
            EXPECT_EQ(r.message, "remembered");
        }
    }
    test::write_file(cache_ + ".error", "soon\nremembered\n");
    const int before = web_.hits("/m.json");
    // One second after t would be well inside the 60 seconds if the first line had been read as t.
    sync_update_manifest(settings_, t + 1);
    EXPECT_EQ(web_.hits("/m.json") - before, 1) << "a first line that is no number is ignored";
}

// A failure is remembered only when there is a cached copy to fall back on. With none, the next
// call asks the server at once.
TEST_F(ManifestSyncTest, WithoutCacheAFailureLeavesNoErrorFile) {
    web_.remove("/m.json");
    const ManifestSyncResult r = sync_update_manifest(settings_, std::time(nullptr));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "UPDATE_MANIFEST_UNREACHABLE");
    EXPECT_FALSE(fs::exists(cache_ + ".error"));
    EXPECT_FALSE(fs::exists(cache_));
    const int before = web_.hits("/m.json");
    sync_update_manifest(settings_, std::time(nullptr));
    EXPECT_EQ(web_.hits("/m.json") - before, 1) << "the next call fetches again";
}

TEST_F(ManifestSyncTest, RefusedManifestsNeverReachTheCache) {
    ASSERT_TRUE(sync_update_manifest(settings_, std::time(nullptr)).ok);
    const std::string good = test::read_file(cache_);
    const auto foreign = data_ / "foreign.json";
    test::write_signed(foreign, test::base_manifest(), test::other_keys());
    auto beta = test::base_manifest();
    beta["channel"] = "beta";
    const auto beta_file = data_ / "beta.json";
    test::write_signed(beta_file, beta);
    auto bad_rule = test::base_manifest();
    bad_rule["size"] = 0;
    const auto bad_rule_file = data_ / "bad-rule.json";
    test::write_signed(bad_rule_file, bad_rule);

    // The foreign manifest is signed with a key the settings do not hold. The size 0 and beta
    // manifests are properly signed, so they get past the signature and fail on content.
    const struct {
        const char* name;
        std::string body;
        const char* code;
    } cases[] = {
        {"other key", test::read_file(foreign), "UPDATE_SIGNATURE_INVALID"},
        {"not JSON", "{not json", "UPDATE_MANIFEST_INVALID_JSON"},
        {"rule refused", test::read_file(bad_rule_file), "MANIFEST_SIZE_INVALID"},
        {"other channel", test::read_file(beta_file), "UPDATE_CHANNEL_UNAVAILABLE"},
    };
    int64_t t = 1800000000;
    for (const auto& c : cases) {
        web_.put("/m.json", c.body);
        age_cache(t - 1000);
        // The last row's failure would otherwise be remembered and could stop this row from
        // fetching.
        fs::remove(cache_ + ".error");
        const ManifestSyncResult r = sync_update_manifest(settings_, t);
        EXPECT_TRUE(r.ok) << c.name;
        EXPECT_FALSE(r.refreshed) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(test::read_file(cache_), good) << c.name;
        // An unchanged time matters as much as unchanged bytes: a newer one would make the old
        // copy count as fresh.
        EXPECT_EQ(cache_mtime(), t - 1000) << c.name << ": the cache stays as it was";
        EXPECT_FALSE(fs::exists(cache_ + ".download")) << c.name;

        // The check rests on the good copy and reports the refusal as stale.
        UpdateQuery q = self_update_query("1.0.2", "stable", 39, data_);
        // At t + 1 the cache is still stale, so the check has to work from the old copy and carry
        // the refusal's message as its warning.
        const UpdateCheckResult check = check_for_update(settings_, q, t + 1);
        EXPECT_TRUE(check.ok) << c.name << " " << check.message;
        EXPECT_EQ(check.manifest_source, "cache");
        EXPECT_TRUE(check.manifest_stale);
        EXPECT_EQ(check.manifest_warning, r.message);
        t += 100;
    }
}

TEST_F(ManifestSyncTest, RedirectToHttpIsRefused) {
    test::LocalWebServer plain(test::LocalWebServer::Scheme::http);
    plain.put("/m.json", test::read_file(signed_));
    web_.redirect("/m.json", plain.url("/m.json"));
    const ManifestSyncResult r = sync_update_manifest(settings_, std::time(nullptr));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "UPDATE_MANIFEST_UNREACHABLE");
    // Zero hits show that the redirect is refused before a request goes out over plain HTTP.
    EXPECT_EQ(plain.hits("/m.json"), 0);

    // An https redirect is followed.
    web_.put("/real.json", test::read_file(signed_));
    web_.redirect("/m.json", web_.url("/real.json"));
    // This fetches at once only because the refusal above had no cache and so left no .error file.
    EXPECT_TRUE(sync_update_manifest(settings_, std::time(nullptr)).refreshed);
}

TEST_F(ManifestSyncTest, OversizedManifestIsRefused) {
    // One byte over 1 MiB (1048576). Spaces alone are not JSON, so the unreachable code, not the
    // invalid JSON one, shows that the size stops the download before parsing.
    web_.put("/m.json", std::string(1048577, ' '));
    const ManifestSyncResult r = sync_update_manifest(settings_, std::time(nullptr));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "UPDATE_MANIFEST_UNREACHABLE");
}

// A local file's path is handed back as given, even though nothing is there, so reading it is left
// to the caller. A URL without a cache path is an error of its own.
TEST_F(ManifestSyncTest, LocalFileAndNothingConfigured) {
    UpdateSettings local;
    local.manifest_file = "/nowhere/manifest.json";
    const ManifestSyncResult file = sync_update_manifest(local, 1);
    EXPECT_TRUE(file.ok);
    EXPECT_EQ(file.manifest_path, "/nowhere/manifest.json");
    const ManifestSyncResult none = sync_update_manifest(UpdateSettings{}, 1);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.code, "UPDATE_NOT_CONFIGURED");
    UpdateSettings no_cache;
    no_cache.manifest_url = "https://127.0.0.1/m.json";
    EXPECT_EQ(sync_update_manifest(no_cache, 1).code, "UPDATE_MANIFEST_CACHE_MISSING");
}

} // namespace
} // namespace mirvel
