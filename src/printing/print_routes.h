// The print API: the target catalogue, the template routes and the render
// endpoint. Registered after the report routes.
#pragma once
#include "printing/print_services.h"

namespace httplib {
class Server;
}

namespace mirvel {

void register_print_routes(httplib::Server& server, const PrintServices& services);

} // namespace mirvel
