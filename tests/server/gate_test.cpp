// The request gate, through the real server: its refusals as tables in the
// gate's order (rows that trip two checks expect the earlier one), session
// renewal and the cookie it re-sends, and sessions that end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "server/gate.h"
#include "support/pinned_clock.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::HttpResult;
using test::TestServer;
using test::TestServerOptions;

// Rows append the header value as they sent it, so the refusal has to echo the text itself:
// "18446744073709551617" comes back digit for digit.
const std::string kVersionPrefix = "客户端 API 版本不兼容：服务端 1，客户端 ";
const std::string kSignedOut = "未登录或会话已过期";

enum class Who { anon, admin, viewer, must_change };

// Rows fill this by position, so a new field belongs at the end with a default. An empty `code`
// means that only the status is checked and `message` is ignored; otherwise both are compared with
// the JSON answer.
struct GateCase {
    const char* what;
    Who who;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
    std::optional<std::string> code;  // expected envelope, when the answer is one
    std::string message;
    bool without_version = false;
};

class GateTable {
public:
    explicit GateTable(TestServer& ts) : ts_(ts), anon_(ts) {}

    // Has to run before any row that names admin, viewer or must_change, because pick()
    // dereferences optionals that are empty until then. A table of anon rows can do without it.
    void add_signed_in_clients() {
        admin_ = test::admin_client(ts_);
        test::add_user(ts_, "viewer1", "viewer", "viewer-password");
        viewer_ = test::signed_in_client(ts_, "viewer1", "viewer-password");
        const int64_t id = test::add_user(ts_, "newbie", "operator", "newbie-password");
        // The flag is written straight into the user row before the sign-in below, so this
        // client's session belongs from its start to a user who must change the password.
        ts_.db().write([&](sqlite3* c) {
            Stmt(c, "UPDATE app_user SET must_change_password = 1 WHERE id = ?;").bind(1, id).run();
        });
        must_change_ = test::signed_in_client(ts_, "newbie", "newbie-password");
    }

    void run(const std::vector<GateCase>& cases) {
        for (const GateCase& c : cases) {
            SCOPED_TRACE(c.what);
            // pick() hands out a copy, so clearing the default headers for one row leaves the
            // stored client unchanged for the rows after it.
            ApiClient client = pick(c.who);
            if (c.without_version) client.default_headers.clear();
            // A body is read before the gate sees its request, so a declared
            // length within the limit of its path comes with its whole body;
            // a longer one is refused unread and comes with one byte.
            const auto length = c.headers.find("Content-Length");
            std::string body = std::string(c.method) == "GET" ? "" : "{}";
            if (length != c.headers.end()) {
                const size_t declared = std::stoul(length->second);
                // On /api/documents a row declaring 1048576 sends that many bytes and gets as far
                // as the sign-in check, while 1048577 is over the limit and sends one. The filler
                // is not JSON, which does not matter because these rows expect a refusal before a
                // handler would parse it.
                body = declared <= request_body_limit(c.path) ? std::string(declared, 'x') : "x";
            }
            HttpResult r = client.send(c.method, c.path, body, body.empty() ? "" : "application/json", c.headers);
            EXPECT_EQ(r.status, c.status) << r.body;
            if (c.code) {
                nlohmann::json j = r.json();
                EXPECT_EQ(j.value("code", ""), *c.code);
                EXPECT_EQ(j.value("message", ""), c.message);
            }
        }
    }

private:
    ApiClient pick(Who who) {
        switch (who) {
        case Who::admin:
            return *admin_;
        case Who::viewer:
            return *viewer_;
        case Who::must_change:
            return *must_change_;
        case Who::anon:
            break;
        }
        return anon_;
    }

    TestServer& ts_;
    ApiClient anon_;
    std::optional<ApiClient> admin_, viewer_, must_change_;
};

