/*
 * Checks how backups are named, copied, verified and refused, using real files in temporary
 * directories. Most tests build a BackupFixture, shape the live database through its exec, call
 * backup_database and then inspect the copy through the file system or a separate read-only SQLite
 * connection. The schema fault tests expect an AppError and then list the directory, because a
 * refused copy must leave nothing behind. The tests for directories, free names and verification
 * call the lower-level functions directly and need no live database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <unistd.h>

#include "backup/backup.h"
#include "backup_fixture.h"
#include "core/error.h"
#include "support/app_error.h"

namespace mirvel {
namespace {

using test::BackupFixture;
using test::error_code_of;

TEST(ResolveBackupDirTest, Table) {
    const std::filesystem::path data = "/data/x";
    EXPECT_EQ(resolve_backup_dir(data, ""), "/data/x/backups");
    // An absolute setting replaces the data directory entirely, while a relative one is placed
    // under it, so the process's working directory plays no part.
    EXPECT_EQ(resolve_backup_dir(data, "/srv/bk"), "/srv/bk");
    EXPECT_EQ(resolve_backup_dir(data, "bk/daily"), "/data/x/bk/daily");
}

TEST(BackupDatabaseTest, WritesVerifiedCopyWithUniqueNames) {
    BackupFixture f;
    BackupResult a = backup_database(*f.db, f.backup_dir, "manual");
    BackupResult b = backup_database(*f.db, f.backup_dir, "manual");
    EXPECT_TRUE(std::regex_match(a.path.filename().string(), std::regex(R"(app-\d{8}-\d{6}-manual(-\d+)?\.db)")))
        << a.path;
    EXPECT_NE(a.path, b.path);
    // Within one second the second copy takes the collision suffix.
    if (a.path.filename().string().substr(0, 19) == b.path.filename().string().substr(0, 19)) {
        // The 19 characters compared above are "app-" (4), the day (8), a dash (1) and the time
        // (6). If the clock ticks between the two calls, the names differ without a suffix and
        // this check is skipped. stem() drops ".db", so the suffix lands before the extension.
        EXPECT_EQ(b.path.filename().string(), a.path.stem().string() + "-1.db");
    }
    EXPECT_EQ(a.bytes, static_cast<int64_t>(std::filesystem::file_size(a.path)));
    EXPECT_EQ(test::integrity_of(a.path), "ok");
    EXPECT_EQ(backup_schema_version(a.path), target_schema_version());
    // Only the two copies remain: no probe, no temporary file.
    EXPECT_EQ(test::names_in(f.backup_dir).size(), 2u);
}

// The live database runs in WAL mode; a backup is an ordinary file that
// opens read-only anywhere without a WAL beside it.
TEST(BackupDatabaseTest, CopyIsInRollbackMode) {
    BackupFixture f;
    // These rows may still sit in the live WAL when the backup starts; the count of 3 below shows
    // that the copy includes them.
    f.exec("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t (id) VALUES (1), (2), (3);");
    const BackupResult r = backup_database(*f.db, f.backup_dir, "manual");
    const std::string bytes = test::slurp(r.path);
    // Must be an ASSERT: the header bytes indexed below exist only if the file is long enough.
    ASSERT_GT(bytes.size(), 100u);
    // File format write and read versions: 1 rollback journal, 2 WAL.
    EXPECT_EQ(bytes[18], 1);
    EXPECT_EQ(bytes[19], 1);
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(r.path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    {
        // The inner scope ends both statements before sqlite3_close, which refuses to close a
        // connection that still has unfinalized statements.
        Stmt mode(c, "PRAGMA journal_mode;");
        ASSERT_TRUE(mode.step());
        EXPECT_EQ(mode.text(0), "delete");
        Stmt rows(c, "SELECT COUNT(*) FROM t;");
        ASSERT_TRUE(rows.step());
        EXPECT_EQ(rows.i64(0), 3);
    }
    sqlite3_close(c);
    // Listed after the read-only open, so it also proves that reading the copy created no -wal or
    // -shm file next to it.
    EXPECT_EQ(test::names_in(f.backup_dir), std::vector<std::string>{r.path.filename().string()});
}

TEST(BackupDatabaseTest, UniquePathSkipsTakenNamesAndTemporaryFiles) {
    auto dir = test::temp_dir("unique");
    EXPECT_EQ(unique_path(dir, "app-x"), dir / "app-x.db");
    test::touch(dir / "app-x.db");
    // A temporary file alone reserves its final name. Here "app-x" is taken by the .db and
    // "app-x-1" by the .tmp, so the first free name is "app-x-2".
    test::touch(dir / "app-x-1.db.tmp");
    EXPECT_EQ(unique_path(dir, "app-x"), dir / "app-x-2.db");
}

// A copy that fails verification leaves no file under a backup name.
struct SchemaFault {
    // Becomes part of the test name, so only letters, digits and underscores are allowed.
    const char* name;
    const char* sql;  // run on the live database before the backup
    const char* code;
};

// Found by GoogleTest through argument-dependent lookup; without it a failure would print the
// struct's raw bytes.
void PrintTo(const SchemaFault& c, std::ostream* os) { *os << c.name; }

class BackupSchemaFaultTest : public ::testing::TestWithParam<SchemaFault> {};

TEST_P(BackupSchemaFaultTest, RefusedAndNothingLeft) {
    const SchemaFault& c = GetParam();
    // The case name selects the fixture mode: renaming "unmigrated" would migrate the database and
    // defeat that case.
    BackupFixture f(std::string(c.name) != "unmigrated");
    if (*c.sql) f.exec(c.sql);
    std::string message;
    try {
        backup_database(*f.db, f.backup_dir, "daily");
        FAIL() << "backup accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), c.code) << e.what();
        message = e.what();
    }
    // names_in also returns an empty list for a missing directory, so this holds whether or not
    // the directory was created before the refusal.
    EXPECT_TRUE(test::names_in(f.backup_dir).empty());
    EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
}

// Versions 5 and 999 both disagree with the migrations recorded in the database, but a version
// above the build's own is reported as too new rather than as a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, BackupSchemaFaultTest,
    ::testing::Values(SchemaFault{"unmigrated", "", "BACKUP_SCHEMA_UNKNOWN"},
                      SchemaFault{"user_version_below_migrations", "PRAGMA user_version = 5;", "BACKUP_SCHEMA_MISMATCH"},
                      SchemaFault{"newer_than_build", "PRAGMA user_version = 999;", "BACKUP_SCHEMA_TOO_NEW"}),
    [](const ::testing::TestParamInfo<SchemaFault>& info) { return std::string(info.param.name); });

TEST(BackupDatabaseTest, MismatchMessageNamesBothVersions) {
    BackupFixture f;
    f.exec("PRAGMA user_version = 5;");
    try {
        backup_database(*f.db, f.backup_dir, "manual");
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(std::string(e.what()), "备份记录的数据库结构版本为 v" + std::to_string(target_schema_version()) +
                                             "，与源库 v5 不一致，已判定该备份不可用。");
    }
}

TEST(BackupDirectoryTest, RegularFileIsNotADirectory) {
    auto dir = test::temp_dir("bkfile");
    test::touch(dir / "taken");
    try {
        ensure_backup_directory(dir / "taken");
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BACKUP_DIR_UNWRITABLE");
        EXPECT_EQ(std::string(e.what()), "备份目录不可写：" + (dir / "taken").native() + "：路径不是目录");
    }
}

TEST(BackupDirectoryTest, ReadOnlyDirectoryIsRefusedWithoutLeftovers) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    auto dir = test::temp_dir("bkro");
    // Read and execute stay set so the directory can still be entered and listed; only creating
    // files is denied.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    try {
        ensure_backup_directory(dir);
        // ADD_FAILURE lets the test continue, whereas FAIL would return here and leave the
        // directory read-only.
        ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(std::string(e.what()), "备份目录不可写：" + dir.native());
    }
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    EXPECT_TRUE(test::names_in(dir).empty());
}

// /proc/self is a directory nobody may create files in, root included.
TEST(BackupDirectoryTest, DirectoryWithoutWriteAccessIsRefused) {
    try {
        ensure_backup_directory("/proc/self");
        FAIL() << "accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BACKUP_DIR_UNWRITABLE");
        EXPECT_EQ(std::string(e.what()), "备份目录不可写：/proc/self");
    }
}

TEST(VerifyDatabaseTest, MissingAndForeignFiles) {
    auto dir = test::temp_dir("verify");
    EXPECT_EQ(error_code_of([&] { verify_database(dir / "none.db"); }), "BACKUP_NOT_FOUND");
    // Long enough to hold a SQLite header but without its signature, so the content is rejected
    // rather than the size. The version reader answers 0 for such a file instead of throwing.
    test::touch(dir / "text.db", std::string(4096, 'x'));
    EXPECT_EQ(error_code_of([&] { verify_database(dir / "text.db"); }), "BACKUP_INVALID");
    EXPECT_EQ(backup_schema_version(dir / "text.db"), 0);
}

// A backup taken while another thread keeps writing is a consistent copy.
TEST(BackupDatabaseTest, ConsistentWhileAnotherThreadWrites) {
    BackupFixture f;
    f.exec("CREATE TABLE churn (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b INTEGER NOT NULL);");
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // A row is inserted with b = 0 and completed by a second
            // statement; a copy of half a transaction would show b != a.
            f.db->write([&](sqlite3* c) {
                // Binding i + 1 keeps a above 0. With a = 0 a half-applied row would have a equal
                // to b and go unnoticed.
                Stmt(c, "INSERT INTO churn (a, b) VALUES (?, 0);").bind(1, int64_t{i + 1}).run();
                // last_insert_rowid() belongs to the connection, so both statements must run on
                // the same c.
                Stmt(c, "UPDATE churn SET b = a WHERE id = last_insert_rowid();").run();
            });
            // Counted only after write returns, so commits never exceeds the rows already stored.
            // Waiting for 50 thus guarantees at least 50 rows in each copy.
            ++commits;
        }
    });
    while (commits.load() < 50) std::this_thread::yield();
    std::vector<BackupResult> copies;
    // All three copies are taken before stop is set, so the writer is still running during each
    // one.
    for (int n = 0; n < 3; ++n) copies.push_back(backup_database(*f.db, f.backup_dir, "manual"));
    stop.store(true);
    writer.join();
    for (const auto& r : copies) {
        EXPECT_EQ(test::integrity_of(r.path), "ok");
        sqlite3* c = nullptr;
        ASSERT_EQ(sqlite3_open_v2(r.path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        {
            // A torn row such as a = 7, b = 0 would make the difference 7. COALESCE turns the NULL
            // that SUM yields on an empty table into 0.
            Stmt s(c, "SELECT COUNT(*), COALESCE(SUM(a) - SUM(b), 0) FROM churn;");
            ASSERT_TRUE(s.step());
            EXPECT_GE(s.i64(0), 50);
            EXPECT_EQ(s.i64(1), 0);  // no half-applied transaction in the copy
        }
        sqlite3_close(c);
    }
}

} // namespace
} // namespace mirvel
