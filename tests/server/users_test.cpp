// UserService on a migrated database: validation, the built-in
// administrator's protection, the failure counter and lock, password
// set/change and their audit rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/migrations.h"
#include "http/roles.h"
#include "server/users.h"
#include "support/db_query.h"
#include "support/pinned_clock.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

// Tests account handling at two levels that expect the same codes and messages: first by calling
// the service directly, then by sending requests to a running server. The direct tests look behind
// the service with plain SQL to check counters, sessions and audit rows, and write states that
// would otherwise take minutes to reach. The HTTP tests add permissions, JSON field types, status
// codes and the effect on signed-in clients. Both start with one account, the built-in
// administrator with id 1, so expected totals count it too.
class UserServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The migration has to come first, because the steps after it work on the tables it
        // creates.
        db_ = std::make_unique<Db>(test::temp_dir("users") / "app.db", 2);
        migrate(*db_);
        load_role_permissions(*db_);
        users_ = std::make_unique<UserService>(*db_);
    }

    int64_t scalar(const std::string& sql) { return test::query_i64(*db_, sql); }
    std::string text(const std::string& sql) { return test::query_text(*db_, sql); }
    // Writes straight to the tables, past the service's validation and audit, so a test can set up
    // a state without adding audit rows of its own.
    void exec(const std::string& sql) { test::exec_write(*db_, sql); }
    // Actions and details of the audit rows for `entity`, oldest first.
    std::vector<std::string> audit(const std::string& entity) {
        std::vector<std::string> rows;
        db_->read([&](sqlite3* c) {
            // The three columns are joined by single spaces, so blanks inside a name or an empty
            // name show up in the expected text. Ordering by id makes the row positions in the
            // tests meaningful.
            Stmt st(c, "SELECT action || ' ' || entity_no || ' ' || detail FROM audit_log WHERE entity = ? ORDER BY id;");
            st.bind(1, entity);
            while (st.step()) rows.push_back(st.text(0));
        });
        return rows;
    }
    // Display name and active flag keep the defaults of UserInput. The empty default password
    // means different things to the callers: create refuses it, while update takes it as leaving
    // the password alone.
    UserInput input(std::string name, std::string role = "viewer", std::string password = "") {
        UserInput in;
        in.username = std::move(name);
        in.role = std::move(role);
        in.password = std::move(password);
        return in;
    }
    // Passes only if the call throws an AppError with exactly this code and message. A call that
    // returns normally is recorded as a failure and the test goes on; an exception of another type
    // is not caught here and ends the test.
    void expect_error(const std::function<void()>& fn, const std::string& code, const std::string& message) {
        try {
            fn();
            ADD_FAILURE() << "expected " << code;
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), code);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }

    // Members are destroyed in reverse order, so the service goes before the database it was built
    // on. Keep this declaration order.
    std::unique_ptr<Db> db_;
    std::unique_ptr<UserService> users_;
};

TEST_F(UserServiceTest, CreateRefusals) {
    users_->create(input("taken", "viewer", "password1"));
    struct Case {
        UserInput in;
        const char* code;
        const char* message;
    };
    // Each case breaks one rule and is valid otherwise, so the code names the rule that refused
    // it. "Admin" shows that role names are case-sensitive, and "1234567" is one character short
    // of the minimum of 8.
    const Case cases[] = {
        {input("", "viewer", "password1"), "INVALID_INPUT", "用户名不能为空"},
        {input("x", "boss", "password1"), "INVALID_ROLE", "角色不存在: boss"},
        {input("x", "Admin", "password1"), "INVALID_ROLE", "角色不存在: Admin"},
        {input("x", "viewer", ""), "INVALID_PASSWORD", "口令长度应为 8–128 个字符"},
        {input("x", "viewer", "1234567"), "INVALID_PASSWORD", "口令长度应为 8–128 个字符"},
        {input("taken", "viewer", "password1"), "DUPLICATE_CODE", "用户名已存在: taken"},
    };
    for (const Case& c : cases) expect_error([&] { users_->create(c.in); }, c.code, c.message);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_user;"), 2) << "nothing but admin and 'taken'";
}

