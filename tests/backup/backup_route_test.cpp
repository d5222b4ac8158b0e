// POST /api/backup through the real server.
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup_fixture.h"
#include "http/roles.h"
#include "server/users.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::TestServer;

// Shared by make_user, SetUp and signed_in, so any account prepared here can sign in through the
// same helper.
constexpr const char* kPassword = "correct-horse-1";

void make_user(TestServer& s, const std::string& name, const std::string& role) {
    UserInput in;
    in.username = name;
    in.display_name = name;
    in.role = role;
    in.password = kPassword;
    UserRow row = s.services().user.create(in);
    s.services().user.set_password(row.id, kPassword, false);
}

ApiClient signed_in(TestServer& s, const std::string& name) {
    ApiClient c(s);
    auto r = c.post("/api/login", {{"username", name}, {"password", kPassword}});
    // ASSERT macros need a void function, so a failed login is recorded here and the client is
    // still returned.
    EXPECT_EQ(r.status, 200) << r.body;
    // Kept on the client for its later posts; a reply without the field leaves it empty.
    c.csrf = r.json().value("csrf", "");
    return c;
}

class BackupRouteTest : public ::testing::Test {
protected:
    // Runs once the server member has been constructed, and gives the built-in admin the password
    // that signed_in sends.
    void SetUp() override { server.services().user.set_password(kBuiltinAdminId, kPassword, false); }
    std::filesystem::path backup_dir() const { return server.data_dir() / "backups"; }
    // GoogleTest builds a new fixture object for each test, so database rows and backup files do
    // not carry over.
    TestServer server;
};

TEST_F(BackupRouteTest, AdminGetsAVerifiedBackup) {
    ApiClient admin = signed_in(server, "admin");
    auto r = admin.post("/api/backup");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.json();
    EXPECT_EQ(body["ok"], true);
    const std::string file = body["file"];
    // The reply carries a bare file name without its directory, which is why the checks below join
    // it to backup_dir().
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_NE(file.find("-manual"), std::string::npos);
    EXPECT_TRUE(body["bytes"].is_number_integer());
    EXPECT_EQ(body["bytes"].get<int64_t>(), static_cast<int64_t>(std::filesystem::file_size(backup_dir() / file)));
    EXPECT_EQ(test::integrity_of(backup_dir() / file), "ok");
    EXPECT_EQ(body["at"].get<std::string>().size(), 19u);
    EXPECT_EQ(backup_status(backup_dir()).last_success_file, file);
    // The audit row names the signed-in user, not the background default.
    std::string audit;
    server.db().read([&](sqlite3* c) {
        Stmt s(c, "SELECT actor || '|' || entity_no || '|' || detail FROM audit_log WHERE action = 'backup';");
        if (s.step()) audit = s.text(0);
        // The second step must find nothing, which proves that one request wrote exactly one audit
        // row.
        EXPECT_FALSE(s.step());
    });
    // The three columns are joined with bars, so a 4096-byte backup would read "admin|manual|4096
    // 字节".
    EXPECT_EQ(audit, "admin|manual|" + std::to_string(body["bytes"].get<int64_t>()) + " 字节");
}

TEST_F(BackupRouteTest, RoleRulesAndBusyLock) {
    // A role that holds setting.write but is not "admin".
    server.db().write([](sqlite3* c) {
        exec_sql(c,
                 "INSERT INTO app_role (id, code, name, is_builtin, created_at, updated_at) "
                 "VALUES (9, 'keeper', 'keeper', 0, 'x', 'x');"
                 "INSERT INTO app_role_permission (role_id, permission) VALUES (9, 'setting.write');");
    });
    // The role was inserted by plain SQL, so the permissions have to be loaded again before
    // keeper1's requests can be judged by them.
    load_role_permissions(server.db());
    make_user(server, "keeper1", "keeper");
    make_user(server, "viewer1", "viewer");

    struct Case {
        const char* user;
        int status;
        const char* code;
        const char* message;
    };
    // Both refusals share status and code, so the message shows which check fired: keeper1 passes
    // the setting.write check and is stopped by the admin rule, while viewer1 already fails on the
    // permission.
    const Case cases[] = {
        {"keeper1", 403, "FORBIDDEN", "仅管理员可执行备份"},
        {"viewer1", 403, "FORBIDDEN", "没有权限执行该操作: setting.write"},
    };
    for (const auto& c : cases) {
        ApiClient client = signed_in(server, c.user);
        auto r = client.post("/api/backup");
        EXPECT_EQ(r.status, c.status) << c.user;
        EXPECT_EQ(r.json()["code"], c.code) << c.user;
        EXPECT_EQ(r.json()["message"], c.message) << c.user;
    }

    // No backup has succeeded in this test, so the directory is created here before the lock is
    // taken in it.
    std::filesystem::create_directories(backup_dir());
    // Stays in scope until the test ends, so the admin's request meets a lock that is already
    // held. An admin is used because the other roles would get 403 before showing the conflict.
    BackupDirLock held(backup_dir());
    ApiClient admin = signed_in(server, "admin");
    auto r = admin.post("/api/backup");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["code"], "BACKUP_BUSY");
    EXPECT_EQ(r.json()["message"], "另一个备份任务正在进行，请稍后重试。");
    // Neither the refused requests nor the one that met the lock left a backup.
    EXPECT_EQ(backup_status(backup_dir()).count, 0);
}

TEST_F(BackupRouteTest, UnwritableDirectoryAnswersItsOwnCode) {
    // Has to come before the request: once a directory exists under that name, a file cannot be
    // opened in its place.
    test::touch(backup_dir());  // a file where the directory should be
    ApiClient admin = signed_in(server, "admin");
    auto r = admin.post("/api/backup");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["code"], "BACKUP_DIR_UNWRITABLE");
}

} // namespace
} // namespace mirvel
