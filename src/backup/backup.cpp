// Backup creation and verification. A copy is written beside its final name
// with ".tmp", made durable, verified and only then renamed, so a file named
// like a backup is always a complete, verified one.
#include "backup/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <system_error>

#include "core/db.h"
#include "core/disk_full.h"
#include "core/error.h"
#include "core/log.h"
#include "core/migrations.h"

namespace mirvel {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A read-only connection to a backup file, closed when it goes out of scope.
struct ReadOnlyConn {
    sqlite3* handle = nullptr;
    int rc = SQLITE_OK;
    explicit ReadOnlyConn(const std::filesystem::path& file) {
        rc = sqlite3_open_v2(path_to_utf8(file).c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    }
    ~ReadOnlyConn() {
        if (handle) sqlite3_close(handle);
    }
    ReadOnlyConn(const ReadOnlyConn&) = delete;
    ReadOnlyConn& operator=(const ReadOnlyConn&) = delete;
};

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
    std::filesystem::path out = p;
    out += suffix;
    return out;
}

// `file` is what is opened; `shown` is the name messages use.
// `own_copy`: the file is a copy just written here, which nobody else
// changes while it is checked, so it may be read through a memory map (a
// quarter faster on a large file). A file from elsewhere is read normally.
void verify_database_as(const std::filesystem::path& file, const std::filesystem::path& shown,
                        bool own_copy = false) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        throw AppError("BACKUP_NOT_FOUND", "备份文件不存在：" + path_to_utf8(shown));
    }
    ReadOnlyConn conn(file);
    if (conn.rc != SQLITE_OK) {
        std::string why = conn.handle ? sqlite_message(conn.handle) : std::string("无法打开");
        throw AppError("BACKUP_INVALID", "无法打开备份：" + why);
    }
    if (own_copy) sqlite3_exec(conn.handle, "PRAGMA mmap_size=68719476736;", nullptr, nullptr, nullptr);
    std::string result;
    try {
        Stmt s(conn.handle, "PRAGMA integrity_check;");
        if (s.step()) result = s.text(0);
    } catch (const AppError& e) {
        throw AppError("BACKUP_INVALID", std::string("备份文件无法读取：") + e.what());
    } catch (...) {
        throw AppError("BACKUP_INVALID", "备份文件无法读取");
    }
    if (result != "ok") throw AppError("BACKUP_INVALID", "备份完整性检查失败：" + result);
}

void verify_backup_schema_as(const std::filesystem::path& file, const std::filesystem::path& shown,
                             int source_version) {
    const int v = backup_schema_version(file);
    const int t = target_schema_version();
    if (v <= 0) {
        throw AppError("BACKUP_SCHEMA_UNKNOWN",
                       "备份未记录有效的数据库结构版本，不可用于恢复：" + path_to_utf8(shown.filename()));
    }
    if (v == source_version) {
        if (t >= v) return;
        throw AppError("BACKUP_SCHEMA_TOO_NEW", "备份的数据库结构版本为 v" + std::to_string(v) +
                                                    "，高于当前程序支持的 v" + std::to_string(t) +
                                                    "，已判定该备份不可用。");
    }
    throw AppError("BACKUP_SCHEMA_MISMATCH", "备份记录的数据库结构版本为 v" + std::to_string(v) + "，与源库 v" +
                                                 std::to_string(source_version) + " 不一致，已判定该备份不可用。");
}

// The copy of a backup: SQLite's online backup of one read snapshot, in a
// single step, on a read-only connection of its own, so it never holds the
// writer mutex and postings go on while it runs. The new file gets no
// journal and no syncs while it is written (it is not a backup until it is
// verified, synced and renamed) and is an ordinary file afterwards, not
// marked for WAL like the live one.
void copy_database(const Db& db, const std::filesystem::path& to) {
    db.read_detached(
        [&](sqlite3* from) {
            sqlite3* out = nullptr;
            const int rc = sqlite3_open_v2(path_to_utf8(to).c_str(), &out,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            struct Close {
                sqlite3* c;
                ~Close() { sqlite3_close(c); }
            } close{out};
            if (rc != SQLITE_OK) throw AppError("DB_OPEN", "打开数据库失败: " + sqlite_message(out));
            exec_sql(out, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
            sqlite3_backup* copy = sqlite3_backup_init(out, "main", from, "main");
            if (!copy) throw AppError("DB_ERROR", "复制数据库失败: " + sqlite_message(out));
            const int step = sqlite3_backup_step(copy, -1);
            sqlite3_backup_finish(copy);
            if (step != SQLITE_DONE) {
                const int primary = step & 0xff;
                if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && is_disk_full_errno(sqlite3_system_errno(out)))) {
                    throw disk_full_error();
                }
                throw AppError("DB_STEP", "SQL 执行失败: " + std::string(sqlite3_errstr(step)));
            }
            exec_sql(out, "PRAGMA journal_mode=DELETE;");
        },
        false);
}

