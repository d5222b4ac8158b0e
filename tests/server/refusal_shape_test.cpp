// What the server answers on its own, seen through a raw socket: a write
// sent without Content-Length and without a body is served as an empty body
// (a plain `curl -X POST`), and every refusal the server makes without a
// handler has the JSON envelope with its headers, never an empty body.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/raw_http.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::RawAnswer;
using test::TestServer;

using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The session and CSRF headers of a signed-in client.
Headers session_of(const ApiClient& client) {
    return {{"Cookie", "sid=" + client.cookies.at("sid")}, {"X-CSRF-Token", client.csrf}};
}

void expect_json_envelope(const RawAnswer& answer, int status, const std::string& code, const std::string& label) {
    EXPECT_EQ(answer.status, status) << label << ": " << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8") << label;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << label;
    const json body = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << label << ": " << answer.body;
    EXPECT_EQ(body.value("code", ""), code) << label;
    EXPECT_FALSE(body.value("message", "").empty()) << label;
    EXPECT_EQ(body.size(), 2u) << label;
}

TEST(BodylessWrites, AreServedAsAnEmptyBody) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    const Headers auth = session_of(admin);

    // PUT with nothing: the settings as stored, nothing changed.
    const RawAnswer settings = test::raw_exchange(ts.port(), test::raw_head("PUT", "/api/settings", auth), 10s);
    ASSERT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(settings.json().value("cost_basis", ""), "INCLUSIVE");

    // POST with nothing: a write whose body is optional.
    const RawAnswer logout = test::raw_exchange(ts.port(), test::raw_head("POST", "/api/session/logout", auth), 10s);
    EXPECT_EQ(logout.status, 200) << logout.body;
    EXPECT_EQ(admin.get("/api/me").status, 401) << "signed out";
}

// The documented shutdown call, as curl sends it with -X POST and the
// token header: no Content-Length, no Content-Type, no API version.
TEST(BodylessWrites, ShutdownAsPlainCurlSendsIt) {
    TestServer ts;
    std::ifstream in(ts.data_dir() / ".shutdown-token", std::ios::binary);
    std::string token;
    std::getline(in, token, '\0');
    ASSERT_EQ(token.size(), 64u);
    const RawAnswer answer = test::raw_exchange(
        ts.port(),
        test::raw_head("POST", "/api/system/shutdown",
                       {{"User-Agent", "curl/7.88.1"}, {"Accept", "*/*"}, {"X-Mirvel-Shutdown-Token", token}}),
        10s);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), json({{"status", "stopping"}}));
}

TEST(ServerRefusals, HaveTheJsonEnvelope) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    const Headers auth = session_of(admin);
    Headers auth_with_length = auth;
    auth_with_length.emplace_back("Content-Length", "2");
    Headers import_too_large = auth;
    import_too_large.emplace_back("Content-Length", "6000000");

    const struct {
        const char* label;
        std::string request;
        int status;
        const char* code;
    } cases[] = {
        {"request line that does not parse", "GARBAGE\r\n\r\n", 400, "BAD_REQUEST"},
        {"method the server does not know", test::raw_head("BREW", "/api/health"), 400, "BAD_REQUEST"},
        {"HTTP version it does not speak", "GET /api/health HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", 400,
         "BAD_REQUEST"},
        {"one header line beyond the library's line limit",
         test::raw_head("GET", "/api/health", {{"X-Filler", std::string(9000, 'x')}}), 400, "BAD_REQUEST"},
        {"address too long", test::raw_head("GET", "/api/" + std::string(9000, 'a'), auth), 414, "URI_TOO_LONG"},
        {"head too large", test::raw_head("GET", "/api/health", {{"X-Filler", std::string(70000, 'x')}}), 431,
         "HEADER_TOO_LARGE"},
        {"unknown API write", test::raw_head("POST", "/api/no/such/route", auth_with_length) + "{}", 404,
         "NOT_FOUND"},
        {"unknown API read", test::raw_head("GET", "/api/no-such-route", auth), 404, "NOT_FOUND"},
        {"no route for the method", test::raw_head("DELETE", "/api/items", auth), 404, "NOT_FOUND"},
        {"OPTIONS", test::raw_head("OPTIONS", "/api/health"), 404, "NOT_FOUND"},
        {"missing page file", test::raw_head("GET", "/nope.js"), 404, "NOT_FOUND"},
        {"path outside the page files' characters", test::raw_head("GET", "/a%20b"), 404, "NOT_FOUND"},
        {"upload beyond the import limit, refused unread", test::raw_head("POST", "/api/items/import",
                                                                            import_too_large),
         400, "IMPORT_TOO_LARGE"},
        {"body beyond the API limit", test::raw_head("POST", "/api/customers", import_too_large), 413,
         "PAYLOAD_TOO_LARGE"},
    };
    for (const auto& c : cases) {
        expect_json_envelope(test::raw_exchange(ts.port(), c.request, 10s), c.status, c.code, c.label);
    }
}

} // namespace
} // namespace mirvel
