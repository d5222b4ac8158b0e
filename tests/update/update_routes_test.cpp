// The status, download, cancel and install routes on the real server. No
// install here goes as far as replacing anything: the test program is the
// running executable (the end-to-end install runs in tests/update_install).
#include <gtest/gtest.h>

#include "http/roles.h"
#include "support/db_query.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "support/test_server.h"
#include "support/web_server.h"
#include "update/verifier.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks what an administrator sees with no manifest configured. Status still answers 200 and
// reports the problem in its members; up_to_date is null, meaning unknown, while update_available
// is plainly false.
TEST(UpdateRoutes, Unconfigured) {
    test::TestServer server;
    test::ApiClient admin = test::admin_client(server);
    const test::HttpResult status = admin.get("/api/update/status");
    ASSERT_EQ(status.status, 200);
    const json j = status.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["configured"], false);
    EXPECT_TRUE(j["up_to_date"].is_null());
    EXPECT_EQ(j["code"], "UPDATE_NOT_CONFIGURED");
    EXPECT_EQ(j["error"], json({{"code", "UPDATE_NOT_CONFIGURED"},
                                {"message", "未配置更新清单（[update] manifest_file / manifest_url）"}}));
    EXPECT_EQ(j["current"]["build"], 202611190001LL);
    EXPECT_EQ(j["current"]["version"], "1.0.2");
    EXPECT_EQ(j["current"]["platform"], "linux");
    // Compared with the live database and not with a number, so a new migration doesn't break this
    // test.
    EXPECT_EQ(j["current"]["schema_version"], server.db().schema_version());
    EXPECT_EQ(j["download"], json({{"at", nullptr}, {"bytes", 0}, {"code", nullptr}, {"file", nullptr},
                                   {"message", nullptr}, {"state", "idle"}}));
    EXPECT_EQ(j["update_available"], false);
    EXPECT_TRUE(j["latest"].is_null());
    EXPECT_TRUE(j["manifest_source"].is_null());
    EXPECT_EQ(j["auto_check"], true);

    test::expect_envelope(admin.post("/api/update/download/cancel"), 409, "UPDATE_NOT_DOWNLOADING", "当前没有正在进行的下载");
    // These calls also fix the order of the checks. Confirmation is looked at before
    // configuration: a missing or false confirm gives UPDATE_CONFIRM_REQUIRED although no manifest
    // is set, and the last call, with confirm true, gets as far as UPDATE_NOT_CONFIGURED. An empty
    // body counts as not confirmed, while a body that is JSON but not an object is a bad request.
    test::expect_envelope(admin.send("POST", "/api/update/install", "", ""), 400, "UPDATE_CONFIRM_REQUIRED",
                          "安装更新需要二次确认");
    test::expect_envelope(admin.post("/api/update/install", {{"confirm", false}}), 400, "UPDATE_CONFIRM_REQUIRED",
                          "安装更新需要二次确认");
    // A member of the wrong type is named in the product's own words.
    test::expect_envelope(admin.post("/api/update/install", {{"confirm", "yes"}}), 400, "BAD_REQUEST",
                          "字段 confirm 应为 true 或 false");
    test::expect_envelope(admin.send("POST", "/api/update/install", "[true]", "application/json"), 400, "BAD_REQUEST",
                          "请求体应为 JSON 对象");
    test::expect_envelope(admin.post("/api/update/download"), 400, "UPDATE_NOT_CONFIGURED",
                          "未配置更新清单（[update] manifest_file / manifest_url）");
    test::expect_envelope(admin.post("/api/update/install", {{"confirm", true}}), 400, "UPDATE_NOT_CONFIGURED",
                          "未配置更新清单（[update] manifest_file / manifest_url）");
}

