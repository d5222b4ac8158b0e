// Registration of the routes the HTTP server answers itself (health,
// diagnostics, shutdown, static files); used by HttpServer's constructor.
#pragma once
#include <string_view>

#include "server/resources.h"

namespace httplib {
class Server;
}

namespace mirvel {

class HttpServer;

void register_health_route(HttpServer& server, httplib::Server& library);
void register_diagnostics_route(HttpServer& server, httplib::Server& library);
void register_shutdown_route(HttpServer& server, httplib::Server& library);
void register_restore_routes(HttpServer& server, httplib::Server& library);

// The three static GET routes; `find` is the embedded table's lookup.
using ResourceLookup = bool (*)(std::string_view path, resources::Resource& out);
void register_static_routes(httplib::Server& library, ResourceLookup find = &resources::find);

} // namespace mirvel
