// HttpServer itself: health, hooks (access log, export audit), binding,
// connection handling and the stop paths, against the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/routes.h"
#include "core/context.h"
#include "core/log.h"
#include "core/migrations.h"
#include "http/http_json.h"
#include "server/resources.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::HttpResult;
using test::TestServer;
using test::eventually;
using test::TestServerOptions;

// Runs the real HttpServer and checks it from outside: by its answers over HTTP, by the audit rows
// it leaves in the database and by the lines in its log file. Most tests let TestServer build and
// start the server. Those that need a ServerInfo of their own build a second HttpServer over the
// services of a TestServer, then bind it, serve and stop it in that order. The routes here give
// the export audit something to record; they have to be registered before serving starts, through
// the before_serve option.
void add_report_routes(HttpServer&, httplib::Server& s) {
    // '~' keeps these GET paths away from the static catch-all.
    s.Get(R"(/test/report~/export)", [](const httplib::Request& req, httplib::Response& res) {
        // Lets one export path also give a refusal, so that a test can tell a failed export from a
        // successful one.
        if (req.has_param("fail")) {
            json_error(res, 404, "NOT_FOUND", "无");
            return;
        }
        res.set_content("a,b\r\n", "text/csv");
    });
    // The path does not end in /export, so here only the format parameter of the query can make
    // the request an export.
    s.Get(R"(/test/data~)", [](const httplib::Request&, httplib::Response& res) { json_ok(res, {{"rows", 1}}); });
    s.Post(R"(/test/report~/export)", [](const httplib::Request&, httplib::Response& res) { json_ok(res, {}); });
}

// Returns the audit rows of exports only, since other actions carry other entities. The newest row
// comes first: after a second export the tests find it at index 0.
std::vector<AuditRow> export_rows(TestServer& ts) {
    AuditFilter f;
    f.entity = "report";
    return audit_all(ts.db(), f);
}

