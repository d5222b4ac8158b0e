/*
 * Runs the application's server inside the test process and sends it requests over real
 * connections. TestServer builds database, services and HTTP server in that order, each on top of
 * the one before, and takes them down in reverse. ApiClient funnels its calls through send(),
 * which adds default headers, CSRF token and cookies, and keeps the cookies that come back. The
 * helpers at the end combine both: accounts are made directly through the services, while signing
 * in goes over HTTP so that the client ends up with a real session.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/routes.h"
#include "core/ids.h"
#include "core/migrations.h"
#include "http/roles.h"
#include "server/users.h"
#include "support/paths.h"

namespace mirvel::test {

std::string HttpResult::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

nlohmann::json HttpResult::json() const {
    try {
        return nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        // Records the failure without ending the test; the caller goes on with JSON null.
        ADD_FAILURE() << "answer is not JSON (" << e.what() << "): " << body;
        return nullptr;
    }
}

void expect_envelope(const HttpResult& r, int status, const std::string& code, const std::string& message) {
    // The body is printed on a status mismatch, as it usually tells why the server answered
    // differently.
    EXPECT_EQ(r.status, status) << r.body;
    const nlohmann::json j = r.json();
    // A missing key reads as an empty string, so it shows up as a mismatch against the expected
    // text.
    EXPECT_EQ(j.value("code", ""), code);
    EXPECT_EQ(j.value("message", ""), message);
}

TestServer::TestServer(TestServerOptions options)
    : dir_(options.data_dir.empty() ? temp_dir("server") : options.data_dir) {
    // Needed for a folder named by the caller, which may not exist yet; for one from temp_dir it
    // changes nothing.
    std::filesystem::create_directories(dir_);
    startup_token_ = options.startup_token.empty() ? random_hex(32) : options.startup_token;
    db_ = std::make_unique<Db>(dir_ / "app.db", 4);
    // The tables have to exist before the role permissions and the services work on this database.
    migrate(*db_);
    load_role_permissions(*db_);
    services_ = std::make_unique<Services>(*db_, dir_ / "backups");

    ServerInfo info;
    info.mode = options.mode;
    if (options.with_data_dir) info.data_dir = dir_;
    info.db_path = dir_ / "app.db";
    info.backup_dir = dir_ / "backups";
    info.listen = options.mode == "server" ? "127.0.0.1" : "";
    // Runs after the defaults are filled in, so a test can override any of them, and before info
    // is moved into the server. It changes what the server is told, not the database opened above.
    if (options.configure) options.configure(info);
    server_ = std::make_unique<HttpServer>(services_->for_server(), std::move(info), startup_token_,
                                           all_module_routes(*services_));
    // The module routes were handed to the constructor already, so routes added here come after
    // them.
    if (options.before_serve) options.before_serve(*server_, server_->library());
    // Port 0 lets the system choose a free port, so several servers can run side by side; port_
    // keeps the one it chose.
    port_ = server_->bind("127.0.0.1", 0);
    server_->serve_async();
}

// The server uses the services and they use the database, so each goes before what it depends on.
// The folder is removed last, once the database object is gone, and a failure to remove it is
// ignored.
TestServer::~TestServer() {
    stop();
    server_.reset();
    services_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void TestServer::stop() {
    // A test that stops the server itself causes a second call from the destructor.
    if (server_) server_->stop();
}

ApiClient::ApiClient(int port, std::string host) : host_(std::move(host)), port_(port) {}

HttpResult ApiClient::get(const std::string& path, const httplib::Headers& extra) {
    return send("GET", path, "", "", extra);
}

// The body is always sent as JSON text; use send() for a malformed or differently typed one.
HttpResult ApiClient::post(const std::string& path, const nlohmann::json& body, const httplib::Headers& extra) {
    return send("POST", path, body.dump(), "application/json", extra);
}

HttpResult ApiClient::put(const std::string& path, const nlohmann::json& body, const httplib::Headers& extra) {
    return send("PUT", path, body.dump(), "application/json", extra);
}

HttpResult ApiClient::del(const std::string& path, const httplib::Headers& extra) {
    return send("DELETE", path, "", "", extra);
}

// Headers are added from the most specific to the most general, each only if its name is still
// absent. A header in `extra` thus replaces the default, the token or the whole cookie line for
// this one request.
HttpResult ApiClient::send(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& content_type, const httplib::Headers& extra) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.headers = extra;
    for (const auto& [name, value] : default_headers) {
        // A name listed twice in default_headers goes out once, since the first has been added by
        // the time the second is checked.
        if (!req.has_header(name)) req.headers.emplace(name, value);
    }
    if (!content_type.empty() && !req.has_header("Content-Type")) req.headers.emplace("Content-Type", content_type);
    if (!csrf.empty() && !req.has_header("X-CSRF-Token")) req.headers.emplace("X-CSRF-Token", csrf);
    if (!cookies.empty() && !req.has_header("Cookie")) {
        // Cookies a=1 and b=2 become "a=1; b=2", in the name order of the map.
        std::string cookie;
        for (const auto& [name, value] : cookies) {
            if (!cookie.empty()) cookie += "; ";
            cookie += name + "=" + value;
        }
        req.headers.emplace("Cookie", cookie);
    }

    // A new client per request means a new connection each time, so changes to `source` and
    // `read_timeout` apply from the next call on.
    httplib::Client client(host_, port_);
    if (!source.empty()) {
        const std::string from = source;
        // httplib calls this on the fresh socket before connecting, the moment at which a source
        // address can still be set. Port 0 leaves the port to the system.
        client.set_socket_options([from](socket_t sock) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = 0;
            if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1) {
                ::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local);
            }
        });
    }
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(static_cast<time_t>(read_timeout.count()), 0);
    client.set_write_timeout(30, 0);
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    HttpResult out;
    // Without an answer the result keeps status 0, and the cookies stay as they were.
    if (!client.send(req, res, error)) return out;
    out.status = res.status;
    out.body = res.body;
    out.headers = res.headers;
    keep_cookies(res.headers);
    return out;
}

void ApiClient::keep_cookies(const httplib::Headers& headers) {
    // Set-Cookie may occur several times, once per cookie, so the whole range is walked.
    auto range = headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& line = it->second;
        // "sid=abc; Path=/" gives the pair "sid=abc"; without a ";" the whole line is the pair.
        // Path, domain and expiry dates are not kept, so a cookie goes back on every path.
        const std::string pair = line.substr(0, line.find(';'));
        const auto eq = pair.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = pair.substr(0, eq);
        // Split at the first "=", so a value may contain further ones.
        const std::string value = pair.substr(eq + 1);
        // Max-Age=0 (or an empty value) is how a server ends a cookie.
        if (value.empty() || line.find("Max-Age=0") != std::string::npos) {
            cookies.erase(name);
        } else {
            cookies[name] = value;
        }
    }
}

HttpResult sign_in(ApiClient& client, const std::string& username, const std::string& password) {
    HttpResult res = client.post("/api/login", {{"username", username}, {"password", password}});
    // The session cookie was stored by send() already. After a refused sign-in the token from
    // before stays in place.
    if (res.status == 200) client.csrf = nlohmann::json::parse(res.body).value("csrf", std::string());
    return res;
}

int64_t add_user(TestServer& server, const std::string& username, const std::string& role,
                 const std::string& password) {
    UserInput input;
    input.username = username;
    input.role = role;
    input.password = password;
    // Fields of the input not set here keep their defaults.
    return server.services().user.create(input).id;
}

ApiClient signed_in_client(TestServer& server, const std::string& username, const std::string& password) {
    ApiClient client(server);
    const HttpResult res = sign_in(client, username, password);
    // Does not stop the test: after a failed sign-in the caller still gets a client, just without
    // a new session.
    EXPECT_EQ(res.status, 200) << "sign-in of " << username << " failed: " << res.body;
    return client;
}

ApiClient admin_client(TestServer& server) {
    UserService& users = server.services().user;
    // An existing password is left alone, so a test that has set a different one has to sign in by
    // itself.
    if (!users.has_password(kBuiltinAdminId)) users.set_password(kBuiltinAdminId, kTestAdminPassword, false);
    // The name is looked up by id, so this works after the administrator was renamed too.
    return signed_in_client(server, users.get(kBuiltinAdminId).username, kTestAdminPassword);
}

} // namespace mirvel::test
