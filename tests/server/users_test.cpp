// UserService on a migrated database: validation, the built-in
// administrator's protection, the failure counter and lock, password
// set/change and their audit rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/migrations.h"
#include "server/roles.h"
#include "server/users.h"
#include "support/paths.h"

namespace mirvel {
namespace {

class UserServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<Db>(test::temp_dir("users") / "app.db", 2);
        migrate(*db_);
        load_role_permissions(*db_);
        users_ = std::make_unique<UserService>(*db_);
    }

    int64_t scalar(const std::string& sql) {
        int64_t v = 0;
        db_->read([&](sqlite3* c) {
            Stmt st(c, sql);
            if (st.step()) v = st.i64(0);
        });
        return v;
    }
    std::string text(const std::string& sql) {
        std::string v;
        db_->read([&](sqlite3* c) {
            Stmt st(c, sql);
            if (st.step()) v = st.text(0);
        });
        return v;
    }
    void exec(const std::string& sql) {
        db_->write([&](sqlite3* c) { exec_sql(c, sql); });
    }
    // Actions and details of the audit rows for `entity`, oldest first.
    std::vector<std::string> audit(const std::string& entity) {
        std::vector<std::string> rows;
        db_->read([&](sqlite3* c) {
            Stmt st(c, "SELECT action || ' ' || entity_no || ' ' || detail FROM audit_log WHERE entity = ? ORDER BY id;");
            st.bind(1, entity);
            while (st.step()) rows.push_back(st.text(0));
        });
        return rows;
    }
    UserInput input(std::string name, std::string role = "viewer", std::string password = "") {
        UserInput in;
        in.username = std::move(name);
        in.role = std::move(role);
        in.password = std::move(password);
        return in;
    }
    void expect_error(const std::function<void()>& fn, const std::string& code, const std::string& message) {
        try {
            fn();
            ADD_FAILURE() << "expected " << code;
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), code);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }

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
    EXPECT_EQ(audit("user"), std::vector<std::string>{"create    {\"role\":\"viewer\"}"});
    EXPECT_TRUE(users_->has_password(row.id));
}

TEST_F(UserServiceTest, BuiltinAdministratorIsProtectedById) {
    UserInput admin = input("admin", "admin");
    admin.display_name = "老板";
    admin.active = true;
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
    demoted.username = "boss";
    expect_error([&] { users_->update(1, demoted); }, "USER_PROTECTED", "内置管理员不能改角色");
    EXPECT_EQ(users_->get(1).display_name, "老板");
}

TEST_F(UserServiceTest, RoleChangeWritesItsOwnAuditRow) {
    const int64_t id = users_->create(input("op", "operator", "password1")).id;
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
    exec("UPDATE app_user SET failed_count = 3, locked_until = '2999-01-01 00:00:00' WHERE id = " + std::to_string(id));
    exec("INSERT INTO app_session VALUES ('h1', " + std::to_string(id) + ", 'c', '2000-01-01 00:00:00', "
         "'2000-01-01 00:00:00', '2999-01-01 00:00:00');");
    users_->update(id, input("u", "viewer"));  // no password: sessions stay
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_session;"), 1);
    UserRow row = users_->update(id, input("u", "viewer", "password2"));
    EXPECT_TRUE(row.must_change_password);
    EXPECT_EQ(scalar("SELECT failed_count FROM app_user WHERE id = " + std::to_string(id)), 0);
    EXPECT_EQ(text("SELECT locked_until FROM app_user WHERE id = " + std::to_string(id)), "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_session;"), 0);
    EXPECT_EQ(users_->authenticate("u", "password2", "").id, id);
}

TEST_F(UserServiceTest, DeletedNamesStayTaken) {
    const int64_t id = users_->create(input("gone", "viewer", "password1")).id;
    users_->remove(id);
    expect_error([&] { users_->remove(id); }, "NOT_FOUND", "记录不存在或已删除");
    expect_error([&] { users_->get(id); }, "NOT_FOUND", "用户不存在或已删除");
    expect_error([&] { users_->find_by_username("gone"); }, "NOT_FOUND", "用户不存在: gone");
    expect_error([&] { users_->create(input("gone", "viewer", "password1")); }, "DUPLICATE_CODE", "用户名已存在: gone");
    EXPECT_FALSE(users_->has_password(id));
    EXPECT_EQ(users_->list().size(), 1u);
}