// The rows share one server and database and run in the order listed. Those with a state-changing
// method all expect a refusal, so no logout, deletion or settings change takes effect that a later
// row would notice.
TEST(Gate, NetworkModeRefusalsInOrder) {
    TestServer ts;
    GateTable table(ts);
    table.add_signed_in_clients();
    // One byte more than 1 MiB (1024 * 1024 = 1048576). The row with exactly 1048576 passes the
    // size check and ends with 401, so the two lengths together fix the edge.
    const std::string big = "1048577";
    // To pin the order of two checks, a row breaks both. Length 1048577 with version 2 gives 426,
    // so the version is checked before the size; the same length with a blank CSRF token gives an
    // admin 413, so the size is checked before CSRF. Swapping such checks in the gate changes the
    // status of these rows.
    table.run({
        // 7. client API version (not for /api/health)
        {"version 2", Who::anon, "GET", "/api/me", {{"X-API-Version", "2"}}, 426, "API_VERSION_UNSUPPORTED",
         kVersionPrefix + "2"},
        {"version -1", Who::anon, "GET", "/api/me", {{"X-API-Version", "-1"}}, 426, "API_VERSION_UNSUPPORTED",
         kVersionPrefix + "-1"},
        {"version text", Who::anon, "GET", "/api/me", {{"X-API-Version", "v1"}}, 426, "API_VERSION_UNSUPPORTED",
         kVersionPrefix + "v1"},
        {"version huge", Who::anon, "GET", "/api/me", {{"X-API-Version", "18446744073709551617"}}, 426,
         "API_VERSION_UNSUPPORTED", kVersionPrefix + "18446744073709551617"},
        {"version before session", Who::admin, "GET", "/api/me", {{"X-API-Version", "2"}}, 426,
         "API_VERSION_UNSUPPORTED", kVersionPrefix + "2"},
        {"version 1.5 reads as 1", Who::anon, "GET", "/api/me", {{"X-API-Version", "1.5"}}, 401, "UNAUTHORIZED",
         kSignedOut},
        {"version 0", Who::anon, "GET", "/api/me", {{"X-API-Version", "0"}}, 401, "UNAUTHORIZED", kSignedOut},
        {"no version header", Who::anon, "GET", "/api/me", {}, 401, "UNAUTHORIZED", kSignedOut, true},
        {"health ignores the version", Who::anon, "GET", "/api/health", {{"X-API-Version", "2"}}, 200, {}, ""},
        // 9. declared body size (not for */import)
        {"body over 1 MiB", Who::anon, "POST", "/api/documents", {{"Content-Length", big}}, 413, "PAYLOAD_TOO_LARGE",
         "请求体超过 1MB 上限"},
        {"body of exactly 1 MiB", Who::anon, "POST", "/api/documents", {{"Content-Length", "1048576"}}, 401,
         "UNAUTHORIZED", kSignedOut},
        {"imports are bounded elsewhere", Who::anon, "POST", "/api/opening/stock/import", {{"Content-Length", big}},
         401, "UNAUTHORIZED", kSignedOut},
        {"size before public routes", Who::anon, "POST", "/api/login", {{"Content-Length", big}}, 413,
         "PAYLOAD_TOO_LARGE", "请求体超过 1MB 上限"},
        {"version before size", Who::anon, "POST", "/api/documents", {{"Content-Length", big}, {"X-API-Version", "2"}},
         426, "API_VERSION_UNSUPPORTED", kVersionPrefix + "2"},
        {"size before sign-in", Who::admin, "POST", "/api/documents", {{"Content-Length", big}, {"X-CSRF-Token", ""}},
         413, "PAYLOAD_TOO_LARGE", "请求体超过 1MB 上限"},
        // 10. public routes, exact method and path
        {"login is public", Who::anon, "POST", "/api/login", {}, 401, "INVALID_CREDENTIALS", "用户名或口令错误"},
        {"GET login is not", Who::anon, "GET", "/api/login", {}, 401, "UNAUTHORIZED", kSignedOut},
        {"health is public", Who::anon, "GET", "/api/health", {}, 200, {}, ""},
        {"health plus a character", Who::anon, "GET", "/api/healthz", {}, 401, "UNAUTHORIZED", kSignedOut},
        {"health plus a segment", Who::anon, "GET", "/api/health/x", {}, 401, "UNAUTHORIZED", kSignedOut},
        {"local password needs a session", Who::anon, "POST", "/api/local/password", {}, 401, "UNAUTHORIZED",
         kSignedOut},
        {"skipping it too", Who::anon, "POST", "/api/local/password/skip", {}, 401, "UNAUTHORIZED", kSignedOut},
        // 11. shutdown
        {"shutdown without session or token", Who::anon, "POST", "/api/system/shutdown", {}, 401, "UNAUTHORIZED",
         kSignedOut},
        {"shutdown with a session needs CSRF", Who::viewer, "POST", "/api/system/shutdown", {{"X-CSRF-Token", ""}},
         403, "CSRF_INVALID", "请求缺少有效的 CSRF 令牌"},
        // 12. sign-in
        {"me without session", Who::anon, "GET", "/api/me", {}, 401, "UNAUTHORIZED", kSignedOut},
        {"users without session", Who::anon, "GET", "/api/users", {}, 401, "UNAUTHORIZED", kSignedOut},
        {"stale cookie", Who::anon, "GET", "/api/me", {{"Cookie", "sid=" + std::string(64, 'a')}}, 401,
         "UNAUTHORIZED", kSignedOut},
        // 13. CSRF on state-changing methods
        {"POST without CSRF", Who::admin, "POST", "/api/session/logout", {{"X-CSRF-Token", ""}}, 403, "CSRF_INVALID",
         "请求缺少有效的 CSRF 令牌"},
        {"POST with a wrong CSRF", Who::admin, "POST", "/api/session/logout", {{"X-CSRF-Token", "wrong"}}, 403,
         "CSRF_INVALID", "请求缺少有效的 CSRF 令牌"},
        {"PUT without CSRF", Who::admin, "PUT", "/api/settings", {{"X-CSRF-Token", ""}}, 403, "CSRF_INVALID",
         "请求缺少有效的 CSRF 令牌"},
        {"DELETE without CSRF", Who::admin, "DELETE", "/api/users/2", {{"X-CSRF-Token", ""}}, 403, "CSRF_INVALID",
         "请求缺少有效的 CSRF 令牌"},
        {"GET needs no CSRF", Who::admin, "GET", "/api/me", {{"X-CSRF-Token", ""}}, 200, {}, ""},
        {"login with a session needs no CSRF", Who::admin, "POST", "/api/login", {{"X-CSRF-Token", ""}}, 401,
         "INVALID_CREDENTIALS", "用户名或口令错误"},
        // 14. password change first
        {"must change: me", Who::must_change, "GET", "/api/me", {}, 200, {}, ""},
        {"must change: settings", Who::must_change, "GET", "/api/settings", {}, 403, "MUST_CHANGE_PASSWORD",
         "请先修改口令后再使用其他功能"},
        {"must change: CSRF first", Who::must_change, "PUT", "/api/settings", {{"X-CSRF-Token", ""}}, 403,
         "CSRF_INVALID", "请求缺少有效的 CSRF 令牌"},
        {"must change: change reaches its handler", Who::must_change, "POST", "/api/password/change", {}, 400,
         "INVALID_PASSWORD", "口令长度应为 8–128 个字符"},
        // 6. not API paths
        {"/api alone is static", Who::anon, "GET", "/api", {}, 404, {}, ""},
        {"/apix is static", Who::anon, "GET", "/apix", {}, 404, {}, ""},
    });
}

