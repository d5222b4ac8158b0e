// The server's updater object: one scheduled check called directly (no test
// waits for the 30 s timer), the download slot, retries, cancel and stop.
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/paths.h"
#include "support/web_server.h"
#include "update/server_updater.h"
#include "update/verifier.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a signed manifest on disk whose url points at a local web server, plus the same
// manifest in parsed form for direct calls to start_download. The updaters are locals of the
// tests, so they are destroyed before the server and the other members that their callbacks and
// downloads use.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_verifier_cache();
        web_.trust();
        dir_ = test::temp_dir("scheduler");
        updates_ = dir_ / "updates";
        payload_ = std::string(5000, 'p');
        test::write_file(dir_ / "payload.bin", payload_);
        // The server sends the same bytes that payload.bin holds, so the size and digest in the
        // signed manifest match what a download receives.
        web_.put("/pkg/app.bin", payload_);
        json m = test::base_manifest();
        // Must be set before signing, because the signature covers the url too.
        m["url"] = web_.url("/pkg/app.bin");
        test::write_signed(dir_ / "manifest.json", m, test::test_keys(), dir_ / "payload.bin");
        ManifestError error;
        // Parsed from the signed file and not from m, so that manifest_ has the size and digest
        // taken from payload.bin.
        parse_manifest(json::parse(test::read_file(dir_ / "manifest.json")), manifest_, error);
    }

    // Builds an updater with everything switched on by default. A test turns off a single argument
    // to show the effect of that one condition.
    std::unique_ptr<ServerUpdater> updater(bool prefetch = true, bool network = true, bool auto_check = true,
                                           bool configured = true) {
        ServerUpdaterConfig c;
        c.network_mode = network;
        c.auto_check = auto_check;
        c.prefetch = prefetch;
        c.download_dir = updates_;
        const fs::path manifest = configured ? dir_ / "manifest.json" : fs::path();
        // Holds its own copy of the path, so it does not depend on the local variable after this
        // function returns.
        c.settings = [manifest] {
            UpdateSettings s = test::file_settings(manifest);
            if (manifest.empty()) s.manifest_file.clear();
            return s;
        };
        // Asked again at a check, so a test can change what the installed build appears to be
        // while the same updater lives on. The member is atomic because the updater may call this
        // from a thread of its own.
        c.self_query = [this] {
            UpdateQuery q = self_update_query("1.0.2", "stable", 39, dir_);
            q.build = asker_build_.load();
            return q;
        };
        return std::make_unique<ServerUpdater>(std::move(c));
    }

    UpdateSettings settings() { return test::file_settings(dir_ / "manifest.json"); }
    std::string manifest_path() { return (dir_ / "manifest.json").string(); }
    // The stored name is made of the manifest's version, its build and the last part of the url,
    // which keeps packages of different builds apart in one directory.
    fs::path package() { return updates_ / "1.0.3-202611190002-app.bin"; }

    // Downloads run in the background, so their end is polled for. A false result means that the
    // state did not show up in time, and callers assert on it before they read the details.
    static bool ends_in(ServerUpdater& u, const std::string& state) {
        return test::eventually([&] { return u.download_state().state == state; });
    }

    test::LocalWebServer web_;
    fs::path dir_, updates_;
    std::string payload_;
    UpdateManifest manifest_;
    std::atomic<int64_t> asker_build_{202611190001LL};
};

// The scheduler needs three things at once: network mode, automatic checks and a configured
// manifest. Each of the first three lines takes one away, and the call to start_scheduler then
// leaves nothing running.
TEST_F(SchedulerTest, SchedulerStartsOnlyWhereItShould) {
    EXPECT_FALSE([&] { auto u = updater(true, false); u->start_scheduler(); return u->scheduler_running(); }());
    EXPECT_FALSE([&] { auto u = updater(true, true, false); u->start_scheduler(); return u->scheduler_running(); }());
    EXPECT_FALSE([&] { auto u = updater(true, true, true, false); u->start_scheduler(); return u->scheduler_running(); }());
    auto u = updater();
    u->start_scheduler();
    EXPECT_TRUE(u->scheduler_running());
    u->stop();  // wakes the 30 s wait at once
    EXPECT_FALSE(u->scheduler_running());
}

