// Password sign-in over HTTP: the whole road of a user (created, signed in,
// acting within the role, signed out), the account lock, the same lock for
// unknown names, password change and sign-out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "support/db_query.h"
#include "support/pinned_clock.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::HttpResult;
using test::TestServer;

// Signs users in and out over HTTP and compares status, messages, cookies and stored rows with
// exact values; scalar() reads the numbers kept in the database. Accounts come from the users
// route or from test::add_user(), and a client then carries the cookie and CSRF token of its
// session from one request to the next. Each test has a server of its own, so counts over the
// audit, session and lock tables concern that test alone. The lock tests pin the clock before they
// start the server, and one moves the stored end of a lock instead of waiting. The order of steps
// counts, because signing out or changing a password ends sessions that later steps ask about.
int64_t scalar(TestServer& ts, const std::string& sql) { return test::query_i64(ts.db(), sql); }

// The user is posted without a role and comes out as a viewer, which is why reading the settings
// works further down and writing them is refused.
TEST(Login, AUserIsCreatedSignsInActsWithinTheRoleAndSignsOut) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    HttpResult created = admin.post("/api/users", {{"username", "小王"}, {"password", "xiaowang-pass"}});
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.json().value("role", ""), "viewer");

    ApiClient user(ts);
    // The CSRF token and the cookie of this sign-in stay on the client; the comparisons below and
    // the later requests rely on both.
    HttpResult login = test::sign_in(user, "小王", "xiaowang-pass");
    ASSERT_EQ(login.status, 200) << login.body;
    json answer = login.json();
    EXPECT_EQ(answer, (json{{"ok", true},
                            {"user", "小王"},
                            {"role", "viewer"},
                            {"csrf", user.csrf},
                            {"must_change_password", false}}));
    EXPECT_EQ(user.csrf.size(), 64u);
    const std::string cookie = login.header("Set-Cookie");
    // The header is compared as one string, so a dropped, added or reordered attribute fails the
    // test. Max-Age is in seconds: 1800 is 30 minutes.
    EXPECT_EQ(cookie, "sid=" + user.cookies.at("sid") + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1800");
    EXPECT_EQ(user.cookies.at("sid").size(), 64u);
    // If the cookie's value were stored as it is, this lookup would find it.
    EXPECT_EQ(scalar(ts, "SELECT COUNT(*) FROM app_session WHERE token_hash = '" + user.cookies.at("sid") + "';"), 0)
        << "only the digest of the token is stored";

    json me = user.get("/api/me").json();
    EXPECT_EQ(me.value("user", ""), "小王");
    EXPECT_EQ(me.value("csrf", ""), user.csrf);
    // The count and both ends of the list pin the viewer's permissions. Giving the role one more,
    // or changing the order so that another comes first or last, means changing these lines.
    EXPECT_EQ(me["permissions"].size(), 11u);
    EXPECT_EQ(me["permissions"].front(), "customer.read");
    EXPECT_EQ(me["permissions"].back(), "warehouse.read");

    // The read shows that the session is good, so the refusal of the write that follows is about
    // the permission it names.
    EXPECT_EQ(user.get("/api/settings").status, 200);
    expect_envelope(user.put("/api/settings", {{"company", {{"name", "x"}}}}), 403, "FORBIDDEN",
                    "没有权限执行该操作: setting.write");

    HttpResult out = user.post("/api/session/logout");
    EXPECT_EQ(out.status, 200);
    // Max-Age=0 tells a browser to drop the cookie at once. The test client does the same, which
    // leaves its cookie map empty.
    EXPECT_EQ(out.header("Set-Cookie"), "sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    EXPECT_EQ(out.json(), (json{{"ok", true}}));
    EXPECT_TRUE(user.cookies.empty());
    EXPECT_EQ(admin.get("/api/me").status, 200) << "the other user's session stays";

    // Filtering by actor leaves out the administrator. The detail of a password sign-in is the
    // client's address, here the loopback address.
    const int64_t audited = scalar(ts, "SELECT COUNT(*) FROM audit_log WHERE action = 'login' AND actor = '小王' "
                                       "AND detail = '127.0.0.1';");
    EXPECT_EQ(audited, 1);
}

// An administrator gets the single entry "*" in place of a list of names like the viewer's, so a
// caller cannot find a particular permission by searching for its name.
TEST(Login, AdminPermissionsAreTheWildcard) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    EXPECT_EQ(admin.get("/api/me").json()["permissions"], json::array({"*"}));
}