TEST_F(UserServiceTest, WrongPasswordsLockTheAccount) {
    const int64_t id = users_->create(input("clerk", "operator", "password1")).id;
    for (int i = 0; i < 4; ++i) {
        expect_error([&] { users_->authenticate("clerk", "wrong-password", "10.0.0.9"); }, "INVALID_CREDENTIALS",
                     "用户名或口令错误");
    }
    EXPECT_EQ(scalar("SELECT failed_count FROM app_user WHERE id = " + std::to_string(id)), 4);
    expect_error([&] { users_->authenticate("clerk", "wrong-password", "10.0.0.9"); }, "ACCOUNT_LOCKED",
                 "账号已锁定，请 15 分钟后再试");
    // Locked: even the right password is refused and the counter stays.
    expect_error([&] { users_->authenticate("clerk", "password1", "10.0.0.9"); }, "ACCOUNT_LOCKED",
                 "账号已锁定，请 15 分钟后再试");
    EXPECT_EQ(scalar("SELECT failed_count FROM app_user WHERE id = " + std::to_string(id)), 5);
    // 14.5 minutes left still shows 15.
    exec("UPDATE app_user SET locked_until = datetime('now', 'localtime', '+870 seconds') WHERE id = " +
         std::to_string(id));
    expect_error([&] { users_->authenticate("clerk", "password1", ""); }, "ACCOUNT_LOCKED", "账号已锁定，请 15 分钟后再试");
    // The lock ran out: one more wrong password locks again at once...
    exec("UPDATE app_user SET locked_until = datetime('now', 'localtime', '-1 seconds') WHERE id = " +
         std::to_string(id));
    expect_error([&] { users_->authenticate("clerk", "wrong-password", ""); }, "ACCOUNT_LOCKED",
                 "账号已锁定，请 15 分钟后再试");
    // ...while the right one, once the lock is over, clears everything.
    exec("UPDATE app_user SET locked_until = datetime('now', 'localtime', '-1 seconds') WHERE id = " +
         std::to_string(id));
    EXPECT_EQ(users_->authenticate("clerk", "password1", "10.0.0.9").id, id);
    EXPECT_EQ(scalar("SELECT failed_count FROM app_user WHERE id = " + std::to_string(id)), 0);
    EXPECT_EQ(text("SELECT locked_until FROM app_user WHERE id = " + std::to_string(id)), "");

    const std::vector<std::string> rows = audit("auth");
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
    expect_error([&] { users_->authenticate("off", "password1", ""); }, "INVALID_CREDENTIALS", "用户名或口令错误");
    EXPECT_EQ(scalar("SELECT failed_count FROM app_user WHERE id = " + std::to_string(off_id)), 0);
    expect_error([&] { users_->authenticate("", "x", ""); }, "INVALID_CREDENTIALS", "用户名或口令错误");
    const std::string long_name = std::string(62, 'a') + "口";  // 65 bytes: the cut keeps whole characters
    expect_error([&] { users_->authenticate(long_name, "x", ""); }, "INVALID_CREDENTIALS", "用户名或口令错误");
    std::vector<std::string> rows = audit("auth");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "login_failed off 口令错误");
    EXPECT_EQ(rows[1], "login_failed （空用户名） 口令错误");
    EXPECT_EQ(rows[2], "login_failed " + std::string(62, 'a') + " 口令错误");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'login_failed' AND entity_id <> 0;"), 0);

    // The seeded administrator has no password: every attempt is a wrong one.
    expect_error([&] { users_->authenticate("admin", "", ""); }, "INVALID_CREDENTIALS", "用户名或口令错误");
    EXPECT_EQ(scalar("SELECT failed_count FROM app_user WHERE id = 1"), 1);
}

TEST_F(UserServiceTest, SetPasswordFlagDependsOnThePreviousHash) {
    users_->set_password(1, "first-password", true);
    EXPECT_TRUE(users_->get(1).must_change_password) << "had no password before";
    users_->set_password(1, "second-password", true);
    EXPECT_FALSE(users_->get(1).must_change_password) << "had one before";
    users_->set_password(1, "third-password", false);
    EXPECT_FALSE(users_->get(1).must_change_password);
    expect_error([&] { users_->set_password(1, "short", false); }, "INVALID_PASSWORD", "口令长度应为 8–128 个字符");
    expect_error([&] { users_->set_password(999, "long-enough", false); }, "NOT_FOUND", "用户不存在或已删除");
    EXPECT_EQ(audit("user").back(), "set_password 1 管理员重置口令");
}

TEST_F(UserServiceTest, ChangePasswordChecksTheOldOne) {
    const int64_t id = users_->create(input("me", "viewer", "password1")).id;
    exec("INSERT INTO app_session VALUES ('h1', " + std::to_string(id) + ", 'c', '2000-01-01 00:00:00', "
         "'2000-01-01 00:00:00', '2999-01-01 00:00:00');");
    const std::string before = text("SELECT password_hash FROM app_user WHERE id = " + std::to_string(id));
    expect_error([&] { users_->change_password(id, "not-it-at-all", "password2"); }, "INVALID_CREDENTIALS",
                 "原口令不正确");
    expect_error([&] { users_->change_password(id, "password1", "short"); }, "INVALID_PASSWORD",
                 "口令长度应为 8–128 个字符");
    EXPECT_EQ(text("SELECT password_hash FROM app_user WHERE id = " + std::to_string(id)), before);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_session;"), 1);

    users_->change_password(id, "password1", "password2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_session;"), 0);
    EXPECT_FALSE(users_->get(id).must_change_password);
    EXPECT_EQ(audit("user").back(), "change_password me 口令已修改");
    EXPECT_EQ(users_->authenticate("me", "password2", "").id, id);
}

} // namespace
} // namespace mirvel