TEST_F(UserServiceTest, CreateWithDefaultsAndAudit) {
    UserRow row = users_->create(input("  ", "viewer", "password1"));  // no trimming
    EXPECT_EQ(row.username, "  ");
    EXPECT_EQ(row.role, "viewer");
    EXPECT_TRUE(row.active);
    EXPECT_FALSE(row.must_change_password);
    // The four spaces are the separator, the two-blank user name and the second separator. A
    // trimmed name would leave two.
    EXPECT_EQ(audit("user"), std::vector<std::string>{"create    {\"role\":\"viewer\"}"});
    EXPECT_TRUE(users_->has_password(row.id));
}

TEST_F(UserServiceTest, BuiltinAdministratorIsProtectedById) {
    UserInput admin = input("admin", "admin");
    admin.display_name = "老板";
    admin.active = true;
    // Both copies differ from an acceptable input in a single field, so each refusal can be traced
    // to the role or to the active flag alone.
    UserInput demoted = admin;
    demoted.role = "viewer";
    UserInput disabled = admin;
    disabled.active = false;
    expect_error([&] { users_->update(1, demoted); }, "USER_PROTECTED", "内置管理员不能改角色");
    expect_error([&] { users_->update(1, disabled); }, "USER_PROTECTED", "内置管理员不能停用");
    expect_error([&] { users_->remove(1); }, "USER_PROTECTED", "内置管理员不能删除");
    // A new name does not lift the protection.
    UserInput renamed = admin;
    renamed.username = "boss";
    EXPECT_EQ(users_->update(1, renamed).username, "boss");
    expect_error([&] { users_->remove(1); }, "USER_PROTECTED", "内置管理员不能删除");
    // The name now matches the stored one, which leaves the role as the only change that can be
    // refused.
    demoted.username = "boss";
    expect_error([&] { users_->update(1, demoted); }, "USER_PROTECTED", "内置管理员不能改角色");
    EXPECT_EQ(users_->get(1).display_name, "老板");
}

TEST_F(UserServiceTest, RoleChangeWritesItsOwnAuditRow) {
    const int64_t id = users_->create(input("op", "operator", "password1")).id;
    // An update that changes nothing still writes its update row. The next one changes the role
    // and writes two, the update first and then role_change, which makes four rows with the one
    // from create.
    users_->update(id, input("op", "operator"));
    users_->update(id, input("op", "viewer"));
    EXPECT_EQ(audit("user"), (std::vector<std::string>{
                                 "create op {\"role\":\"operator\"}",
                                 "update op {\"role\":\"operator\",\"active\":true}",
                                 "update op {\"role\":\"viewer\",\"active\":true}",
                                 "role_change op {\"from\":\"operator\",\"to\":\"viewer\"}",
                             }));
}

TEST_F(UserServiceTest, UpdateWithPasswordResetsAndEndsSessions) {
    const int64_t id = users_->create(input("u", "viewer", "password1")).id;
    // The account's own counter and lock are filled by hand so that their clearing can be seen.
    // The lock ends far in the future, so the sign-in at the end of the test can't succeed just
    // because time passed.
    exec("UPDATE app_user SET failed_count = 3, locked_until = '2999-01-01 00:00:00' WHERE id = " + std::to_string(id));
    // The insert names no columns, so it depends on the column order of app_session; a change to
    // that table must be followed here and in the password change test.
    exec("INSERT INTO app_session VALUES ('h1', " + std::to_string(id) + ", 'c', '2000-01-01 00:00:00', "
         "'2000-01-01 00:00:00', '2999-01-01 00:00:00');");
    users_->update(id, input("u", "viewer"));  // no password: sessions stay
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_session;"), 1);
    UserRow row = users_->update(id, input("u", "viewer", "password2"));
    // A password set through update is someone else's choice, so the owner has to replace it at
    // the next sign-in. Compare change_password, which leaves this flag off.
    EXPECT_TRUE(row.must_change_password);
    EXPECT_EQ(scalar("SELECT failed_count FROM app_user WHERE id = " + std::to_string(id)), 0);
    EXPECT_EQ(text("SELECT locked_until FROM app_user WHERE id = " + std::to_string(id)), "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_session;"), 0);
    EXPECT_EQ(users_->authenticate("u", "password2", "").id, id);
}