// Walks the refusals from the inside out: an operator is stopped by role, a viewer by a lacking
// permission, and a client without a session gets 401. The messages differ, so each expectation
// shows which check answered.
TEST(UpdateRoutes, RoleRefusals) {
    test::TestServer server;
    test::add_user(server, "op", "operator", "operator-password");
    test::add_user(server, "ro", "viewer", "viewer-password");
    // An operator that holds setting.write is still refused: the POST routes
    // are for administrators.
    test::exec_write(server.db(), "INSERT OR IGNORE INTO app_role_permission (role_id, permission) VALUES (2, 'setting.write'), (2, 'setting.read')");
    // The rows above were written straight to the database, so the permissions are loaded again
    // before the operator signs in. Otherwise the operator could be refused for a lacking
    // permission and the role check would go untested.
    load_role_permissions(server.db());
    test::ApiClient op = test::signed_in_client(server, "op", "operator-password");
    test::ApiClient ro = test::signed_in_client(server, "ro", "viewer-password");
    test::expect_envelope(op.post("/api/update/download"), 403, "FORBIDDEN", "仅管理员可下载更新");
    test::expect_envelope(op.post("/api/update/download/cancel"), 403, "FORBIDDEN", "仅管理员可取消下载更新");
    test::expect_envelope(op.post("/api/update/install", {{"confirm", true}}), 403, "FORBIDDEN", "仅管理员可安装更新");
    // Reading the status is open to the operator; the refusals above concern the POST routes.
    EXPECT_EQ(op.get("/api/update/status").status, 200);
    test::expect_envelope(ro.post("/api/update/install", {{"confirm", true}}), 403, "FORBIDDEN",
                          "没有权限执行该操作: setting.write");
    test::ApiClient anyone(server);
    EXPECT_EQ(anyone.get("/api/update/status").status, 401);
}

// Confirmation is given and no manifest is configured, yet the answer is about the mode. So the
// mode is checked before the configuration, which in the first test gave 400
// UPDATE_NOT_CONFIGURED.
TEST(UpdateRoutes, LocalModeRefusesInstall) {
    test::TestServerOptions options;
    options.mode = "local";
    test::TestServer server(options);
    test::ApiClient admin = test::admin_client(server);
    test::expect_envelope(admin.post("/api/update/install", {{"confirm", true}}), 409, "UPDATE_APPLY_UNSUPPORTED",
                          "单机版不支持服务端自动更新");
}

// A server with a signed local manifest whose package lies on a local web server. SetUp publishes
// build 202611190002, one above the running build 202611190001, so a test starts with an update on
// offer. Tests then call publish again or edit the files on disk and look at the next answer.
class ConfiguredRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // Verifier results are remembered within the process, so without this an answer from an
        // earlier test could be used here.
        clear_verifier_cache();
        web_.trust();
        dir_ = test::temp_dir("routes");
        payload_ = std::string(3000, 'n');
        // The package exists twice: this file is what the signing tool measures, and the copy on
        // the web server is what gets downloaded. Both must hold the same bytes or a download
        // would fail its check.
        test::write_file(dir_ / "payload.bin", payload_);
        web_.put("/pkg/app.bin", payload_);
        publish(202611190002LL);
        test::TestServerOptions options;
        const std::string manifest = (dir_ / "manifest.json").string();
        // Captures the path by value, so the callback doesn't depend on the local string or the
        // fixture.
        options.configure = [manifest](ServerInfo& info) {
            info.manifest_file = manifest;
            info.public_key_file = test::test_keys().public_key.string();
            info.auto_check = false;
        };
        server_ = std::make_unique<test::TestServer>(options);
        admin_ = std::make_unique<test::ApiClient>(test::admin_client(*server_));
    }

    // Replaces the manifest on disk with a freshly signed one. The url and build are set before
    // signing because a change made afterwards would break the signature, as RefusedManifestIs503
    // shows. Signing with payload.bin also replaces the placeholder size 4 and the made-up hash
    // with those of the 3000-byte payload.
    void publish(int64_t build) {
        json m = test::base_manifest();
        m["url"] = web_.url("/pkg/app.bin");
        m["build"] = build;
        test::write_signed(dir_ / "manifest.json", m, test::test_keys(), dir_ / "payload.bin");
    }

    json status() { return admin_->get("/api/update/status").json(); }
    // The download runs in the background, so its end is seen by polling the status route. A false
    // result means the state was not reached in time, for instance because the download ended in
    // another one.
    bool download_ends(const std::string& state) {
        return test::eventually([&] { return status()["download"]["state"] == state; });
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and the web
    // server last. A transfer still running therefore has its source until the application server
    // is gone.
    test::LocalWebServer web_;
    fs::path dir_;
    std::string payload_;
    std::unique_ptr<test::TestServer> server_;
    std::unique_ptr<test::ApiClient> admin_;
};

