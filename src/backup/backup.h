// Database backups: verified copies written with SQLite's online backup, the
// status file "backup-status.json" and the lock file ".backup.lock" of a
// backup directory, the daily backup with its retention, and the manual backup.
// Restore is not here. A backup never changes the live database; a copy that
// fails verification never appears under a backup name.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace mirvel {

class Db;

struct BackupResult {
    std::filesystem::path path;  // the new backup file
    int64_t bytes = 0;           // its size, read after verification
    double copy_ms = 0;          // the copy with its sync to disk
    double verify_ms = 0;        // the integrity and schema checks
};

// What backup-status.json records, plus a file count.
struct BackupStatus {
    std::string last_success_at;    // YYYY-MM-DD HH:MM:SS, empty when none
    std::string last_success_file;  // file name only
    int64_t last_success_bytes = 0;
    int schema_version = 0;         // written with the last update
    std::string last_failure_at;    // empty when none
    std::string last_failure_reason;
    int count = 0;                  // *.db files in the directory; only backup_status fills it
};

struct DailyBackupOutcome {
    bool ran = false;
    std::string reason;  // why none was taken: "今天已备份" or "另一进程正在备份"
    BackupResult backup;
    int64_t kept = 0;     // daily backups that retention kept
    int64_t removed = 0;  // old daily backups deleted
};

// --- creation and verification ---
// Empty configured text: <data>/backups; absolute: as is; relative: under data.
std::filesystem::path resolve_backup_dir(const std::filesystem::path& data_dir, const std::string& configured);
// Creates the directory and proves a file can be written there
// ("BACKUP_DIR_UNWRITABLE" otherwise).
void ensure_backup_directory(const std::filesystem::path& dir);
std::string timestamp_tag();  // local YYYYMMDD-HHMMSS
// First of dir/stem.db, dir/stem-1.db, ... that is not taken.
std::filesystem::path unique_path(const std::filesystem::path& dir, const std::string& stem);
// Writes "app-<stamp>-<kind>.db", verifies it, returns it. Takes no lock:
// the caller holds BackupDirLock.
BackupResult backup_database(Db& db, const std::filesystem::path& dir, const std::string& kind);
void verify_database(const std::filesystem::path& file);
// max(schema_migration versions, user_version); 0 when neither is usable.
int backup_schema_version(const std::filesystem::path& file);
void verify_backup_schema(const std::filesystem::path& file, int source_version);

// --- status file, lock, writability ---
BackupStatus read_status(const std::filesystem::path& dir);   // never fails
void write_status(const std::filesystem::path& dir, const BackupStatus& status);  // never reports failure
BackupStatus backup_status(const std::filesystem::path& dir);  // read_status plus count
void update_success_status(const std::filesystem::path& dir, const BackupResult& result, int schema_version);
bool database_writable(Db& db);

// Holding the lock means holding flock(LOCK_EX) on dir/.backup.lock, opened
// close-on-exec. The kernel releases it when its holder ends, however it
// ends, so a killed backup never blocks the next one; whoever takes the lock
// removes the temporary files such a run left behind. Everything that writes
// temporary files into a backup directory holds this lock.
class BackupDirLock {
public:
    // `wait`: block until the lock is free instead of giving up at once.
    explicit BackupDirLock(const std::filesystem::path& dir, bool wait = false);
    ~BackupDirLock();
    BackupDirLock(const BackupDirLock&) = delete;
    BackupDirLock& operator=(const BackupDirLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    static void remove_leftovers(const std::filesystem::path& dir);
    int fd_ = -1;
};

// Names of the temporary files a backup run writes (a copy being made and
// its journal, the status file being replaced, the writability probe).
bool is_backup_leftover(const std::string& file_name);

// --- daily and manual backups ---
bool daily_backup_due(const std::filesystem::path& dir);
// Empty backup_dir means <data_dir>/backups.
DailyBackupOutcome run_daily_backup(Db& db, const std::filesystem::path& data_dir,
                                    const std::filesystem::path& backup_dir);
// Keeps the `keep` newest daily backups plus the newest of every month;
// returns (kept, removed).
std::pair<int64_t, int64_t> apply_daily_retention(const std::filesystem::path& dir, int keep);
// Keeps the `keep` newest backups of one kind ("app-<stamp>-<kind>.db" and
// its collision suffixes) and deletes the older ones, except the one that a
// restore staged in `data_dir` names. Returns how many it deleted; a failed
// deletion is logged and skipped.
int64_t apply_kind_retention(const std::filesystem::path& dir, const std::string& kind, int keep,
                             const std::filesystem::path& data_dir);
bool parse_daily_name(const std::filesystem::path& file, std::string& stamp, std::string& month);
void record_backup_failure(Db& db, const std::filesystem::path& data_dir, const std::string& kind,
                           const std::string& message, const std::filesystem::path& backup_dir);
void audit_backup(Db& db, bool success, const std::string& kind, const std::string& detail);
// Throws "BACKUP_BUSY" when another daily or manual backup holds the lock.
BackupResult run_manual_backup(Db& db, const std::filesystem::path& data_dir,
                               const std::filesystem::path& backup_dir);

} // namespace mirvel
