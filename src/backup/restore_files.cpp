// What the restore wizard reads and writes without touching the database:
// the listing and inspection of backup files, and the request and result
// files in the data directory. Nothing here throws for a bad file; the
// outcome is in the record.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "backup/backup.h"
#include "backup/durable_file.h"
#include "backup/folded_backup.h"
#include "backup/restore.h"
#include "core/db.h"
#include "core/error.h"
#include "core/log.h"
#include "core/migrations.h"

namespace mirvel {

namespace {

using nlohmann::json;

// Both files lie directly in the data directory; the writers and readers below share these names.
constexpr const char* kRequestName = ".restore-request.json";
constexpr const char* kResultName = ".restore-result.json";

// Owns one read-only connection and keeps the result of opening it. SQLite may hand back a handle
// even when opening fails, so the destructor goes by the handle and not by `rc`. Copying is
// deleted because two owners would close the same handle twice.
struct ReadOnly {
    sqlite3* handle = nullptr;
    int rc = SQLITE_OK;
    explicit ReadOnly(const std::filesystem::path& file) {
        rc = sqlite3_open_v2(path_to_utf8(file).c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    }
    ~ReadOnly() {
        if (handle) sqlite3_close(handle);
    }
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;
};

// Absent, unreadable, malformed and non-object content all come back as none, so a caller cannot
// tell these cases apart.
std::optional<json> read_json_object(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buf;
    buf << in.rdbuf();
    // The `false` makes the parser report bad text as a discarded value instead of throwing.
    json value = json::parse(buf.str(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Texts of the request must be texts: anything else is a file no start can
// ever use.
bool text_member(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    // A missing key is no fault: `out` keeps what the caller put there, which is how the preset
    // origin survives in read_restore_request.
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The lenient counterpart of text_member: a missing member or one of the wrong type gives the
// fallback, so one bad member does not cost the whole record. The branch is picked at compile
// time, and a type other than bool and int is read as text.
template <typename T>
T member_or(const json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else if constexpr (std::is_same_v<T, int>) {
        // 3.0 is a floating-point number in JSON and gives the fallback. So do integers outside 0
        // to INT32_MAX: 2147483648 would not fit an int, and -1 is refused too.
        if (!it->is_number_integer()) return fallback;
        const int64_t v = it->get<int64_t>();
        return (v < 0 || v > INT32_MAX) ? fallback : static_cast<int>(v);
    } else {
        return it->is_string() ? it->get<std::string>() : fallback;
    }
}

} // namespace

// --- listing and inspection ---

std::string file_modified_text(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return {};
    std::tm tm{};
    const std::time_t t = info.st_mtime;
    localtime_r(&t, &tm);
    char buf[32];
    // Fixed width with the year first, so list_backups can order these texts as plain strings.
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

// Version v stands at index v - 1 of all_migrations(), so the row for version 3 is compared with
// known[2]. The first differing checksum ends the search; an empty table yields none.
std::optional<std::string> migration_mismatch(sqlite3* conn) {
    const auto& known = all_migrations();
    try {
        Stmt s(conn, "SELECT version, checksum FROM schema_migration ORDER BY version;");
        while (s.step()) {
            const int64_t v = s.i64(0);
            // Versions beyond this build are judged by the version check.
            if (v < 1 || v > static_cast<int64_t>(known.size())) continue;
            if (s.text(1) == migration_checksum(known[static_cast<size_t>(v - 1)].sql)) continue;
            return "备份记录的迁移 v" + std::to_string(v) +
                   " 与当前程序不一致，恢复后程序将无法打开，请用生成该备份的程序版本恢复";
        }
    } catch (const std::exception&) {
        // A record that cannot be read counts as a mismatch, so the caller gets a refusal message
        // instead of an exception.
        return std::string("备份的迁移记录无法读取，恢复后程序将无法打开");
    }
    return std::nullopt;
}

// Views do not count, and the name must match in case. An exception from the statement passes
// through; inspect_backup catches it.
bool has_table(sqlite3* conn, const std::string& table) {
    Stmt s(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?;");
    s.bind(1, table);
    return s.step() && s.i64(0) > 0;
}

bool safe_backup_name(const std::string& name) {
    // "." and ".." hold no separator and would pass the checks below, yet they name directories.
    // In the next check the explicit length 3 keeps the NUL in the set; taken as a plain literal,
    // the set would end before it.
    if (name.empty() || name == "." || name == "..") return false;
    // A NUL would end the name early where the system reads it.
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
    // The last component must be the whole text, so a name that the path type would split is
    // refused as well.
    return std::filesystem::path(name).filename().native() == name;
}

std::vector<BackupFileInfo> list_backups(const std::filesystem::path& dir) {
    std::vector<BackupFileInfo> rows;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return rows;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return rows;
    // An error while advancing ends the walk, and the rows gathered so far are still returned.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // Kept apart from `ec`, so trouble with one entry is not taken for a failure of the walk.
        std::error_code fec;
        // is_regular_file follows a symbolic link to its target.
        if (!it->is_regular_file(fec) || it->path().extension() != ".db") continue;
        BackupFileInfo row;
        row.name = path_to_utf8(it->path().filename());
        row.path = it->path();
        const auto size = std::filesystem::file_size(row.path, fec);
        row.bytes = fec ? 0 : static_cast<int64_t>(size);
        row.modified_at = file_modified_text(row.path);
        // One broken file must not hide the others: its exception becomes the text of its own row
        // and the loop goes on.
        try {
            row.schema_version = backup_schema_version(row.path);
            row.readable = row.schema_version > 0;
            if (!row.readable) row.error = "无法识别数据库结构版本";
        } catch (const std::exception& e) {
            row.schema_version = 0;
            row.error = e.what();
        }
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](const BackupFileInfo& a, const BackupFileInfo& b) {
        if (a.modified_at != b.modified_at) {
            // Rows without a time go last: true when only b's is empty, false when only a's is.
            // Two empty times are equal and fall through to the names, which keeps the ordering
            // strict, as std::sort requires.
            if (a.modified_at.empty() || b.modified_at.empty()) return b.modified_at.empty();
            return a.modified_at > b.modified_at;
        }
        return a.name > b.name;
    });
    return rows;
}

// The checks run in a fixed order and stop at the first refusal; `ok` is set only after the last
// one. What was found before a refusal stays in the record: a backup that is too new comes back
// with `integrity_ok` and `is_app_database` true but `compatible` false.
BackupInspection inspect_backup(const std::filesystem::path& file, const std::filesystem::path& data_dir) {
    BackupInspection r;
    r.current_schema_version = target_schema_version();
    // Returns a copy of `r` as filled so far, so each check can refuse in a single return
    // statement.
    auto refuse = [&r](const char* code, std::string message) {
        r.error_code = code;
        r.error_message = std::move(message);
        return r;
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return refuse("BACKUP_NOT_FOUND", "备份文件不存在：" + path_to_utf8(file.filename()));
    }
    const auto size = std::filesystem::file_size(file, ec);
    r.bytes = ec ? 0 : static_cast<int64_t>(size);
    r.modified_at = file_modified_text(file);

    // An optional lets the construction sit inside the try block while the object lives on to the
    // end of the function, where the copy is read again.
    std::optional<FoldedBackup> folded;
    try {
        folded.emplace(file, data_dir);
    } catch (const AppError& e) {
        // Lack of space says nothing about the backup, so it goes to the caller instead of being
        // recorded as an invalid file.
        if (e.code() == "DISK_FULL") throw;
        return refuse("BACKUP_INVALID", e.what());
    }
    const std::filesystem::path& copy = folded->file();
    std::optional<std::string> foreign;
    {
        // The surrounding block closes this connection before backup_schema_version gets the same
        // copy; `foreign` is declared outside to outlive it.
        ReadOnly conn(copy);
        // SQLite reads the content lazily, so a file that is no database can still open with
        // SQLITE_OK. It then fails in the integrity check below.
        if (conn.rc != SQLITE_OK) {
            return refuse("BACKUP_INVALID", "无法打开备份文件（可能已损坏或不是 SQLite 数据库）");
        }
        try {
            Stmt s(conn.handle, "PRAGMA integrity_check;");
            r.integrity_ok = s.step() && s.text(0) == "ok";
        } catch (const std::exception&) {
            r.integrity_ok = false;
        }
        if (!r.integrity_ok) return refuse("BACKUP_INVALID", "备份文件完整性检查未通过");
        try {
            r.is_app_database = has_table(conn.handle, "schema_migration") && has_table(conn.handle, "doc_header");
        } catch (const std::exception&) {
            r.is_app_database = false;
        }
        if (!r.is_app_database) {
            return refuse("NOT_APP_DATABASE", "不是本程序的数据库（缺少 schema_migration 或 doc_header 表）");
        }
        // Only remembered here and judged after the version. If this build is at 5 and the backup
        // at 7 with a differing migration 3, the user is told to upgrade the program, not that a
        // checksum differs.
        foreign = migration_mismatch(conn.handle);
    }
    try {
        r.schema_version = backup_schema_version(copy);
    } catch (const std::exception& e) {
        return refuse("SCHEMA_UNKNOWN", e.what());
    }
    if (r.schema_version <= 0) return refuse("SCHEMA_UNKNOWN", "无法识别备份的数据库结构版本");
    if (r.schema_version > r.current_schema_version) {
        return refuse("SCHEMA_TOO_NEW", "备份为 v" + std::to_string(r.schema_version) + "，高于当前程序支持的 v" +
                                            std::to_string(r.current_schema_version) + "，请先升级程序再恢复");
    }
    // A restore must never end in a database that the next start refuses.
    if (foreign) return refuse("MIGRATION_CHECKSUM", *foreign);
    r.compatible = true;
    // With a current version of 5, a backup at 4 will migrate and one at 5 will not; one at 6 was
    // refused above.
    r.will_migrate = r.schema_version < r.current_schema_version;
    r.ok = true;
    return r;
}

// --- hand-off files ---

bool write_json_atomic(const std::filesystem::path& path, const json& value, std::string& error) {
    auto tmp = path;
    tmp += ".tmp";
    // Invalid UTF-8 is replaced instead of making dump() throw. The call stands outside the try
    // block, so an exception here would escape a function that reports failure by its return
    // value.
    const std::string text = value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    try {
        // The content has to be on disk before the rename; otherwise a power loss could leave the
        // final name on an incomplete file.
        write_file_synced(tmp, text);
    } catch (const std::exception&) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        error = "无法写入 " + path_to_utf8(tmp);
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(path, ec);
        std::filesystem::rename(tmp, path, ec);
        if (ec) {
            error = "无法替换 " + path_to_utf8(path) + "：" + ec.message();
            return false;
        }
    }
    // The rename is a change to the directory, so the directory is synced as well to make the new
    // name last.
    sync_directory(path.parent_path());
    return true;
}

bool write_restore_request(const std::filesystem::path& data_dir, const RestoreRequestInfo& request,
                           std::string& error) {
    // A list of pairs that each begin with a string becomes a JSON object, the only form
    // read_json_object accepts.
    const json value = {{"actor", request.actor},
                        {"file", request.file},
                        {"origin", request.origin},
                        {"requested_at", request.requested_at},
                        {"source", request.source}};
    return write_json_atomic(data_dir / kRequestName, value, error);
}

std::optional<RestoreRequestInfo> read_restore_request(const std::filesystem::path& data_dir,
                                                       std::string* warning) {
    const auto path = data_dir / kRequestName;
    const std::optional<json> obj = read_json_object(path);
    if (!obj) return std::nullopt;
    RestoreRequestInfo r;
    // Set before the members are read, because text_member leaves it alone when the key is
    // missing.
    r.origin = "网页向导";
    const bool texts = text_member(*obj, "file", r.file) && text_member(*obj, "source", r.source) &&
                       text_member(*obj, "actor", r.actor) && text_member(*obj, "origin", r.origin) &&
                       text_member(*obj, "requested_at", r.requested_at);
    if (!texts) {
        // Left in place it would stop every start; set aside, it can be read.
        auto aside = path;
        aside += ".invalid";
        std::error_code ec;
        std::filesystem::rename(path, aside, ec);
        const std::string text = "恢复请求文件含有非文本字段，未执行恢复，已改名为 " + path_to_utf8(aside) +
                                 (ec ? "（改名失败：" + ec.message() + "）" : std::string());
        log_message(LogLevel::WARN, text);
        if (warning) *warning = text;
        return std::nullopt;
    }
    // Empty text counts as missing. Unlike the case above, the file keeps its name and no warning
    // is given.
    if (r.file.empty() || r.source.empty()) return std::nullopt;
    return r;
}

std::optional<std::filesystem::path> pending_restore_source(const std::filesystem::path& data_dir) {
    const std::optional<json> obj = read_json_object(data_dir / kRequestName);
    if (!obj) return std::nullopt;
    // Through member_or a source that is not text reads as empty, hence none; renaming such a file
    // is left to read_restore_request.
    const std::string source = member_or(*obj, "source", std::string());
    if (source.empty()) return std::nullopt;
    return std::filesystem::path(source);
}

void write_restore_result(const std::filesystem::path& data_dir, const RestoreOutcome& o) {
    const json value = {{"at", o.at},
                        {"error_code", o.error_code},
                        {"error_message", o.error_message},
                        {"file", o.file},
                        {"ok", o.ok},
                        {"ran", o.ran},
                        {"safety_backup", o.safety_backup},
                        {"schema_version", o.schema_version}};
    std::string error;
    // A failure is only logged, and the caller gets no sign of it.
    if (!write_json_atomic(data_dir / kResultName, value, error)) {
        log_message(LogLevel::WARN, "恢复结果写入失败：" + error);
    }
}

// Each member falls back on its own, so an object lacking some of them still gives a record; `ran`
// and `ok` are then false unless the file says otherwise.
std::optional<RestoreOutcome> read_restore_result(const std::filesystem::path& data_dir) {
    const std::optional<json> obj = read_json_object(data_dir / kResultName);
    if (!obj) return std::nullopt;
    RestoreOutcome o;
    o.ran = member_or(*obj, "ran", false);
    o.ok = member_or(*obj, "ok", false);
    o.file = member_or(*obj, "file", std::string());
    o.at = member_or(*obj, "at", std::string());
    o.schema_version = member_or(*obj, "schema_version", 0);
    o.safety_backup = member_or(*obj, "safety_backup", std::string());
    o.error_code = member_or(*obj, "error_code", std::string());
    o.error_message = member_or(*obj, "error_message", std::string());
    return o;
}

void clear_restore_result(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // A file that is already gone is no error for remove(), and other failures end in `ec`, which
    // nobody reads.
    std::filesystem::remove(data_dir / kResultName, ec);
}

} // namespace mirvel
