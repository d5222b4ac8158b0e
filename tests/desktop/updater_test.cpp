// The desktop updater on a manual queue and a fake clock: timer and launch
// state, the signed check, prefetch against a local HTTPS server, the page
// operations and messages, and the install and rollback scripts with
// shell-script stand-ins.
#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/product_version.h"
#include "desktop/updater.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "support/web_server.h"
#include "update/rules.h"
#include "update/signature.h"
#include "update/verifier.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the updater through signed manifests, timers, downloads and page requests, then judges it
// by its stored prefs, its status JSON and its replies. `Rig` replaces the clock, network, random
// draw and quit with hooks, and `make` stands for a process restart over the same state folder.
// Timed work runs when a test advances the queue, which also moves the clock; downloads finish on
// their own thread, so those tests poll with `settle`. `PrefetchRig` adds a local HTTPS server for
// packages. `ScriptRun` executes the generated shell scripts directly, and the last tests join
// both halves by installing and rolling back real files in a temporary home.
constexpr double kStart = 1'800'000'000;
// Never contacted: the fetch hook uses it as a key into `Rig::answers`.
const char* kManifestUrl = "https://updates.example/manifest.json";
const char* kHealthBase = "http://127.0.0.1:1";

std::string base64(const unsigned char* bytes, size_t n) {
    // The libsodium length macro counts the terminating NUL, so 32 bytes need 45 characters here.
    // The resize below cuts the string back to the 44 visible ones.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

struct Keys {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    Keys() {
        // libsodium must be initialised before a key pair is made. It returns 1 when that was
        // already done, so only a negative result is a failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
    std::string public_b64() const { return base64(pk, sizeof pk); }
    // Takes the manifest by value and returns the signed copy. The canonical bytes are taken
    // before the `signature` field is added, so callers pass an unsigned manifest and make later
    // changes only when they want the signature to fail.
    json sign(json m) const {
        const std::string bytes = canonical_json_bytes(m);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
        m["signature"] = base64(sig, sizeof sig);
        return m;
    }
};

// Made on first use and shared by the whole run, so the public key given to an updater matches the
// secret key that signs its manifests.
const Keys& keys() {
    static const Keys k;
    return k;
}

// Writes lower-case digits, high half of the byte first: 0xAB becomes "ab".
std::string sha256_hex(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The package stand-in: answers --version, and otherwise notes how it was
// started (renamed into place: a reader never sees a half-written note).
const std::string kPackage =
    "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 9.0.0; exit 0; fi\n"
    "echo \"$@\" > \"$(dirname \"$0\")/restarted.tmp\" && mv \"$(dirname \"$0\")/restarted.tmp\" \"$(dirname \"$0\")/restarted\"\n";

// Gives the id of a process that has ended and been reaped. Without the wait the child would stay
// a zombie whose id still exists, and a script waiting for it to disappear would run into its
// timeout.
pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Builds an unsigned manifest whose digest and size match `kPackage`. JSON Patch "replace" throws
// when its target is absent, which is why the literal already carries empty values for the three
// fields. The build number is larger than 32 bits can hold, so a narrowing conversion would show
// up in the tests.
json offer(const std::string& url = "https://dl.example/pkg%20v2.bin") {
    return json::parse(R"({"channel":"stable","platforms":{"linux":{"version":"9.0.0","build":300000000000,
        "notes_url":"https://example/notes","artifacts":{"executable":{"url":"","sha256":"","size":0}}}}})")
        .patch(json::array({{{"op", "replace"}, {"path", "/platforms/linux/artifacts/executable/url"}, {"value", url}},
                            {{"op", "replace"}, {"path", "/platforms/linux/artifacts/executable/sha256"}, {"value", sha256_hex(kPackage)}},
                            {{"op", "replace"}, {"path", "/platforms/linux/artifacts/executable/size"},
                             {"value", static_cast<int64_t>(kPackage.size())}}}));
}

// A missing file reads as an empty string, so an absent note appears as a failed comparison rather
// than an exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One updater over a temporary state folder, a manual queue and a clock
// that follows it; the manifest and health answers are set by the test.
struct Rig {
    fs::path dir = mirvel::test::temp_dir("updater");
    // Borrowed: `make` hands ownership to the updater and points this at the new queue, so a copy
    // kept across a restart must not be used.
    TaskQueue* queue = nullptr;
    std::unique_ptr<Updater> updater;
    // A URL that is not in the map is answered just like one mapped to nullopt.
    std::map<std::string, std::optional<json>> answers;  // nullopt: a transport failure
    std::map<std::string, int> fetches;
    // Seconds added to a base of 22 hours to get the next check, so 0 gives 22 h and 14400 gives
    // 26 h.
    int64_t draw = 7200;  // the middle: exactly 24 h
    // Empty in a plain `Rig`, and calling an empty `std::function` throws. Tests that get as far
    // as downloading use `PrefetchRig`, which fills it in.
    Download download;
    std::vector<json> replies;
    int quits = 0;

    // Each call describes the same folders, so a test can change one field and pass the result to
    // `make` without losing the stored state.
    UpdaterConfig config() const {
        UpdaterConfig c;
        c.manifest_url = kManifestUrl;
        c.public_key = keys().public_b64();
        c.state_dir = dir / "state";
        c.backup_dir = dir / "backups";
        c.os_version = "2.36";
        return c;
    }

    // Acts as a restart: the old updater goes first, so that two never share the state folder, and
    // the new one reads whatever `prefs.json` holds by then. The new queue starts its clock at
    // zero, which puts the time back at `kStart`.
    void make(UpdaterConfig c) {
        updater.reset();
        auto q = std::make_unique<TaskQueue>(TaskQueue::Mode::manual);
        // The raw pointer has to be taken before `q` is moved into the updater at the end.
        queue = q.get();
        UpdaterHooks h;
        // Time comes from the queue, so advancing it by an hour fires the timers due in that hour
        // and moves the timestamps written to the prefs as well.
        h.now = [this] { return kStart + static_cast<double>(queue->clock_ms()) / 1000.0; };
        h.draw = [this](int64_t, int64_t) { return draw; };
        h.fetch_json = [this](const std::string& url, std::string* error) -> std::optional<json> {
            // Counted before the lookup, so failed reads are included.
            ++fetches[url];
            auto it = answers.find(url);
            if (it == answers.end() || !it->second) {
                *error = "HTTP 404";
                return std::nullopt;
            }
            return it->second;
        };
        // Looks up `download` when it is called, not when the hook is made, so a derived rig can
        // still set it after this constructor has run.
        h.download = [this](const std::string& url, const fs::path& file, int64_t max_bytes,
                            const std::function<void(int64_t, int64_t)>& p,
                            const std::atomic<bool>* cancel) { return download(url, file, max_bytes, p, cancel); };
        // Waits inside the updater take no real time.
        h.pause = [](std::chrono::milliseconds) {};
        h.open_folder = [](const fs::path&) { return true; };
        // The updater hands this id to the install and rollback scripts. An id that is already
        // gone lets them proceed at once while the test process lives on.
        h.pid = gone_pid();
        // Counts the request instead of ending the process, so a test can tell one quit from none.
        h.quit = [this] { ++quits; };
        updater = std::make_unique<Updater>(std::move(c), std::move(h), std::move(q));
    }
    Rig() { make(config()); }

