// Local (desktop) sign-in over HTTP: the start-up token, the local password
// gate, the remembered sign-in, and that network mode refuses all of it.
#include <gtest/gtest.h>

#include <string>

#include "core/db.h"
#include "support/db_query.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::HttpResult;
using test::TestServer;
using test::TestServerOptions;

// Drives a server in local mode through its HTTP routes and checks the answers against the stored
// rows and the audit log. Tests usually trade the start-up token for an administrator session
// through exchange() and then set or skip the local password; the Remember fixture does this
// beforehand, so its tests begin with the gate on. Order matters: the token is good for one
// exchange, and setting the password ends the session that set it. Direct writes to the database
// stand in for waiting, for instance to make a token expire. The last test calls the local routes
// on a server started without local mode and expects refusals.
constexpr const char* kLocalPassword = "local-password";

// Changes the mode and leaves the other options at their defaults. A TestServer built without
// these options answers as network mode, as the last test shows.
TestServerOptions local_options() {
    TestServerOptions options;
    options.mode = "local";
    return options;
}

// Reads one integer straight from the database, so a test can check what a request stored and not
// just what it answered.
int64_t scalar(TestServer& ts, const std::string& sql) { return test::query_i64(ts.db(), sql); }

// Writes past the routes, to reach states that would take days to come about or that no request
// here produces. A statement without a WHERE clause, as several below are, changes every row of
// its table.
void exec(TestServer& ts, const std::string& sql) { test::exec_write(ts.db(), sql); }

// Asks with a new client that has no session, so the state of the gate must be readable before
// anyone signs in. Each call fetches it again.
json local_gate(TestServer& ts) { return ApiClient(ts).get("/api/health").json()["local_gate"]; }

// The desktop page: trade the start-up token for the administrator's session.
HttpResult exchange(ApiClient& client, const std::string& token) {
    HttpResult r = client.post("/api/session", {{"token", token}});
    // Later posts by this client need the CSRF token. A refused exchange leaves client.csrf as it
    // was, so the same client can try again with another token.
    if (r.status == 200) client.csrf = r.json().value("csrf", "");
    return r;
}

// Sets the local password through the desktop page's road and turns the gate on.
void turn_gate_on(TestServer& ts) {
    // This client is dropped at the end: setting the password ends its session, so callers have to
    // sign in anew with kLocalPassword.
    ApiClient page(ts);
    // ASSERT macros return from this function only, which is why it has to be void. When it runs
    // from SetUp(), a failure still keeps the test body from running, because GoogleTest skips the
    // body after a fatal failure there.
    ASSERT_EQ(exchange(page, ts.startup_token()).status, 200);
    ASSERT_EQ(page.post("/api/local/password", {{"password", kLocalPassword}}).status, 200);
}

// The bad tokens go first and must leave the real one usable; then one exchange succeeds and a
// replay fails. The audit count of 1 shows that neither the four bad tries nor the replay was
// recorded as a sign-in.
TEST(StartupToken, WorksOnceForTheBuiltinAdministrator) {
    TestServer ts(local_options());
    ApiClient wrong(ts);
    const std::string token = ts.startup_token();
    std::string upper = token;
    // std::toupper takes an int that must fit unsigned char (or be EOF), hence the inner cast.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string off_by_one = token;
    // Always changes the last character: a final '0' becomes '1', and anything else, say '7',
    // becomes '0'. The length stays the same, so one wrong character at the very end has to be
    // enough for a refusal.
    off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
    // An empty token, another letter case, one changed character and one character too many all
    // get the same answer, so the reply does not tell what was wrong.
    for (const std::string& bad : {std::string(), upper, off_by_one, token + "0"}) {
        expect_envelope(exchange(wrong, bad), 401, "UNAUTHORIZED", "访问凭据无效或已过期");
    }

    ApiClient page(ts);
    HttpResult first = exchange(page, token);
    ASSERT_EQ(first.status, 200) << first.body;
    // The whole object is compared, so an added or missing member fails the test. exchange()
    // filled page.csrf from this same answer, so for that member the comparison shows its presence
    // and not a particular value.
    EXPECT_EQ(first.json(), (json{{"ok", true},
                                  {"user", "admin"},
                                  {"role", "admin"},
                                  {"csrf", page.csrf},
                                  {"must_change_password", false}}));
    EXPECT_EQ(page.get("/api/me").json().value("user", ""), "admin");
    expect_envelope(exchange(wrong, token), 401, "UNAUTHORIZED", "访问凭据无效或已过期");
    EXPECT_EQ(scalar(ts, "SELECT COUNT(*) FROM audit_log WHERE action = 'login' AND detail = '单机令牌' "
                         "AND actor = 'admin' AND entity_id = 1;"),
              1);
}

