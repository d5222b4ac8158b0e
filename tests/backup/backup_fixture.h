// A migrated database in a fresh temporary data directory, and small file
// helpers shared by the backup tests.
#pragma once
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/migrations.h"
#include "support/db_query.h"
#include "support/paths.h"

namespace mirvel::test {

struct BackupFixture {
    // Members initialise in declaration order, so data_dir must stay above backup_dir, which is
    // built from it. The fixture does not create the backup directory itself.
    std::filesystem::path data_dir = temp_dir("backup");
    std::filesystem::path backup_dir = data_dir / "backups";
    std::unique_ptr<Db> db;

    // Passing false leaves a database without any migrations, as the schema refusal test needs.
    explicit BackupFixture(bool migrated = true) {
        db = std::make_unique<Db>(data_dir / "app.db", 2);
        if (migrated) migrate(*db);
    }

    void exec(const std::string& sql) {
        db->write_raw([&](sqlite3* c) { exec_sql(c, sql); });
    }
    int64_t scalar(const std::string& sql) const { return query_i64(*db, sql); }
};

inline void touch(const std::filesystem::path& p, const std::string& content = "") {
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Copying by iterator keeps NUL bytes, so binary headers can be indexed.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Regular file names directly in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a missing or unreadable directory yields an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// PRAGMA integrity_check of a file through its own read-only connection.
inline std::string integrity_of(const std::filesystem::path& file) {
    sqlite3* c = nullptr;
    std::string result;
    if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        try {
            Stmt s(c, "PRAGMA integrity_check;");
            if (s.step()) result = s.text(0);
        } catch (const std::exception& e) {
            // The error text becomes the result, so a comparison with "ok" fails and shows the
            // cause.
            result = e.what();
        }
    }
    // Runs after a failed open too, since SQLite may hand back a handle even then; closing null
    // does nothing.
    sqlite3_close(c);
    return result;
}

} // namespace mirvel::test
