// The route registry: every API module adds its handlers to the library
// server in one fixed order (the library tries routes of a method in the
// order they were added).
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_all_routes(httplib::Server& server, Services& services);

// The registrar main and the test server hand to HttpServer.
inline auto all_module_routes(Services& services) {
    return [&services](httplib::Server& server) { register_all_routes(server, services); };
}

} // namespace mirvel
