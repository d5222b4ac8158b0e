// The update routes of the HTTP server: the public check other
// installations ask, this server's status, and the administrator's
// download, cancel and install. Registered by HttpServer among its own
// routes (GET /api/update/check is on the request gate's public list).
#pragma once
#include <memory>

namespace httplib {
class Server;
}

namespace mirvel {

class HttpServer;
struct ServerInfo;
struct UpdateSettings;
class ServerUpdater;

void register_update_routes(HttpServer& server, httplib::Server& library);

// The server's updater (scheduler, download slot), wired to its settings,
// its own query and its update folder.
std::unique_ptr<ServerUpdater> make_server_updater(HttpServer& server);

// The updater's settings as the server was started with them.
UpdateSettings update_settings(const ServerInfo& info);

} // namespace mirvel
