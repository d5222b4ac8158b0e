// User API: GET/POST /api/users, PUT/DELETE /api/users/<id>.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

class UserService;

void register_user_routes(httplib::Server& server, UserService& users);

} // namespace mirvel