// Two servers are used because each start-up token can be consumed once. Both change account 1
// before the exchange, so the answer has to come from the changed row.
TEST(StartupToken, FindsTheAdministratorByIdAndRefusesWhenDisabled) {
    TestServer ts(local_options());
    exec(ts, "UPDATE app_user SET username = 'boss' WHERE id = 1;");
    ApiClient page(ts);
    HttpResult r = exchange(page, ts.startup_token());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().value("user", ""), "boss");

    TestServer other(local_options());
    // A status of 0 disables the account. The answer is then 403 with a code of its own, which
    // tells this case apart from a bad token and its 401.
    exec(other, "UPDATE app_user SET status = 0 WHERE id = 1;");
    ApiClient client(other);
    expect_envelope(exchange(client, other.startup_token()), 403, "USER_DISABLED", "内置管理员已停用");
    // The token stays consumed.
    expect_envelope(exchange(client, other.startup_token()), 401, "UNAUTHORIZED", "访问凭据无效或已过期");
}

// Goes from unset to set: two refused tries that store nothing, the accepted one, then refused
// tries to replace or skip it. The accepted post signs the page client out, so the steps after it
// need a client signed in with the new password.
TEST(LocalPassword, SetOnceFromTheAdministratorsSession) {
    TestServer ts(local_options());
    ApiClient page(ts);
    ASSERT_EQ(exchange(page, ts.startup_token()).status, 200);
    EXPECT_EQ(local_gate(ts), (json{{"password_required", false},
                                    {"prompt_set_password", false},
                                    {"remember_enabled", true}}));

    // The empty header applies to this one request. The client keeps its real CSRF token, so the
    // posts that follow get past this check.
    HttpResult no_csrf = page.post("/api/local/password", {{"password", kLocalPassword}}, {{"X-CSRF-Token", ""}});
    expect_envelope(no_csrf, 403, "CSRF_INVALID", "请求缺少有效的 CSRF 令牌");
    // "seven77" has 7 characters, one below the lower limit of 8.
    expect_envelope(page.post("/api/local/password", {{"password", "seven77"}}), 400, "INVALID_PASSWORD",
                    "口令长度应为 8–128 个字符");
    // Counts rows of any value, so the setting must be absent altogether and not merely stored as
    // '0'.
    EXPECT_EQ(scalar(ts, "SELECT COUNT(*) FROM app_setting WHERE key = 'local_password_enabled';"), 0);

    EXPECT_EQ(page.post("/api/local/password", {{"password", kLocalPassword}}).json(), (json{{"ok", true}}));
    EXPECT_EQ(local_gate(ts).value("password_required", false), true);
    EXPECT_EQ(page.get("/api/me").status, 401) << "setting the password ends the administrator's sessions";

    // Signing in by name with the password just set also shows that the local password is the
    // administrator's account password.
    ApiClient again = test::signed_in_client(ts, "admin", kLocalPassword);
    expect_envelope(again.post("/api/local/password", {{"password", "another-password"}}), 409,
                    "LOCAL_PASSWORD_ALREADY_SET", "本机口令已设置；如需重置，请在数据目录上执行 --set-password");
    expect_envelope(again.post("/api/local/password/skip"), 409, "LOCAL_PASSWORD_ALREADY_SET",
                    "本机口令已设置；如需重置，请在数据目录上执行 --set-password");
    EXPECT_EQ(local_gate(ts).value("password_required", false), true);
}