    void serve(const json& manifest) { answers[kManifestUrl] = keys().sign(manifest); }
    json prefs() const { return updater->prefs(); }
    double now() const { return kStart + static_cast<double>(queue->clock_ms()) / 1000.0; }
    UpdateReply keep() {
        return [this](const json& r) { replies.push_back(r); };
    }
    // Runs the queue until `pred` holds (downloads finish on their own thread).
    template <class P>
    bool settle(P pred) {
        // Advances by zero, so work that is already due runs but the fake clock stands still. A
        // retry timer therefore cannot fire while a test is waiting for a download thread.
        return mirvel::test::eventually([&] {
            queue->advance();
            return pred();
        });
    }
};

TEST(UpdaterStateTest, FirstCheckAfterThirtySecondsThenADayAway) {
    Rig r;
    r.serve(offer());
    // Read when a check finishes its planning, so it must be set before the check runs.
    r.draw = 0;  // 22 h
    r.updater->start("");
    r.queue->advance();
    EXPECT_DOUBLE_EQ(r.prefs()["MirvelNextCheckAt"].get<double>(), kStart + 30);
    // Stops one second short of the due time, to show that the timer does not fire early; the next
    // second brings the fetch.
    r.queue->advance(std::chrono::seconds(29));
    EXPECT_EQ(r.fetches[kManifestUrl], 0);
    r.queue->advance(std::chrono::seconds(1));
    EXPECT_EQ(r.fetches[kManifestUrl], 1);
    // The next check is counted from the moment of this one, 30 s after the start, and not from
    // the start itself.
    EXPECT_DOUBLE_EQ(r.prefs()["MirvelNextCheckAt"].get<double>(), kStart + 30 + 22 * 3600);
    EXPECT_EQ(r.prefs()["MirvelLastCheckResult"], "UPDATE_AVAILABLE");
    r.queue->advance(std::chrono::hours(22) - std::chrono::seconds(1));
    EXPECT_EQ(r.fetches[kManifestUrl], 1);
    r.draw = 14400;  // 26 h
    r.queue->advance(std::chrono::seconds(1));
    EXPECT_EQ(r.fetches[kManifestUrl], 2);
    EXPECT_DOUBLE_EQ(r.prefs()["MirvelNextCheckAt"].get<double>(), r.now() + 26 * 3600);
}

TEST(UpdaterStateTest, OverdueChecksAtOnceAndAutoOffStopsTheTimer) {
    Rig r;
    r.serve(offer());
    // A due time of 5 lies far before `kStart`, so the check is overdue and skips the 30 second
    // wait. The file takes effect through the `make` below, which builds a new updater over it.
    std::ofstream(r.dir / "state" / "prefs.json") << R"({"MirvelNextCheckAt": 5})";
    r.make(r.config());
    r.updater->start("");
    r.queue->advance();
    EXPECT_EQ(r.fetches[kManifestUrl], 1);
    EXPECT_DOUBLE_EQ(r.prefs()["MirvelNextCheckAt"].get<double>(), kStart + 86400);
    r.updater->set_options({{"auto_check", false}}, r.keep());
    r.queue->advance();
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0]["code"], "UPDATED");
    // Three days would have covered several daily checks, so an unchanged count shows that the
    // pending timer was dropped too.
    r.queue->advance(std::chrono::hours(72));
    EXPECT_EQ(r.fetches[kManifestUrl], 1);
}

TEST(UpdaterStateTest, LaunchValidationTable) {
    const int64_t current = current_build_number();
    struct Case {
        const char* label;
        int64_t validating;
        int64_t pending;
        bool stable;  // each launch lives 30 s
        bool recovery;
        bool copy_dropped;
    };
    // Recovery needs both conditions: three launches that end early, and a running build that is
    // the one under validation. A pending update alone, or an old install, only raises the attempt
    // counter. One launch that lasts 30 seconds ends the validation, resets the counter and
    // removes the saved previous copy.
    const std::vector<Case> cases = {
        {"short launches of a build under validation", current, 0, false, true, false},
        {"short launches with only a pending update", 0, current + 5, false, false, false},
        {"short launches of an old install", 0, 0, false, false, false},
        {"stable launches of the new build", current, 0, true, false, true},
    };
    for (const Case& c : cases) {
        Rig r;
        r.config();
        fs::create_directories(r.dir / "state" / "previous");
        std::ofstream(r.dir / "state" / "previous" / "mirvel-inventory") << "old";
        // The validating key is written even when it is 0, because the last expectation wants it
        // to remain in every row where the copy is kept.
        json p = {{"MirvelValidatingBuild", c.validating}, {"MirvelPreviousVersion", "1.0.1"}};
        if (c.pending) p["MirvelPendingBuild"] = c.pending;
        std::ofstream(r.dir / "state" / "prefs.json") << p.dump();
        // Each `make` followed by `note_launch` is one program start. Without the 30 second
        // advance the next round counts as a launch that ended early.
        for (int launch = 0; launch < 3; ++launch) {
            r.make(r.config());
            r.updater->note_launch();
            if (c.stable) r.queue->advance(std::chrono::seconds(30));
        }
        const json s = r.updater->status();
        EXPECT_EQ(s["recovery_required"], c.recovery) << c.label;
        EXPECT_EQ(s["paused"], c.recovery) << c.label;
        EXPECT_EQ(s["launch_attempts"], c.stable ? 0 : 3) << c.label;
        EXPECT_EQ(s["previous"]["available"], !c.copy_dropped) << c.label;
        EXPECT_EQ(r.prefs().contains("MirvelValidatingBuild"), !c.copy_dropped) << c.label;
    }
}