TEST(Health, AnswersExactlyItsMembers) {
    TestServer ts;
    ApiClient client(ts);
    // The version sent differs from the api_version of 1 in the answer, and the request is still
    // served: health can be asked by a client of any API version.
    HttpResult r = client.get("/api/health", {{"X-API-Version", "99"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // Compared as a whole object, so a member added to the answer or dropped from it fails the
    // test until this list is changed too. No backup exists yet, hence a count of 0, null for both
    // last results and a backup that is due.
    nlohmann::json expected = {
        {"api_version", 1},
        {"app", "青柚进销存"},
        {"backup",
         {{"backup_dir_is_custom", false},
          {"count", 0},
          {"daily_keep", 30},
          {"database_writable", true},
          {"due", true},
          {"last_failure", nullptr},
          {"last_success", nullptr},
          {"monthly_keep", 1},
          {"schema_version", 0}}},
        {"data_dir_warning", ""},
        {"embedded_resources", resources::count()},
        {"local_gate", {{"password_required", false}, {"prompt_set_password", false}, {"remember_enabled", true}}},
        {"min_supported_version", nullptr},
        {"mode", "server"},
        {"schema_version", target_schema_version()},
        {"status", "ok"},
        {"version", "1.0.2"},
    };
    EXPECT_EQ(r.json(), expected);
    // Members are written in byte order of their names, compactly.
    EXPECT_EQ(r.body.substr(0, 22), "{\"api_version\":1,\"app\"");
}

TEST(Health, ReportsRememberSettingAndBackupState) {
    TestServer ts;
    ApiClient client(ts);
    // The upsert works whether or not the migrations have already put in a row for this key. The
    // server is running by now, so the test also shows that the setting takes effect without a
    // restart.
    ts.db().write([](sqlite3* c) {
        Stmt(c, "INSERT INTO app_setting (key, value, updated_at, updated_by) VALUES ('local_remember_enabled', "
                "'0', '', 'system') ON CONFLICT(key) DO UPDATE SET value = '0';")
            .run();
    });
    // Two files go into the directory and one is counted: notes.txt does not have the name of a
    // backup. The content "x" shows that counting does not require a valid database.
    std::filesystem::create_directories(ts.data_dir() / "backups");
    std::ofstream(ts.data_dir() / "backups" / "app-20260101-000000-manual.db") << "x";
    std::ofstream(ts.data_dir() / "backups" / "notes.txt") << "x";
    nlohmann::json body = client.get("/api/health").json();
    EXPECT_EQ(body["local_gate"]["remember_enabled"], false);
    EXPECT_EQ(body["backup"]["count"], 1);
}

// One connection carries request after request (an API answer, a static
// miss, a refusal), each answered whole; a client that asks to close gets
// its answer and then the close.
TEST(HttpServer, ConnectionsCarrySeveralRequests) {
    TestServer ts;
    test::RawConnection conn(ts.port());
    ASSERT_TRUE(conn.connected());
    const char* paths[] = {"/api/health", "/no-such-file.txt", "/api/me", "/api/health"};
    const int statuses[] = {200, 404, 401, 200};
    for (size_t i = 0; i < std::size(paths); ++i) {
        ASSERT_TRUE(conn.send(test::raw_head("GET", paths[i], {{"X-API-Version", "1"}}))) << paths[i];
        // The answer is read to its end before the next request goes out on the same connection;
        // bytes left over would be taken for the start of the next answer.
        const test::RawAnswer a = conn.read_answer();
        EXPECT_EQ(a.status, statuses[i]) << paths[i];
        EXPECT_NE(a.header("Connection"), "close") << paths[i];
    }
    ASSERT_TRUE(conn.send(test::raw_head("GET", "/api/health", {{"X-API-Version", "1"}, {"Connection", "close"}})));
    EXPECT_EQ(conn.read_answer().status, 200);
    EXPECT_TRUE(conn.wait_closed(std::chrono::seconds(10)));
}

TEST(HttpServer, UnknownPostAnswers404WithTheEnvelope) {
    TestServer ts;
    // Signed in, so that a missing session cannot be what refuses the write.
    ApiClient admin = test::admin_client(ts);
    for (const char* path : {"/api/no/such/route", "/no/such/route"}) {
        SCOPED_TRACE(path);
        test::expect_envelope(admin.send("POST", path, "{}", "application/json"), 404, "NOT_FOUND",
                              "请求的地址不存在");
    }
}

TEST(HttpServer, BindingAPortInUseFails) {
    TestServer ts;
    ServerInfo info;
    // Shares the services of the running server but has its own socket, so the port is the only
    // thing the two compete for.
    HttpServer second(ts.services().for_server(), info, "", nullptr);
    try {
        second.bind("127.0.0.1", ts.port());
        // Reached only if bind did not throw. FAIL records the failure and returns from the test,
        // so a bind that succeeds cannot pass unnoticed.
        FAIL() << "bound a port in use";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BIND_FAILED");
        EXPECT_EQ(std::string(e.what()), "无法监听 127.0.0.1:" + std::to_string(ts.port()));
    }
}

TEST(HttpServer, NoTokenFileWithoutDataDirectory) {
    TestServerOptions o;
    // The test still has a directory to look in, but the server is not told of one, so it issues
    // no token and writes no file.
    o.with_data_dir = false;
    TestServer ts(o);
    EXPECT_FALSE(std::filesystem::exists(ts.data_dir() / ".shutdown-token"));
    EXPECT_FALSE(ts.server().shutdown_token().issued());
}

TEST(HttpServer, StopRightAfterServeStartsDoesNotHang) {
    TestServerOptions o;
    o.with_data_dir = false;
    TestServer ts(o);
    // Whether stop comes before or after the serving thread has got going depends on scheduling,
    // so the race is run twenty times, each with a new server on a port the system picks (port 0).
    // A hang would show as a test that does not end.
    for (int i = 0; i < 20; ++i) {
        ServerInfo info;
        HttpServer s(ts.services().for_server(), info, "", nullptr);
        s.bind("127.0.0.1", 0);
        s.serve_async();
        s.stop();
        EXPECT_FALSE(s.running());
    }
}

TEST(HttpServer, OnlyTheFirstShutdownRequestStartsTheStopper) {
    TestServer ts;
    EXPECT_TRUE(ts.server().running());
    EXPECT_TRUE(ts.server().request_shutdown(std::chrono::milliseconds(10)));
    EXPECT_FALSE(ts.server().request_shutdown(std::chrono::milliseconds(10)));
    // request_shutdown returns before the server has stopped, so the end of the run is waited for
    // and not checked at once.
    EXPECT_TRUE(eventually([&] { return !ts.server().running(); }));
    // Stopping a server that has already stopped, and doing so twice, must be harmless: an owner
    // may call stop after a shutdown request has done the work.
    ts.stop();
    ts.stop();
    EXPECT_FALSE(ts.server().running());
}

class ExportAudit : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so server_ must stay above client_, which
    // is made from it.
    ExportAudit() : server_(options()), client_(server_) {}
    static TestServerOptions options() {
        TestServerOptions o;
        o.before_serve = add_report_routes;
        return o;
    }
    TestServer server_;
    ApiClient client_;
};

TEST_F(ExportAudit, SuccessfulExportsWriteOneRowEach) {
    ASSERT_EQ(client_.get("/test/report~/export?b=2&a=1&a=0").status, 200);
    auto rows = export_rows(server_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "export");
    EXPECT_EQ(rows[0].entity, "report");
    EXPECT_EQ(rows[0].entity_id, 0);
    EXPECT_EQ(rows[0].entity_no, "/test/report~/export");
    // The parameters are recorded sorted by name, while repeated ones keep the order they were
    // sent in: b=2&a=1&a=0 becomes a=1&a=0&b=2.
    EXPECT_EQ(rows[0].detail, "a=1&a=0&b=2");
    EXPECT_EQ(rows[0].client_ip, "127.0.0.1");

    // Here format=xlsx marks the export. The detail holds the decoded text, so the three escaped
    // bytes of q are recorded as one character.
    ASSERT_EQ(client_.get("/test/data~?format=xlsx&q=%E9%9D%92").status, 200);
    rows = export_rows(server_);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].entity_no, "/test/data~");
    EXPECT_EQ(rows[0].detail, "format=xlsx&q=青");
}