// Both clients belong to the same user, so this shows that a sign-out goes by session and not by
// account.
TEST(Login, SignOutEndsOnlyThisSession) {
    TestServer ts;
    test::add_user(ts, "two", "operator", "two-browsers");
    ApiClient first = test::signed_in_client(ts, "two", "two-browsers");
    ApiClient second = test::signed_in_client(ts, "two", "two-browsers");
    // Kept before signing out, because the sign-out empties the client's cookies.
    const std::string old_sid = first.cookies.at("sid");
    ASSERT_EQ(first.post("/api/session/logout").status, 200);
    // Sends the old cookie by hand. This shows that the server ended the session, and not just
    // that the client forgot it.
    EXPECT_EQ(first.get("/api/me", {{"Cookie", "sid=" + old_sid}}).status, 401);
    EXPECT_EQ(second.get("/api/me").status, 200);
}

// Four wrong passwords get 401 and the fifth itself gets 429. While the lock holds, the right
// password is refused as well.
TEST(Login, WrongPasswordsLockTheAccountForFifteenMinutes) {
    test::PinnedClock clock;  // the minutes left count from the lock, not from the machine's pace
    TestServer ts;
    const int64_t id = test::add_user(ts, "clerk", "operator", "clerk-password");
    ApiClient client(ts);
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        expect_envelope(test::sign_in(client, "clerk", "not-the-password"), 401, "INVALID_CREDENTIALS",
                        "用户名或口令错误");
    }
    HttpResult locked = test::sign_in(client, "clerk", "not-the-password");
    expect_envelope(locked, 429, "ACCOUNT_LOCKED", "账号已锁定，请 15 分钟后再试");
    // Retry-After is in seconds: 15 minutes are 900.
    EXPECT_EQ(locked.header("Retry-After"), "900");
    expect_envelope(test::sign_in(client, "clerk", "clerk-password"), 429, "ACCOUNT_LOCKED",
                    "账号已锁定，请 15 分钟后再试");
    // Time passes: the stored lock is moved instead of waiting.
    const auto lock_ends_in = [&](int64_t seconds) {
        // The end of the lock is stored as seconds since 1970. Counting from SQLite's own clock
        // makes the argument the number of seconds left, and a negative one puts the end in the
        // past.
        ts.db().write([&](sqlite3* c) {
            Stmt(c, "UPDATE login_pair_lock SET locked_until = CAST(strftime('%s', 'now') AS INTEGER) + ? "
                    "WHERE name = 'clerk';")
                .bind(1, seconds)
                .run();
        });
    };
    // The wait is rounded up to whole minutes: 90 seconds are 1.5 minutes, told as 2. Retry-After
    // follows the rounded value, so it is 120 and not 90.
    lock_ends_in(90);
    HttpResult later = test::sign_in(client, "clerk", "clerk-password");
    expect_envelope(later, 429, "ACCOUNT_LOCKED", "账号已锁定，请 2 分钟后再试");
    EXPECT_EQ(later.header("Retry-After"), "120");
    // A lock that ended a second ago no longer holds, and after the successful sign-in no row is
    // left for the name.
    lock_ends_in(-1);
    EXPECT_EQ(test::sign_in(client, "clerk", "clerk-password").status, 200);
    EXPECT_EQ(scalar(ts, "SELECT COUNT(*) FROM login_pair_lock WHERE name = 'clerk';"), 0);
    // The failed tries and the lock did not count as a change to the user: the version is still 0.
    EXPECT_EQ(scalar(ts, "SELECT version FROM app_user WHERE id = " + std::to_string(id)), 0);
}