TEST(UpdaterStateTest, RunningReadsIdleAfterRestartAndStatusStartsEmpty) {
    Rig r;
    const json s = r.updater->status();
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["last_result"], nullptr);
    EXPECT_EQ(s["update_available"], false);
    EXPECT_EQ(s["pending_build"], 0);
    EXPECT_EQ(s["intermediate"], nullptr);
    EXPECT_EQ(s["prefetch_state"], "idle");
    // This is what a process leaves behind when it ends in the middle of a download. No thread
    // survives a restart, so the new updater must report idle and write that back as well.
    std::ofstream(r.dir / "state" / "prefs.json") << R"({"MirvelPrefetchState":"running"})";
    r.make(r.config());
    EXPECT_EQ(r.updater->status()["prefetch_state"], "idle");
    EXPECT_EQ(r.prefs()["MirvelPrefetchState"], "idle");
    struct stat st{};
    ASSERT_EQ(::stat((r.dir / "state" / "prefs.json").c_str(), &st), 0);
    // The test created this file with an ordinary stream, so owner-only access here comes from the
    // updater's own rewrite.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((r.dir / "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UpdaterCheckTest, SignedManifestTable) {
    // Returns the standard offer with some fields changed: a null value erases the key, and
    // another value sets it, creating keys such as `min_os` that the offer lacks.
    auto with = [](std::initializer_list<std::pair<const char*, json>> changes) {
        json m = offer();
        for (const auto& [path, value] : changes) {
            if (value.is_null()) {
                m.at(json::json_pointer(path).parent_pointer()).erase(json::json_pointer(path).back());
            } else {
                m[json::json_pointer(path)] = value;
            }
        }
        return m;
    };
    const std::string current = current_product_version();
    struct Case {
        const char* label;
        json manifest;
        std::string result;
        bool pending;
        json extra_prefs = json::object();
        bool tamper = false;
    };
    // The outcomes fall into groups. A missing platform, another channel or an unchanged version
    // means no update, while malformed fields or a broken signature make the check fail. `min_os`
    // is compared with the rig's 2.36, so 2.31 passes and 2.40 does not. A skip holds until its
    // time has passed, unless the offer is mandatory.
    const std::vector<Case> cases = {
        {"offer", offer(), "UPDATE_AVAILABLE", true},
        {"no linux", with({{"/platforms/linux", nullptr}}), "NO_UPDATE", false},
        {"other channel", with({{"/channel", "beta"}}), "NO_UPDATE", false},
        {"size 0", with({{"/platforms/linux/artifacts/executable/size", 0}}), "CHECK_FAILED", false},
        {"empty hash", with({{"/platforms/linux/artifacts/executable/sha256", ""}}), "CHECK_FAILED", false},
        {"short hash", with({{"/platforms/linux/artifacts/executable/sha256", "abc"}}), "CHECK_FAILED", false},
        {"same version higher build", with({{"/platforms/linux/version", current}}), "NO_UPDATE", false},
        {"min_os too high", with({{"/platforms/linux/min_os", "2.40"}}), "OS_UNSUPPORTED", false},
        {"min_os met", with({{"/platforms/linux/min_os", "2.31"}}), "UPDATE_AVAILABLE", true},
        {"rollout 0 is everyone", with({{"/platforms/linux/rollout_percent", 0}}), "UPDATE_AVAILABLE", true},
        {"mandatory skips the skip", with({{"/platforms/linux/mandatory", true}}), "UPDATE_AVAILABLE", true,
         {{"MirvelSkippedVersion", "9.0.0"}, {"MirvelSkipUntil", kStart + 3600}}},
        {"skipped", offer(), "SKIPPED", false, {{"MirvelSkippedVersion", "9.0.0"}, {"MirvelSkipUntil", kStart + 3600}}},
        {"skip expired", offer(), "UPDATE_AVAILABLE", true,
         {{"MirvelSkippedVersion", "9.0.0"}, {"MirvelSkipUntil", kStart - 1}}},
        {"a changed byte", offer(), "CHECK_FAILED", false, json::object(), true},
        // A build that is no whole number of 64 bits is refused, never read as 0.
        {"build beyond 64 bits", with({{"/platforms/linux/build", json::parse("1000000000000000000000000000000")}}),
         "CHECK_FAILED", false},
        {"build above int64", with({{"/platforms/linux/build", UINT64_MAX}}), "CHECK_FAILED", false},
        {"build with a fraction", with({{"/platforms/linux/build", 300000000000.5}}), "CHECK_FAILED", false},
        {"build as text", with({{"/platforms/linux/build", "300000000000"}}), "CHECK_FAILED", false},
        {"no build", with({{"/platforms/linux/build", nullptr}}), "CHECK_FAILED", false},
        {"build at the int64 top", with({{"/platforms/linux/build", INT64_MAX}}), "UPDATE_AVAILABLE", true},
    };
    for (const Case& c : cases) {
        Rig r;
        json prefs = c.extra_prefs;
        // Long overdue, so the check runs on the first advance instead of after 30 seconds.
        prefs["MirvelNextCheckAt"] = 1;
        std::ofstream(r.dir / "state" / "prefs.json") << prefs.dump();
        r.make(r.config());
        json signed_manifest = keys().sign(c.manifest);
        // Changed after signing: the manifest stays well formed and only the signature no longer
        // matches it.
        if (c.tamper) signed_manifest["platforms"]["linux"]["notes_url"] = "https://example/notez";
        r.answers[kManifestUrl] = signed_manifest;
        r.updater->start("");
        r.queue->advance();
        EXPECT_EQ(r.prefs().value("MirvelLastCheckResult", ""), c.result) << c.label;
        EXPECT_EQ(r.updater->status()["update_available"], c.pending) << c.label;
        if (c.pending) {
            EXPECT_EQ(r.prefs()["MirvelPendingVersion"], "9.0.0") << c.label;
            EXPECT_EQ(r.prefs()["MirvelPendingPackageSize"], static_cast<int64_t>(kPackage.size())) << c.label;
            EXPECT_EQ(r.prefs()["MirvelPendingNotes"], "https://example/notes") << c.label;
        }
    }
}

TEST(UpdaterCheckTest, ARolloutMissClearsAnEarlierOffer) {
    // A share of 1 % misses for most installations: find one that misses.
    Rig r;
    json m = offer();
    m["platforms"]["linux"]["rollout_percent"] = 1;
    // The first round serves the offer without a rollout share, so there is a pending update for
    // the second round to clear.
    r.serve(offer());
    r.updater->start("");
    r.queue->advance(std::chrono::seconds(30));
    ASSERT_EQ(r.updater->status()["update_available"], true);
    const std::string id = r.prefs()["MirvelInstallID"];
    EXPECT_EQ(id.size(), 36u);
    // The install id differs from run to run, and with a share of 1 % bucket 0 is the one that
    // gets the offer. An id landing there would make the expectations below wrong, so the test is
    // skipped.
    if (rollout_bucket(id, 300000000000) == 0) GTEST_SKIP() << "this installation is in the 1 %";
    r.serve(m);
    r.queue->advance(std::chrono::hours(24));
    EXPECT_EQ(r.prefs()["MirvelLastCheckResult"], "NOT_IN_ROLLOUT");
    EXPECT_EQ(r.updater->status()["update_available"], false);
}

