// Settings API: GET and PUT /api/settings.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_setting_routes(httplib::Server& server, Services& services);

} // namespace mirvel