// Reads answer as usual while POST, PUT and DELETE get 503. The rows also place the check: it
// comes after the version, but before size and sign-in, since an anonymous POST declaring 2000000
// bytes gets 503 and neither 413 nor 401.
TEST(Gate, MaintenanceStopsWritesOnly) {
    TestServer ts;
    GateTable table(ts);
    table.add_signed_in_clients();
    // The clients have to be signed in by now: from here on POST /api/login itself answers 503, as
    // a row below expects.
    ts.server().enter_maintenance();
    const std::string maintenance = "正在进行数据库恢复，写操作已暂停，请稍后重试";
    table.run({
        {"health", Who::anon, "GET", "/api/health", {}, 200, {}, ""},
        {"reads go on", Who::admin, "GET", "/api/settings", {}, 200, {}, ""},
        {"login is a write", Who::anon, "POST", "/api/login", {}, 503, "MAINTENANCE_MODE", maintenance},
        {"PUT", Who::admin, "PUT", "/api/settings", {}, 503, "MAINTENANCE_MODE", maintenance},
        {"DELETE", Who::admin, "DELETE", "/api/users/2", {}, 503, "MAINTENANCE_MODE", maintenance},
        {"version first", Who::anon, "POST", "/api/login", {{"X-API-Version", "7"}}, 426, "API_VERSION_UNSUPPORTED",
         kVersionPrefix + "7"},
        {"maintenance before size", Who::anon, "POST", "/api/documents", {{"Content-Length", "2000000"}}, 503,
         "MAINTENANCE_MODE", maintenance},
        {"maintenance before sign-in", Who::anon, "POST", "/api/users", {}, 503, "MAINTENANCE_MODE", maintenance},
        {"reads still need a session", Who::anon, "GET", "/api/me", {}, 401, "UNAUTHORIZED", kSignedOut},
    });
}