TEST(UpdaterCheckTest, FailuresRetryLaterEachTimeAndManualChecksCoolDown) {
    Rig r;
    std::ofstream(r.dir / "state" / "prefs.json") << R"({"MirvelNextCheckAt": 1})";
    r.make(r.config());
    r.updater->start("");
    std::vector<double> delays;
    for (int i = 0; i < 3; ++i) {
        // The first check is already due; after that the clock moves by exactly the delay the
        // previous failure asked for, so each round runs one more check.
        r.queue->advance(std::chrono::seconds(i == 0 ? 0 : static_cast<int>(delays.back())));
        delays.push_back(r.prefs()["MirvelNextCheckAt"].get<double>() - r.now());
    }
    // No answer was set, so each check fails, and the wait grows from one minute to ten and then
    // to an hour.
    EXPECT_EQ(delays, (std::vector<double>{60, 600, 3600}));
    EXPECT_EQ(r.fetches[kManifestUrl], 6);  // each check reads twice
    EXPECT_EQ(r.prefs()["MirvelCheckFailures"], 3);

    r.serve(offer());
    r.updater->check_now(r.keep());
    r.queue->advance();
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0]["code"], "CHECKED");
    EXPECT_EQ(r.replies[0]["last_result"], "UPDATE_AVAILABLE");
    EXPECT_EQ(r.replies[0]["update_available"], true);
    // One successful check resets the count, so a later failure starts again from the shortest
    // delay.
    EXPECT_EQ(r.prefs()["MirvelCheckFailures"], 0);
    r.queue->advance(std::chrono::minutes(5));
    r.updater->check_now(r.keep());
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[1]["code"], "COOLDOWN");
    // Five minutes after a manual check 300 seconds are left, which makes the cooldown ten
    // minutes. The refusal is answered at once, without running the queue.
    EXPECT_EQ(r.replies[1]["retry_after"], 300);
}

TEST(UpdaterCheckTest, UnconfiguredAndPaused) {
    Rig r;
    UpdaterConfig c = r.config();
    // An empty manifest URL turns the updater off: the status reports it as not enabled and a
    // manual check is refused.
    c.manifest_url.clear();
    r.make(c);
    r.updater->check_now(r.keep());
    EXPECT_EQ(r.updater->status()["enabled"], false);
    std::ofstream(r.dir / "state" / "prefs.json") << R"({"MirvelUpdatePaused": true})";
    r.make(r.config());
    r.updater->check_now(r.keep());
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[0]["code"], "NOT_CONFIGURED");
    EXPECT_EQ(r.replies[1]["code"], "PAUSED");
    for (const auto& reply : r.replies) EXPECT_EQ(reply["ok"], false);
}

TEST(UpdaterPrefetchTest, FileNames) {
    // The name is version, build and the last part of the URL path. The query is dropped, escapes
    // are decoded, and characters such as a space, a slash or a stray percent sign become
    // underscores: "pkg%20v2.bin" gives "pkg_v2.bin". An empty last part or ".." falls back to
    // "update-package", and an empty version to "0.0.0".
    const std::vector<std::tuple<std::string, int64_t, std::string, std::string>> cases = {
        {"1.2.0", 7, "https://h/a/pkg%20v2.bin", "1.2.0-7-pkg_v2.bin"},
        {"../x", 1, "https://h/p.bin?x=1", ".._x-1-p.bin"},
        {"", 0, "https://h/", "0.0.0-0-update-package"},
        {"1.0.0", 2, "https://h", "1.0.0-2-update-package"},
        {"1.0.0", 2, "https://h/%zz", "1.0.0-2-_zz"},
        {"1.0.0", 2, "https://h/..", "1.0.0-2-update-package"},
    };
    for (const auto& [version, build, url, name] : cases) EXPECT_EQ(package_file_name(version, build, url), name) << url;
}

