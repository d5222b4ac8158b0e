// The backup route: POST /api/backup, a manual backup for administrators.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_backup_routes(httplib::Server& server, Services& services);

} // namespace mirvel
