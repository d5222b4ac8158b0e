// The real HTTP server on 127.0.0.1 over a fresh, migrated database in a
// temporary data directory, and a client that talks to it the way the front
// end does (cookie jar, X-API-Version, X-CSRF-Token). Every API test uses it.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "server/http_server.h"
#include "app/services.h"

namespace mirvel::test {

// One answer. `status` is 0 when the request failed before any answer.
struct HttpResult {
    int status = 0;
    std::string body;
    httplib::Headers headers;

    // The first value of a header, "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // The body parsed as JSON; a test failure (and null) when it is not JSON.
    nlohmann::json json() const;
};

struct TestServerOptions {
    std::string mode = "server";   // "local" checks the Host header like the desktop build
    bool with_data_dir = true;     // false: ServerInfo.data_dir stays empty (no token file)
    std::filesystem::path data_dir;  // empty: a fresh temporary folder; else created and removed at the end
    std::string startup_token;     // empty: a random one
    // Called after construction, before the server binds and serves: for
    // routes that only a test needs. They come after every real route, so
    // a GET route must use a path the static catch-all does not match.
    std::function<void(HttpServer&, httplib::Server&)> before_serve;
    // Adjusts the start-up facts (the [update] keys, the command line).
    std::function<void(ServerInfo&)> configure;
};

class TestServer {
public:
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    Db& db() { return *db_; }
    Services& services() { return *services_; }
    HttpServer& server() { return *server_; }
    int port() const { return port_; }
    const std::filesystem::path& data_dir() const { return dir_; }
    const std::string& startup_token() const { return startup_token_; }
    // Stops serving and joins the server's threads (the destructor does too).
    void stop();

private:
    std::filesystem::path dir_;
    std::string startup_token_;
    std::unique_ptr<Db> db_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
};

// A client with a cookie jar: cookies from Set-Cookie are kept and sent back;
// `csrf`, when set, goes out as X-CSRF-Token on every request.
class ApiClient {
public:
    explicit ApiClient(int port, std::string host = "127.0.0.1");
    explicit ApiClient(const TestServer& server) : ApiClient(server.port()) {}

    HttpResult get(const std::string& path, const httplib::Headers& extra = {});
    HttpResult post(const std::string& path, const nlohmann::json& body = nlohmann::json::object(),
                    const httplib::Headers& extra = {});
    HttpResult put(const std::string& path, const nlohmann::json& body = nlohmann::json::object(),
                   const httplib::Headers& extra = {});
    HttpResult del(const std::string& path, const httplib::Headers& extra = {});
    // Any method with a raw body; an empty content type sends none.
    HttpResult send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& content_type, const httplib::Headers& extra = {});

    std::string csrf;
    std::map<std::string, std::string> cookies;
    // Sent with every request unless `extra` names the same header.
    httplib::Headers default_headers{{"X-API-Version", "1"}};
    // The local address the client's connections come from (e.g. another
    // loopback address, 127.0.0.2); empty: the system's choice.
    std::string source;
    // How long it waits for an answer; a request meant to queue behind
    // others waits longer on a loaded machine.
    std::chrono::seconds read_timeout{30};

private:
    void keep_cookies(const httplib::Headers& headers);

    std::string host_;
    int port_;
};

// Expects an error answer of exactly this status, code and message.
void expect_envelope(const HttpResult& r, int status, const std::string& code, const std::string& message);

// Sign-in helpers. The administrator's test password; admin_client sets it
// when the built-in administrator has none yet.
inline constexpr const char* kTestAdminPassword = "admin-test-password";

// POST /api/login with name and password; on success the client keeps the
// session cookie and the answer's CSRF token.
HttpResult sign_in(ApiClient& client, const std::string& username, const std::string& password);
// Creates an account through the user service (no HTTP); returns its id.
int64_t add_user(TestServer& server, const std::string& username, const std::string& role,
                 const std::string& password);
// A client signed in as `username` (a test failure when that does not work).
ApiClient signed_in_client(TestServer& server, const std::string& username, const std::string& password);
// A client signed in as the built-in administrator.
ApiClient admin_client(TestServer& server);

} // namespace mirvel::test