// Takes one package through a complete download and then a second download that is canceled
// midway, checking the state after each step.
TEST_F(ConfiguredRoutes, StatusDownloadAndCancel) {
    json s = status();
    EXPECT_EQ(s["configured"], true);
    EXPECT_EQ(s["manifest_source"], "file");
    EXPECT_EQ(s["update_available"], true);
    EXPECT_EQ(s["up_to_date"], false);
    EXPECT_EQ(s["code"], "UPDATE_AVAILABLE");
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_EQ(s["latest"]["version"], "1.0.3");
    EXPECT_EQ(s["latest"]["size"], 3000);
    // The package address is not passed on to clients.
    EXPECT_FALSE(s["latest"].contains("url"));

    // The reply comes when the transfer has been started, hence "running"; the outcome is read
    // from the status route.
    const test::HttpResult started = admin_->post("/api/update/download");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json(), json({{"build", 202611190002LL}, {"ok", true}, {"state", "running"}, {"version", "1.0.3"}}));
    ASSERT_TRUE(download_ends("done"));
    s = status();
    // The stored name is made of version, build and the last part of the url: 1.0.3, 202611190002
    // and app.bin.
    EXPECT_EQ(s["download"]["file"], "1.0.3-202611190002-app.bin");
    EXPECT_EQ(s["download"]["bytes"], 3000);
    EXPECT_EQ(s["download"]["message"], "下载并校验通过");

    // A slow transfer: a second start is busy, an install waits, a cancel ends it.
    web_.put_slow("/pkg/app.bin", payload_, 100, std::chrono::milliseconds(100));
    // A finished download doesn't block a new one. The first transfer was hit 1 on this path, so
    // the wait below for 2 hits means the slow one has reached the web server.
    ASSERT_EQ(admin_->post("/api/update/download").status, 200);
    // Cancel only once the transfer runs (a cancel before it starts leaves
    // the earlier package where it is).
    ASSERT_TRUE(test::eventually([&] { return web_.hits("/pkg/app.bin") == 2; }));
    test::expect_envelope(admin_->post("/api/update/download"), 409, "UPDATE_BUSY", "已有更新包正在下载");
    test::expect_envelope(admin_->post("/api/update/install", {{"confirm", true}}), 409, "UPDATE_BUSY",
                          "正在下载更新包，请稍后再安装");
    // Cancel is a request as well: it answers "canceling" at once, and the state becomes
    // "canceled" when the transfer has stopped, so the test has to poll before it looks at the
    // files.
    const test::HttpResult cancel = admin_->post("/api/update/download/cancel");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.json(), json({{"ok", true}, {"state", "canceling"}}));
    ASSERT_TRUE(download_ends("canceled"));
    EXPECT_EQ(status()["download"]["message"], "已取消下载");

    // The package is gone: install finds nothing to stage.
    ASSERT_FALSE(fs::exists(server_->data_dir() / "updates" / "1.0.3-202611190002-app.bin"));
    test::expect_envelope(admin_->post("/api/update/install", {{"confirm", true}}), 409, "UPDATE_PACKAGE_MISSING",
                          "安装包不存在，请先下载");
}

