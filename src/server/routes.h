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

} // namespace mirvel