// A prefetch rig: the package served over HTTPS.
struct PrefetchRig : Rig {
    mirvel::test::LocalWebServer site;
    PrefetchRig() {
        // The local server has its own certificate authority, which the download must be told
        // about for the HTTPS connection to be accepted.
        const std::string ca = site.ca_file().string();
        download = [ca](const std::string& url, const fs::path& file, int64_t max_bytes,
                        const std::function<void(int64_t, int64_t)>& p, const std::atomic<bool>* cancel) {
            FetchOptions o;
            o.ca_file = ca;
            return download_to_file(url, file, o, p, cancel, max_bytes);
        };
        // Makes the first check due at once and records that the prefetch notice was acknowledged;
        // without that the updater would stop at "needs_consent". The second `make` is what loads
        // these values.
        std::ofstream(dir / "state" / "prefs.json") << R"({"MirvelNextCheckAt": 1, "MirvelPrefetchNoticeAcked": true})";
        make(config());
    }
    std::string state() { return updater->status()["prefetch_state"]; }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        std::error_code ec;
        // Passing an error code turns a missing folder into an empty list. Directory order is
        // unspecified, hence the sort below.
        for (const auto& e : fs::directory_iterator(dir / "state" / "updates", ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(UpdaterPrefetchTest, VerifiedDownloadAndRefusals) {
    struct Case {
        const char* label;
        std::string served;
        std::string sha256;  // empty: the right one
        std::string state;
        std::string message_part;
    };
    std::string upper = sha256_hex(kPackage);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each bad row trips a different check. The body cut by one byte fails on size, the one with a
    // byte too many is stopped at the limit, and the row of x characters has the right length, so
    // only the digest can refuse it. The upper-case row shows that digests are compared without
    // regard to case.
    const std::vector<Case> cases = {
        {"good", kPackage, "", "done", "下载并校验通过"},
        {"upper-case digest", kPackage, upper, "done", "下载并校验通过"},
        {"shorter", kPackage.substr(1), "", "retrying", "安装包大小不符（应为 " + std::to_string(kPackage.size()) + " 字节，实际 " +
                                                       std::to_string(kPackage.size() - 1) + " 字节）"},
        // A longer body stops at the manifest's size.
        {"longer", kPackage + "x", "", "retrying",
         "内容超过预期的 " + std::to_string(kPackage.size()) + " 字节，已停止下载"},
        {"wrong digest", std::string(kPackage.size(), 'x'), "", "retrying", "安装包 SHA-256 校验失败"},
    };
    for (const Case& c : cases) {
        PrefetchRig r;
        r.site.put("/pkg.bin", c.served);
        json m = offer(r.site.url("/pkg.bin"));
        if (!c.sha256.empty()) m["platforms"]["linux"]["artifacts"]["executable"]["sha256"] = c.sha256;
        r.serve(m);
        r.updater->start("");
        // Both idle and running are passed through on the way, so neither may end the wait.
        ASSERT_TRUE(r.settle([&] { return r.state() != "running" && r.state() != "idle"; })) << c.label;
        const json s = r.updater->status();
        EXPECT_EQ(s["prefetch_state"], c.state) << c.label;
        EXPECT_NE(s["prefetch_message"].get<std::string>().find(c.message_part), std::string::npos) << c.label << s.dump();
        if (c.state == "done") {
            EXPECT_EQ(r.files(), std::vector<std::string>{"9.0.0-300000000000-pkg.bin"}) << c.label;
            EXPECT_EQ(s["prefetch_bytes"], static_cast<int64_t>(kPackage.size()));
        } else {
            EXPECT_TRUE(r.files().empty()) << c.label;  // no .part left
        }
    }
}

TEST(UpdaterPrefetchTest, ABodyLongerThanTheLimitIsCutBeforeItIsWrittenWhole) {
    mirvel::test::LocalWebServer site;
    // At 4 MiB the body is far larger than the limit, so a download that noticed the excess only
    // at the end would leave a file well above the allowed size.
    const std::string body(4 << 20, 'b');
    const int64_t limit = 100000;
    site.put("/sized.bin", body);
    site.put_unsized("/unsized.bin", body);
    // A body that stops exactly at the limit must pass, even though no length was announced
    // beforehand.
    site.put_unsized("/exact.bin", body.substr(0, limit));
    const struct {
        const char* label;
        const char* path;
        int64_t limit;
        bool refused;
        int64_t written_at_most;
    } cases[] = {
        {"announced longer: nothing written", "/sized.bin", limit, true, 0},
        {"longer without a length", "/unsized.bin", limit, true, limit},
        {"exactly the limit", "/exact.bin", limit, false, limit},
        {"no limit", "/unsized.bin", 0, false, static_cast<int64_t>(body.size())},
    };
    const fs::path dir = mirvel::test::temp_dir("download-limit");
    for (const auto& c : cases) {
        FetchOptions o;
        o.ca_file = site.ca_file().string();
        // The rows share one file name, so each download must start the file afresh; appending to
        // the previous row's bytes would break the exact sizes expected further down.
        const fs::path file = dir / "pkg.part";
        const std::string error = download_to_file(site.url(c.path), file, o, nullptr, nullptr, c.limit);
        if (c.refused) {
            EXPECT_EQ(error, "内容超过预期的 " + std::to_string(limit) + " 字节，已停止下载") << c.label;
            // `file_size` throws for a missing file, so a refused download is also expected to
            // leave the file in place for its caller to deal with.
            EXPECT_LE(static_cast<int64_t>(fs::file_size(file)), c.written_at_most) << c.label;
        } else {
            EXPECT_EQ(error, "") << c.label;
            EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), c.written_at_most) << c.label;
        }
    }
}

TEST(UpdaterPrefetchTest, RetriesTwiceThenFailsAndCancelStopsARetry) {
    PrefetchRig r;
    // Nothing is stored under this path on the server, so each attempt reaches it and fails.
    r.serve(offer(r.site.url("/missing.bin")));
    r.updater->start("");
    ASSERT_TRUE(r.settle([&] { return r.state() == "retrying"; }));
    // The message names the attempt that comes next, so after the first failure it speaks of the
    // second of three.
    EXPECT_NE(r.updater->status()["prefetch_message"].get<std::string>().find("（第 2/3 次）"), std::string::npos);
    r.queue->advance(std::chrono::seconds(60));
    // The state already reads "retrying" from the first failure. The attempt count is what shows
    // that the second one has finished.
    ASSERT_TRUE(r.settle([&] { return r.state() == "retrying" && r.prefs().value("MirvelPrefetchAttempts", 0) == 2; }));
    EXPECT_NE(r.updater->status()["prefetch_message"].get<std::string>().find("（第 3/3 次）"), std::string::npos);
    r.queue->advance(std::chrono::seconds(600));
    ASSERT_TRUE(r.settle([&] { return r.state() == "failed"; }));
    // One first try and two retries, after 60 and 600 seconds, and then no more.
    EXPECT_EQ(r.site.hits("/missing.bin"), 3);

    PrefetchRig c;
    c.serve(offer(c.site.url("/missing.bin")));
    c.updater->start("");
    ASSERT_TRUE(c.settle([&] { return c.state() == "retrying"; }));
    c.updater->cancel_prefetch(c.keep());
    c.queue->advance();
    ASSERT_EQ(c.replies.size(), 1u);
    EXPECT_EQ(c.replies[0]["code"], "CANCELED");
    // An hour covers both retry delays, so the single hit recorded below shows that the waiting
    // retry was withdrawn.
    c.queue->advance(std::chrono::hours(1));
    EXPECT_EQ(c.state(), "canceled");
    EXPECT_EQ(c.site.hits("/missing.bin"), 1);
    // Download-now starts it again.
    c.site.put("/missing.bin", kPackage);
    // A request by hand overrides the earlier cancellation, and the path now has a package behind
    // it.
    c.updater->download_now(c.keep());
    c.queue->advance();
    EXPECT_EQ(c.replies[1]["code"], "STARTED");
    ASSERT_TRUE(c.settle([&] { return c.state() == "done"; }));
}

TEST(UpdaterPrefetchTest, PlainHttpAndRedirectsToItAreRefused) {
    PrefetchRig r;
    mirvel::test::LocalWebServer plain(mirvel::test::LocalWebServer::Scheme::http);
    plain.put("/pkg.bin", kPackage);
    // The offer itself uses HTTPS; only the redirect leads to plain HTTP. Zero hits on the plain
    // server show that the hop was refused before a request was made to it.
    r.site.redirect("/hop.bin", plain.url("/pkg.bin"));
    r.serve(offer(r.site.url("/hop.bin")));
    r.updater->start("");
    ASSERT_TRUE(r.settle([&] { return r.state() == "retrying"; }));
    EXPECT_EQ(plain.hits("/pkg.bin"), 0);
    EXPECT_TRUE(r.files().empty());

    PrefetchRig h;
    h.serve(offer(plain.url("/pkg.bin")));
    h.updater->start("");
    h.queue->advance();
    // No thread has to be waited for: a plain HTTP address in the manifest is refused before a
    // download begins, and it goes straight to failed without retries.
    EXPECT_EQ(h.state(), "failed");
    EXPECT_EQ(plain.hits("/pkg.bin"), 0);
}

TEST(UpdaterPrefetchTest, ANewVersionDiscardsTheOldPackageAndConsentIsAsked) {
    PrefetchRig r;
    r.site.put("/pkg.bin", kPackage);
    r.serve(offer(r.site.url("/pkg.bin")));
    r.updater->start("");
    ASSERT_TRUE(r.settle([&] { return r.state() == "done"; }));
    json m = offer(r.site.url("/pkg.bin"));
    // Only the version changes, while build, URL and bytes stay the same, so the version alone is
    // enough to make the stored package outdated.
    m["platforms"]["linux"]["version"] = "9.0.1";
    r.serve(m);
    // With prefetch off the new version is not downloaded, which leaves the removal of the old
    // package visible as an empty folder.
    r.updater->set_options({{"prefetch", false}}, r.keep());
    r.queue->advance();
    r.queue->advance(std::chrono::hours(24));
    EXPECT_EQ(r.state(), "idle");
    EXPECT_TRUE(r.files().empty());
    EXPECT_EQ(r.prefs()["MirvelPrefetchVersion"], "9.0.1");

    // A plain rig has no acknowledged notice, so the updater finds the offer but asks first. The
    // empty download hook is not reached.
    Rig fresh;
    fresh.serve(offer());
    fresh.updater->start("");
    fresh.queue->advance(std::chrono::seconds(30));
    EXPECT_EQ(fresh.updater->status()["prefetch_state"], "needs_consent");
}

TEST(UpdaterOperationsTest, SkipOptionsResume) {
    Rig r;
    struct Case {
        json body;
        std::string code;
    };
    // The version must be non-blank text and days a whole number no greater than 30; a number sent
    // as text is refused rather than converted. The last row is accepted after trimming the
    // surrounding whitespace and gives no days, so the default of seven applies.
    const std::vector<Case> skips = {
        {{{"version", 1.2}}, "INVALID_ARGUMENT"}, {{{"version", " "}}, "INVALID_ARGUMENT"},
        {{{"version", "9.0.0"}, {"days", 7.5}}, "INVALID_ARGUMENT"}, {{{"version", "9.0.0"}, {"days", 31}}, "INVALID_ARGUMENT"},
        {{{"version", "9.0.0"}, {"days", "3"}}, "INVALID_ARGUMENT"}, {{{"version", " 9.0.0\n"}}, "SKIPPED"},
    };
    for (const Case& c : skips) {
        r.updater->skip(c.body, r.keep());
        EXPECT_EQ(r.replies.back()["code"], c.code) << c.body.dump();
        EXPECT_TRUE(r.replies.back().contains("status"));
    }
    EXPECT_EQ(r.prefs()["MirvelSkippedVersion"], "9.0.0");
    EXPECT_DOUBLE_EQ(r.prefs()["MirvelSkipUntil"].get<double>(), kStart + 7 * 86400);

    std::ofstream(r.dir / "state" / "prefs.json")
        << R"({"MirvelPendingMandatory": true, "MirvelPendingVersion": "9.0.0", "MirvelPrefetchNoticeAcked": true})";
    r.make(r.config());
    // The pending offer is mandatory, so skipping that version is refused. The same request for a
    // different version passes, here with the longest period allowed.
    r.updater->skip({{"version", "9.0.0"}}, r.keep());
    EXPECT_EQ(r.replies.back()["code"], "MANDATORY_UPDATE");
    r.updater->skip({{"version", "8.0.0"}, {"days", 30}}, r.keep());
    EXPECT_EQ(r.replies.back()["code"], "SKIPPED");

    r.updater->set_options({{"auto_check", "yes"}}, r.keep());
    EXPECT_EQ(r.replies.back()["code"], "INVALID_ARGUMENT");
    // An acknowledgement cannot be withdrawn: sending false is accepted as a request but changes
    // nothing.
    r.updater->set_options({{"ack_prefetch_notice", false}}, r.keep());
    r.queue->advance();
    EXPECT_EQ(r.replies.back()["code"], "UPDATED");
    EXPECT_EQ(r.prefs()["MirvelPrefetchNoticeAcked"], true);
    // An empty set of options is valid and answers the same as a real change.
    r.updater->set_options(json::object(), r.keep());
    r.queue->advance();
    EXPECT_EQ(r.replies.back()["code"], "UPDATED");

    r.updater->resume(r.keep());
    EXPECT_EQ(r.replies.back()["code"], "NOT_PAUSED");
    // `start` was not called in this test, so no timer exists, and none of the operations above
    // may have set one off.
    r.queue->advance(std::chrono::hours(1));
    EXPECT_EQ(r.fetches[kManifestUrl], 0);
}

TEST(UpdaterMessagesTest, OneCallbackEachAndStatusWithoutOk) {
    Rig r;
    std::vector<std::string> scripts;
    auto run = [&](const std::string& s) { scripts.push_back(s); };
    // Pairs each page message with the callback that answers it. The names do not follow from one
    // another: the cancel message, for one, answers through "mirvelUpdateCancelDone".
    const std::vector<std::pair<std::string, std::string>> table = {
        {"mirvelUpdateCheckNow", "mirvelUpdateCheckDone"},     {"mirvelUpdateStatus", "mirvelUpdateStatusDone"},
        {"mirvelUpdateSkip", "mirvelUpdateSkipDone"},           {"mirvelUpdateInstall", "mirvelUpdateInstallDone"},
        {"mirvelUpdateResume", "mirvelUpdateResumeDone"},       {"mirvelUpdateOptions", "mirvelUpdateOptionsDone"},
        {"mirvelUpdateDownload", "mirvelUpdateDownloadDone"},   {"mirvelUpdateCancelPrefetch", "mirvelUpdateCancelDone"},
        {"mirvelUpdateRollback", "mirvelUpdateRollbackDone"},
        {"mirvelUpdateOpenBackupFolder", "mirvelUpdateOpenBackupFolderDone"},
    };
    // Makes a newly added message fail here until it has a row in the table.
    EXPECT_EQ(update_message_names().size(), table.size());
    for (const auto& [name, callback] : table) {
        scripts.clear();
        // The body is an array where an object would be usual, so even a malformed request must
        // get exactly one answer.
        handle_update_message(*r.updater, name, json::array(), run);
        r.queue->advance();
        ASSERT_EQ(scripts.size(), 1u) << name;
        const std::string head = "window." + callback + " && window." + callback + "(";
        ASSERT_EQ(scripts[0].rfind(head, 0), 0u) << scripts[0];
        // Cuts off the guarded call in front and the last two characters behind, which leaves the
        // JSON argument.
        const json reply = json::parse(scripts[0].substr(head.size(), scripts[0].size() - head.size() - 2));
        EXPECT_EQ(reply.contains("ok"), name != "mirvelUpdateStatus") << name;
    }
    scripts.clear();
    // An unknown name is ignored without a callback, since there is no callback name to answer
    // through.
    handle_update_message(*r.updater, "mirvelUpdateEverything", json::object(), run);
    r.queue->advance();
    EXPECT_TRUE(scripts.empty());
}

// ---------------------------------------------------------------- scripts

struct ScriptRun {
    // The apostrophe and spaces are deliberate: a path that the scripts fail to quote would break
    // them.
    fs::path dir = mirvel::test::temp_dir("update-script") / "it's a dir";
    fs::path current = dir / "bin" / "mirvel inventory";
    fs::path log = dir / "install.log";
    ScriptRun() {
        fs::create_directories(current.parent_path());
        write(current, "#!/bin/sh\necho old \"$@\" > \"$(dirname \"$0\")/ran.tmp\" && mv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran\"\n");
    }
    static void write(const fs::path& p, const std::string& text) {
        // The temporary stream closes at the end of this statement. A file still open for writing
        // could not be executed.
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), 0755);
    }
    // A process id that has just ended.
    static pid_t gone() {
        const pid_t pid = ::fork();
        if (pid == 0) _exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }
    // Runs the text as a script and waits for it. Returns its exit code, 127 if the shell could
    // not be started, or -1 if a signal ended it.
    int run(const std::string& text) {
        const fs::path script = dir / "s.sh";
        std::ofstream(script) << text;
        // Built before the fork, so that the child does nothing but exec.
        std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str()), nullptr};
        const pid_t child = ::fork();
        if (child == 0) {
            ::execv("/bin/sh", argv.data());
            _exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The restarted program may write its note after the script has returned, so this polls for
    // the file. If none appears the result is empty and the caller's comparison fails.
    std::string ran() {
        mirvel::test::eventually([&] { return fs::exists(current.parent_path() / "ran"); });
        return read_file(current.parent_path() / "ran");
    }
};