// The operator is signed in but lacks user.write, and the answer names that permission. The final
// count shows that neither call stored the setting.
TEST(LocalPassword, OnlyAnAdministratorMaySetOrSkipIt) {
    TestServer ts(local_options());
    test::add_user(ts, "op", "operator", "operator-pass");
    ApiClient op = test::signed_in_client(ts, "op", "operator-pass");
    expect_envelope(op.post("/api/local/password", {{"password", kLocalPassword}}), 403, "FORBIDDEN",
                    "没有权限执行该操作: user.write");
    expect_envelope(op.post("/api/local/password/skip"), 403, "FORBIDDEN", "没有权限执行该操作: user.write");
    EXPECT_EQ(scalar(ts, "SELECT COUNT(*) FROM app_setting WHERE key = 'local_password_enabled';"), 0);
}

// The prompt depends on whether an item exists that is not deleted, and it follows the table at
// once: the same server answers false, true and false again as the single row is inserted and then
// marked deleted.
TEST(LocalPassword, ThePromptAppearsWithDataAndGoesWhenSkipped) {
    TestServer ts(local_options());
    // The default given to value() is the opposite of the expected result, so an answer without
    // the member fails instead of passing by chance.
    EXPECT_EQ(local_gate(ts).value("prompt_set_password", true), false) << "a new installation is not asked";
    exec(ts, "INSERT INTO item (code, name, created_at, updated_at) VALUES ('I1', '螺丝', '2026-01-01 00:00:00', "
             "'2026-01-01 00:00:00');");
    EXPECT_EQ(local_gate(ts).value("prompt_set_password", false), true);
    exec(ts, "UPDATE item SET is_deleted = 1;");
    EXPECT_EQ(local_gate(ts).value("prompt_set_password", true), false) << "deleted items are no business data";
    // Brings the item back, so that the prompt would be due again. Without this step the false
    // after skipping would show nothing about the skip.
    exec(ts, "UPDATE item SET is_deleted = 0;");

    ApiClient page(ts);
    ASSERT_EQ(exchange(page, ts.startup_token()).status, 200);
    EXPECT_EQ(page.post("/api/local/password/skip").json(), (json{{"ok", true}}));
    // Skipping silences the prompt without turning the gate on.
    EXPECT_EQ(local_gate(ts), (json{{"password_required", false},
                                    {"prompt_set_password", false},
                                    {"remember_enabled", true}}));
    EXPECT_EQ(page.get("/api/me").status, 200) << "skipping ends nothing";
}

