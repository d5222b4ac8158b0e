// POST /api/backup writes its own statuses: a busy lock is 409 and a failed
// backup 400 with its own code, whatever the general code table says.
#include "backup/backup_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/log.h"
#include "http/http_json.h"

namespace mirvel {

namespace {

void handle_manual_backup(Db& db, const std::filesystem::path& backup_dir, const httplib::Request&,
                          httplib::Response& res) {
    if (current_context().role != "admin") {
        json_error(res, 403, "FORBIDDEN", "仅管理员可执行备份");
        return;
    }
    try {
        BackupResult result = run_manual_backup(db, db.path().parent_path(), backup_dir);
        json_ok(res, {{"ok", true},
                      {"file", path_to_utf8(result.path.filename())},
                      {"bytes", result.bytes},
                      {"at", now_text()}});
    } catch (const AppError& e) {
        if (e.code() == "BACKUP_BUSY") {
            json_error(res, 409, e.code(), e.what());
        } else if (e.code() == "DISK_FULL") {
            json_error(res, status_for_code(e.code()), e.code(), e.what());
        } else if (e.code().rfind("DB_", 0) == 0) {
            // SQL and SQLite's text stay in the log (the failure was logged).
            json_error(res, 500, "INTERNAL", "备份失败：数据库操作出错，详情见日志");
        } else {
            json_error(res, 400, e.code(), e.what());
        }
    } catch (const std::exception& e) {
        json_error(res, 500, "BACKUP_FAILED", e.what());
    }
}

} // namespace

void register_backup_routes(httplib::Server& server, Db& db, std::filesystem::path backup_dir) {
    server.Post("/api/backup",
                guard("setting.write", [&db, backup_dir](const httplib::Request& req, httplib::Response& res) {
                    handle_manual_backup(db, backup_dir, req, res);
                }));
}

} // namespace mirvel
