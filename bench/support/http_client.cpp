/*
 * Runs the application's HTTP server inside the benchmark process and logs a client in to it over
 * loopback. Binding to port 0 lets the system pick a free port, which the server object keeps for
 * callers of sign_in; the headers that come back carry the session into later requests.
 */
#include "support/http_client.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "app/services.h"
#include "core/ids.h"
#include "server/http_server.h"

namespace mirvel::bench {

LoopbackServer::LoopbackServer(Services& services, const std::filesystem::path& data_dir) {
    ServerInfo info;
    info.mode = "server";
    info.db_path = data_dir / "app.db";
    info.backup_dir = data_dir / "backups";
    info.listen = "127.0.0.1";
    server_ = std::make_unique<HttpServer>(services.for_server(), std::move(info), random_hex(32), all_module_routes(services));
    port_ = server_->bind("127.0.0.1", 0);
    server_->serve_async();
}

LoopbackServer::~LoopbackServer() { server_->stop(); }

SignedIn sign_in(int port, const std::string& user, const std::string& password) {
    SignedIn out;
    out.http = std::make_unique<httplib::Client>("127.0.0.1", port);
    out.http->set_keep_alive(true);
    out.http->set_tcp_nodelay(true);  // as browsers do
    out.http->set_read_timeout(600, 0);
    const auto r = out.http->Post("/api/login", {{"X-API-Version", "1"}},
                                  nlohmann::json{{"username", user}, {"password", password}}.dump(),
                                  "application/json");
    if (!r || r->status != 200) {
        std::fprintf(stderr, "sign-in failed: %d\n", r ? r->status : 0);
        std::exit(1);
    }
    std::string sid;
    for (const auto& [name, value] : r->headers) {
        // The value lies between "sid=" and the first semicolon: in "sid=ab12; Path=/" that is at
        // 8, so substr(4, 4) gives "ab12". Without a semicolon the count is huge and substr stops
        // at the end.
        if (name == "Set-Cookie" && value.rfind("sid=", 0) == 0) sid = value.substr(4, value.find(';') - 4);
    }
    out.headers = {{"X-API-Version", "1"},
                   {"X-CSRF-Token", nlohmann::json::parse(r->body).value("csrf", "")},
                   {"Cookie", "sid=" + sid}};
    return out;
}

} // namespace mirvel::bench