TEST(UpdateScriptTest, InstallReplacesAndRestartsWithTheArguments) {
    ScriptRun s;
    const fs::path copy = s.current.parent_path() / ".mirvel inventory.new";
    ScriptRun::write(copy, "#!/bin/sh\necho new \"$@\" > \"$(dirname \"$0\")/ran.tmp\" && mv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran\"\n");
    // On success the staged copy has taken the place of the current program and is gone from its
    // own path, and the new program has been started with the given arguments.
    EXPECT_EQ(s.run(install_script(s.current, copy, s.log, ScriptRun::gone(), {"--data", "/tmp/a b"}, s.dir)), 0) << read_file(s.log);
    EXPECT_EQ(s.ran(), "new --data /tmp/a b\n");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_NE(read_file(s.log).find("安装完成"), std::string::npos);
}

TEST(UpdateScriptTest, AProcessThatNeverEndsChangesNothing) {
    ScriptRun s;
    const fs::path copy = s.current.parent_path() / ".new";
    // Not a runnable program, because this copy must be discarded without being started.
    ScriptRun::write(copy, "new");
    // Passes the test's own id, which cannot end while the script runs, and a small limit of 2 to
    // keep the wait short. The script must then give up with exit code 1.
    EXPECT_EQ(s.run(install_script(s.current, copy, s.log, ::getpid(), {}, s.dir, 2)), 1);
    EXPECT_NE(read_file(s.current).find("echo old"), std::string::npos);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_NE(read_file(s.log).find("等待超时"), std::string::npos);
}