TEST_F(UserServiceTest, DeletedNamesStayTaken) {
    const int64_t id = users_->create(input("gone", "viewer", "password1")).id;
    // Removal hides the account from get, find_by_username and list, yet its name stays reserved,
    // so a create with the same name is refused as a duplicate. A second removal is an error, not
    // a silent success.
    users_->remove(id);
    expect_error([&] { users_->remove(id); }, "NOT_FOUND", "记录不存在或已删除");
    expect_error([&] { users_->get(id); }, "NOT_FOUND", "用户不存在或已删除");
    expect_error([&] { users_->find_by_username("gone"); }, "NOT_FOUND", "用户不存在: gone");
    expect_error([&] { users_->create(input("gone", "viewer", "password1")); }, "DUPLICATE_CODE", "用户名已存在: gone");
    EXPECT_FALSE(users_->has_password(id));
    EXPECT_EQ(users_->list().size(), 1u);
}

TEST_F(UserServiceTest, WrongPasswordsLockTheAccount) {
    test::PinnedClock clock;  // the minutes left count from the lock, not from the machine's pace
    const int64_t id = users_->create(input("clerk", "operator", "password1")).id;
    // Begins with a space because it is appended to different SELECT lists. Failures are counted
    // per name and address, so both are needed to pick the row.
    const std::string pair = " FROM login_pair_lock WHERE name = 'clerk' AND address = '10.0.0.9'";
    // Moves the lock of that name and address to end `seconds` from now.
    const auto lock_ends_in = [&](int seconds) {
        // This locked_until is a number of Unix seconds, unlike the date text in app_user. The
        // update filters by name only, which is enough while the test uses a single address.
        exec("UPDATE login_pair_lock SET locked_until = CAST(strftime('%s', 'now') AS INTEGER) + " +
             std::to_string(seconds) + " WHERE name = 'clerk';");
    };
    for (int i = 0; i < 4; ++i) {
        expect_error([&] { users_->authenticate("clerk", "wrong-password", "10.0.0.9"); }, "INVALID_CREDENTIALS",
                     "用户名或口令错误");
    }
    EXPECT_EQ(scalar("SELECT failed_count" + pair), 4);
    // The fifth failure is itself answered as locked, so a caller sees four plain refusals and
    // never a fifth.
    expect_error([&] { users_->authenticate("clerk", "wrong-password", "10.0.0.9"); }, "ACCOUNT_LOCKED",
                 "账号已锁定，请 15 分钟后再试");
    // Locked: even the right password is refused and the counter stays.
    expect_error([&] { users_->authenticate("clerk", "password1", "10.0.0.9"); }, "ACCOUNT_LOCKED",
                 "账号已锁定，请 15 分钟后再试");
    // Attempts made during the lock are not counted; otherwise this would be 6.
    EXPECT_EQ(scalar("SELECT failed_count" + pair), 5);
    // 14.5 minutes left still shows 15.
    lock_ends_in(870);
    expect_error([&] { users_->authenticate("clerk", "password1", "10.0.0.9"); }, "ACCOUNT_LOCKED",
                 "账号已锁定，请 15 分钟后再试");
    // The lock ran out: one more wrong password locks again at once...
    lock_ends_in(-1);
    // An expired lock doesn't bring back five fresh attempts: the earlier failures still weigh,
    // and one more is enough.
    expect_error([&] { users_->authenticate("clerk", "wrong-password", "10.0.0.9"); }, "ACCOUNT_LOCKED",
                 "账号已锁定，请 15 分钟后再试");
    // ...while the right one, once the lock is over, clears everything.
    lock_ends_in(-1);
    EXPECT_EQ(users_->authenticate("clerk", "password1", "10.0.0.9").id, id);
    // Success removes the row altogether instead of setting its counter to zero, hence the count
    // of rows here.
    EXPECT_EQ(scalar("SELECT COUNT(*)" + pair), 0);
    EXPECT_EQ(scalar("SELECT version FROM app_user WHERE id = " + std::to_string(id)), 0)
        << "signing in changes nothing of the account";

    const std::vector<std::string> rows = audit("auth");
    // Rows 0 to 4 are the five failures and 5 is the lock. Rows 6 and 7 are the two refusals while
    // locked, 8 and 9 the failure after expiry with its new lock, and 10 the sign-in: 11 in total.
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0], "login_failed clerk 口令错误（来源 10.0.0.9）");
    EXPECT_EQ(rows[4], "login_failed clerk 口令错误（来源 10.0.0.9）");
    EXPECT_EQ(rows[5], "account_locked clerk 口令错误连续 5 次，锁定 15 分钟");
    EXPECT_EQ(rows[6], "login_failed clerk 账号锁定，剩余 15 分钟");
    EXPECT_EQ(rows[10], "login clerk 10.0.0.9");
}

