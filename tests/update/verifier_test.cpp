// The external verifier's answers mapped to codes, with /bin/sh stand-ins
// for the configured script, and the in-process remembering of its runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/paths.h"
#include "update/update_check.h"
#include "update/verifier.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

// Gives each test a manifest, a key file and a shell script that plays the verifier. The script
// logs its runs to a file, which lets tests tell a remembered answer from a new run.
class VerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The memory of earlier runs belongs to the process and not to the fixture, so it has to
        // be emptied for each test.
        clear_verifier_cache();
        dir_ = test::temp_dir("verifier");
        manifest_ = dir_ / "manifest.json";
        test::write_file(manifest_, "{}");
        key_ = dir_ / "key.pub";
        test::write_file(key_, "AAAA\n");
        counter_ = dir_ / "runs";
    }

    // A stand-in verifier run by /bin/sh: counts its runs, then `body`.
    UpdateSettings stub(const std::string& body) {
        const auto script = dir_ / "verify.sh";
        test::write_file(script, "echo run >> '" + counter_.string() + "'\n" + body + "\n");
        UpdateSettings s;
        s.manifest_file = manifest_.string();
        s.public_key_file = key_.string();
        // The interpreter is configurable, so putting the shell in Python's place is enough to run
        // the script.
        s.verifier_python = "/bin/sh";
        s.verifier_script = script.string();
        return s;
    }

    // Each run appends one line, so newlines are runs. Before the first run the file is missing
    // and reads as empty, which gives 0.
    int runs() const {
        const std::string text = test::read_file(counter_);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    std::filesystem::path dir_, manifest_, key_, counter_;
};

TEST_F(VerifierTest, AnswersMappedToCodes) {
    // The message takes the last line of output that isn't blank, trimmed: from "first", the
    // padded text and an empty line, the middle one is kept. With no output the exit code stands
    // in.
    const struct {
        const char* name;
        std::string body;
        bool ok;
        const char* code;
        const char* message;
    } cases[] = {
        {"exit 0", "exit 0", true, "", ""},
        {"two lines, exit 1", "echo first; echo '  签名不匹配  '; echo; exit 1", false, "UPDATE_SIGNATURE_INVALID",
         "更新清单签名校验失败：签名不匹配"},
        {"silent exit 3", "exit 3", false, "UPDATE_SIGNATURE_INVALID", "更新清单签名校验失败：退出码 3（无输出）"},
    };
    for (const auto& c : cases) {
        // The cases share one manifest and key, so a remembered answer could otherwise stand in
        // for the new script.
        clear_verifier_cache();
        const UpdateSettings s = stub(c.body);
        UpdateCheckResult r;
        // A marker that shows whether the result was written to: success must leave the code as it
        // was.
        r.code = "KEPT";
        EXPECT_EQ(verify_manifest_signature(s, manifest_.string(), "", r), c.ok) << c.name;
        EXPECT_EQ(r.code, c.ok ? "KEPT" : c.code) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.message, c.message) << c.name;
        }
    }
}

// An interpreter that can't be started shows up as exit code 127 and is treated like any other
// failing exit. A missing script or key, tested below, is noticed beforehand and gets
// UPDATE_VERIFY_UNAVAILABLE.
TEST_F(VerifierTest, NoInterpreterIsARefusalNotUnavailable) {
    UpdateSettings s = stub("exit 0");
    s.verifier_python = "mirvel-no-such-python";
    UpdateCheckResult r;
    EXPECT_FALSE(verify_manifest_signature(s, manifest_.string(), "", r));
    EXPECT_EQ(r.code, "UPDATE_SIGNATURE_INVALID");
    EXPECT_EQ(r.message, "更新清单签名校验失败：退出码 127（无输出）");
}

TEST_F(VerifierTest, ConfigurationRefusals) {
    const struct {
        const char* name;
        std::function<void(UpdateSettings&)> change;
        const char* code;
        const char* message;
    } cases[] = {
        {"no key configured", [](UpdateSettings& s) { s.public_key_file.clear(); }, "UPDATE_UNVERIFIED",
         "未配置更新公钥，拒绝使用未验签的清单"},
        {"key file missing", [&](UpdateSettings& s) { s.public_key_file = (dir_ / "nope.pub").string(); },
         "UPDATE_VERIFY_UNAVAILABLE", "验签工具或公钥不可用"},
        {"script missing", [&](UpdateSettings& s) { s.verifier_script = (dir_ / "nope.py").string(); },
         "UPDATE_VERIFY_UNAVAILABLE", "验签工具或公钥不可用"},
    };
    for (const auto& c : cases) {
        // Starts from settings that would be accepted and then breaks one of them, so the refusal
        // can be put down to that change.
        UpdateSettings s = stub("exit 0");
        c.change(s);
        UpdateCheckResult r;
        EXPECT_FALSE(verify_manifest_signature(s, manifest_.string(), "", r)) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
    // All three are refused before the verifier is started.
    EXPECT_EQ(runs(), 0);
}

TEST_F(VerifierTest, TimeLimit) {
    // With exec, sleep takes over the shell's process, so ending that process at the limit leaves
    // no sleeping child behind.
    UpdateSettings s = stub("exec sleep 30");
    s.verifier_time_limit = std::chrono::milliseconds(200);
    UpdateCheckResult r;
    EXPECT_FALSE(verify_manifest_signature(s, manifest_.string(), "", r));
    EXPECT_EQ(r.code, "UPDATE_VERIFY_UNAVAILABLE");
    EXPECT_EQ(r.message, "验签工具超时");
    // A run that timed out is not remembered.
    s = stub("exit 0");
    UpdateCheckResult again;
    EXPECT_TRUE(verify_manifest_signature(s, manifest_.string(), "", again));
}

// A refusal is remembered like a success would be: three calls with unchanged files cost one run.
TEST_F(VerifierTest, UnchangedFilesStartNoSecondRun) {
    const UpdateSettings s = stub("exit 1");
    for (int i = 0; i < 3; ++i) {
        UpdateCheckResult r;
        EXPECT_FALSE(verify_manifest_signature(s, manifest_.string(), "", r));
        EXPECT_EQ(r.code, "UPDATE_SIGNATURE_INVALID");
    }
    EXPECT_EQ(runs(), 1);

    // Touching the manifest (a new modification time) runs it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The bytes are the same as before, so the new modification time alone causes the run. The
    // pause above makes sure the two times differ.
    test::write_file(manifest_, "{}");
    UpdateCheckResult r;
    EXPECT_FALSE(verify_manifest_signature(s, manifest_.string(), "", r));
    EXPECT_EQ(runs(), 2);

    // A package makes another identity.
    const auto package = dir_ / "pkg.bin";
    test::write_file(package, "x");
    // The first call runs the script, since a check with a package is remembered separately; the
    // second is answered from memory. That takes the count from 2 to 3.
    verify_package(s, manifest_.string(), package.string());
    verify_package(s, manifest_.string(), package.string());
    EXPECT_EQ(runs(), 3);
}

} // namespace
} // namespace mirvel
