// The daily backup with its retention, the manual backup, and what both
// record when they fail. Whether a day is backed up rests on the local date,
// the status file and the file names on disk, never on memory, so restarts
// and several processes agree.
#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "backup/backup.h"
#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/log.h"
#include "core/migrations.h"

namespace mirvel {

namespace {

// An empty view passes too, so callers check the length first and pass slices of fixed size.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::filesystem::path effective_dir(const std::filesystem::path& data_dir, const std::filesystem::path& backup_dir) {
    return backup_dir.empty() ? data_dir / "backups" : backup_dir;
}

// For app-20240131-020000-daily.db, stamp is "20240131-020000" and month is "202401".
struct DailyFile {
    std::filesystem::path path;
    std::string stamp;
    std::string month;
};

// Collects the regular files whose names parse_daily_name accepts, in directory order, so callers
// that need an order must sort. A directory that can't be opened gives an empty list instead of an
// error.
std::vector<DailyFile> daily_files(const std::filesystem::path& dir) {
    std::vector<DailyFile> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        DailyFile f{it->path(), {}, {}};
        if (parse_daily_name(f.path, f.stamp, f.month)) files.push_back(std::move(f));
    }
    return files;
}

} // namespace

// Accepts app-YYYYMMDD-HHMMSS-daily.db, with or without a suffix such as "-1" before the
// extension. Only digits and positions are checked, not whether the date exists. The two outputs
// are written only when the result is true.
bool parse_daily_name(const std::filesystem::path& file, std::string& stamp, std::string& month) {
    const std::string name = file.filename().string();
    // At least 7 characters, as in "app-.db", keep the length computed below from wrapping around.
    if (name.size() < 7 || name.compare(0, 4, "app-") != 0 || file.extension() != ".db") return false;
    const std::string_view r = std::string_view(name).substr(4, name.size() - 4 - 3);
    // 21 is 8 date digits, a dash, 6 time digits, a dash and "daily"; the fixed indexes below rely
    // on it.
    if (r.size() < 21) return false;
    if (r[8] != '-' || r[15] != '-') return false;
    if (!all_digits(r.substr(0, 8)) || !all_digits(r.substr(9, 6))) return false;
    // Manual backups end here, which keeps them out of the daily retention.
    if (r.substr(16, 5) != "daily") return false;
    // Lets "daily-1" through but not "dailyx".
    if (r.size() > 21 && r[21] != '-') return false;
    stamp = std::string(r.substr(0, 15));
    month = stamp.substr(0, 6);
    return true;
}

// Two independent signs settle it: the recorded last success, then the file names. The second
// still works when the status file is missing or could not be written, because write_status hides
// its errors.
bool daily_backup_due(const std::filesystem::path& dir) {
    const std::string today = today_text();
    std::string compact;
    for (char c : today) {
        if (c != '-') compact.push_back(c);
    }
    const BackupStatus st = read_status(dir);
    // A manual backup updates this field too, so one made today also means that no daily backup is
    // due.
    if (st.last_success_at.size() >= 10 && st.last_success_at.compare(0, 10, today) == 0) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        for (const auto& f : daily_files(dir)) {
            if (f.stamp.compare(0, compact.size(), compact) == 0) return false;
        }
    }
    return true;
}

// With keep = 2 and files of 2 March, 1 March, 29 February, 28 February and 31 January, the first
// two stay as newest, 29 February and 31 January stay for their months, and 28 February goes: the
// result is (4, 1).
std::pair<int64_t, int64_t> apply_daily_retention(const std::filesystem::path& dir, int keep) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return {0, 0};
    std::vector<DailyFile> files = daily_files(dir);
    // Newest first; equal stamps (collision suffixes) ordered by name so the
    // result does not depend on directory order.
    std::sort(files.begin(), files.end(), [](const DailyFile& a, const DailyFile& b) {
        // Stamps have a fixed width, so text order is also time order.
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        return a.path.filename() > b.path.filename();
    });
    std::vector<bool> kept_flags(files.size(), false);
    // A negative keep counts as 0, which still leaves the newest file of each month.
    const size_t newest = std::min(files.size(), static_cast<size_t>(std::max(keep, 0)));
    for (size_t i = 0; i < newest; ++i) kept_flags[i] = true;
    std::vector<std::string> months_seen;
    // The list runs from newest to oldest, so the first file met for a month is that month's
    // newest. The sort above must come first.
    for (size_t i = 0; i < files.size(); ++i) {
        if (std::find(months_seen.begin(), months_seen.end(), files[i].month) != months_seen.end()) continue;
        months_seen.push_back(files[i].month);
        kept_flags[i] = true;
    }
    int64_t kept = 0;
    int64_t removed = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (kept_flags[i]) {
            ++kept;
            continue;
        }
        std::error_code rec;
        // A file that could not be deleted counts as neither kept nor removed, and the loop goes
        // on.
        if (std::filesystem::remove(files[i].path, rec) && !rec) {
            ++removed;
        } else {
            log_message(LogLevel::WARN, "清理旧备份失败：" + path_to_utf8(files[i].path) + "：" + rec.message());
        }
    }
    return {kept, removed};
}

