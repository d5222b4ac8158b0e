// Restoring a backup over the database, and what the restore wizard needs
// around it: listing and inspecting the backups, and the hand-off files in
// the data directory through which the running server stages a restore that
// the next start performs. A restore runs only in a process that holds the
// instance lock and the database lock exclusively and has not opened the
// database; at no moment is there less than one whole database on disk.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct sqlite3;

namespace mirvel {

// --- restore ---
struct RestoreResult {
    std::filesystem::path database;       // the database file restored
    int64_t bytes = 0;                    // its size afterwards
    int schema_version = 0;               // recorded in the backup
    std::filesystem::path safety_backup;  // "pre-restore-<stamp>.db"; empty when there was no database
};

// Replaces `dst` (and its "-wal"/"-shm") with the backup `src` as SQLite
// reads it (its "-wal" folded in), after a safety copy of the current
// database into `backup_dir` (empty: "backups" beside `dst`). `src` and the
// files beside it are only read. Throws AppError; the audit row goes into
// whatever database is in place afterwards.
RestoreResult restore_database(const std::filesystem::path& src, const std::filesystem::path& dst,
                               const std::string& actor, const std::string& origin,
                               const std::filesystem::path& backup_dir);
// Refuses a backup without a usable schema version, a newer one, or one
// whose recorded migrations differ from this build's; WARN when older.
// `backup` is the file read, `shown` the name messages give.
void ensure_restore_compatible(const std::filesystem::path& backup, const std::filesystem::path& shown);
// Puts the safety copy back in place of `dst`; empty text, or the reason.
std::string rollback_to_safety(const std::filesystem::path& dst, const std::filesystem::path& safety);
// The "restore" audit row; never throws.
void audit_restore(const std::filesystem::path& dst, const std::string& actor, const std::string& origin,
                   const std::string& backup_name, int schema_version, const std::filesystem::path& safety,
                   bool existed, const std::string& failure);
// Deletes the copies that a restore or an inspection killed half-way left in
// `dst`'s folder (an unfinished safety copy goes with the next holder of the
// backup-directory lock). Only for a process holding the instance lock.
void remove_restore_leftovers(const std::filesystem::path& dst);

// --- listing and inspection ---
struct BackupFileInfo {
    std::string name;
    std::filesystem::path path;
    int64_t bytes = 0;        // 0 when unreadable
    std::string modified_at;  // local YYYY-MM-DD HH:MM:SS, empty when unreadable
    int schema_version = 0;
    bool readable = false;    // a schema version above 0 was read
    std::string error;        // why not readable
};

struct BackupInspection {
    bool ok = false;               // the file can be restored
    bool is_app_database = false;  // has schema_migration and doc_header
    bool integrity_ok = false;
    int schema_version = 0;
    int current_schema_version = 0;
    bool compatible = false;       // 1 <= schema_version <= current, migrations agree
    bool will_migrate = false;     // compatible and older
    int64_t bytes = 0;
    std::string modified_at;
    std::string error_code;        // empty when ok
    std::string error_message;
};

// A backup named by a client: one plain file name, never a path.
bool safe_backup_name(const std::string& name);
// The *.db files of the directory, newest first; empty when it is missing.
std::vector<BackupFileInfo> list_backups(const std::filesystem::path& dir);
// Reads a folded copy made in `data_dir`, never the file where it lies.
// Never throws for problems of the file: they land in the record; a copy
// that fails for space throws "DISK_FULL".
BackupInspection inspect_backup(const std::filesystem::path& file, const std::filesystem::path& data_dir);
std::string file_modified_text(const std::filesystem::path& file);
bool has_table(sqlite3* conn, const std::string& table);
// The refusal message when the migrations recorded through `conn` differ
// from this build's scripts (the next start would refuse the database), or
// none when they agree.
std::optional<std::string> migration_mismatch(sqlite3* conn);

// --- hand-off between the wizard and the next start ---
struct RestoreRequestInfo {
    std::string file;          // the backup's name as chosen
    std::string source;        // absolute path of the backup
    std::string actor;
    std::string origin;        // "网页向导" when the file has none
    std::string requested_at;
};

struct RestoreOutcome {
    bool ran = false;
    bool ok = false;
    std::string file;
    std::string at;             // when the apply began
    int schema_version = 0;     // of the restored backup; 0 on failure
    std::string safety_backup;  // file name only
    std::string error_code;
    std::string error_message;
};

// Writes `value` (two-space indent, final line feed) to path + ".tmp",
// syncs it, renames it over `path` and syncs the directory.
bool write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value, std::string& error);
bool write_restore_request(const std::filesystem::path& data_dir, const RestoreRequestInfo& request,
                           std::string& error);
// None when the file is absent, not a JSON object, or lacks "file" or
// "source". A member that is not text makes the file useless for good: it
// is renamed to ".restore-request.json.invalid" and `warning` says so.
std::optional<RestoreRequestInfo> read_restore_request(const std::filesystem::path& data_dir,
                                                       std::string* warning = nullptr);
// The backup a staged restore names, read without touching the request file;
// none when nothing is staged or the request names no source.
std::optional<std::filesystem::path> pending_restore_source(const std::filesystem::path& data_dir);
void write_restore_result(const std::filesystem::path& data_dir, const RestoreOutcome& outcome);
std::optional<RestoreOutcome> read_restore_result(const std::filesystem::path& data_dir);
void clear_restore_result(const std::filesystem::path& data_dir);
// Performs the staged restore, if any; the caller holds the database lock
// exclusively. The result is written before the request is removed.
std::optional<RestoreOutcome> apply_pending_restore(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& db_path,
                                                    const std::filesystem::path& backup_dir);

} // namespace mirvel
