// GET /api/update/check on the real server: the public question other
// installations ask.
#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/test_server.h"
#include "update/verifier.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

using nlohmann::json;

// Leaves out build and install_id so that each caller can append its own. The request stands for a
// macOS client at version 1.0.2 on database schema 39.
const std::string kAsk = "/api/update/check?current_version=1.0.2&channel=stable&platform=macos&schema_version=39";

TEST(CheckRoute, QueryRules) {
    test::TestServer server;
    test::ApiClient anyone(server);
    // Rows differ from a good query in one or two places. 99999999999999999999 does not fit in 64
    // bits, and 4294967335 is 2^32 + 39, which would pass as 39 if it were cut to 32 bits. The
    // accepted rows fix how lenient number reading is: build=12abc passes on its leading digits,
    // %201 decodes to a space and 1, and %2B39 to +39. An api_version that is no number does not
    // spoil the query.
    const struct {
        const char* query;
        int status;
    } cases[] = {
        {"current_version=1.0.2&build=abc&channel=stable&platform=macos&schema_version=39", 400},
        {"current_version=1.0.2&build=0&channel=stable&platform=macos&schema_version=39", 400},
        {"current_version=1.0.2&build=-5&channel=stable&platform=macos&schema_version=39", 400},
        {"current_version=1.0.2&build=99999999999999999999&channel=stable&platform=macos&schema_version=39", 400},
        {"current_version=&build=1&channel=stable&platform=macos&schema_version=39", 400},
        {"current_version=1.0.2&build=1&platform=macos&schema_version=39", 400},
        {"current_version=1.0.2&build=1&channel=stable&schema_version=39", 400},
        {"current_version=1.0.2&build=1&channel=stable&platform=macos", 400},
        {"current_version=1.0.2&build=1&channel=stable&platform=macos&schema_version=x", 400},
        {"current_version=1.0.2&build=1&channel=stable&platform=macos&schema_version=4294967335", 400},
        {"current_version=1.0.2&build=12abc&channel=stable&platform=macos&schema_version=39", 200},
        {"current_version=1.0.2&build=%201&channel=stable&platform=macos&schema_version=%2B39", 200},
        {"current_version=1.0.2&build=1&channel=stable&platform=macos&schema_version=39&api_version=abc", 200},
    };
    for (const auto& c : cases) {
        const test::HttpResult r = anyone.get(std::string("/api/update/check?") + c.query);
        EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
        // A missing parameter and a malformed one give the same code and message, so the answer
        // does not tell which was at fault. This server has no manifest, so the 400 also shows
        // that the query is judged even when there is nothing to offer.
        if (c.status == 400) {
            test::expect_envelope(r, 400, "UPDATE_QUERY_INVALID", "需要 current_version、build、channel、platform、schema_version");
        }
    }
}

// Having no manifest is a normal answer, 200 with ok true, not an error. The body is compared as
// text, so a member added, renamed or reordered fails here.
TEST(CheckRoute, NothingConfigured) {
    test::TestServer server;
    test::ApiClient anyone(server);
    const test::HttpResult r = anyone.get(kAsk + "&build=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"code":"UPDATE_NOT_CONFIGURED","configured":false,"latest":null,"message":"未配置更新清单（[update] manifest_file / manifest_url）","ok":true,"update_available":false})");
}

// Runs the route against a manifest signed with the test key. A test publishes first, then starts
// the server, and may publish again while it runs: the next request answers from the new file.
class CheckRouteSigned : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, but the verifier cache lives outside it and has to
    // be emptied by hand.
    void SetUp() override {
        clear_verifier_cache();
        dir_ = test::temp_dir("check-route");
        manifest_ = dir_ / "manifest.json";
    }

    void publish(const json& m) { test::write_signed(manifest_, m); }

    // The test owns the returned server. The lambda holds its own copy of the path, so it depends
    // on neither the fixture nor this function's locals.
    std::unique_ptr<test::TestServer> start() {
        test::TestServerOptions options;
        const std::string path = manifest_.string();
        options.configure = [path](ServerInfo& info) {
            info.manifest_file = path;
            info.public_key_file = test::test_keys().public_key.string();
            info.verifier_python = test::python();
            info.verifier_script = test::update_tool().string();
            info.min_supported_version = "1.0.0";
        };
        return std::make_unique<test::TestServer>(options);
    }

    // The base manifest is for linux while kAsk asks for macos, hence the changed platform. At 50
    // percent some install ids are in the rollout and others are not.
    static json macos_manifest() {
        json m = test::base_manifest();
        m["platform"] = "macos";
        m["rollout_percent"] = 50;
        m["release_notes_url"] = "https://example.invalid/notes";
        return m;
    }

    std::filesystem::path dir_, manifest_;
};

