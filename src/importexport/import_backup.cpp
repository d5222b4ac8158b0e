// See import_backup.h.
#include "importexport/import_backup.h"

#include "core/db.h"
#include "core/error.h"
#include "core/log.h"
#include "importexport/master_sheets.h"

namespace mirvel {

namespace {

constexpr const char* kPrefix = "导入前自动备份失败，已中止：";
// Import backups kept per kind; older ones only fill the disk.
constexpr int kKeptPerKind = 5;

// Runs after the new backup was verified, under the backup-directory lock.
// The import never fails for it.
void prune_import_backups(Db& db, const std::filesystem::path& dir, const std::string& tag) {
    try {
        apply_kind_retention(dir, tag, kKeptPerKind, db.path().parent_path());
    } catch (const std::exception& e) {
        log_message(LogLevel::WARN, "清理旧的导入前备份失败：" + std::string(e.what()));
    }
}

BackupResult tagged_backup(Db& db, const std::string& tag, const std::filesystem::path& given) {
    const std::filesystem::path dir = given.empty() ? db.path().parent_path() / "backups" : given;
    try {
        ensure_backup_directory(dir);
        // Daily and manual backups may run at the same time; the lock makes
        // this one wait for them rather than write beside them.
        BackupDirLock lock(dir, true);
        if (!lock.held()) throw AppError("BACKUP_FAILED", "无法锁定备份目录：" + path_to_utf8(dir));
        BackupResult result = backup_database(db, dir, tag);
        prune_import_backups(db, dir, tag);
        return result;
    } catch (const AppError& e) {
        if (e.code() == "DISK_FULL") throw;  // refused like every write that finds no space
        throw AppError(e.code() == "BACKUP_DIR_UNWRITABLE" ? "BACKUP_DIR_UNWRITABLE" : "BACKUP_FAILED",
                       kPrefix + std::string(e.what()));
    } catch (const std::exception& e) {
        throw AppError("BACKUP_FAILED", kPrefix + std::string(e.what()));
    }
}

} // namespace

BackupResult backup_before_import(Db& db, MasterKind kind, const std::filesystem::path& dir) {
    return tagged_backup(db, "pre-import-" + master_key(kind), dir);
}

std::string backup_before_import(Db& db, OpeningKind kind, const std::filesystem::path& dir) {
    return path_to_utf8(tagged_backup(db, "pre-opening-" + opening_key(kind), dir).path.filename());
}

} // namespace mirvel
