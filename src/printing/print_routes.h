// The print API: the target catalogue, the template routes and the render
// endpoint. Registered after the report routes.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_print_routes(httplib::Server& server, Services& services);

} // namespace mirvel