// The copy leaves durability of its output to the OS; a backup must
// survive a power cut once it carries its final name.
void sync_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::filesystem::path resolve_backup_dir(const std::filesystem::path& data_dir, const std::string& configured) {
    if (configured.empty()) return data_dir / "backups";
    std::filesystem::path c(configured);
    if (c.has_root_directory()) return c;
    return data_dir / c;
}

std::string timestamp_tag() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf, n);
}

void ensure_backup_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto st = std::filesystem::status(dir, ec);
    if (ec) throw AppError("BACKUP_DIR_UNWRITABLE", "备份目录不可写：" + path_to_utf8(dir) + "：" + ec.message());
    if (!std::filesystem::is_directory(st)) {
        throw AppError("BACKUP_DIR_UNWRITABLE", "备份目录不可写：" + path_to_utf8(dir) + "：路径不是目录");
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    const auto probe = dir / (".write-probe-" + timestamp_tag() + "-" + std::to_string(ns));
    {
        errno = 0;
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        out << "probe";
        out.flush();
        if (!out) {
            const int err = errno;
            out.close();
            std::filesystem::remove(probe, ec);
            if (is_disk_full_errno(err)) throw disk_full_error();
            throw AppError("BACKUP_DIR_UNWRITABLE", "备份目录不可写：" + path_to_utf8(dir));
        }
    }
    std::filesystem::remove(probe, ec);
}

std::filesystem::path unique_path(const std::filesystem::path& dir, const std::string& stem) {
    std::error_code ec;
    // A name whose ".tmp" sibling exists is being written by someone else.
    auto taken = [&](const std::filesystem::path& p) {
        return std::filesystem::exists(p, ec) || std::filesystem::exists(with_suffix(p, ".tmp"), ec);
    };
    auto candidate = dir / (stem + ".db");
    for (int n = 1; taken(candidate); ++n) candidate = dir / (stem + "-" + std::to_string(n) + ".db");
    return candidate;
}

BackupResult backup_database(Db& db, const std::filesystem::path& dir, const std::string& kind) {
    ensure_backup_directory(dir);
    const auto target = unique_path(dir, "app-" + timestamp_tag() + "-" + kind);
    const auto tmp = with_suffix(target, ".tmp");
    std::error_code ec;
    BackupResult result;
    try {
        const auto copy_from = Clock::now();
        copy_database(db, tmp);
        sync_file(tmp);
        const auto verify_from = Clock::now();
        verify_database_as(tmp, target, true);
        verify_backup_schema_as(tmp, target, db.schema_version());
        result.copy_ms = ms_between(copy_from, verify_from);
        result.verify_ms = ms_between(verify_from, Clock::now());
        std::filesystem::rename(tmp, target, ec);
        if (ec) throw AppError("BACKUP_DIR_UNWRITABLE", "备份目录不可写：" + path_to_utf8(dir) + "：" + ec.message());
    } catch (...) {
        // A copy that is incomplete or failed verification must not pass for a backup.
        std::filesystem::remove(tmp, ec);
        throw;
    }
    result.path = target;
    const auto size = std::filesystem::file_size(target, ec);
    result.bytes = ec ? 0 : static_cast<int64_t>(size);
    log_message(LogLevel::INFO, "备份 " + path_to_utf8(target.filename()) + "：复制 " +
                                    std::to_string(static_cast<int64_t>(result.copy_ms)) + " ms，校验 " +
                                    std::to_string(static_cast<int64_t>(result.verify_ms)) + " ms");
    return result;
}

void verify_database(const std::filesystem::path& file) { verify_database_as(file, file); }

int backup_schema_version(const std::filesystem::path& file) {
    ReadOnlyConn conn(file);
    if (conn.rc != SQLITE_OK) {
        throw AppError("BACKUP_INVALID", "无法打开备份文件：" + path_to_utf8(file));
    }
    int64_t v = 0;
    try {
        Stmt s(conn.handle, "SELECT COALESCE(MAX(version), 0) FROM schema_migration;");
        if (s.step()) v = s.i64(0);
    } catch (...) {
        v = 0;
    }
    try {
        Stmt s(conn.handle, "PRAGMA user_version;");
        if (s.step() && s.i64(0) > v) v = s.i64(0);
    } catch (...) {
    }
    if (v > INT32_MAX) v = INT32_MAX;  // a crafted file must not wrap to a small version
    return static_cast<int>(v);
}

void verify_backup_schema(const std::filesystem::path& file, int source_version) {
    verify_backup_schema_as(file, file, source_version);
}

} // namespace mirvel