struct NoAuditCase {
    const char* method;
    const char* path;
};

TEST_F(ExportAudit, OtherAnswersWriteNone) {
    // Each case misses one condition: a format that is not an export, no format at all, a format
    // in the wrong case, an answer of 404, and a method other than GET on a path that is otherwise
    // audited.
    const NoAuditCase cases[] = {
        {"GET", "/test/data~?format=json"},
        {"GET", "/test/data~"},
        {"GET", "/test/data~?format=CSV"},
        {"GET", "/test/report~/export?fail=1"},
        {"POST", "/test/report~/export"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        client_.send(c.method, c.path, "", "");
    }
    EXPECT_TRUE(export_rows(server_).empty());
}

TEST_F(ExportAudit, LongOrDirtyQueriesAreCutAndCleaned) {
    std::string query = "format=csv&name=";
    for (int i = 0; i < 300; ++i) query += "%E9%9D%92";  // 青, three bytes each
    ASSERT_EQ(client_.get("/test/data~?" + query).status, 200);
    // The decoded line feed is recorded as a space, so it cannot start a new line in the detail,
    // and the byte FF, which is never valid in UTF-8, becomes the replacement character EF BF BD.
    ASSERT_EQ(client_.get("/test/data~?format=csv&x=%0Aforged%FF").status, 200);
    auto rows = export_rows(server_);
    ASSERT_EQ(rows.size(), 2u);
    const std::string& dirty = rows[0].detail;
    EXPECT_EQ(dirty, "format=csv&x= forged\xEF\xBF\xBD");
    const std::string& cut = rows[1].detail;
    // The decoded query has 16 + 300 * 3 = 916 bytes. At most 400 of them are kept, and the
    // ellipsis that marks the cut takes three more.
    EXPECT_LE(cut.size(), 400u + 3u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "…");
    // Valid UTF-8 all the way: the cut fell on a character boundary.
    EXPECT_EQ(clean_audit_text(cut), cut);
}

TEST(AccessLog, EscapesControlBytesOfThePath) {
    const auto dir = test::temp_dir("accesslog");
    LogOptions options;
    options.dir = dir;
    // Logging is set up for the whole process, not for one server, so it is started before the
    // server and must be shut down again before the test ends.
    init_logging(options);
    {
        TestServer ts;
        ApiClient client(ts);
        client.get("/x%0A2026-01-01 00:00:00.000 [ERROR] forged");
        client.get("/api/health");
    }
    // The inner block has destroyed the server by now, so its requests are logged before the log
    // is closed, and the file is complete when it is read.
    shutdown_logging();
    std::ifstream in(dir / "app.log");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    EXPECT_NE(text.find("GET /x\\x0a2026-01-01 00:00:00.000 [ERROR] forged 404 req="), std::string::npos) << text;
    // The search text begins with a line feed, so it matches only if the forged entry starts a
    // line of its own; the escaped form checked above does not match it.
    EXPECT_EQ(text.find("\n2026-01-01 00:00:00.000 [ERROR] forged"), std::string::npos);
    EXPECT_NE(text.find("GET /api/health 200 req="), std::string::npos);
}

} // namespace
} // namespace mirvel

