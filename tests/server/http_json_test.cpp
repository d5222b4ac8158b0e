// The JSON helpers and the error mapping, through the real server: test
// routes live outside /api/ so the request gate lets them through unsigned.
#include <gtest/gtest.h>

#include <atomic>

#include "core/context.h"
#include "http/http_json.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::HttpResult;
using test::TestServer;
using test::TestServerOptions;

// Handlers run on the server's threads while the test reads from its own, hence the atomic. The
// count outlives a single test, so it is compared with an earlier reading, not with zero.
std::atomic<int> g_guarded_calls{0};

void add_test_routes(HttpServer&, httplib::Server& s) {
    // The error code is taken from the path. The star allows an empty capture, so /test/throw/
    // throws an AppError with an empty code, which one table row needs.
    s.Post(R"(/test/throw/([A-Z_]*))", [](const httplib::Request& req, httplib::Response&) {
        throw AppError(req.matches[1].str(), "测试消息");
    });
    s.Post("/test/throw-std", [](const httplib::Request&, httplib::Response&) {
        throw std::runtime_error("boom");
    });
    // An int is not a std::exception, so it takes a catch-all to stop it, and there is no text to
    // add to the message.
    s.Post("/test/throw-int", [](const httplib::Request&, httplib::Response&) { throw 42; });
    s.Post("/test/db-error", [](const httplib::Request&, httplib::Response&) {
        throw AppError("DB_PREPARE", "SQL 准备失败: no such table: secret_table | SELECT * FROM secret_table");
    });
    s.Post("/test/member", [](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json body = json_body(req);
        // at() throws when the member is missing, get<int64_t>() when it is not a number. Both are
        // exceptions of the JSON library and nothing here catches them, so the server's error
        // mapping has to.
        json_ok(res, {{"n", body.at("n").get<int64_t>()}});
    });
    s.Post("/test/echo", [](const httplib::Request& req, httplib::Response& res) { json_ok(res, json_body(req)); });
    s.Post("/test/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
        // The literal ends after \xff because a hex escape takes in every hex digit that follows,
        // and b is one. The byte 0xFF cannot occur in UTF-8, and the JSON library's default writer
        // throws on it.
        json_ok(res, {{"name", std::string("a\xff") + "b"}, {"ok", "青柚"}});
    });
    // The role comes from a header here; in real requests the gate sets it.
    s.Post(R"(/test/guarded/([a-z.]+))", [](const httplib::Request& req, httplib::Response& res) {
        current_context().role = req.get_header_value("X-Test-Role");
        auto inner = [](const httplib::Request&, httplib::Response& r) {
            ++g_guarded_calls;
            json_ok(r, {{"ran", true}});
        };
        // guard() wraps the inner handler and the result is called at once. The permission comes
        // from the path: /test/guarded/user.write asks for user.write.
        guard(req.matches[1].str(), inner)(req, res);
    });
    s.Get(R"(/test/chunked~)", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", safe_chunked_provider([](size_t offset, httplib::DataSink& sink) {
            // The first call, at offset 0, writes four bytes and returns true to be called again.
            // The second finds offset 4 and throws, when the answer has already begun.
            if (offset > 0) throw std::runtime_error("provider failed");
            sink.write("part", 4);
            return true;
        }));
    });
    s.Get(R"(/test/sized~)", [](const httplib::Request&, httplib::Response& res) {
        // Announces 100 bytes and throws before writing any, with an int, so catching
        // std::exception alone would not be enough.
        res.set_content_provider(100, "text/plain", safe_sized_provider([](size_t, size_t, httplib::DataSink&) -> bool {
            throw 7;
        }));
    });
}

// options() is static because it is called while the members are still being built. server_ has to
// stay declared before client_, whose constructor takes it.
class HttpJsonTest : public ::testing::Test {
protected:
    HttpJsonTest() : server_(options()), client_(server_) {}
    static TestServerOptions options() {
        TestServerOptions o;
        o.before_serve = add_test_routes;
        return o;
    }
    TestServer server_;
    ApiClient client_;
};

void expect_json_headers(const HttpResult& r) {
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

struct CodeCase {
    const char* code;
    int status;
};

TEST_F(HttpJsonTest, AppErrorCodesMapToStatuses) {
    // DUPLICATE also matches as a prefix, so DUPLICATE_BARCODE gives 409 but CODE_DUPLICATE gives
    // 400. NOT_FOUND has to match whole: NOT_FOUND_X falls back to 400, as does the empty code.
    const CodeCase cases[] = {
        {"NOT_FOUND", 404},      {"FORBIDDEN", 403},         {"ACCOUNT_LOCKED", 429},
        {"DUPLICATE", 409},      {"DUPLICATE_CODE", 409},    {"DUPLICATE_BARCODE", 409},
        {"VERSION_CONFLICT", 409}, {"BIND_FAILED", 500},     {"INTERNAL", 500},
        {"INVALID_INPUT", 400},  {"CODE_DUPLICATE", 400},    {"NOT_FOUND_X", 400},
        {"BAD_REQUEST", 400},    {"", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        HttpResult r = client_.post(std::string("/test/throw/") + c.code);
        EXPECT_EQ(r.status, c.status);
        expect_json_headers(r);
        EXPECT_EQ(r.body, std::string("{\"code\":\"") + c.code + "\",\"message\":\"测试消息\"}");
    }
}

TEST_F(HttpJsonTest, OtherExceptionsAnswerInternal) {
    HttpResult r = client_.post("/test/throw-std");
    EXPECT_EQ(r.status, 500);
    expect_json_headers(r);
    EXPECT_EQ(r.json(), (nlohmann::json{{"code", "INTERNAL"}, {"message", "服务器内部错误: boom"}}));

    r = client_.post("/test/throw-int");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json(), (nlohmann::json{{"code", "INTERNAL"}, {"message", "服务器内部错误"}}));
}

TEST_F(HttpJsonTest, DatabaseErrorsHideSqlFromTheClient) {
    HttpResult r = client_.post("/test/db-error");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["code"], "INTERNAL");
    EXPECT_EQ(r.body.find("secret_table"), std::string::npos);
    EXPECT_EQ(r.body.find("SQL"), std::string::npos);
}