// No account is called "ghost", yet the name is locked as an account would be. "ghost2", tried
// from the same client afterwards, is still answered with a plain 401, so the lock does not cover
// other names from that address.
TEST(Login, UnknownNamesAreThrottledPerAddressAndName) {
    test::PinnedClock clock;  // the minutes left count from the lock, not from the machine's pace
    TestServer ts;
    ApiClient client(ts);
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        expect_envelope(test::sign_in(client, "ghost", "whatever-pass"), 401, "INVALID_CREDENTIALS",
                        "用户名或口令错误");
    }
    // The fifth failure blocks the name, and is answered as an account's
    // fifth wrong password is.
    for (int i = 5; i <= 6; ++i) {
        SCOPED_TRACE(i);
        // The fifth attempt is checked and sets the lock, and the sixth is stopped by it; both get
        // the same answer.
        HttpResult blocked = test::sign_in(client, "ghost", "whatever-pass");
        expect_envelope(blocked, 429, "ACCOUNT_LOCKED", "账号已锁定，请 15 分钟后再试");
        EXPECT_EQ(blocked.header("Retry-After"), "900");
    }
    // Counted before the attempt with "ghost2", which is a failure of its own.
    const int64_t audited = scalar(ts, "SELECT COUNT(*) FROM audit_log WHERE action = 'login_failed';");
    EXPECT_EQ(audited, 5) << "a blocked attempt is not checked";
    expect_envelope(test::sign_in(client, "ghost2", "whatever-pass"), 401, "INVALID_CREDENTIALS", "用户名或口令错误");
    // An empty object is an attempt with the empty name.
    EXPECT_EQ(client.post("/api/login", json::object()).status, 401);
}

// Probing names: after five wrong passwords the answers for an account, a
// disabled account and a name without one are the same, field by field, and
// so are the answers before the lock.
TEST(Login, LockOutsDoNotTellWhichNamesExist) {
    test::PinnedClock clock;  // the minutes left count from the lock, not from the machine's pace
    TestServer ts;
    test::add_user(ts, "clerk", "operator", "clerk-password");
    test::add_user(ts, "sleepy", "viewer", "sleepy-password");
    // A status of 0 disables the account. Its password stays as set, but the attempts below use a
    // wrong one anyway.
    ts.db().write([&](sqlite3* c) { exec_sql(c, "UPDATE app_user SET status = 0 WHERE username = 'sleepy';"); });
    // Six attempts cover every stage: four plain refusals, the one that sets the lock, and one
    // made while it holds. Each name gets a new client, so no state is carried from one name to
    // the next.
    const auto attempts = [&](const std::string& name) {
        ApiClient client(ts);
        std::vector<HttpResult> answers;
        for (int i = 1; i <= 6; ++i) answers.push_back(test::sign_in(client, name, "not-the-password"));
        return answers;
    };
    const std::vector<HttpResult> known = attempts("clerk");
    // Index 4 is the fifth attempt. This makes sure that the lock was reached; otherwise names
    // that never lock would compare as equal too.
    ASSERT_EQ(known[4].status, 429);
    for (const char* other : {"ghost", "sleepy"}) {
        const std::vector<HttpResult> answers = attempts(other);
        for (size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(std::string(other) + " attempt " + std::to_string(i + 1));
            EXPECT_EQ(answers[i].status, known[i].status);
            EXPECT_EQ(answers[i].body, known[i].body);
            // All headers are compared, Retry-After among them, so the time left must not differ
            // between the rounds.
            EXPECT_EQ(answers[i].headers, known[i].headers);
        }
    }
    EXPECT_EQ(scalar(ts, "SELECT failed_count FROM app_user WHERE username = 'sleepy';"), 0)
        << "a disabled account's own counter is not touched";
}

