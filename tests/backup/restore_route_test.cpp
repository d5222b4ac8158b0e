// The restore wizard's routes through the real server.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "backup/restore.h"
#include "backup_fixture.h"
#include "core/migrations.h"
#include "support/eventually.h"
#include "support/marked_db.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using test::ApiClient;
using test::expect_envelope;
using test::HttpResult;
using test::TestServer;
using test::TestServerOptions;

// add_user and the sign-in in as() must use the same password, so both take it from here.
constexpr const char* kPassword = "correct-horse-1";
// The full text of the 503 answers while a restore is pending; the tests compare it exactly.
constexpr const char* kMaintenance = "正在进行数据库恢复，写操作已暂停，请稍后重试";

// A successful apply makes the server stop itself after this delay. With 3000 ms the requests a
// test sends next still find a listening server instead of a closed port.
TestServerOptions slow_stop() {
    TestServerOptions o;
    // Time enough for the checks that follow an apply.
    o.configure = [](ServerInfo& info) { info.restore_stop_delay_ms = 3000; };
    return o;
}

// GoogleTest builds a new fixture for each test, so every test has its own server and data
// directory. Maintenance mode or a staged request left by one test cannot reach the next.
class RestoreRouteTest : public ::testing::Test {
protected:
    RestoreRouteTest() : server(slow_stop()) {}
    void SetUp() override { admin = std::make_unique<ApiClient>(test::admin_client(server)); }

    fs::path backups() const { return server.data_dir() / "backups"; }
    // An accepted apply leaves its request here. The tests of refusals and of the precheck use its
    // absence as proof that nothing was staged.
    fs::path request_file() const { return server.data_dir() / ".restore-request.json"; }
    ApiClient as(const std::string& name, const std::string& role) {
        test::add_user(server, name, role, kPassword);
        return test::signed_in_client(server, name, kPassword);
    }

    TestServer server;
    // A pointer, because the client is made in SetUp once the server exists. Being declared after
    // server, it is destroyed before it.
    std::unique_ptr<ApiClient> admin;
};