TEST_F(UserServiceTest, UnknownDisabledAndPasswordlessAccounts) {
    UserInput off = input("off", "viewer", "password1");
    off.active = false;
    const int64_t off_id = users_->create(off).id;
    // The password is right, yet the answer is the one for a wrong password, so a caller can't
    // learn from it that the account exists but is disabled.
    expect_error([&] { users_->authenticate("off", "password1", ""); }, "INVALID_CREDENTIALS", "用户名或口令错误");
    EXPECT_EQ(scalar("SELECT failed_count FROM login_pair_lock WHERE name = 'off';"), 1)
        << "a disabled account counts like a name without one";
    EXPECT_EQ(scalar("SELECT version FROM app_user WHERE id = " + std::to_string(off_id)), 0);
    expect_error([&] { users_->authenticate("", "x", ""); }, "INVALID_CREDENTIALS", "用户名或口令错误");
    // The last character takes 3 bytes in UTF-8, so 62 + 3 = 65. The audit row keeps the 62
    // letters and drops that character entirely; cutting inside it would store invalid text.
    const std::string long_name = std::string(62, 'a') + "口";  // 65 bytes: the cut keeps whole characters
    expect_error([&] { users_->authenticate(long_name, "x", ""); }, "INVALID_CREDENTIALS", "用户名或口令错误");
    std::vector<std::string> rows = audit("auth");
    ASSERT_EQ(rows.size(), 3u);
    // With an empty address the detail has no source in brackets, unlike the rows of the lock
    // test.
    EXPECT_EQ(rows[0], "login_failed off 口令错误");
    EXPECT_EQ(rows[1], "login_failed （空用户名） 口令错误");
    EXPECT_EQ(rows[2], "login_failed " + std::string(62, 'a') + " 口令错误");
    // The disabled account does have an id, but its failure is logged with 0 just like the names
    // that belong to nobody.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'login_failed' AND entity_id <> 0;"), 0);

    // The seeded administrator has no password: every attempt is a wrong one.
    expect_error([&] { users_->authenticate("admin", "", ""); }, "INVALID_CREDENTIALS", "用户名或口令错误");
    EXPECT_EQ(scalar("SELECT failed_count FROM login_pair_lock WHERE name = 'admin';"), 1);
}