// Only a JSON request signs in, so a form on another site cannot.
TEST(Login, OnlyJsonSignsIn) {
    TestServer ts;
    test::add_user(ts, "clerk", "operator", "clerk-password");
    const std::string body = json{{"username", "clerk"}, {"password", "clerk-password"}}.dump();
    // A small multipart body with one part, named username. The boundary "x" has to match the one
    // in the content type listed below.
    const std::string form = "--x\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nclerk\r\n--x--\r\n";
    struct Case {
        std::string type;
        std::string body;
        int status;
    };
    // Letter case and parameters such as charset do not matter, but the whole type has to match:
    // "application/jsonp" merely begins with the right name and gets 415, as does an empty type.
    // The text/plain cases carry the very body that signs in elsewhere, so the header decides and
    // not the content.
    const Case cases[] = {
        {"application/json", body, 200},
        {"application/json; charset=utf-8", body, 200},
        {"Application/JSON", body, 200},
        {"text/plain", body, 415},
        {"text/plain; charset=utf-8", body, 415},
        {"application/x-www-form-urlencoded", "username=clerk&password=clerk-password", 415},
        {"multipart/form-data; boundary=x", form, 415},
        {"application/jsonp", body, 415},
        {"", body, 415},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ApiClient client(ts);
        HttpResult r = client.send("POST", "/api/login", c.body, c.type);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 415) {
            expect_envelope(r, 415, "UNSUPPORTED_MEDIA_TYPE", "登录请求须以 JSON 提交（Content-Type: application/json）");
            // The text/plain and empty-type requests hold the right password, and still no session
            // may come of them.
            EXPECT_FALSE(r.has_header("Set-Cookie"));
        }
    }
    // The pattern takes in both "login" and "login_failed". Of the nine cases three are accepted,
    // so the other six must have left no entry of either kind.
    EXPECT_EQ(scalar(ts, "SELECT COUNT(*) FROM audit_log WHERE action LIKE 'login%';"), 3)
        << "a refused request is no attempt";
}

TEST(Login, WrongJsonTypesAreBadRequests) {
    TestServer ts;
    ApiClient client(ts);
    // A null counts as a wrong type and not as a missing member. The third case has no password at
    // all, yet the message names remember, so leaving a member out is not itself a type error.
    const std::pair<json, const char*> cases[] = {
        {{{"username", 5}, {"password", "x"}}, "字段 username 应为字符串"},
        {{{"username", "a"}, {"password", nullptr}}, "字段 password 应为字符串"},
        {{{"username", "a"}, {"remember", "yes"}}, "字段 remember 应为 true 或 false"},
        {json::array({1, 2}), "请求体应为 JSON 对象"},
        {json("admin"), "请求体应为 JSON 对象"},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body.dump());
        expect_envelope(client.post("/api/login", body), 400, "BAD_REQUEST", message);
    }
    // Goes through send() with raw text, because a json value cannot hold something that is not
    // JSON.
    HttpResult malformed = client.send("POST", "/api/login", "{", "application/json");
    expect_envelope(malformed, 400, "BAD_REQUEST", "请求体不是合法 JSON");

    // The route that changes a password checks types in the same way. Two refusals there must
    // leave the session valid.
    test::add_user(ts, "owner", "operator", "old-password");
    ApiClient owner = test::signed_in_client(ts, "owner", "old-password");
    expect_envelope(owner.post("/api/password/change", {{"old_password", 1}, {"new_password", "new-password"}}), 400,
                    "BAD_REQUEST", "字段 old_password 应为字符串");
    expect_envelope(owner.post("/api/password/change", json::array()), 400, "BAD_REQUEST", "请求体应为 JSON 对象");
    EXPECT_EQ(owner.get("/api/me").status, 200) << "nothing changed";
}

TEST(Login, RememberHasNoEffectInNetworkMode) {
    TestServer ts;
    ApiClient client(ts);
    // Called for its effect on the server, not for the client it returns; the sign-in below uses
    // the test administrator's password on a client of its own.
    test::admin_client(ts);
    HttpResult r = client.post("/api/login",
                               {{"username", "admin"}, {"password", test::kTestAdminPassword}, {"remember", true}});
    ASSERT_EQ(r.status, 200);
    // The member is accepted without an error and simply brings no token.
    EXPECT_FALSE(r.json().contains("remember_token"));
}

// The administrator's session is made to expire, and then another user signs in. The final count
// of 1 is that user's new session, so a sign-in removes expired rows of other accounts too.
TEST(Login, EverySignInPurgesIdleExpiredSessions) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    ts.db().write([&](sqlite3* c) {
        // SQLite's 'now' is UTC. Without 'localtime' the value could lie hours away from one
        // second ago in local time.
        exec_sql(c, "UPDATE app_session SET expires_at = datetime('now', 'localtime', '-1 seconds');");
    });
    test::add_user(ts, "later", "viewer", "later-password");
    test::signed_in_client(ts, "later", "later-password");
    EXPECT_EQ(scalar(ts, "SELECT COUNT(*) FROM app_session;"), 1);
}

