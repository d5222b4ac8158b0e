// Small databases of this program that carry a marker row, so a test can
// tell which one a file holds after a restore, and backups made of them.
// A read-only look at a database in WAL mode (marker_of) leaves its "-wal"
// and "-shm" behind; compare directory listings before such looks.
#pragma once
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>

#include "core/db.h"
#include "core/migrations.h"
#include "support/paths.h"

namespace mirvel::test {

// A database at `path` migrated to `version` holding the marker `label`;
// `filler_bytes` of extra rows make it larger. Closed (and checkpointed) on return.
inline void make_marked_db(const std::filesystem::path& path, const std::string& label,
                           int version = std::numeric_limits<int>::max(), int64_t filler_bytes = 0) {
    Db db(path, 1);
    migrate(db, version);
    db.write([&](sqlite3* c) {
        exec_sql(c, "CREATE TABLE IF NOT EXISTS restore_marker (label TEXT NOT NULL);");
        exec_sql(c, "DELETE FROM restore_marker;");
        Stmt(c, "INSERT INTO restore_marker (label) VALUES (?);").bind(1, label).run();
        if (filler_bytes > 0) {
            exec_sql(c, "CREATE TABLE IF NOT EXISTS restore_filler (b BLOB);");
            Stmt(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                    "INSERT INTO restore_filler SELECT randomblob(4000) FROM n;")
                .bind(1, filler_bytes / 4000 + 1)
                .run();
        }
    });
}

// A backup file as the program writes them (a whole copy, rollback journal);
// `change` runs on the database before it is copied.
inline void make_marked_backup(const std::filesystem::path& target, const std::string& label,
                               int version = std::numeric_limits<int>::max(), int64_t filler_bytes = 0,
                               const std::function<void(sqlite3*)>& change = {}) {
    const auto scratch = temp_dir("marked") / "src.db";
    make_marked_db(scratch, label, version, filler_bytes);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::remove(target);
    {
        Db db(scratch, 1);
        db.write_raw([&](sqlite3* c) {
            if (change) change(c);
            Stmt(c, "VACUUM INTO ?;").bind(1, target.string()).run();
        });
    }
    std::filesystem::remove_all(scratch.parent_path());
}

// A database left as a running program leaves it: its main file holds the
// marker "in the file", and `label` is committed only in its "-wal".
inline void make_marked_db_with_log(const std::filesystem::path& path, const std::string& label) {
    make_marked_db(path, "in the file");
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        exec_sql(c, "PRAGMA journal_mode=WAL;");
        Stmt(c, "UPDATE restore_marker SET label = ?;").bind(1, label).run();
    }
    sqlite3_close(c);
}

// Every entry of a folder with its bytes ("<dir>" for a folder), by name:
// what a look that must change nothing is compared by.
inline std::map<std::string, std::string> folder_bytes(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string bytes = "<dir>";
        if (!e.is_directory()) {
            std::ifstream in(e.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        out[e.path().filename().string()] = bytes;
    }
    return out;
}

// The marker of the database at `path`, read through its own read-only
// connection; "" when there is none or the file cannot be read.
inline std::string marker_of(const std::filesystem::path& path) {
    sqlite3* c = nullptr;
    std::string label;
    // Read-write without create: a process killed mid-write leaves a hot
    // journal, which only a writable open rolls back, as the next start does.
    if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(c, "SELECT label FROM restore_marker;", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            label = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return label;
}

} // namespace mirvel::test