// Lets no exception out: it runs after the backup file is already complete, and a throw would make
// the caller record a good backup as failed.
void audit_backup(Db& db, bool success, const std::string& kind, const std::string& detail) {
    try {
        // A database from a newer build is never written by this one.
        if (db.schema_version() > target_schema_version()) {
            log_message(LogLevel::WARN, "备份审计未写入：数据库结构版本高于当前程序");
            return;
        }
        const std::string text = success ? detail : "失败：" + detail;
        db.write([&](sqlite3* conn) { audit_write(conn, "backup", "database", 0, kind, text); });
    } catch (const std::exception& e) {
        log_message(LogLevel::WARN, std::string("备份审计写入失败：") + e.what());
    } catch (...) {
        log_message(LogLevel::WARN, "备份审计写入失败：未知错误");
    }
}

// Reads the status first and changes only the failure fields and the version, so the last success
// stays on record. Both callers still hold the directory lock here, which covers the temporary
// file write_status makes.
void record_backup_failure(Db& db, const std::filesystem::path& data_dir, const std::string& kind,
                           const std::string& message, const std::filesystem::path& backup_dir) {
    const auto dir = effective_dir(data_dir, backup_dir);
    BackupStatus st = read_status(dir);
    st.last_failure_at = now_text();
    st.last_failure_reason = message;
    st.schema_version = target_schema_version();
    write_status(dir, st);
    audit_backup(db, false, kind, message);
    log_message(LogLevel::ERROR, "备份失败（" + kind + "）：" + message);
}

DailyBackupOutcome run_daily_backup(Db& db, const std::filesystem::path& data_dir,
                                    const std::filesystem::path& backup_dir) {
    const auto dir = effective_dir(data_dir, backup_dir);
    ensure_backup_directory(dir);
    BackupDirLock lock(dir);
    DailyBackupOutcome outcome;
    if (!lock.held()) {
        outcome.reason = "另一进程正在备份";
        return outcome;
    }
    // Asked only once the lock is held, so a backup that another process finished just before is
    // seen and not made twice.
    if (!daily_backup_due(dir)) {
        outcome.reason = "今天已备份";
        return outcome;
    }
    try {
        outcome.backup = backup_database(db, dir, "daily");
        outcome.ran = true;
        // Runs after the new file has its final name, so that file counts among the 30. An error
        // in the cleanup is only logged, since the backup itself succeeded.
        try {
            auto [kept, removed] = apply_daily_retention(dir, 30);
            outcome.kept = kept;
            outcome.removed = removed;
        } catch (const std::exception& e) {
            log_message(LogLevel::WARN, std::string("每日备份保留策略执行失败：") + e.what());
        }
        update_success_status(dir, outcome.backup, db.schema_version());
        audit_backup(db, true, "daily", std::to_string(outcome.backup.bytes) + " 字节");
        log_message(LogLevel::INFO, "每日备份完成：" + path_to_utf8(outcome.backup.path));
    } catch (const std::exception& e) {
        // dir is already resolved, so the failure lands in the status file of the same directory.
        record_backup_failure(db, data_dir, "daily", e.what(), dir);
        throw;
    }
    return outcome;
}

// Unlike the daily run, it doesn't ask whether a backup is due and deletes no older ones.
BackupResult run_manual_backup(Db& db, const std::filesystem::path& data_dir,
                               const std::filesystem::path& backup_dir) {
    const auto dir = effective_dir(data_dir, backup_dir);
    ensure_backup_directory(dir);
    BackupDirLock lock(dir);
    // Thrown before the try block, so a busy lock isn't recorded as a failed backup.
    if (!lock.held()) throw AppError("BACKUP_BUSY", "另一个备份任务正在进行，请稍后重试。");
    try {
        BackupResult result = backup_database(db, dir, "manual");
        update_success_status(dir, result, db.schema_version());
        audit_backup(db, true, "manual", std::to_string(result.bytes) + " 字节");
        log_message(LogLevel::INFO, "手动备份完成：" + path_to_utf8(result.path));
        return result;
    } catch (const std::exception& e) {
        record_backup_failure(db, data_dir, "manual", e.what(), dir);
        throw;
    }
}

} // namespace mirvel