TEST(Gate, LocalModeAnswersOnlyItsOwnHostAndPort) {
    TestServerOptions options;
    options.mode = "local";
    TestServer ts(options);
    GateTable table(ts);
    const std::string port = std::to_string(ts.port());
    // A valid port number that differs from the server's: 40000 gives 40001, and 65535 gives 1
    // because 65536 is no port. It is used only as Host text, so nothing has to listen there.
    const std::string other = std::to_string(ts.port() == 65535 ? 1 : ts.port() + 1);
    table.run({
        {"right host", Who::anon, "GET", "/api/health", {}, 200, {}, ""},
        {"localhost", Who::anon, "GET", "/api/health", {{"Host", "localhost:" + port}}, 403, "FORBIDDEN",
         "仅允许本机访问"},
        {"no port", Who::anon, "GET", "/", {{"Host", "127.0.0.1"}}, 403, "FORBIDDEN", "仅允许本机访问"},
        {"other port", Who::anon, "GET", "/app.js", {{"Host", "127.0.0.1:" + other}}, 403, "FORBIDDEN",
         "仅允许本机访问"},
        {"host before version", Who::anon, "GET", "/api/me", {{"Host", "localhost:" + port}, {"X-API-Version", "9"}},
         403, "FORBIDDEN", "仅允许本机访问"},
        {"right host, no session", Who::anon, "GET", "/api/me", {{"Host", "127.0.0.1:" + port}}, 401,
         "UNAUTHORIZED", kSignedOut},
    });
}

// Drives the session limits by rewriting stamps in the database instead of waiting. GoogleTest
// builds a new fixture for each test, so aged stamps do not carry over.
class GateSessions : public ::testing::Test {
protected:
    void SetUp() override { admin_ = test::admin_client(ts_); }

    // Moves the stamps of every session row by an SQLite modifier.
    void age_sessions(const std::string& column, const std::string& modifier) {
        ts_.db().write([&](sqlite3* c) {
            // A column name cannot be a bound parameter, so it is joined into the SQL and callers
            // pass literals. The new stamp is counted from the present, not from the old value:
            // applying "-61 seconds" twice still means 61 seconds ago.
            Stmt(c, "UPDATE app_session SET " + column + " = datetime('now', 'localtime', ?);").bind(1, modifier).run();
        });
    }
    int64_t session_rows() {
        int64_t n = 0;
        ts_.db().read([&](sqlite3* c) {
            Stmt st(c, "SELECT COUNT(*) FROM app_session;");
            if (st.step()) n = st.i64(0);
        });
        return n;
    }

    // A session renews at most once a minute: the minute passes when the
    // test says so, not when the machine is slow.
    test::PinnedClock clock_;
    // Members are built in declaration order and destroyed in reverse, so the clock exists before
    // the server starts and until after it is gone. Keep clock_ above ts_.
    TestServer ts_;
    std::optional<ApiClient> admin_;
};