TEST_F(UserServiceTest, SetPasswordFlagDependsOnThePreviousHash) {
    // The last argument asks for a forced change, but it takes effect only on an account without a
    // password. The first call therefore sets the flag, and the second, with the same argument,
    // leaves it off.
    users_->set_password(1, "first-password", true);
    EXPECT_TRUE(users_->get(1).must_change_password) << "had no password before";
    users_->set_password(1, "second-password", true);
    EXPECT_FALSE(users_->get(1).must_change_password) << "had one before";
    users_->set_password(1, "third-password", false);
    EXPECT_FALSE(users_->get(1).must_change_password);
    expect_error([&] { users_->set_password(1, "short", false); }, "INVALID_PASSWORD", "口令长度应为 8–128 个字符");
    // The password is long enough here, so the missing account is the only thing left to refuse.
    expect_error([&] { users_->set_password(999, "long-enough", false); }, "NOT_FOUND", "用户不存在或已删除");
    // These rows carry the account's id where create, update and change_password rows carry its
    // name.
    EXPECT_EQ(audit("user").back(), "set_password 1 管理员重置口令");
}

TEST_F(UserServiceTest, ChangePasswordChecksTheOldOne) {
    const int64_t id = users_->create(input("me", "viewer", "password1")).id;
    exec("INSERT INTO app_session VALUES ('h1', " + std::to_string(id) + ", 'c', '2000-01-01 00:00:00', "
         "'2000-01-01 00:00:00', '2999-01-01 00:00:00');");
    // Kept to show that neither refusal touched the stored hash: first a wrong old password with a
    // valid new one, then the right old password with a new one that is too short.
    const std::string before = text("SELECT password_hash FROM app_user WHERE id = " + std::to_string(id));
    expect_error([&] { users_->change_password(id, "not-it-at-all", "password2"); }, "INVALID_CREDENTIALS",
                 "原口令不正确");
    expect_error([&] { users_->change_password(id, "password1", "short"); }, "INVALID_PASSWORD",
                 "口令长度应为 8–128 个字符");
    EXPECT_EQ(text("SELECT password_hash FROM app_user WHERE id = " + std::to_string(id)), before);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_session;"), 1);

    users_->change_password(id, "password1", "password2");
    // A successful change ends the account's sessions, while the two refused attempts above left
    // the session in place.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_session;"), 0);
    EXPECT_FALSE(users_->get(id).must_change_password);
    EXPECT_EQ(audit("user").back(), "change_password me 口令已修改");
    EXPECT_EQ(users_->authenticate("me", "password2", "").id, id);
}

TEST_F(UserServiceTest, ConcurrentWrongPasswordsCountExactlyToTheLock) {
    // Verification runs outside the writer lock; the counter and the lock must
    // still come out as if the attempts had run one after another.
    users_->create(input("busy", "operator", "password1"));
    constexpr int kThreads = 8;
    // Sized before any thread starts, and each thread writes only its own element, so no lock is
    // needed. Growing the vector while they run would move the elements under them.
    std::vector<std::string> codes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. An attempt that
        // didn't throw would leave its code empty and make the totals below fall short.
        threads.emplace_back([&, i] {
            try {
                users_->authenticate("busy", "wrong-password", "");
            } catch (const AppError& e) {
                codes[i] = e.code();
            }
        });
    }
    // The codes may be read only after all threads have been joined.
    for (auto& t : threads) t.join();
    // In whatever order the threads get their turn, failures 1 to 4 are plain refusals, the fifth
    // sets the lock and the other three meet it: 4 + 4 = 8. The counter stops at 5, while the
    // audit log holds all 8 attempts and a single lock.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "INVALID_CREDENTIALS"), 4);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "ACCOUNT_LOCKED"), 4);
    EXPECT_EQ(scalar("SELECT failed_count FROM login_pair_lock WHERE name = 'busy';"), 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM login_failure WHERE name = 'busy';"), 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'account_locked';"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'login_failed';"), kThreads);
}

// ---- The user API through the real server ----

using nlohmann::json;
using test::ApiClient;
using test::HttpResult;
using test::TestServer;

class UserApi : public ::testing::Test {
protected:
    void SetUp() override { admin_.emplace(test::admin_client(ts_)); }

    // The server is declared before the client, so it is up when SetUp signs the administrator in
    // and outlives the client at the end. The optional lets the client be created that late.
    TestServer ts_;
    std::optional<ApiClient> admin_;
};

