// Settings API: GET and PUT /api/settings.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

class SettingService;

void register_setting_routes(httplib::Server& server, SettingService& settings);

} // namespace mirvel