// Takes one updater through four scheduled checks in a row. Each stage starts from the file and
// the state that the one before it left, so their order matters.
TEST_F(SchedulerTest, PrefetchDownloadsTheOfferedPackage) {
    auto u = updater(true);
    u->run_scheduled_check(std::time(nullptr));
    ASSERT_TRUE(ends_in(*u, "done"));
    const UpdateDownloadState d = u->download_state();
    EXPECT_EQ(d.file, "1.0.3-202611190002-app.bin");
    EXPECT_EQ(d.message, "下载并校验通过");
    EXPECT_EQ(d.bytes, 5000);
    EXPECT_FALSE(d.at.empty());
    EXPECT_EQ(test::read_file(package()), payload_);

    // Present with the right size: no second download; other packages go.
    test::write_file(updates_ / "1.0.1-1-old.bin", "old");
    // Later stages compare with this count: equal means that the package on disk was reused, one
    // more means exactly one new request.
    const int hits = web_.hits("/pkg/app.bin");
    u->run_scheduled_check(std::time(nullptr));
    EXPECT_EQ(web_.hits("/pkg/app.bin"), hits);
    EXPECT_FALSE(fs::exists(updates_ / "1.0.1-1-old.bin"));
    EXPECT_TRUE(fs::exists(package()));

    // A package of another size is fetched again.
    test::write_file(package(), "short");
    u->run_scheduled_check(std::time(nullptr));
    ASSERT_TRUE(ends_in(*u, "done"));
    EXPECT_EQ(web_.hits("/pkg/app.bin"), hits + 1);

    // No update any more: done becomes idle and the package goes.
    asker_build_ = 202611190002LL;
    u->run_scheduled_check(std::time(nullptr));
    EXPECT_EQ(u->download_state().state, "idle");
    EXPECT_FALSE(fs::exists(package()));
}

// The manifest and the asker are the same as in the prefetch test, so an update is on offer here
// too; only the setting keeps it from being fetched.
TEST_F(SchedulerTest, PrefetchOffNeverDownloads) {
    auto u = updater(false);
    u->run_scheduled_check(std::time(nullptr));
    EXPECT_EQ(u->download_state().state, "idle");
    EXPECT_EQ(web_.hits("/pkg/app.bin"), 0);
    EXPECT_FALSE(fs::exists(package()));
}

TEST_F(SchedulerTest, NoUpdateWhileADownloadRunsLeavesItAlone) {
    // The slow answer keeps the download in progress while the checks below look at it. A fast one
    // could finish first and turn busy into a different result.
    web_.put_slow("/pkg/app.bin", payload_, 500, std::chrono::milliseconds(100));
    auto u = updater();
    ASSERT_EQ(u->start_download(settings(), manifest_path(), manifest_, false), DownloadStart::started);
    // Waits for the request to arrive, so that the scheduled check meets a transfer that is really
    // under way.
    ASSERT_TRUE(test::eventually([&] { return web_.hits("/pkg/app.bin") == 1; }));
    test::write_file(updates_ / "1.0.1-1-old.bin", "old");
    asker_build_ = 202611190002LL;
    u->run_scheduled_check(std::time(nullptr));
    EXPECT_EQ(u->download_state().state, "running");
    EXPECT_EQ(u->start_download(settings(), manifest_path(), manifest_, false), DownloadStart::busy);
    // Set to the opposite of what is expected, which proves that begin_install writes it. The flag
    // tells the caller that a download is the cause of the refusal.
    bool downloading = false;
    EXPECT_FALSE(u->begin_install(downloading));
    EXPECT_TRUE(downloading);
    // The transfer still completes, so neither the check nor the refused calls disturbed it.
    ASSERT_TRUE(ends_in(*u, "done"));
}

// The last argument of start_download separates the two kinds of download: false means that
// someone asked for it and wants the answer now, so one failed request ends it without a retry.
TEST_F(SchedulerTest, ManualFailureEndsFailedAtOnce) {
    web_.remove("/pkg/app.bin");
    auto u = updater();
    ASSERT_EQ(u->start_download(settings(), manifest_path(), manifest_, false), DownloadStart::started);
    ASSERT_TRUE(ends_in(*u, "failed"));
    const UpdateDownloadState d = u->download_state();
    EXPECT_EQ(d.code, "UPDATE_DOWNLOAD_FAILED");
    // Only the start of the message is fixed; the rest gives the cause and may vary. Searching
    // backwards from position 0 is a test for a prefix.
    EXPECT_EQ(d.message.rfind("下载安装包失败：", 0), 0u) << d.message;
    EXPECT_EQ(web_.hits("/pkg/app.bin"), 1);
}