TEST_F(UserApi, OnlyAdministratorsManageUsers) {
    const int64_t id = test::add_user(ts_, "victim", "viewer", "victim-pass");
    const std::string path = "/api/users/" + std::to_string(id);
    for (const char* role : {"viewer", "operator"}) {
        SCOPED_TRACE(role);
        const std::string name = std::string(role) + "1";
        test::add_user(ts_, name, role, "role-password");
        ApiClient client = test::signed_in_client(ts_, name, "role-password");
        // expect_envelope is found through the namespace of its argument, so it needs no
        // using-declaration. Both roles lack even the right to read the list.
        expect_envelope(client.get("/api/users"), 403, "FORBIDDEN", "没有权限执行该操作: user.read");
        // This body would be accepted from an administrator, so the missing permission is the only
        // ground for the refusal.
        expect_envelope(client.post("/api/users", {{"username", "x"}, {"password", "password1"}}), 403, "FORBIDDEN",
                        "没有权限执行该操作: user.write");
        expect_envelope(client.put(path, {{"username", "victim"}, {"role", "admin"}}), 403, "FORBIDDEN",
                        "没有权限执行该操作: user.write");
        expect_envelope(client.del(path), 403, "FORBIDDEN", "没有权限执行该操作: user.write");
    }
    HttpResult victim = admin_->get("/api/users");
    ASSERT_EQ(victim.status, 200);
    // The victim was created right after the built-in administrator, which puts it at index 1. A
    // PUT that had gone through would show "admin" here.
    EXPECT_EQ(victim.json()[1].value("role", ""), "viewer") << "nothing changed";
}

TEST_F(UserApi, CreateListUpdateDelete) {
    HttpResult created = admin_->post("/api/users", {{"username", "li"}, {"password", "li-password"}});
    ASSERT_EQ(created.status, 200) << created.body;
    json user = created.json();
    const int64_t id = user.value("id", int64_t{0});
    // The fallbacks given to value() differ from the expected values here and in the checks below,
    // so a missing field fails instead of passing by default.
    EXPECT_EQ(user.value("display_name", "?"), "");
    EXPECT_EQ(user.value("role", ""), "viewer");
    EXPECT_EQ(user.value("active", false), true);
    EXPECT_FALSE(user.contains("must_change_password"));
    EXPECT_EQ(user.value("version", -1), 0);
    // Pinning the number of fields catches anything added to the answer by accident, such as data
    // about the password.
    EXPECT_EQ(user.size(), 8u) << user.dump();

    json list = admin_->get("/api/users").json();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].value("id", 0), 1);
    EXPECT_EQ(list[1], user);

    const std::string path = "/api/users/" + std::to_string(id);
    json changed = admin_->put(path, {{"username", "li"}, {"display_name", "小李"}, {"role", "operator"}}).json();
    EXPECT_EQ(changed.value("role", ""), "operator");
    EXPECT_EQ(changed.value("display_name", ""), "小李");
    // PUT replaces every field: without a role the account becomes a viewer.
    EXPECT_EQ(admin_->put(path, {{"username", "li"}}).json().value("role", ""), "viewer");

    EXPECT_EQ(admin_->del(path).json(), (json{{"ok", true}}));
    expect_envelope(admin_->del(path), 404, "NOT_FOUND", "记录不存在或已删除");
    expect_envelope(admin_->put(path, {{"username", "li"}}), 404, "NOT_FOUND", "用户不存在或已删除");
    EXPECT_EQ(admin_->get("/api/users").json().size(), 1u);
    // The deleted name is still taken, which the API reports as a 409 conflict.
    expect_envelope(admin_->post("/api/users", {{"username", "li"}, {"password", "li-password"}}), 409,
                    "DUPLICATE_CODE", "用户名已存在: li");
}