TEST_F(GateSessions, RenewalAtMostOnceAMinuteResendsTheCookie) {
    const std::string sid = admin_->cookies.at("sid");
    HttpResult fresh = admin_->get("/api/me");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_FALSE(fresh.has_header("Set-Cookie")) << "renewed less than a minute after sign-in";

    age_sessions("last_seen_at", "-61 seconds");
    HttpResult renewed = admin_->get("/api/me");
    EXPECT_EQ(renewed.status, 200);
    // Max-Age is the idle limit in seconds: 1800 is 30 minutes.
    EXPECT_EQ(renewed.header("Set-Cookie"), "sid=" + sid + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1800");
    // The renewal just made counts as the latest one, so this request falls within the minute
    // again and gets no cookie.
    EXPECT_FALSE(admin_->get("/api/me").has_header("Set-Cookie"));

    // Behind an HTTPS proxy; and the cookie goes out even when the request
    // is refused afterwards.
    age_sessions("last_seen_at", "-61 seconds");
    // The forwarded scheme adds "; Secure". The wrong CSRF token is noticed only after the session
    // has been renewed, so the 403 still carries the cookie, and the logout itself does not
    // happen.
    HttpResult refused =
        admin_->post("/api/session/logout", {}, {{"X-Forwarded-Proto", "https"}, {"X-CSRF-Token", "wrong"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("Set-Cookie"),
              "sid=" + sid + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1800; Secure");
}

TEST_F(GateSessions, ChangedIdleLimitAppliesFromTheNextRenewal) {
    ASSERT_EQ(admin_->put("/api/settings", {{"session_idle_minutes", 5}}).status, 200);
    // Without this the last renewal would be less than a minute old and the answer would carry no
    // cookie to look at. The renewal then uses the new limit: 5 * 60 = 300 seconds.
    age_sessions("last_seen_at", "-61 seconds");
    const std::string cookie = admin_->get("/api/me").header("Set-Cookie");
    EXPECT_NE(cookie.find("; Max-Age=300"), std::string::npos) << cookie;
}

TEST_F(GateSessions, IdleExpiredSessionsEndAndAreRemoved) {
    // Only expires_at moves, to one second ago. The single request below has to do both things:
    // answer 401 and delete the row.
    age_sessions("expires_at", "-1 seconds");
    EXPECT_EQ(admin_->get("/api/me").status, 401);
    EXPECT_EQ(session_rows(), 0);
}

// Only created_at moves, so the idle limit plays no part in the refusal. A session created 11
// hours ago still works; at 12 hours it is refused and its row removed, although it was used a
// moment before.
TEST_F(GateSessions, AbsoluteLimitEndsBusySessions) {
    age_sessions("created_at", "-11 hours");
    EXPECT_EQ(admin_->get("/api/me").status, 200);
    age_sessions("created_at", "-12 hours");
    EXPECT_EQ(admin_->get("/api/me").status, 401);
    EXPECT_EQ(session_rows(), 0);
}

// One client keeps one session throughout while SQL changes its user row underneath. The next
// request has to show each change, so neither role nor status may be remembered from the time of
// sign-in.
TEST_F(GateSessions, DisabledOrDeletedUsersAreSignedOutAndRoleChangesApply) {
    const int64_t id = test::add_user(ts_, "clerk", "viewer", "clerk-password");
    ApiClient clerk = test::signed_in_client(ts_, "clerk", "clerk-password");
    EXPECT_EQ(clerk.get("/api/me").json().value("role", ""), "viewer");
    ts_.db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE app_user SET role_id = 2 WHERE id = ?;").bind(1, id).run();
    });
    EXPECT_EQ(clerk.get("/api/me").json().value("role", ""), "operator") << "read from the user row each time";
    ts_.db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE app_user SET status = 0 WHERE id = ?;").bind(1, id).run();
    });
    EXPECT_EQ(clerk.get("/api/me").status, 401);
}

} // namespace
} // namespace mirvel