// The package is checked again at install, not just after the download. A file that no longer fits
// the manifest is refused and deleted, and the download state turns from "done" to "failed".
TEST_F(ConfiguredRoutes, APackageChangedAfterItsDownloadIsDeletedAtInstall) {
    const fs::path package = server_->data_dir() / "updates" / "1.0.3-202611190002-app.bin";
    // The first case has 2999 + 1 = 3000 bytes, so the size agrees and only the hash can tell the
    // difference. The second has 3001 bytes and is reported as a size mismatch, although its hash
    // would differ too.
    const struct {
        const char* name;
        std::string bytes;
        const char* code;
        const char* message;
    } cases[] = {
        {"same size, other bytes", std::string(2999, 'n') + "x", "UPDATE_SIGNATURE_INVALID", "安装包 SHA-256 与清单不一致"},
        {"one byte more", payload_ + "n", "UPDATE_SIZE_MISMATCH", "安装包大小与清单不一致：清单 3000 字节，实际 3001 字节"},
    };
    for (const auto& c : cases) {
        // Each case needs its own download, since the refused install of the case before deleted
        // the package.
        ASSERT_EQ(admin_->post("/api/update/download").status, 200) << c.name;
        ASSERT_TRUE(download_ends("done")) << c.name;
        // Must come after "done": the download's own check has passed by then, so what follows is
        // the answer of the install route.
        test::write_file(package, c.bytes);
        test::expect_envelope(admin_->post("/api/update/install", {{"confirm", true}}), 409, c.code, c.message);
        EXPECT_FALSE(fs::exists(package)) << c.name;
        const json d = status()["download"];
        EXPECT_EQ(d["state"], "failed") << c.name;
        EXPECT_EQ(d["code"], c.code) << c.name;
        EXPECT_TRUE(d["file"].is_null()) << c.name;
        // A repeated install reports a missing package and not the old mismatch, which tells the
        // user to download again.
        test::expect_envelope(admin_->post("/api/update/install", {{"confirm", true}}), 409, "UPDATE_PACKAGE_MISSING",
                              "安装包不存在，请先下载");
    }
}

// The build number decides, not the version. The manifest still says 1.0.3, above the running
// 1.0.2, but its build 202611180001 is below 202611190001, so nothing is offered and both actions
// answer 409.
TEST_F(ConfiguredRoutes, OlderManifestOffersNothing) {
    publish(202611180001LL);
    json s = status();
    EXPECT_EQ(s["up_to_date"], true);
    EXPECT_EQ(s["code"], "NO_UPDATE");
    test::expect_envelope(admin_->post("/api/update/download"), 409, "NO_UPDATE_AVAILABLE", "当前已是最新版本，无需下载");
    test::expect_envelope(admin_->post("/api/update/install", {{"confirm", true}}), 409, "NO_UPDATE_AVAILABLE",
                          "当前已是最新版本");
}

// Changes the version after signing, with text of the same length, so the file remains valid JSON
// and just the signature fails. up_to_date is null because a refused manifest says nothing about
// newer releases.
TEST_F(ConfiguredRoutes, RefusedManifestIs503) {
    std::string text = test::read_file(dir_ / "manifest.json");
    text.replace(text.find("1.0.3"), 5, "1.0.4");
    test::write_file(dir_ / "manifest.json", text);
    const json s = status();
    EXPECT_EQ(s["code"], "UPDATE_SIGNATURE_INVALID");
    EXPECT_TRUE(s["up_to_date"].is_null());
    EXPECT_EQ(s["error"]["code"], "UPDATE_SIGNATURE_INVALID");
    // A manifest that can't be used is answered with 503, apart from the 400 for no configuration
    // and the 409 for no newer build.
    EXPECT_EQ(admin_->post("/api/update/download").status, 503);
    EXPECT_EQ(admin_->post("/api/update/install", {{"confirm", true}}).status, 503);
}

} // namespace
} // namespace mirvel