TEST_F(CheckRouteSigned, RolloutBucketsAndMandatory) {
    publish(macos_manifest());
    auto server = start();
    test::ApiClient anyone(*server);
    const struct {
        const char* id;
        const char* code;
    } cases[] = {{"probe-c", "UPDATE_AVAILABLE"}, {"B", "NOT_IN_ROLLOUT"}, {"probe-a", "NOT_IN_ROLLOUT"}};
    for (const auto& c : cases) {
        // The client's build is one below the published 202611190002, so only the rollout can
        // withhold the update.
        const test::HttpResult r = anyone.get(kAsk + "&build=202611190001&install_id=" + c.id);
        ASSERT_EQ(r.status, 200) << r.body;
        const json j = r.json();
        EXPECT_EQ(j["code"], c.code) << c.id;
        EXPECT_EQ(j["check_after_seconds"], 86400);
        EXPECT_EQ(j["server_version"], "1.0.2");
        EXPECT_EQ(j["api_version"], 1);
        EXPECT_EQ(j["min_supported_version"], "1.0.0");
        // j is const, and nlohmann's const operator[] has no defined result for an absent key, so
        // these lines need the members to be sent as null, not left out.
        EXPECT_TRUE(j["intermediate"].is_null());
        EXPECT_TRUE(j["mandatory_reason"].is_null());
        if (std::string(c.code) == "UPDATE_AVAILABLE") {
            EXPECT_EQ(j["update_available"], true);
            EXPECT_EQ(j["latest"],
                      json({{"build", 202611190002LL}, {"mandatory", false}, {"mandatory_deadline", nullptr},
                            {"published_at", "2026-11-19T00:00:00Z"},
                            {"release_notes_url", "https://example.invalid/notes"}, {"sha256", std::string(64, 'a')},
                            {"size", 4}, {"url", "https://127.0.0.1/pkg/mirvel-inventory.bin"}, {"version", "1.0.3"}}));
        } else {
            EXPECT_EQ(j["update_available"], false);
            EXPECT_TRUE(j["latest"].is_null());
        }
    }

    json mandatory = macos_manifest();
    mandatory["mandatory"] = true;
    mandatory["mandatory_reason"] = "SECURITY";
    mandatory["mandatory_deadline"] = "2026-12-01T00:00:00Z";
    publish(mandatory);
    // The code column is ignored here: a mandatory update passes over the rollout, so B and
    // probe-a, turned away above, now get it too.
    for (const auto& c : cases) {
        const json j = anyone.get(kAsk + "&build=202611190001&install_id=" + c.id).json();
        EXPECT_EQ(j["code"], "UPDATE_REQUIRED") << c.id;
        EXPECT_EQ(j["mandatory"], true);
        EXPECT_EQ(j["mandatory_reason"], "SECURITY");
        EXPECT_EQ(j["latest"]["mandatory_deadline"], "2026-12-01T00:00:00Z");
    }

    // One byte changed after signing.
    std::string text = test::read_file(manifest_);
    // Both words have eight letters, so the file stays well-formed JSON of the same length and
    // only the signature stops matching.
    text.replace(text.find("SECURITY"), 8, "PROTOCOL");
    test::write_file(manifest_, text);
    const test::HttpResult refused = anyone.get(kAsk + "&build=202611190001&install_id=probe-c");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json()["code"], "UPDATE_SIGNATURE_INVALID");
}

// The client's schema 39 is below schema_min 41, and the upgrade path offers a step at 40. Without
// os_version the OS answer comes first, although the schema falls short as well. With 13.1 against
// 13.0 the OS passes, and the client is sent to the step at 40 while latest stays null.
TEST_F(CheckRouteSigned, OsAndIntermediate) {
    json m = macos_manifest();
    m["min_os"] = "13.0";
    m["schema_min"] = 41;
    m["upgrade_path"] = json::array({{{"schema", 40}, {"version", "1.0.2"}, {"build", 202611180001LL}}});
    publish(m);
    auto server = start();
    test::ApiClient anyone(*server);
    EXPECT_EQ(anyone.get(kAsk + "&build=1").json()["code"], "OS_UNSUPPORTED");
    const json j = anyone.get(kAsk + "&build=1&os_version=13.1").json();
    EXPECT_EQ(j["code"], "INTERMEDIATE_REQUIRED");
    EXPECT_EQ(j["intermediate"], json({{"build", 202611180001LL}, {"schema", 40}, {"version", "1.0.2"}}));
    EXPECT_TRUE(j["latest"].is_null());
}

} // namespace
} // namespace mirvel