TEST_F(RestoreRouteTest, ListsBackupsNewestFirst) {
    HttpResult r = admin->get("/api/restore/backups");
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole object is compared, so an empty directory must give an empty array, not null, and
    // an additional key would fail the test.
    EXPECT_EQ(r.json(), (nlohmann::json{{"ok", true}, {"rows", nlohmann::json::array()}, {"count", 0},
                                        {"dir_is_custom", false}}));

    test::make_marked_backup(backups() / "app-a.db", "a", 25);
    // An unreadable file is listed with an error rather than left out, which is why the count
    // below is 2.
    test::touch(backups() / "junk.db", "junk");
    ApiClient viewer = as("viewer1", "viewer");  // setting.read is enough to look
    r = viewer.get("/api/restore/backups");
    ASSERT_EQ(r.status, 200) << r.body;
    const nlohmann::json body = r.json();
    EXPECT_EQ(body["count"], 2);
    ASSERT_EQ(body["rows"].size(), 2u);
    // The two files can carry the same modification time, so the loop tells the rows apart by name
    // and not by position.
    for (const auto& row : body["rows"]) {
        if (row["file"] == "app-a.db") {
            EXPECT_EQ(row["schema_version"], 25);
            EXPECT_EQ(row["readable"], true);
            EXPECT_TRUE(row["error"].is_null());
            EXPECT_EQ(row["bytes"], static_cast<int64_t>(fs::file_size(backups() / "app-a.db")));
            EXPECT_TRUE(std::regex_match(row["modified_at"].get<std::string>(),
                                         std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
        } else {
            EXPECT_EQ(row["file"], "junk.db");
            EXPECT_EQ(row["readable"], false);
            EXPECT_EQ(row["error"], "无法识别数据库结构版本");
        }
    }
}

TEST_F(RestoreRouteTest, PrecheckNameRuleAndOutcome) {
    // The name must be a bare file name: empty, dot names and both kinds of slash are refused. The
    // rule comes before the lookup, as these give INVALID_FILE_NAME and not BACKUP_NOT_FOUND.
    for (const std::string bad : {"", ".", "..", "a/b.db", "..\\b.db", "/etc/passwd"}) {
        expect_envelope(admin->post("/api/restore/precheck", {{"file", bad}}), 400, "INVALID_FILE_NAME",
                        "备份文件名不合法");
    }
    // A missing key is treated like an empty name, while a value of the wrong type, as in the next
    // check, is a malformed request.
    expect_envelope(admin->post("/api/restore/precheck", nlohmann::json::object()), 400, "INVALID_FILE_NAME",
                    "备份文件名不合法");
    EXPECT_EQ(admin->post("/api/restore/precheck", {{"file", 5}}).json()["code"], "BAD_REQUEST");
    EXPECT_EQ(admin->post("/api/restore/precheck", nlohmann::json::array()).status, 400);
    // send passes the body as raw text, which is needed here because post takes a JSON value and
    // could not produce broken syntax.
    EXPECT_EQ(admin->send("POST", "/api/restore/precheck", "{no", "application/json").json()["code"],
              "BAD_REQUEST");

    // A valid name whose file fails the check still gets status 200; the finding is in ok and
    // error. The apply route answers 409 for the same missing file.
    HttpResult r = admin->post("/api/restore/precheck", {{"file", "missing.db"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["ok"], false);
    EXPECT_EQ(r.json()["error"],
              (nlohmann::json{{"code", "BACKUP_NOT_FOUND"}, {"message", "备份文件不存在：missing.db"}}));

    const int target = target_schema_version();
    // Three versions behind the program: an older backup is compatible and will be migrated, so
    // both flags are true below.
    test::make_marked_backup(backups() / "old.db", "old", target - 3);
    r = admin->post("/api/restore/precheck", {{"file", "old.db"}});
    ASSERT_EQ(r.status, 200) << r.body;
    nlohmann::json body = r.json();
    // The size is checked on its own and the time is dropped, since both vary between runs. What
    // remains can be compared as a whole.
    EXPECT_EQ(body["bytes"], static_cast<int64_t>(fs::file_size(backups() / "old.db")));
    body.erase("bytes");
    body.erase("modified_at");
    EXPECT_EQ(body, (nlohmann::json{{"ok", true},
                                    {"file", "old.db"},
                                    {"schema_version", target - 3},
                                    {"current_schema_version", target},
                                    {"compatible", true},
                                    {"will_migrate", true},
                                    {"is_app_database", true},
                                    {"integrity_ok", true},
                                    {"error", nullptr}}));
    // A precheck only looks, so even a good result must not stage a restore.
    EXPECT_FALSE(fs::exists(request_file()));
}

TEST_F(RestoreRouteTest, ApplyRefusals) {
    test::make_marked_backup(backups() / "good.db", "good");
    test::touch(backups() / "junk.db", std::string(4000, 'j'));
    ApiClient op = as("op1", "operator");    // holds setting.write, is not admin
    ApiClient viewer = as("viewer1", "viewer");
    // Two checks stand in a row. The operator has the permission and fails on the admin rule,
    // while the viewer already fails on setting.write, which the different messages show.
    expect_envelope(op.post("/api/restore/apply", {{"file", "good.db"}, {"confirm", true}}), 403, "FORBIDDEN",
                    "仅管理员可执行恢复");
    expect_envelope(viewer.post("/api/restore/apply", {{"file", "good.db"}, {"confirm", true}}), 403, "FORBIDDEN",
                    "没有权限执行该操作: setting.write");
    expect_envelope(op.post("/api/restore/result/clear"), 403, "FORBIDDEN", "仅管理员可清理恢复结果");

    struct Case {
        nlohmann::json body;
        int status;
        std::string code;
    };
    // A missing, false or null confirm means not confirmed. A string or a number is a malformed
    // body instead, so "true" and 1 do not pass as consent. Faults in the request give 400, and a
    // backup that is missing or damaged gives 409.
    const Case cases[] = {
        {{{"file", "good.db"}}, 400, "RESTORE_CONFIRM_REQUIRED"},
        {{{"file", "good.db"}, {"confirm", false}}, 400, "RESTORE_CONFIRM_REQUIRED"},
        {{{"file", "good.db"}, {"confirm", nullptr}}, 400, "RESTORE_CONFIRM_REQUIRED"},
        {{{"file", "good.db"}, {"confirm", "true"}}, 400, "BAD_REQUEST"},
        {{{"file", "good.db"}, {"confirm", 1}}, 400, "BAD_REQUEST"},
        {{{"file", 1}, {"confirm", true}}, 400, "BAD_REQUEST"},
        {{{"file", "../good.db"}, {"confirm", true}}, 400, "INVALID_FILE_NAME"},
        {{{"file", "missing.db"}, {"confirm", true}}, 409, "BACKUP_NOT_FOUND"},
        {{{"file", "junk.db"}, {"confirm", true}}, 409, "BACKUP_INVALID"},
    };
    for (const Case& c : cases) {
        HttpResult r = admin->post("/api/restore/apply", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.json()["code"], c.code) << c.body.dump();
    }
    expect_envelope(admin->post("/api/restore/apply", {{"file", "good.db"}}), 400, "RESTORE_CONFIRM_REQUIRED",
                    "恢复数据库需要二次确认");
    expect_envelope(admin->post("/api/restore/apply", {{"file", "junk.db"}, {"confirm", true}}), 409,
                    "BACKUP_INVALID", "备份文件完整性检查未通过");
    // After all the refusals the server must be as before: nothing staged, writes open and no stop
    // under way. Maintenance entered too early would lock users out over a rejected request.
    EXPECT_FALSE(fs::exists(request_file()));
    EXPECT_FALSE(server.server().maintenance());
    EXPECT_TRUE(server.server().running());
}

TEST_F(RestoreRouteTest, NewerBackupIsRefusedWithTheInspectionCode) {
    // The callback sets user_version to 9999 in the backup, a version beyond what this program
    // supports.
    test::make_marked_backup(backups() / "newer.db", "n", std::numeric_limits<int>::max(), 0,
                             [](sqlite3* c) { exec_sql(c, "PRAGMA user_version = 9999;"); });
    HttpResult r = admin->post("/api/restore/apply", {{"file", "newer.db"}, {"confirm", true}});
    // The inspection's own code reaches the client; the answer is not reduced to a general
    // BACKUP_INVALID.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["code"], "SCHEMA_TOO_NEW");
    EXPECT_FALSE(fs::exists(request_file()));
}

TEST_F(RestoreRouteTest, ApplyStagesFreezesWritesAndStops) {
    test::make_marked_backup(backups() / "good.db", "good");
    HttpResult r = admin->post("/api/restore/apply", {{"file", "good.db"}, {"confirm", true}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (nlohmann::json{{"ok", true},
                                        {"state", "restarting"},
                                        {"file", "good.db"},
                                        {"message", "已进入维护状态，程序即将退出；重新打开后将完成恢复并显示结果"}}));
    // The apply does not replace the database. It leaves this request, and the restore is
    // completed when the program is opened again, as the message above tells the user.
    const auto request = read_restore_request(server.data_dir());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->file, "good.db");
    // file is the bare name for display, while source is the full path.
    EXPECT_EQ(request->source, (backups() / "good.db").string());
    EXPECT_EQ(request->actor, "admin");
    EXPECT_EQ(request->origin, "网页向导");
    // The form YYYY-MM-DD HH:MM:SS has 19 characters; the exact time is not known to the test.
    EXPECT_EQ(request->requested_at.size(), 19u);
    // Both flags must be set by the time the client has its answer, so no write can slip in
    // between the acknowledgement and the stop.
    EXPECT_TRUE(server.server().maintenance());
    EXPECT_TRUE(server.server().shutdown_requested());

    // Every write is refused, signing in too; reads go on.
    ApiClient fresh(server);
    expect_envelope(fresh.post("/api/login", {{"username", "admin"}, {"password", test::kTestAdminPassword}}), 503,
                    "MAINTENANCE_MODE", kMaintenance);
    // The same request that has just succeeded is now refused, so a second apply cannot replace
    // the staged one.
    expect_envelope(admin->post("/api/restore/apply", {{"file", "good.db"}, {"confirm", true}}), 503,
                    "MAINTENANCE_MODE", kMaintenance);
    expect_envelope(admin->post("/api/restore/result/clear"), 503, "MAINTENANCE_MODE", kMaintenance);
    // Reads must go on so that the wizard can still show its pages until the server stops.
    EXPECT_EQ(admin->get("/api/restore/result").status, 200);
    EXPECT_EQ(admin->get("/api/restore/backups").status, 200);
}

TEST(RestoreRouteStop, ListenerClosesAfterTheApply) {
    TestServer server;  // the real delay
    ApiClient admin = test::admin_client(server);
    test::make_marked_backup(server.data_dir() / "backups" / "good.db", "good");
    ASSERT_EQ(admin.post("/api/restore/apply", {{"file", "good.db"}, {"confirm", true}}).status, 200);
    // The stop follows the answer after a delay, so the test polls. A single look at running()
    // right after the apply could still find it true.
    EXPECT_TRUE(test::eventually([&] { return !server.server().running(); }));
}

TEST_F(RestoreRouteTest, TwoAppliesAtOnceStageOne) {
    test::make_marked_backup(backups() / "a.db", "a");
    test::make_marked_backup(backups() / "b.db", "b");
    // A second signed-in client lets both applies be in flight at once, each with its own session.
    ApiClient second = test::admin_client(server);
    // A starting gate: both threads block on the shared future and set_value releases them
    // together, which brings the two requests as close as possible.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto send = [&](ApiClient& client, const char* file) {
        // client is captured by reference, which holds because both futures are collected before
        // this test returns. start is copied, so each thread waits on its own handle.
        return std::async(std::launch::async, [&client, file, start] {
            start.wait();
            return client.post("/api/restore/apply", {{"file", file}, {"confirm", true}});
        });
    };
    auto first = send(*admin, "a.db");
    auto other = send(second, "b.db");
    go.set_value();
    const HttpResult ra = first.get();
    const HttpResult rb = other.get();
    // Either request may win, so the statuses are sorted before the comparison: one 200 and one
    // 503 in whatever order.
    std::vector<int> statuses = {ra.status, rb.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 503})) << ra.body << rb.body;
    const HttpResult& won = ra.status == 200 ? ra : rb;
    const HttpResult& lost = ra.status == 200 ? rb : ra;
    EXPECT_EQ(lost.json()["code"], "MAINTENANCE_MODE");
    // The staged request is the acknowledged one.
    const auto request = read_restore_request(server.data_dir());
    ASSERT_TRUE(request);
    // The loser must not overwrite the winner's request, or the program would restore a file other
    // than the one it confirmed.
    EXPECT_EQ(request->file, won.json()["file"]);
}

TEST_F(RestoreRouteTest, ResultAndClear) {
    // Without a recorded restore the answer is still ok, with a null result, so a client can tell
    // it from an error.
    EXPECT_EQ(admin->get("/api/restore/result").json(), (nlohmann::json{{"ok", true}, {"result", nullptr}}));
    RestoreOutcome o;
    o.ran = true;
    o.file = "gone.db";
    o.at = "2026-01-02 03:04:05";
    o.error_code = "RESTORE_SOURCE_MISSING";
    o.error_message = "待恢复的备份文件已不存在：gone.db，恢复已取消";
    // The outcome is written straight to the data directory, which stands in for a restore that
    // would need a program restart. The route must pick it up from there.
    write_restore_result(server.data_dir(), o);
    ApiClient viewer = as("viewer1", "viewer");
    // A viewer may read the result; clearing it is what needs an admin, as ApplyRefusals shows.
    EXPECT_EQ(viewer.get("/api/restore/result").json(),
              (nlohmann::json{{"ok", true},
                              {"result",
                               {{"ran", true},
                                {"ok", false},
                                {"file", "gone.db"},
                                {"at", "2026-01-02 03:04:05"},
                                {"schema_version", 0},
                                {"safety_backup", ""},
                                {"error_code", "RESTORE_SOURCE_MISSING"},
                                {"error_message", o.error_message}}}}));
    o.ok = true;
    o.error_code.clear();
    o.error_message.clear();
    o.safety_backup = "pre-restore-20260102-030405.db";
    // Writing again replaces the earlier outcome without a clear in between.
    write_restore_result(server.data_dir(), o);
    const nlohmann::json result = admin->get("/api/restore/result").json()["result"];
    // The two error fields differ on success: an empty error_code becomes null, an empty
    // error_message stays an empty string. Clients should test the code or ok, not the message for
    // null.
    EXPECT_TRUE(result["error_code"].is_null());
    EXPECT_EQ(result["error_message"], "");
    EXPECT_EQ(result["safety_backup"], "pre-restore-20260102-030405.db");

    EXPECT_EQ(admin->post("/api/restore/result/clear").json(), (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(admin->get("/api/restore/result").json(), (nlohmann::json{{"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(admin->post("/api/restore/result/clear").status, 200);  // nothing left to clear
}

} // namespace
} // namespace mirvel