TEST(UpdateScriptTest, RollbackRestoresTheOldBytesAndAFailedCopyKeepsTheCurrent) {
    ScriptRun s;
    const fs::path previous = s.dir / "previous";
    ScriptRun::write(previous, "#!/bin/sh\necho previous \"$@\" > \"$(dirname \"$0\")/ran.tmp\" && mv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran\"\n");
    // The apostrophe in the argument checks the quoting of arguments, as the folder name does for
    // paths.
    EXPECT_EQ(s.run(rollback_script(s.current, previous, s.log, ScriptRun::gone(), {"x'y"}, s.dir)), 0) << read_file(s.log);
    EXPECT_EQ(s.ran(), "previous x'y\n");
    EXPECT_FALSE(fs::exists(previous));

    ScriptRun t;
    // With no old version to copy, the script reports failure but still starts the current program
    // again, so the user is not left without one.
    EXPECT_EQ(t.run(rollback_script(t.current, t.dir / "missing", t.log, ScriptRun::gone(), {}, t.dir)), 1);
    EXPECT_EQ(t.ran(), "old\n");
    EXPECT_NE(read_file(t.log).find("复制旧版本失败"), std::string::npos);
}

TEST(UpdateScriptTest, OnlyTheUsersOwnExecutableIsReplaced) {
    ScriptRun s;
    // Two things are required: the program lies under the given home, and its folder belongs to
    // the user and can be written.
    EXPECT_TRUE(user_owned_install(s.current, s.dir.parent_path()));
    EXPECT_FALSE(user_owned_install(s.current, s.dir / "elsewhere"));
    EXPECT_FALSE(user_owned_install("/usr/bin/env", s.dir));
    // Another owner's folder under the home.
    const fs::path other = s.dir / "other";
    fs::create_directories(other);
    ScriptRun::write(other / "mirvel-inventory", "x");
    // Changing the owner works only with enough privilege. Otherwise the folder is made read-only
    // instead, which must lead to the same refusal.
    if (::chown(other.c_str(), 65534, 65534) == 0) {
        EXPECT_FALSE(user_owned_install(other / "mirvel-inventory", s.dir.parent_path()));
    } else {
        ::chmod(other.c_str(), 0555);
        EXPECT_FALSE(user_owned_install(other / "mirvel-inventory", s.dir.parent_path()));
    }
}

TEST(UpdaterOperationsTest, InstallVerifiesRunsAndReplacesTheUsersExecutable) {
    PrefetchRig r;
    const fs::path home = r.dir / "home's dir";
    const fs::path exe = home / ".local" / "bin" / "mirvel inventory";
    fs::create_directories(exe.parent_path());
    ScriptRun::write(exe, "#!/bin/sh\necho old\n");
    UpdaterConfig c = r.config();
    c.executable = exe;
    c.home = home;
    c.arguments = {"--data", "/tmp/a b"};
    c.working_dir = r.dir;
    // Saved as the previous schema when installing; a later rollback compares it with the schema
    // the server reports.
    c.schema_version = 42;
    r.make(c);
    r.site.put("/pkg.bin", kPackage);
    r.serve(offer(r.site.url("/pkg.bin")));
    r.updater->check_now(r.keep());
    r.queue->advance();
    ASSERT_EQ(r.replies.at(0)["code"], "CHECKED");
    // No download yet: install fetches the package itself.
    r.updater->install(r.keep());
    r.queue->advance();
    ASSERT_EQ(r.replies.size(), 2u);
    // The reply comes before the replacement is finished, since the script does its work after the
    // program has quit. That is why the test waits for the "restarted" note further down before it
    // looks at the executable.
    EXPECT_EQ(r.replies[1], (json{{"ok", true}, {"code", "OPENED"}, {"message", "正在退出并安装新版本，完成后会自动重新打开。"}}));
    EXPECT_EQ(r.quits, 1);
    EXPECT_EQ(r.prefs()["MirvelPreviousSchema"], 42);
    // Recorded before the restart, so the first launch of the new build already counts as one
    // under validation.
    EXPECT_EQ(r.prefs()["MirvelValidatingBuild"], 300000000000);
    // The old program is kept byte for byte, because a rollback restores from this copy.
    EXPECT_EQ(read_file(r.dir / "state" / "previous" / "mirvel-inventory"), "#!/bin/sh\necho old\n");
    ASSERT_TRUE(mirvel::test::eventually([&] { return fs::exists(exe.parent_path() / "restarted"); }))
        << read_file(r.dir / "state" / "previous" / "install.log");
    EXPECT_EQ(read_file(exe), kPackage);
    EXPECT_EQ(read_file(exe.parent_path() / "restarted"), "--data /tmp/a b\n");
    for (const auto& e : fs::directory_iterator(exe.parent_path())) {
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // the staged copy is gone
    }
}

