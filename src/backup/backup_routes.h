// The backup route: POST /api/backup, a manual backup for administrators.
#pragma once
#include <filesystem>

namespace httplib {
class Server;
}

namespace mirvel {

class Db;

// `backup_dir`: where the backups go, resolved at start-up.
void register_backup_routes(httplib::Server& server, Db& db, std::filesystem::path backup_dir);

} // namespace mirvel