TEST_F(UserApi, Refusals) {
    struct Case {
        const char* method;
        std::string path;
        json body;
        int status;
        const char* code;
        std::string message;
    };
    // The PUT without a role is refused as a role change because a missing role means viewer. The
    // 20-digit id consists of digits like any other but exceeds the 64-bit range, so it gets a 400
    // and not a 404. The numeric password has eight digits, yet is refused for its type.
    const Case cases[] = {
        {"POST", "/api/users", {{"username", ""}, {"password", "password1"}}, 400, "INVALID_INPUT", "用户名不能为空"},
        {"POST", "/api/users", {{"username", "a"}, {"role", "root"}, {"password", "password1"}}, 400, "INVALID_ROLE",
         "角色不存在: root"},
        {"POST", "/api/users", {{"username", "a"}}, 400, "INVALID_PASSWORD", "口令长度应为 8–128 个字符"},
        {"POST", "/api/users", {{"username", "admin"}, {"password", "password1"}}, 409, "DUPLICATE_CODE",
         "用户名已存在: admin"},
        {"PUT", "/api/users/1", {{"username", "admin"}, {"role", "viewer"}}, 400, "USER_PROTECTED",
         "内置管理员不能改角色"},
        {"PUT", "/api/users/1", {{"username", "admin"}}, 400, "USER_PROTECTED", "内置管理员不能改角色"},
        {"PUT", "/api/users/1", {{"username", "admin"}, {"role", "admin"}, {"active", false}}, 400, "USER_PROTECTED",
         "内置管理员不能停用"},
        {"PUT", "/api/users/1", {{"username", "admin"}, {"role", "admin"}, {"password", "short"}}, 400,
         "INVALID_PASSWORD", "口令长度应为 8–128 个字符"},
        {"DELETE", "/api/users/1", nullptr, 400, "USER_PROTECTED", "内置管理员不能删除"},
        {"PUT", "/api/users/99999999999999999999", {{"username", "x"}}, 400, "INVALID_INPUT",
         "用户编号无效: 99999999999999999999"},
        {"POST", "/api/users", {{"username", 7}, {"password", "password1"}}, 400, "BAD_REQUEST",
         "字段 username 应为字符串"},
        {"POST", "/api/users", {{"username", "a"}, {"active", "yes"}, {"password", "password1"}}, 400, "BAD_REQUEST",
         "字段 active 应为 true 或 false"},
        {"POST", "/api/users", {{"username", "a"}, {"password", 12345678}}, 400, "BAD_REQUEST",
         "字段 password 应为字符串"},
        {"POST", "/api/users", {{"username", "a"}, {"display_name", json::object()}, {"password", "password1"}}, 400,
         "BAD_REQUEST", "字段 display_name 应为字符串"},
        {"POST", "/api/users", json::array({"a"}), 400, "BAD_REQUEST", "请求体应为 JSON 对象"},
        {"PUT", "/api/users/1", {{"username", nullptr}}, 400, "BAD_REQUEST", "字段 username 应为字符串"},
        {"PUT", "/api/users/1", {{"username", "admin"}, {"role", 1}}, 400, "BAD_REQUEST", "字段 role 应为字符串"},
        {"PUT", "/api/users/1", "admin", 400, "BAD_REQUEST", "请求体应为 JSON 对象"},
    };
    const std::string control_message = "用户名不能包含控制字符";
    // The fixed cases are copied into a vector so that the generated ones can be appended and run
    // through the same loop.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // JSON escapes, decoded by the parser: NUL, CR, LF, tab, BEL, DEL and two
    // of the C1 range.
    for (const char* escaped : {R"(li\nsi)", R"(li\rsi)", R"(li\tsi)", R"(li\u0000si)", R"(\u0007)", R"(zhang\u007f)",
                                R"(wang\u0085)", R"(zhao\u009f)", R"(\nadmin)"}) {
        // The raw string holds a backslash and a letter, and parsing turns them into the real
        // character: the six characters li\nsi become five with a line feed in the middle. U+0085
        // becomes the two bytes C2 85, so a check for single bytes below 0x20 would miss it.
        const json username = json::parse(std::string("\"") + escaped + "\"");
        all.push_back({"POST", "/api/users", {{"username", username}, {"password", "password1"}}, 400, "INVALID_INPUT",
                       control_message});
        // The role is sent along because without it the request would also be an attempt to demote
        // the administrator.
        all.push_back({"PUT", "/api/users/1", {{"username", username}, {"role", "admin"}}, 400, "INVALID_INPUT",
                       control_message});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.dump());
        // A null body stands for a request without body and content type, as DELETE needs. A JSON
        // null can therefore not be tested as a body through this table.
        HttpResult r = c.body.is_null() ? admin_->send(c.method, c.path, "", "")
                                        : admin_->send(c.method, c.path, c.body.dump(), "application/json");
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json().value("code", ""), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r.json().value("message", ""), c.message);
        }
    }
    // After all the refusals there is still one account, and it is still an administrator with a
    // working session, so no refused request was carried out in part.
    EXPECT_EQ(admin_->get("/api/users").json().size(), 1u);
    EXPECT_EQ(admin_->get("/api/me").json().value("role", ""), "admin");
    // Paths that are not an id match no route.
    EXPECT_EQ(admin_->put("/api/users/abc", {{"username", "x"}}).status, 404);
    EXPECT_EQ(admin_->put("/api/users/", {{"username", "x"}}).status, 404);
}