namespace mirvel {
namespace {

TEST(Diagnostics, DescribesTheRunForAnySignedInUser) {
    TestServer ts;
    ApiClient anonymous(ts);
    EXPECT_EQ(anonymous.get("/api/diagnostics").status, 401);

    test::add_user(ts, "viewer1", "viewer", "viewer-password-1");
    // The viewer role is enough: the page needs a session but no grant beyond those of a reader.
    ApiClient viewer = test::signed_in_client(ts, "viewer1", "viewer-password-1");
    HttpResult r = viewer.get("/api/diagnostics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    nlohmann::json body = r.json();

    std::vector<std::string> names;
    // The JSON library keeps the members of an object sorted by name, so the expected list has to
    // be in that order as well.
    for (const auto& [name, value] : body.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"app", "backup_dir", "build", "data_dir", "data_dir_free_bytes",
                                               "database_bytes", "database_path", "listen", "migrations", "mode",
                                               "role", "schema_version", "user", "version"}));
    EXPECT_EQ(body["app"], "青柚进销存");
    EXPECT_EQ(body["version"], "1.0.2");
    EXPECT_EQ(body["mode"], "server");
    EXPECT_EQ(body["user"], "viewer1");
    EXPECT_EQ(body["role"], "viewer");
    EXPECT_EQ(body["schema_version"], target_schema_version());
    EXPECT_EQ(body["migrations"], all_migrations().size());
    EXPECT_EQ(body["data_dir"], ts.data_dir().string());
    EXPECT_EQ(body["database_path"], (ts.data_dir() / "app.db").string());
    EXPECT_EQ(body["backup_dir"], (ts.data_dir() / "backups").string());
    EXPECT_GT(body["database_bytes"].get<int64_t>(), 0);
    EXPECT_GT(body["data_dir_free_bytes"].get<int64_t>(), 0);
    EXPECT_EQ(body["listen"], "127.0.0.1:" + std::to_string(ts.port()));
    for (const char* member : {"compiler", "date", "profile", "standard", "time"}) {
        SCOPED_TRACE(member);
        ASSERT_TRUE(body["build"][member].is_string());
        EXPECT_FALSE(body["build"][member].get<std::string>().empty());
    }
    // __cplusplus here is the value this test was compiled with, so the test and the server have
    // to be built for the same language standard.
    EXPECT_EQ(body["build"]["standard"], std::to_string(__cplusplus));
}

TEST(HttpServer, UnknownApiGetOfASignedInUserReachesTheCatchAll) {
    TestServer ts;
    // With a session the request gets past the sign-in check, which would otherwise answer 401,
    // and no route matches it.
    ApiClient admin = test::admin_client(ts);
    test::expect_envelope(admin.get("/api/no-such-route"), 404, "NOT_FOUND", "请求的地址不存在");
}

} // namespace
} // namespace mirvel