// A handler that reads a member with the JSON library itself: the client
// gets the product's words, never the library's text.
TEST_F(HttpJsonTest, WrongMemberTypeIsABadRequest) {
    HttpResult r = client_.post("/test/member", {{"n", "text"}});
    EXPECT_EQ(r.json(), (nlohmann::json{{"code", "BAD_REQUEST"}, {"message", "请求体字段类型不正确"}}));
    r = client_.post("/test/member", nlohmann::json::object());
    EXPECT_EQ(r.json(), (nlohmann::json{{"code", "BAD_REQUEST"}, {"message", "请求体字段类型不正确"}}));
    r = client_.post("/test/member", {{"n", 5}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"n\":5}");
}

struct BodyCase {
    const char* body;
    int status;
    const char* answer;
};

TEST_F(HttpJsonTest, JsonBodyParsesStrictly) {
    // The rows keep c_str() pointers into this string, so it has to outlive them and stay
    // unchanged while they are used.
    const std::string bad = "{\"code\":\"BAD_REQUEST\",\"message\":\"请求体不是合法 JSON\"}";
    const BodyCase cases[] = {
        {"", 200, "{}"},
        {"   ", 400, bad.c_str()},
        {"{", 400, bad.c_str()},
        {"{\"a\":1} x", 400, bad.c_str()},
        {"{\"a\":1 /* c */}", 400, bad.c_str()},
        {"null", 200, "null"},
        {"[1,\"二\"]", 200, "[1,\"二\"]"},
        {"{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", 200, "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
        {"\"\\u9752\"", 200, "\"青\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // send() takes raw text; a malformed body could not be built as a JSON value for post().
        HttpResult r = client_.send("POST", "/test/echo", c.body, "application/json");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        expect_json_headers(r);
    }
}

TEST_F(HttpJsonTest, InvalidUtf8InAnAnswerIsReplacedNotFatal) {
    HttpResult r = client_.post("/test/bad-utf8");
    EXPECT_EQ(r.status, 200);
    // 0xFF becomes EF BF BD, the UTF-8 form of U+FFFD, and its neighbours stay. This literal is
    // split before b for the same reason as in the route.
    EXPECT_EQ(r.body, "{\"name\":\"a\xEF\xBF\xBD" "b\",\"ok\":\"青柚\"}");
}

struct GuardCase {
    const char* role;
    const char* permission;
    bool allowed;
};

TEST_F(HttpJsonTest, GuardChecksTheRolesPermission) {
    // admin passes even for a made-up permission. Role names are case-sensitive, so "Admin" is
    // refused, and so is an empty role.
    const GuardCase cases[] = {
        {"admin", "user.write", true},       {"admin", "anything.at.all", true},
        {"operator", "document.write", true}, {"operator", "user.read", false},
        {"viewer", "document.read", true},   {"viewer", "document.write", false},
        {"", "document.read", false},        {"Admin", "document.read", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.permission);
        const int before = g_guarded_calls.load();
        HttpResult r = client_.post(std::string("/test/guarded/") + c.permission, nlohmann::json::object(),
                                    {{"X-Test-Role", c.role}});
        if (c.allowed) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(g_guarded_calls.load(), before + 1);
        } else {
            EXPECT_EQ(r.status, 403);
            expect_json_headers(r);
            EXPECT_EQ(r.json(), (nlohmann::json{{"code", "FORBIDDEN"},
                                                {"message", std::string("没有权限执行该操作: ") + c.permission}}));
            // An unchanged count proves that the inner handler did not run, which the status alone
            // would not.
            EXPECT_EQ(g_guarded_calls.load(), before);
        }
    }
}

TEST_F(HttpJsonTest, AThrowingProviderLeavesTheServerServing) {
    HttpResult r = client_.get("/test/chunked~");
    // The transfer is cut off rather than finished as if complete.
    EXPECT_NE(r.status, 200);
    r = client_.get("/test/sized~");
    EXPECT_NE(r.status, 200);
    // Ordinary requests after both failures show that neither exception ended the process or
    // stopped the server from answering.
    for (int i = 0; i < 3; ++i) {
        r = client_.get("/api/health");
        EXPECT_EQ(r.status, 200);
    }
}

TEST(StatusForCode, PrefixOnlyForDuplicate) {
    EXPECT_EQ(status_for_code("DUPLICATE_NAME"), 409);
    EXPECT_EQ(status_for_code("duplicate"), 400);
    EXPECT_EQ(status_for_code("not_found"), 400);
    EXPECT_EQ(status_for_code("X_DUPLICATE"), 400);
}

} // namespace
} // namespace mirvel