// The password and the gate are set past the routes, because the page's road to them begins by
// consuming the start-up token, which this test needs unused.
TEST(LocalPassword, GateOnRefusesTheStartupTokenWithoutUsingIt) {
    TestServer ts(local_options());
    ts.services().user.set_password(1, kLocalPassword, false);
    exec(ts, "INSERT INTO app_setting (key, value, updated_at) VALUES ('local_password_enabled', '1', '');");
    ApiClient page(ts);
    expect_envelope(exchange(page, ts.startup_token()), 403, "LOCAL_PASSWORD_REQUIRED", "已设置本机口令，请先输入口令");
    // With the gate off again, the same token must be accepted, which works only if the refusal
    // above left it alone.
    exec(ts, "UPDATE app_setting SET value = '0' WHERE key = 'local_password_enabled';");
    EXPECT_EQ(exchange(page, ts.startup_token()).status, 200) << "the token was not consumed";
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own server, the
// gate on and the start-up token already spent.
class Remember : public ::testing::Test {
protected:
    void SetUp() override { turn_gate_on(ts_); }

    // A new client for each call keeps the sign-ins apart: no cookie or CSRF token carries over,
    // and the result depends on the body alone.
    HttpResult login(bool remember, const std::string& user = "admin", const std::string& password = kLocalPassword) {
        ApiClient client(ts_);
        return client.post("/api/login", {{"username", user}, {"password", password}, {"remember", remember}});
    }
    // The client has no session, so a 200 here is owed to the token in the body.
    HttpResult remembered(const std::string& token) {
        ApiClient client(ts_);
        return client.post("/api/local/remember", {{"token", token}});
    }
    // The refusals share status and code, so the message is what tells the cases apart: missing,
    // unknown, expired, clock set back, or gate off.
    void expect_refused(const std::string& token, const std::string& message) {
        expect_envelope(remembered(token), 401, "REMEMBER_TOKEN_INVALID", message);
    }

    TestServer ts_{local_options()};
};

// A token may be used repeatedly, but only one exists at a time: the next sign-in that asks for
// one makes the earlier token invalid.
TEST_F(Remember, IssuedBySignInAndUsableUntilReplaced) {
    HttpResult first = login(true);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string token = first.json().value("remember_token", "");
    EXPECT_EQ(token.size(), 64u);
    // The expected end is worked out from the stored issued_at and not from the present time, so a
    // second passing between sign-in and check cannot matter. For example, 2026-01-01 00:00:00
    // gives 2026-01-31 00:00:00.
    EXPECT_EQ(first.json().value("remember_expires_at", ""),
              [&] {
                  std::string v;
                  ts_.db().read([&](sqlite3* c) {
                      Stmt st(c, "SELECT datetime(issued_at, '+30 days') FROM local_remember_token;");
                      if (st.step()) v = st.text(0);
                  });
                  return v;
              }());
    // A sign-in without remember hands out no token and leaves the earlier one valid, as the next
    // step shows.
    EXPECT_FALSE(login(false).json().contains("remember_token"));

    HttpResult signed_in = remembered(token);
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(signed_in.json().value("user", ""), "admin");
    EXPECT_TRUE(signed_in.has_header("Set-Cookie"));
    EXPECT_EQ(remembered(token).status, 200) << "the same token keeps working";
    // The two uses of the token make two entries; the password sign-ins before them are not
    // counted under this detail.
    EXPECT_EQ(scalar(ts_, "SELECT COUNT(*) FROM audit_log WHERE action = 'login' AND detail = '本机免输';"), 2);

    const std::string second = login(true).json().value("remember_token", "");
    expect_refused(token, "本机免输凭据无效，请重新输入口令");
    EXPECT_EQ(remembered(second).status, 200);
    EXPECT_EQ(scalar(ts_, "SELECT COUNT(*) FROM local_remember_token;"), 1);
}

TEST_F(Remember, RefusalsAndDeletion) {
    const std::string token = login(true).json().value("remember_token", "");
    ASSERT_EQ(token.size(), 64u);
    expect_refused("", "缺少本机免输凭据");
    expect_refused(std::string(64, 'f'), "本机免输凭据无效，请重新输入口令");

    // Moves the end to one second ago. The first use then reports the expiry and deletes the row,
    // so the next use of the same token finds nothing and is refused as unknown.
    exec(ts_, "UPDATE local_remember_token SET expires_at = datetime('now', '-1 seconds');");
    expect_refused(token, "本机免输已过期，请重新输入口令");
    EXPECT_EQ(scalar(ts_, "SELECT COUNT(*) FROM local_remember_token;"), 0);
    expect_refused(token, "本机免输凭据无效，请重新输入口令");

    const std::string again = login(true).json().value("remember_token", "");
    // Both faults apply to this token: issued an hour in the future and expired a second ago. The
    // answer is the one about the clock, so that condition takes precedence over expiry, and the
    // row is deleted here too.
    exec(ts_, "UPDATE local_remember_token SET issued_at = datetime('now', '+1 hours'), "
              "expires_at = datetime('now', '-1 seconds');");
    expect_refused(again, "系统时间早于凭据签发时间，本机免输已失效");
    EXPECT_EQ(scalar(ts_, "SELECT COUNT(*) FROM local_remember_token;"), 0);

    const std::string third = login(true).json().value("remember_token", "");
    // Only last_used_at lies in the future now, while the other dates keep their real values. A
    // clock set back since the last use is thus noticed even if it still reads later than the time
    // of issue.
    exec(ts_, "UPDATE local_remember_token SET last_used_at = datetime('now', '+1 hours');");
    expect_refused(third, "系统时间早于凭据签发时间，本机免输已失效");
}

TEST_F(Remember, OnlyTheBuiltinAdministratorAndOnlyWithTheGateOn) {
    // This account has the admin role as well, so its missing token shows that the role alone is
    // not enough.
    test::add_user(ts_, "second", "admin", "second-admin");
    EXPECT_FALSE(login(true, "second", "second-admin").json().contains("remember_token"));

    const std::string token = login(true).json().value("remember_token", "");
    // Switching the gate off refuses a token issued while it was on, and the next sign-in hands
    // out none.
    exec(ts_, "UPDATE app_setting SET value = '0' WHERE key = 'local_password_enabled';");
    expect_refused(token, "本机口令门禁未启用");
    EXPECT_FALSE(login(true).json().contains("remember_token"));
}

// The local-password screen sends no name: the built-in administrator is
// found by id, renamed or not, and an account that took the name "admin"
// gets nothing through it.
TEST_F(Remember, LocalSignInFindsTheAdministratorById) {
    // The rename comes first, which frees the name "admin" for the second account.
    exec(ts_, "UPDATE app_user SET username = 'boss' WHERE id = 1;");
    test::add_user(ts_, "admin", "viewer", "viewer-pass-1");
    struct Case {
        const char* name;
        json body;
        int status;
        const char* user;
    };
    // With local set, the password is checked against account 1 and a name is ignored; without it,
    // the name decides. So "viewer-pass-1" is refused in the third case and accepted in the
    // fourth.
    const Case cases[] = {
        {"by id", {{"local", true}, {"password", kLocalPassword}}, 200, "boss"},
        {"a name given is ignored", {{"local", true}, {"username", "admin"}, {"password", kLocalPassword}}, 200, "boss"},
        {"the other account's password", {{"local", true}, {"password", "viewer-pass-1"}}, 401, ""},
        {"by name reaches the other account", {{"username", "admin"}, {"password", "viewer-pass-1"}}, 200, "admin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiClient client(ts_);
        HttpResult r = client.post("/api/login", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            expect_envelope(r, 401, "INVALID_CREDENTIALS", "用户名或口令错误");
            continue;
        }
        EXPECT_EQ(r.json().value("user", ""), c.user);
        // std::string makes this a comparison of text; == on two char pointers would compare
        // addresses.
        EXPECT_EQ(r.json().value("role", ""), std::string(c.user) == "boss" ? "admin" : "viewer");
    }
    // From here on this client hides the fixture's remembered() method within the test.
    ApiClient remembered(ts_);
    HttpResult r = remembered.post("/api/login", {{"local", true}, {"password", kLocalPassword}, {"remember", true}});
    EXPECT_EQ(r.json().value("remember_token", "").size(), 64u) << r.body;
}

// Switching on also hands out a token, and switching off removes it. The client signs in without
// remember, so has_token starts as false.
TEST_F(Remember, SettingRoutesSwitchAndClear) {
    ApiClient admin = test::signed_in_client(ts_, "admin", kLocalPassword);
    EXPECT_EQ(admin.get("/api/local/remember/setting").json(), (json{{"enabled", true}, {"has_token", false}}));

    HttpResult on = admin.put("/api/local/remember/setting", json::object());  // no member counts as true
    ASSERT_EQ(on.status, 200) << on.body;
    const std::string token = on.json().value("remember_token", "");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(on.json().value("enabled", false), true);
    EXPECT_FALSE(on.json().value("expires_at", "").empty());
    EXPECT_EQ(remembered(token).status, 200);

    HttpResult off = admin.put("/api/local/remember/setting", {{"enabled", false}});
    EXPECT_EQ(off.json(), (json{{"ok", true}, {"enabled", false}}));
    EXPECT_EQ(admin.get("/api/local/remember/setting").json(), (json{{"enabled", false}, {"has_token", false}}));
    EXPECT_EQ(local_gate(ts_).value("remember_enabled", true), false);
    expect_refused(token, "本机免输凭据无效，请重新输入口令");

    const std::string next = admin.put("/api/local/remember/setting", {{"enabled", true}}).json().value("remember_token", "");
    // Clearing differs from switching off: the token goes, but enabled stays true.
    EXPECT_EQ(admin.post("/api/local/remember/clear").json(), (json{{"ok", true}}));
    EXPECT_EQ(admin.get("/api/local/remember/setting").json(), (json{{"enabled", true}, {"has_token", false}}));
    expect_refused(next, "本机免输凭据无效，请重新输入口令");
    // The clear route was called once, so the second entry comes from a switch made through the
    // setting route.
    EXPECT_EQ(scalar(ts_, "SELECT COUNT(*) FROM audit_log WHERE action = 'remember_clear';"), 2);

    test::add_user(ts_, "viewer", "viewer", "viewer-pass");
    ApiClient viewer = test::signed_in_client(ts_, "viewer", "viewer-pass");
    // Even reading this setting takes the write permission, as the message shows.
    expect_envelope(viewer.get("/api/local/remember/setting"), 403, "FORBIDDEN", "没有权限执行该操作: setting.write");
}

// The local routes are refused to an anonymous client and to a signed-in administrator alike, so
// the mode decides and not the permissions.
TEST(NetworkMode, RefusesLocalSignIn) {
    TestServer ts;
    ApiClient anon(ts);
    expect_envelope(anon.post("/api/session", {{"token", ts.startup_token()}}), 403, "FORBIDDEN",
                    "网络版请使用用户名与口令登录");
    // Not even the body is read.
    expect_envelope(anon.send("POST", "/api/session", "{", "application/json"), 403, "FORBIDDEN",
                    "网络版请使用用户名与口令登录");
    expect_envelope(anon.post("/api/local/remember", {{"token", "x"}}), 403, "FORBIDDEN", "仅单机版支持本机免输");
    expect_envelope(anon.post("/api/login", {{"local", true}, {"password", kLocalPassword}}), 403, "FORBIDDEN",
                    "网络版请使用用户名与口令登录");
    ApiClient admin = test::admin_client(ts);
    expect_envelope(admin.post("/api/local/password", {{"password", kLocalPassword}}), 403, "FORBIDDEN",
                    "仅单机版支持本机口令");
    expect_envelope(admin.post("/api/local/password/skip"), 403, "FORBIDDEN", "仅单机版支持本机口令");
    expect_envelope(admin.get("/api/local/remember/setting"), 403, "FORBIDDEN", "仅单机版支持本机免输");
    expect_envelope(admin.put("/api/local/remember/setting", {{"enabled", true}}), 403, "FORBIDDEN",
                    "仅单机版支持本机免输");
    expect_envelope(admin.post("/api/local/remember/clear"), 403, "FORBIDDEN", "仅单机版支持本机免输");
    // The member is present in network mode too, with the gate and the prompt off.
    EXPECT_EQ(ApiClient(ts).get("/api/health").json()["local_gate"],
              (json{{"password_required", false}, {"prompt_set_password", false}, {"remember_enabled", true}}));
}

} // namespace
} // namespace mirvel