namespace mirvel {
namespace {

TEST(Health, CarriesTheRunFacts) {
    TestServerOptions o;
    o.with_data_dir = false;
    TestServer ts(o);
    const auto dir = test::temp_dir("health-facts");
    ServerInfo info;
    info.mode = "local";
    info.data_dir = dir;
    info.data_dir_warning = "数据目录位于 iCloud Drive";
    info.min_supported_version = "1.0.1";
    info.backup_dir = dir / "elsewhere";
    info.backup_dir_configured = true;
    // Declared after ts and so destroyed before it: the services this server works with outlive
    // it.
    HttpServer server(ts.services().for_server(), info, "", all_module_routes(ts.services()));
    const int port = server.bind("127.0.0.1", 0);
    server.serve_async();
    // Made from the port, not from ts, so that the requests reach the second server and its
    // ServerInfo.
    ApiClient client(port);
    nlohmann::json body = client.get("/api/health").json();
    EXPECT_EQ(body["mode"], "local");
    EXPECT_EQ(body["min_supported_version"], "1.0.1");
    EXPECT_EQ(body["data_dir_warning"], "数据目录位于 iCloud Drive");
    // Follows from backup_dir_configured being set above; in the test of the default server the
    // same member is false.
    EXPECT_EQ(body["backup"]["backup_dir_is_custom"], true);
    EXPECT_EQ(body["local_gate"],
              (nlohmann::json{{"password_required", false}, {"prompt_set_password", false}, {"remember_enabled", true}}));
    server.stop();
}

} // namespace
} // namespace mirvel

namespace mirvel {
namespace {

// One way to start a server and the host that diagnostics should report for it. The port is left
// out because it is known only after bind.
struct ListenCase {
    const char* mode;
    const char* listen;
    const char* host;  // before ":<port>"
    bool with_db_path;
};

TEST(Diagnostics, ListenAddressAndDatabaseSize) {
    TestServerOptions o;
    o.with_data_dir = false;
    TestServer ts(o);
    test::admin_client(ts);  // gives the built-in administrator its password
    const ListenCase cases[] = {
        {"server", "0.0.0.0", "0.0.0.0", true},
        {"server", "", "127.0.0.1", true},
        {"local", "", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " '" + c.listen + "'");
        ServerInfo info;
        info.mode = c.mode;
        info.listen = c.listen;
        // Left empty in the last case, where the answer has to give a size of 0 and an empty path
        // instead of failing.
        if (c.with_db_path) info.db_path = ts.data_dir() / "app.db";
        HttpServer server(ts.services().for_server(), info, "", all_module_routes(ts.services()));
        const int port = server.bind("127.0.0.1", 0);
        server.serve_async();
        ApiClient client(port);
        ASSERT_EQ(test::sign_in(client, "admin", test::kTestAdminPassword).status, 200);
        HttpResult r = client.get("/api/diagnostics");
        ASSERT_EQ(r.status, 200) << r.body;
        nlohmann::json body = r.json();
        EXPECT_EQ(body["listen"], std::string(c.host) + ":" + std::to_string(port));
        EXPECT_EQ(body["mode"], c.mode);
        EXPECT_EQ(body["user"], "admin");
        EXPECT_EQ(body["role"], "admin");
        if (c.with_db_path) {
            // The expected size is read from the file after the answer, so nothing may write to
            // the database between the request and this line.
            EXPECT_EQ(body["database_bytes"].get<int64_t>(),
                      static_cast<int64_t>(std::filesystem::file_size(ts.data_dir() / "app.db")));
        } else {
            EXPECT_EQ(body["database_bytes"], 0);
            EXPECT_EQ(body["database_path"], "");
        }
        // Stopped within the round, so that only one of these servers runs at a time beside ts,
        // whose database they share.
        server.stop();
    }
}

} // namespace
} // namespace mirvel
