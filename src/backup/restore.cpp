// Restoring a backup over the database. The backup is never opened where it
// lies: it is copied with its "-wal" into a private folder of the data
// directory and folded there (folded_backup.h), and everything after reads
// that copy. The order keeps a whole database on disk at every moment, so a
// process killed anywhere leaves the old or the new database, and the safety
// copy either absent or whole:
//   1. fold the backup into its private copy; verify it and check its schema;
//   2. fold the write-ahead log into the database (refuse when it stays);
//   3. under the backup-directory lock, copy the database to
//      "pre-restore-<stamp>.db.tmp", sync, check the size, rename, sync the
//      backup directory;
//   4. delete the (empty) "-wal" and "-shm";
//   5. rename the folded copy over the database, sync the data directory;
//   6. verify, audit.
// Only a failure in 6 needs the safety copy put back; before 5 the old file
// was never touched. Built twice: into the program, and with test hooks into
// the crash-test executable (see test_hooks.h).
#include <sqlite3.h>

#include <system_error>

#include "backup/backup.h"
#include "backup/durable_file.h"
#include "backup/folded_backup.h"
#include "backup/restore.h"
#include "backup/test_hooks.h"
#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/log.h"
#include "core/migrations.h"

namespace mirvel {

namespace {

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// Where a rollback puts the safety copy before renaming it over the database.
fs::path staging_path(const fs::path& dst) { return with_suffix(dst, ".restore.tmp"); }

fs::path data_dir_of(const fs::path& dst) {
    const fs::path parent = dst.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool has_content(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return !ec && size > 0;
}

// Removes p + "-wal" and p + "-shm"; the first failure's text, else empty.
std::string remove_companions(const fs::path& p) {
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(with_suffix(p, suffix), ec);
        if (ec) return ec.message();
    }
    return {};
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    remove_companions(p);
}

bool same_file(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    const fs::path a = fs::absolute(src, ec).lexically_normal();
    const fs::path b = fs::absolute(dst, ec).lexically_normal();
    if (a == b) return true;
    // Hard and symbolic links name one file under two paths.
    return fs::equivalent(src, dst, ec) && !ec;
}

// Committed pages still in "-wal" are part of the database; a copy of the
// main file alone would lose them, and deleting the log would drop them.
void fold_write_ahead_log(const fs::path& dst) {
    const fs::path wal = with_suffix(dst, "-wal");
    const bool had_log = has_content(wal);
    sqlite3* conn = nullptr;
    std::string reason;
    int rc = sqlite3_open_v2(path_to_utf8(dst).c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        // A connection opens the log on its first read; before that a
        // checkpoint has nothing to copy.
        rc = sqlite3_exec(conn, "SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK) reason = sqlite_message(conn);
    } else {
        reason = conn ? sqlite_message(conn) : std::string("无法打开数据库");
    }
    sqlite3_close(conn);
    // A damaged database without a log has nothing to fold: replacing it is
    // what the restore is for.
    const bool refused = has_content(wal) || (rc != SQLITE_OK && had_log);
    if (!refused) return;
    if (reason.empty()) reason = "预写日志仍有未并入的内容";
    throw AppError("RESTORE_FAILED", "无法把预写日志并入数据库，已拒绝恢复（数据库未改动）：" + reason);
}

// The live database is in WAL mode, and so is a plain copy of it. Every
// read-only look at such a file (listing, inspection) would leave "-wal" and
// "-shm" files in the backup directory, so the copy is switched to a plain
// rollback journal, as the other backups are; its content stays the same.
// A damaged database (often the reason for restoring) keeps its plain copy.
void leave_wal_mode(const fs::path& file) {
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path_to_utf8(file).c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
    std::string reason;
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(conn, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) reason = sqlite_message(conn);
    } else {
        reason = conn ? sqlite_message(conn) : std::string("无法打开");
    }
    sqlite3_close(conn);
    remove_companions(file);
    if (rc != SQLITE_OK) log_message(LogLevel::WARN, "恢复前备份保持原样（未能改为普通日志模式）：" + reason);
}

fs::path make_safety_copy(const fs::path& dst, const fs::path& dir) {
    const fs::path safety = unique_path(dir, "pre-restore-" + timestamp_tag());
    const fs::path tmp = with_suffix(safety, ".tmp");
    try {
        std::error_code ec;
        const auto expected = fs::file_size(dst, ec);
        if (ec) throw std::system_error(ec);
        const int64_t copied = copy_file_synced(dst, tmp, [] { test_hook("safety-copy-mid"); });
        if (copied != static_cast<int64_t>(expected)) {
            throw AppError("RESTORE_FAILED", "无法创建恢复前备份：复制的字节数与数据库不符");
        }
        test_hook("safety-copied");
        leave_wal_mode(tmp);
        fs::rename(tmp, safety, ec);
        if (ec) throw std::system_error(ec);
        sync_directory(dir);
    } catch (const AppError&) {
        remove_quietly(tmp);
        throw;
    } catch (const std::system_error& e) {
        remove_quietly(tmp);
        throw AppError("RESTORE_FAILED", "无法创建恢复前备份：" + e.code().message());
    }
    test_hook("safety-renamed");
    return safety;
}

// Steps 4 to 6. Throws AppError with the cause alone; the caller adds the
// rollback clause. `replaced` tells whether the old file was replaced.
void replace_database(const fs::path& folded, const fs::path& dst, bool& replaced) {
    // The log is empty (folded above), so deleting it loses nothing; left in
    // place it would be replayed into the new file.
    if (std::string why = remove_companions(dst); !why.empty()) {
        throw AppError("RESTORE_FAILED", "无法清理旧数据库文件：" + why);
    }
    test_hook("companions-removed");

    std::error_code ec;
    fs::rename(folded, dst, ec);
    if (ec) throw AppError("RESTORE_FAILED", "复制备份失败：" + ec.message());
    replaced = true;
    sync_directory(dst.parent_path());
    test_hook("replaced");
    verify_database(dst);
    test_hook("verified");
}

// audit_write_as names columns that came with v34; an older restored
// database gets the row in the columns it has.
void write_restore_audit_row(sqlite3* conn, const std::string& actor, const std::string& name,
                             const std::string& detail) {
    bool has_client_ip = false;
    {
        Stmt s(conn, "SELECT COUNT(*) FROM pragma_table_info('audit_log') WHERE name = 'client_ip';");
        has_client_ip = s.step() && s.i64(0) > 0;
    }
    if (has_client_ip) {
        audit_write_as(conn, actor, "restore", "database", 0, name, detail);
        return;
    }
    Stmt(conn,
         "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail) "
         "VALUES (?, ?, 'restore', 'database', 0, ?, ?);")
        .bind(1, now_text())
        .bind(2, clean_audit_text(actor))
        .bind(3, clean_audit_text(name))
        .bind(4, clean_audit_text(detail))
        .run();
}

} // namespace

void ensure_restore_compatible(const fs::path& backup, const fs::path& shown) {
    const int v = backup_schema_version(backup);
    const int t = target_schema_version();
    if (v <= 0) {
        throw AppError("SCHEMA_UNKNOWN",
                       "无法识别备份的数据库结构版本（缺少 schema_migration / user_version），为避免覆盖现有数据，已拒绝恢复：" +
                           path_to_utf8(shown));
    }
    if (v > t) {
        throw AppError("SCHEMA_TOO_NEW", "备份的数据库结构版本为 v" + std::to_string(v) + "，高于当前程序支持的 v" +
                                             std::to_string(t) + "，请先把程序升级到对应版本再恢复。");
    }
    std::optional<std::string> mismatch;
    {
        sqlite3* conn = nullptr;
        if (sqlite3_open_v2(path_to_utf8(backup).c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            mismatch = migration_mismatch(conn);
        }
        sqlite3_close(conn);
    }
    if (mismatch) throw AppError("MIGRATION_CHECKSUM", *mismatch);
    if (v < t) {
        log_message(LogLevel::WARN, "恢复的备份结构版本 v" + std::to_string(v) + " 低于当前 v" + std::to_string(t) +
                                        "，恢复后将在启动时自动迁移");
    }
}

std::string rollback_to_safety(const fs::path& dst, const fs::path& safety) {
    const fs::path staging = staging_path(dst);
    try {
        copy_file_synced(safety, staging);
    } catch (const std::system_error& e) {
        remove_quietly(staging);
        return "无法写回安全备份：" + e.code().message();
    }
    if (std::string why = remove_companions(dst); !why.empty()) {
        remove_quietly(staging);
        return "无法清理目标文件：" + why;
    }
    std::error_code ec;
    fs::rename(staging, dst, ec);
    if (ec) {
        remove_quietly(staging);
        return "无法写回安全备份：" + ec.message();
    }
    sync_directory(dst.parent_path());
    return {};
}

void audit_restore(const fs::path& dst, const std::string& actor, const std::string& origin,
                   const std::string& backup_name, int schema_version, const fs::path& safety, bool existed,
                   const std::string& failure) {
    if (actor.empty() || !exists_any(dst)) return;
    std::string detail = "来源: " + (origin.empty() ? std::string("未知") : origin) + "；备份: " + backup_name;
    detail += failure.empty() ? "；schema: v" + std::to_string(schema_version) : "；失败原因: " + failure;
    detail += "；恢复前安全备份: ";
    if (!safety.empty()) {
        detail += path_to_utf8(safety.filename());
    } else {
        detail += existed ? "无（在创建安全备份前失败）" : "无（目标库原本不存在）";
    }
    try {
        Db db(dst, 1);
        const int version = db.schema_version();
        if (version < 5) {
            log_message(LogLevel::WARN, "恢复审计跳过：目标库 schema 早于 v5，没有 audit_log");
            return;
        }
        // A database of a newer build is never written by this one.
        if (version > target_schema_version()) {
            log_message(LogLevel::WARN, "恢复审计跳过：目标库结构版本高于当前程序");
            return;
        }
        db.write([&](sqlite3* conn) { write_restore_audit_row(conn, actor, backup_name, detail); });
    } catch (const std::exception& e) {
        log_message(LogLevel::WARN, std::string("恢复审计写入失败: ") + e.what());
    }
}

void remove_restore_leftovers(const fs::path& dst) {
    remove_quietly(staging_path(dst));
    remove_folded_leftovers(data_dir_of(dst));
}

RestoreResult restore_database(const fs::path& src, const fs::path& dst, const std::string& actor,
                               const std::string& origin, const fs::path& backup_dir) {
    const std::string name = path_to_utf8(src.filename());
    const bool existed = exists_any(dst);
    RestoreResult result;
    result.database = dst;
    try {
        std::error_code ec;
        if (!fs::exists(src, ec)) throw AppError("BACKUP_NOT_FOUND", "备份文件不存在：" + path_to_utf8(src));
        if (same_file(src, dst)) throw AppError("INVALID_INPUT", "恢复源与目标数据库相同");
        // Before the new copy is made: this clears what a killed run left.
        remove_restore_leftovers(dst);
        const FoldedBackup folded(src, data_dir_of(dst), [] { test_hook("work-copy-mid"); });
        test_hook("work-folded");
        verify_database(folded.file());
        ensure_restore_compatible(folded.file(), src);
        result.schema_version = backup_schema_version(folded.file());
        folded.remove_companions();
        const fs::path safety_dir = backup_dir.empty() ? dst.parent_path() / "backups" : backup_dir;
        ensure_backup_directory(safety_dir);
        if (existed) {
            fold_write_ahead_log(dst);
            // Taking it also clears what an interrupted safety copy left there.
            BackupDirLock backup_lock(safety_dir, true);
            result.safety_backup = make_safety_copy(dst, safety_dir);
        }
        bool replaced = false;
        try {
            replace_database(folded.file(), dst, replaced);
        } catch (const AppError& e) {
            std::string message = std::string("恢复失败：") + e.what();
            if (!result.safety_backup.empty()) {
                // Until the rename the old database was never touched.
                const std::string reason = replaced ? rollback_to_safety(dst, result.safety_backup) : "";
                if (reason.empty()) {
                    message += "；已回滚到恢复前状态（安全备份 " + path_to_utf8(result.safety_backup.filename()) + "）";
                } else {
                    message += "；回滚失败：" + reason + "，请手工用安全备份恢复：" + path_to_utf8(result.safety_backup);
                    log_message(LogLevel::ERROR, message);
                }
            }
            throw AppError("RESTORE_FAILED", message);
        }
        const auto size = fs::file_size(dst, ec);
        result.bytes = ec ? 0 : static_cast<int64_t>(size);
    } catch (const AppError& e) {
        audit_restore(dst, actor, origin, name, 0, result.safety_backup, existed, e.what());
        throw;
    } catch (const std::exception& e) {
        audit_restore(dst, actor, origin, name, 0, result.safety_backup, existed, e.what());
        throw AppError("RESTORE_FAILED", e.what());
    }
    audit_restore(dst, actor, origin, name, result.schema_version, result.safety_backup, existed, "");
    test_hook("audited");
    return result;
}

std::optional<RestoreOutcome> apply_pending_restore(const fs::path& data_dir, const fs::path& db_path,
                                                    const fs::path& backup_dir) {
    const std::optional<RestoreRequestInfo> request = read_restore_request(data_dir);
    if (!request) return std::nullopt;
    RestoreOutcome outcome;
    outcome.ran = true;
    outcome.file = request->file;
    outcome.at = now_text();
    try {
        if (!exists_any(request->source)) {
            throw AppError("RESTORE_SOURCE_MISSING", "待恢复的备份文件已不存在：" + request->file + "，恢复已取消");
        }
        const RestoreResult r = restore_database(request->source, db_path, request->actor, request->origin, backup_dir);
        outcome.ok = true;
        outcome.schema_version = r.schema_version;
        outcome.safety_backup = r.safety_backup.empty() ? std::string() : path_to_utf8(r.safety_backup.filename());
        log_message(LogLevel::INFO,
                    "网页向导恢复完成：" + request->file + " schema=v" + std::to_string(r.schema_version));
    } catch (const AppError& e) {
        outcome.error_code = e.code();
        outcome.error_message = e.what();
        log_message(LogLevel::ERROR, "网页向导恢复失败：" + outcome.error_message);
    } catch (const std::exception& e) {
        outcome.error_code = "RESTORE_FAILED";
        outcome.error_message = e.what();
        log_message(LogLevel::ERROR, "网页向导恢复失败：" + outcome.error_message);
    }
    // The result first: killed between the two, the next start repeats a
    // restore that is harmless to repeat, and the outcome is never lost.
    write_restore_result(data_dir, outcome);
    test_hook("result-written");
    std::error_code ec;
    fs::remove(data_dir / ".restore-request.json", ec);
    sync_directory(data_dir);
    return outcome;
}

} // namespace mirvel