TEST(UpdaterOperationsTest, InstallRefusesAPackageThatDoesNotRunHere) {
    const fs::path notes = mirvel::test::temp_dir("version-run");
    const std::string sleeper_note = (notes / "sleeper").string();
    const struct {
        const char* label;
        // Each row prints something other than exactly "9.0.0" with success: extra words, a longer
        // number or a second line are not accepted, nor is the right text with a failing exit
        // code.
        std::string version_run;  // what the package does for --version
    } cases[] = {
        {"another version", "echo 8.0.0"},
        {"the version inside other text", "echo 'mirvel-inventory 9.0.0'"},
        {"a version that merely contains it", "echo 19.0.0"},
        {"a second line after it", "printf '9.0.0\\nready\\n'"},
        {"fails", "echo 9.0.0; exit 1"},
        // What it starts in the background is ended with it.
        {"leaves a sleeper behind", "sleep 300 >/dev/null 2>&1 & echo $! > '" + sleeper_note + "'; echo 8.0.0"},
    };
    for (const auto& c : cases) {
        PrefetchRig r;
        const fs::path exe = r.dir / "home" / "mirvel-inventory";
        fs::create_directories(exe.parent_path());
        ScriptRun::write(exe, "old");
        UpdaterConfig config = r.config();
        config.executable = exe;
        config.home = r.dir / "home";
        r.make(config);
        const std::string wrong = "#!/bin/sh\n" + c.version_run + "\n";
        r.site.put("/pkg.bin", wrong);
        json m = offer(r.site.url("/pkg.bin"));
        // Digest and size are taken from the altered package, so it passes verification and only
        // the `--version` run is left to refuse it.
        m["platforms"]["linux"]["artifacts"]["executable"]["sha256"] = sha256_hex(wrong);
        m["platforms"]["linux"]["artifacts"]["executable"]["size"] = static_cast<int64_t>(wrong.size());
        r.serve(m);
        r.updater->check_now(r.keep());
        r.queue->advance();
        r.updater->install(r.keep());
        r.queue->advance();
        ASSERT_EQ(r.replies.size(), 2u) << c.label;
        EXPECT_EQ(r.replies[1]["code"], "UNAVAILABLE") << c.label;
        EXPECT_EQ(r.replies[1]["message"], "新版本程序无法在本机运行，请手动下载安装") << c.label;
        EXPECT_EQ(r.quits, 0) << c.label;
        EXPECT_EQ(read_file(exe), "old") << c.label;
    }
    const pid_t sleeper = static_cast<pid_t>(std::atol(read_file(sleeper_note).c_str()));
    // An unreadable or empty note converts to 0, which would mean the sleeper was never started.
    // It also keeps the kill below away from 0, which would signal the test's own process group.
    ASSERT_GT(sleeper, 1);
    std::string stat = read_file("/proc/" + std::to_string(sleeper) + "/stat");
    // The process name in `/proc/<pid>/stat` stands in parentheses and may contain some itself, so
    // the state letter is found two characters after the last closing one.
    const size_t close = stat.rfind(')');
    // An empty read means the process is gone, and Z means it has ended but is not reaped yet.
    // Both count as ended.
    const bool running = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    EXPECT_FALSE(running) << stat;
    // Keeps a failed run from leaving a process asleep for five minutes.
    if (running) ::kill(sleeper, SIGKILL);
}

TEST(UpdaterOperationsTest, RollbackRefusesANewerSchemaAndOtherwiseRestoresTheCopy) {
    struct Case {
        int64_t server_schema;
        std::string code;
    };
    // The saved previous schema is 40. A server at 41 has moved past what the old version can
    // open, so the rollback is refused; an equal 40 is allowed.
    for (const Case& c : {Case{41, "SCHEMA_NEWER"}, Case{40, "ROLLING_BACK"}}) {
        Rig r;
        const fs::path home = r.dir / "home";
        const fs::path exe = home / "bin" / "mirvel-inventory";
        fs::create_directories(exe.parent_path());
        ScriptRun::write(exe, "#!/bin/sh\necho new\n");
        fs::create_directories(r.dir / "state" / "previous");
        ScriptRun::write(r.dir / "state" / "previous" / "mirvel-inventory",
                         "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/restarted.tmp\" && mv \"$(dirname \"$0\")/restarted.tmp\" \"$(dirname \"$0\")/restarted\"\n");
        // Rollback is offered only in recovery, so the prefs describe an updater that has already
        // given up on the new build.
        std::ofstream(r.dir / "state" / "prefs.json")
            << json{{"MirvelUpdateRecoveryRequired", true}, {"MirvelUpdatePaused", true}, {"MirvelPreviousSchema", 40},
                    {"MirvelValidatingBuild", 5}}.dump();
        UpdaterConfig cfg = r.config();
        cfg.executable = exe;
        cfg.home = home;
        cfg.arguments = {"--data", "d"};
        r.make(cfg);
        // The schema is read through the same fetch hook as the manifest, from the health address
        // under the base passed to `start`.
        r.answers[std::string(kHealthBase) + "/api/health"] = json{{"schema_version", c.server_schema}};
        r.updater->start(kHealthBase);
        r.updater->rollback(r.keep());
        r.queue->advance();
        ASSERT_FALSE(r.replies.empty());
        EXPECT_EQ(r.replies.back()["code"], c.code);
        if (c.code == "ROLLING_BACK") {
            EXPECT_EQ(r.quits, 1);
            EXPECT_EQ(r.updater->status()["recovery_required"], false);
            // The restored program must not start out as a build under validation, so the mark is
            // removed along with the recovery state.
            EXPECT_FALSE(r.prefs().contains("MirvelValidatingBuild"));
            ASSERT_TRUE(mirvel::test::eventually([&] { return fs::exists(exe.parent_path() / "restarted"); }));
            EXPECT_EQ(read_file(exe.parent_path() / "restarted"), "--data d\n");
        } else {
            EXPECT_EQ(r.replies.back()["message"],
                      "数据库已被新版本升级，旧版本无法打开，不能回退；请继续使用当前版本，或先用升级前备份恢复");
            EXPECT_EQ(r.quits, 0);
            // A refusal leaves the current program's bytes alone and does not ask it to quit.
            EXPECT_EQ(read_file(exe), "#!/bin/sh\necho new\n");
        }
    }
}

TEST(UpdaterOperationsTest, InstallAnswersUnavailableForASystemInstall) {
    Rig r;
    // A newer build with a version and a package address is pending, so the refusal can only come
    // from where the executable lies.
    std::ofstream(r.dir / "state" / "prefs.json")
        << json{{"MirvelPendingBuild", current_build_number() + 1}, {"MirvelPendingVersion", "9.0.0"},
                {"MirvelPendingPackageURL", "https://h/p"}}.dump();
    UpdaterConfig c = r.config();
    c.executable = "/usr/bin/env";
    c.home = r.dir;
    r.make(c);
    r.updater->install(r.keep());
    r.queue->advance();
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], (json{{"ok", false}, {"code", "UNAVAILABLE"}, {"message", "程序由系统安装，请用系统的软件包管理器升级"}}));
    // The prefs hold no recovery state, and that is reported even though this install could not be
    // replaced either.
    r.updater->rollback(r.keep());
    r.queue->advance();
    EXPECT_EQ(r.replies[1]["code"], "NOT_RECOVERY");
}

} // namespace
} // namespace mirvel::desktop
