// User API: GET/POST /api/users, PUT/DELETE /api/users/<id>.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_user_routes(httplib::Server& server, Services& services);

} // namespace mirvel