TEST_F(UserApi, BuiltinAdministratorMayBeRenamedAndReset) {
    HttpResult r = admin_->put("/api/users/1", {{"username", "boss"}, {"display_name", "老板"}, {"role", "admin"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().value("username", ""), "boss");
    EXPECT_EQ(admin_->get("/api/me").json().value("user", ""), "boss") << "renaming keeps the session";
    r = admin_->put("/api/users/1", {{"username", "boss"}, {"role", "admin"}, {"password", "brand-new-pass"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The administrator has just reset its own account, so the session that sent the request is
    // ended as well.
    EXPECT_EQ(admin_->get("/api/me").status, 401) << "a reset ends the account's sessions";
    // A new client starts without the old session. The sign-in answer carries the
    // must_change_password flag, which the user objects of the API leave out.
    ApiClient again(ts_);
    EXPECT_EQ(test::sign_in(again, "boss", "brand-new-pass").json().value("must_change_password", false), true);
}

TEST_F(UserApi, DisablingOrDeletingEndsSessions) {
    const int64_t a = test::add_user(ts_, "a", "operator", "a-password");
    const int64_t b = test::add_user(ts_, "b", "operator", "b-password");
    // Both sign in before anything is changed, so there are live sessions to end.
    ApiClient ca = test::signed_in_client(ts_, "a", "a-password");
    ApiClient cb = test::signed_in_client(ts_, "b", "b-password");
    // No password is sent, and an update without one keeps sessions, so it is the active flag that
    // ends them here.
    ASSERT_EQ(admin_->put("/api/users/" + std::to_string(a), {{"username", "a"}, {"role", "operator"}, {"active", false}})
                  .status,
              200);
    EXPECT_EQ(ca.get("/api/me").status, 401);
    expect_envelope(test::sign_in(ca, "a", "a-password"), 401, "INVALID_CREDENTIALS", "用户名或口令错误");
    ASSERT_EQ(admin_->del("/api/users/" + std::to_string(b)).status, 200);
    EXPECT_EQ(cb.get("/api/me").status, 401);
    // Starts at -1 so that a query returning no row fails the check instead of passing as zero.
    int64_t rows = -1;
    ts_.db().read([&](sqlite3* c) {
        // The 401 answers alone could come from a check of the account on each request. Counting
        // the rows shows that the sessions were really deleted.
        Stmt st(c, "SELECT COUNT(*) FROM app_session WHERE user_id IN (?, ?);");
        st.bind(1, a).bind(2, b);
        if (st.step()) rows = st.i64(0);
    });
    EXPECT_EQ(rows, 0);
}

} // namespace
} // namespace mirvel