// "here" makes the change and "there" stands for a second browser of the same user. The two
// refused changes come first, since the successful one ends both of the sessions they need.
TEST(PasswordChange, EndsEveryOtherSessionAndHandsOutANewOne) {
    TestServer ts;
    test::add_user(ts, "owner", "operator", "old-password");
    ApiClient here = test::signed_in_client(ts, "owner", "old-password");
    ApiClient there = test::signed_in_client(ts, "owner", "old-password");
    const std::string old_sid = here.cookies.at("sid");
    const std::string old_csrf = here.csrf;

    // A wrong old password is a 400 here, unlike the 401 at sign-in; the session making the
    // request stays valid.
    expect_envelope(here.post("/api/password/change", {{"old_password", "guess-wrong"}, {"new_password", "new-password"}}),
                    400, "INVALID_CREDENTIALS", "原口令不正确");
    expect_envelope(here.post("/api/password/change", {{"old_password", "old-password"}, {"new_password", "short"}}),
                    400, "INVALID_PASSWORD", "口令长度应为 8–128 个字符");
    EXPECT_EQ(there.get("/api/me").status, 200) << "a failed change ends nothing";

    HttpResult changed =
        here.post("/api/password/change", {{"old_password", "old-password"}, {"new_password", "new-password"}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    json answer = changed.json();
    EXPECT_EQ(answer.value("ok", false), true);
    EXPECT_EQ(answer.value("must_change_password", true), false);
    EXPECT_NE(answer.value("csrf", ""), old_csrf);
    EXPECT_NE(here.cookies.at("sid"), old_sid);
    // The new cookie is already on the client, but the new CSRF token comes in the body and has to
    // be copied by hand.
    here.csrf = answer.value("csrf", "");
    EXPECT_EQ(here.get("/api/me").json().value("must_change_password", true), false);
    // The old cookie is sent by hand, because the client now holds the new one. The session that
    // made the change is replaced as well, not only the other browser's.
    EXPECT_EQ(here.get("/api/me", {{"Cookie", "sid=" + old_sid}}).status, 401);
    EXPECT_EQ(there.get("/api/me").status, 401);
    // The client called "there" has lost its session but can still sign in, and now only with the
    // new password.
    EXPECT_EQ(test::sign_in(there, "owner", "old-password").status, 401);
    EXPECT_EQ(test::sign_in(there, "owner", "new-password").status, 200);
}

TEST(PasswordChange, AResetForcesAChangeBeforeAnythingElse) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    const int64_t id = test::add_user(ts, "temp", "operator", "first-password");
    // A password given by an administrator through this route has to be changed by the user; the
    // next sign-in reports it in must_change_password.
    ASSERT_EQ(admin.put("/api/users/" + std::to_string(id),
                        {{"username", "temp"}, {"role", "operator"}, {"password", "reset-password"}})
                  .status,
              200);
    ApiClient user(ts);
    HttpResult login = test::sign_in(user, "temp", "reset-password");
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.json().value("must_change_password", false), true);
    // The same request gets 200 at the end of the test, so it is the pending change that holds it
    // back and not the operator role.
    EXPECT_EQ(user.get("/api/settings").status, 403);
    // The password the administrator handed out cannot be kept.
    expect_envelope(
        user.post("/api/password/change", {{"old_password", "reset-password"}, {"new_password", "reset-password"}}),
        400, "INVALID_PASSWORD", "新口令不能与原口令相同");
    EXPECT_EQ(user.get("/api/settings").status, 403) << "still to be changed";
    // A second client is used so that the first keeps its session and CSRF token for the change
    // that follows.
    ApiClient again(ts);
    EXPECT_EQ(test::sign_in(again, "temp", "reset-password").status, 200) << "the password is unchanged";
    ASSERT_EQ(user.post("/api/password/change", {{"old_password", "reset-password"}, {"new_password", "my-own-pass"}})
                  .status,
              200);
    // No new sign-in is needed: the change put a new session cookie on the client, and this GET
    // works although the new CSRF token was not copied.
    EXPECT_EQ(user.get("/api/settings").status, 200);
}

} // namespace
} // namespace mirvel