// A background download stays in the running state between attempts, and only the message shows
// that it is waiting. The default retry waits are kept here so that the cancel has a wait to
// interrupt.
TEST_F(SchedulerTest, CancelDuringTheRetryWait) {
    web_.remove("/pkg/app.bin");
    auto u = updater();
    ASSERT_EQ(u->start_download(settings(), manifest_path(), manifest_, true), DownloadStart::started);
    ASSERT_TRUE(test::eventually([&] { return u->download_state().message.rfind("第 1 次下载失败，稍后自动重试：", 0) == 0; }));
    EXPECT_EQ(u->download_state().state, "running");
    EXPECT_TRUE(u->cancel_download());
    ASSERT_TRUE(ends_in(*u, "canceled"));
    const UpdateDownloadState d = u->download_state();
    EXPECT_EQ(d.code, "UPDATE_DOWNLOAD_CANCELED");
    EXPECT_EQ(d.message, "已取消下载");
    EXPECT_EQ(d.bytes, 0);
    // Once the download has ended there is nothing left to cancel, and the return value says so.
    EXPECT_FALSE(u->cancel_download());
}

TEST_F(SchedulerTest, BackgroundRetriesThenFails) {
    web_.remove("/pkg/app.bin");
    ServerUpdaterConfig c;
    c.download_dir = updates_;
    c.settings = [this] { return settings(); };
    c.self_query = [this] { return self_update_query("1.0.2", "stable", 39, dir_); };
    // Shortened so that the test need not sit through the normal waits. The helper above does not
    // set them, which is why the configuration is built by hand here.
    c.retry_waits[0] = std::chrono::milliseconds(10);
    c.retry_waits[1] = std::chrono::milliseconds(10);
    ServerUpdater quick(std::move(c));
    ASSERT_EQ(quick.start_download(settings(), manifest_path(), manifest_, true), DownloadStart::started);
    ASSERT_TRUE(ends_in(quick, "failed"));
    // One first attempt and one more after each of the two waits.
    EXPECT_EQ(web_.hits("/pkg/app.bin"), 3);
}

TEST_F(SchedulerTest, StopDuringADownload) {
    web_.put_slow("/pkg/app.bin", payload_, 100, std::chrono::milliseconds(100));
    auto u = updater();
    ASSERT_EQ(u->start_download(settings(), manifest_path(), manifest_, true), DownloadStart::started);
    ASSERT_TRUE(test::eventually([&] { return web_.hits("/pkg/app.bin") == 1; }));
    // Returns only after the download has ended, so the state can be read at once, without
    // polling. The message differs from that of a user's cancel, although both end as canceled.
    u->stop();
    const UpdateDownloadState d = u->download_state();
    EXPECT_EQ(d.state, "canceled");
    EXPECT_EQ(d.message, "服务正在停止，已中止后台下载");
    // A transfer that was cut off must not leave a file under the final name, where it could be
    // taken for a finished package.
    EXPECT_FALSE(fs::exists(package()));
    // Stopping is final for this object: a later start is turned away and not queued.
    EXPECT_EQ(u->start_download(settings(), manifest_path(), manifest_, false), DownloadStart::stopping);
}

// Downloads and installs exclude each other, and this is the install side. Whoever gets true from
// begin_install must call end_install, or no further download can start.
TEST_F(SchedulerTest, NoDownloadStartsDuringAnInstall) {
    auto u = updater();
    // Starts as true so that the reset to false can be seen.
    bool downloading = true;
    ASSERT_TRUE(u->begin_install(downloading));
    EXPECT_FALSE(downloading);
    EXPECT_EQ(u->start_download(settings(), manifest_path(), manifest_, false), DownloadStart::installing);
    EXPECT_FALSE(u->begin_install(downloading));
    u->end_install();
    EXPECT_EQ(u->start_download(settings(), manifest_path(), manifest_, false), DownloadStart::started);
}

} // namespace
} // namespace mirvel
