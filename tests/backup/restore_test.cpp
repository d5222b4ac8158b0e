// Restoring over a database file, listing and inspecting backups, and the
// hand-off files, called directly on small files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "backup/backup.h"
#include "backup/restore.h"
#include "backup_fixture.h"
#include "core/context.h"
#include "support/app_error.h"
#include "support/marked_db.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using test::error_code_of;
using test::make_marked_backup;
using test::make_marked_db;
using test::marker_of;
using test::names_in;
using test::slurp;
using test::touch;

// Sets access and modification time to the same whole second with zero nanoseconds, so two files
// given one value compare as exactly equal. The flag 0 makes utimensat follow a symbolic link to
// its target.
void set_mtime(const fs::path& p, std::time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Audit details of "restore" rows, oldest first.
std::vector<std::string> restore_audit(const fs::path& db_path) {
    std::vector<std::string> rows;
    Db db(db_path, 1);
    db.read([&](sqlite3* c) {
        // Three columns joined by '|' let one string comparison check who restored, which backup
        // and the full detail text. In SQL a NULL in any of them would make the whole string NULL.
        Stmt s(c, "SELECT actor || '|' || entity_no || '|' || detail FROM audit_log WHERE action = 'restore' "
                  "ORDER BY id;");
        while (s.step()) rows.push_back(s.text(0));
    });
    return rows;
}

// A backup whose recorded migration v3 has another script's checksum.
void make_foreign_backup(const fs::path& path) {
    // The largest int puts no ceiling on the schema version, where other callers pass 20 or 30 to
    // stop at that version. The lambda then edits the otherwise complete backup.
    make_marked_backup(path, "foreign", std::numeric_limits<int>::max(), 0, [](sqlite3* c) {
        // Tables and version number stay as they were, so the file passes the integrity, table and
        // version checks and is refused for the checksum of v3 alone.
        exec_sql(c, "UPDATE schema_migration SET checksum = '0000000000000000' WHERE version = 3;");
    });
}

void make_newer_backup(const fs::path& path, int version) {
    // Just the number in the file header is raised; the tables and migration rows remain those of
    // the current program. A refusal therefore has to come from comparing user_version with the
    // supported version.
    make_marked_backup(path, "newer", std::numeric_limits<int>::max(), 0, [version](sqlite3* c) {
        exec_sql(c, "PRAGMA user_version = " + std::to_string(version) + ";");
    });
}

// Private folders of folded copies still in `dir`.
int work_folders(const fs::path& dir) {
    int n = 0;
    // rfind with start position 0 is a starts-with test, and its bool adds 0 or 1 to the count.
    // Work folders need this separate check because names_in() leaves folders out: `backups` lies
    // in `data`, yet the tests expect to see just app.db there.
    for (const auto& [name, bytes] : test::folder_bytes(dir)) n += name.rfind(".restore-work-", 0) == 0;
    return n;
}

// Gives each test its own data folder with the target app.db and a backups folder inside it.
// Neither the database nor a backup exists at the start, so a test creates what its case needs and
// then calls restore(), which fixes the target, the backups folder and the origin text.
class RestoreTest : public ::testing::Test {
protected:
    void TearDown() override {
        // With an error_code remove_all reports a failure there instead of throwing, so a cleanup
        // problem does not fail a test.
        std::error_code ec;
        fs::remove_all(data, ec);
    }
    // Declared first because members are initialised in declaration order and the two paths below
    // are built from it.
    fs::path data = test::temp_dir("restore");
    fs::path dst = data / "app.db";
    fs::path backups = data / "backups";

    // The origin is fixed to the text that the audit expectations look for after "来源: ". The actor
    // defaults to "cli", and a test can pass another name to see it reach the audit row.
    RestoreResult restore(const fs::path& src, const std::string& actor = "cli") {
        return restore_database(src, dst, actor, "命令行", backups);
    }
    // Selects by prefix alone, so an unfinished "pre-restore-….db.tmp" would be counted too. The
    // leftovers test relies on that when it expects exactly one name.
    std::vector<std::string> safety_copies() const {
        std::vector<std::string> out;
        for (const auto& n : names_in(backups)) {
            if (n.rfind("pre-restore-", 0) == 0) out.push_back(n);
        }
        return out;
    }
};

// --- listing and inspection ---

struct InspectCase {
    // Becomes the last part of the generated test name, so it must be unique in the table and hold
    // just letters, digits and underscores.
    const char* name;
    // A null function creates nothing, which is how the "missing" case gets a path without a file.
    std::function<void(const fs::path&)> make;
    std::string code;  // "" for a restorable file
    std::string message;
    // Separate from the code above: a file can be sound SQLite and still be refused. A zero-byte
    // file is a valid empty database, so it has true here and fails later for its missing tables.
    bool integrity_ok;
    bool is_app_database;
};
// googletest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const InspectCase& c, std::ostream* os) { *os << c.name; }

class InspectTable : public ::testing::TestWithParam<InspectCase> {};

TEST_P(InspectTable, Outcome) {
    const InspectCase& c = GetParam();
    // A new folder for each case, so a file or folder made at b.db by one case can't be found by
    // the next.
    const fs::path file = test::temp_dir("inspect") / "b.db";
    if (c.make) c.make(file);
    // The second argument is the folder for private work copies, needed when a backup has a log to
    // fold. Here the file's own folder serves.
    const BackupInspection i = inspect_backup(file, file.parent_path());
    EXPECT_EQ(i.error_code, c.code);
    EXPECT_EQ(i.error_message, c.message);
    // `ok` and `compatible` must both agree with an empty error code, so a caller may test any of
    // the three.
    EXPECT_EQ(i.ok, c.code.empty());
    EXPECT_EQ(i.integrity_ok, c.integrity_ok);
    EXPECT_EQ(i.is_app_database, c.is_app_database);
    EXPECT_EQ(i.current_schema_version, target_schema_version());
    EXPECT_EQ(i.compatible, c.code.empty());
}

// Expected versions and messages are built from this value, so adding a migration does not break
// the tests. It stands above the table because the table's texts use it.
const int kTarget = target_schema_version();

// The cases follow the depth of the checks: file exists, integrity holds, the program's tables are
// there, version is not too high, migration checksums match. Each refused case passes the checks
// before its own, which is why the two flags turn from false to true down the table.
INSTANTIATE_TEST_SUITE_P(
    Files, InspectTable,
    ::testing::Values(
        InspectCase{"missing", nullptr, "BACKUP_NOT_FOUND", "备份文件不存在：b.db", false, false},
        InspectCase{"directory", [](const fs::path& p) { fs::create_directories(p); }, "BACKUP_NOT_FOUND",
                    "备份文件不存在：b.db", false, false},
        InspectCase{"not_sqlite", [](const fs::path& p) { touch(p, std::string(5000, 'x')); }, "BACKUP_INVALID",
                    "备份文件完整性检查未通过", false, false},
        InspectCase{"empty_file", [](const fs::path& p) { touch(p); }, "NOT_APP_DATABASE",
                    "不是本程序的数据库（缺少 schema_migration 或 doc_header 表）", true, false},
        InspectCase{"other_program",
                    [](const fs::path& p) {
                        // Db creates the file and is destroyed at the end of the lambda, so the
                        // file is closed before inspection opens it.
                        Db db(p, 1);
                        db.write([](sqlite3* c) { exec_sql(c, "CREATE TABLE notes (t TEXT);"); });
                    },
                    "NOT_APP_DATABASE", "不是本程序的数据库（缺少 schema_migration 或 doc_header 表）", true, false},
        InspectCase{"newer_schema", [](const fs::path& p) { make_newer_backup(p, kTarget + 2); },
                    "SCHEMA_TOO_NEW",
                    "备份为 v" + std::to_string(kTarget + 2) + "，高于当前程序支持的 v" + std::to_string(kTarget) +
                        "，请先升级程序再恢复",
                    true, true},
        InspectCase{"other_migration_script", make_foreign_backup, "MIGRATION_CHECKSUM",
                    "备份记录的迁移 v3 与当前程序不一致，恢复后程序将无法打开，请用生成该备份的程序版本恢复", true,
                    true},
        InspectCase{"current", [](const fs::path& p) { make_marked_backup(p, "x"); }, "", "", true, true}),
    [](const ::testing::TestParamInfo<InspectCase>& info) { return std::string(info.param.name); });

TEST(InspectBackupTest, OlderBackupWillMigrate) {
    const fs::path file = test::temp_dir("inspect") / "old.db";
    // Capped at v20, which is below the target version. The file is thus restorable and still
    // reports that a migration will follow.
    make_marked_backup(file, "old", 20);
    BackupInspection i = inspect_backup(file, file.parent_path());
    EXPECT_TRUE(i.ok);
    EXPECT_EQ(i.schema_version, 20);
    EXPECT_TRUE(i.will_migrate);
    EXPECT_EQ(i.bytes, static_cast<int64_t>(fs::file_size(file)));
    EXPECT_TRUE(std::regex_match(i.modified_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << i.modified_at;

    // Without a cap the backup is at the target version, so the same inspection must now say that
    // no migration is needed.
    make_marked_backup(file.parent_path() / "now.db", "now");
    i = inspect_backup(file.parent_path() / "now.db", file.parent_path());
    EXPECT_TRUE(i.ok);
    EXPECT_FALSE(i.will_migrate);
}

TEST(ListBackupsTest, MissingDirectoryIsEmpty) {
    // A folder that does not exist is no error: the list is empty and nothing is thrown.
    EXPECT_TRUE(list_backups(test::temp_dir("list") / "none").empty());
}

TEST(ListBackupsTest, NewestFirstThenNameAndUnreadableFiles) {
    const fs::path dir = test::temp_dir("list");
    make_marked_backup(dir / "a.db", "a", 30);
    make_marked_backup(dir / "b.db", "b");
    touch(dir / "junk.db", "not a database at all");
    // The listing has to leave out this file for its extension and sub.db below for being a
    // folder, while the symbolic link to a file stays in. Four of the six entries remain.
    touch(dir / "notes.txt", "x");
    fs::create_directories(dir / "sub.db");
    fs::create_symlink(dir / "a.db", dir / "link.db");
    // Times are set after all files exist, since writing a file would renew its time. With junk.db
    // at 1800000000 and the others at 1700000000, junk.db comes first and the name decides the
    // rest.
    set_mtime(dir / "a.db", 1700000000);
    set_mtime(dir / "b.db", 1700000000);  // the same second as a.db
    set_mtime(dir / "junk.db", 1800000000);

    const auto rows = list_backups(dir);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    // link.db follows a.db's time through the link; equal times by name, descending.
    EXPECT_EQ(names, (std::vector<std::string>{"junk.db", "link.db", "b.db", "a.db"}));
    // A file that is no database is still listed, with a reason and version 0, so one bad file
    // does not hide the others or stop the listing.
    EXPECT_FALSE(rows[0].readable);
    EXPECT_EQ(rows[0].error, "无法识别数据库结构版本");
    EXPECT_EQ(rows[0].schema_version, 0);
    EXPECT_TRUE(rows[3].readable);
    EXPECT_EQ(rows[3].schema_version, 30);
    EXPECT_EQ(rows[3].error, "");
    EXPECT_EQ(rows[2].schema_version, kTarget);
    EXPECT_EQ(rows[3].bytes, static_cast<int64_t>(fs::file_size(dir / "a.db")));
}

TEST(SafeBackupNameTest, Table) {
    // The explicit length 3 keeps the zero byte and the "y" after it; built from the plain
    // literal, the string would end at "x" and be a good name.
    const std::string bad_names[] = {"", ".", "..", "a/b.db", "/b.db", "a\\b.db", "../x.db", std::string("x\0y", 3)};
    for (const std::string& bad : bad_names) {
        EXPECT_FALSE(safe_backup_name(bad)) << bad;
    }
    // The rule rejects path separators, zero bytes and the exact names "." and "..", not dots in
    // general. So "..db" passes, as do spaces, non-ASCII text and a name without extension.
    for (const std::string good : {"app-20260101-000000-manual.db", "x", "备份 1.db", "..db"}) {
        EXPECT_TRUE(safe_backup_name(good)) << good;
    }
}

// --- restore ---

TEST_F(RestoreTest, ReplacesDatabaseKeepsSafetyCopyAndAudits) {
    make_marked_db(dst, "old");
    make_marked_backup(backups / "app-1.db", "new");
    const RestoreResult r = restore(backups / "app-1.db");
    // No temporary file and no log files beside either copy.
    EXPECT_EQ(names_in(data), std::vector<std::string>{"app.db"});
    // Asserted before the copy's name is read by index 0, which needs at least one element.
    ASSERT_EQ(safety_copies().size(), 1u);
    // The lock file stays behind after a restore and is part of the expected content, so the count
    // of 3 further down means lock, source backup and safety copy.
    EXPECT_EQ(names_in(backups), (std::vector<std::string>{".backup.lock", "app-1.db", safety_copies()[0]}));
    EXPECT_EQ(marker_of(dst), "new");
    EXPECT_EQ(r.database, dst);
    EXPECT_EQ(r.schema_version, kTarget);
    EXPECT_EQ(r.bytes, static_cast<int64_t>(fs::file_size(dst)));
    ASSERT_EQ(safety_copies().size(), 1u);
    EXPECT_EQ(r.safety_backup, backups / safety_copies()[0]);
    EXPECT_TRUE(std::regex_match(safety_copies()[0], std::regex(R"(pre-restore-\d{8}-\d{6}\.db)")));
    EXPECT_EQ(marker_of(r.safety_backup), "old");
    EXPECT_EQ(test::integrity_of(r.safety_backup), "ok");
    EXPECT_EQ(names_in(backups).size(), 3u);  // a safety copy in rollback mode leaves no log behind
    // The audit row is read from the replaced database, so it must have been written to the new
    // content. The row names the safety copy, which links the two files for someone who wants to
    // go back.
    EXPECT_EQ(restore_audit(dst),
              std::vector<std::string>{"cli|app-1.db|来源: 命令行；备份: app-1.db；schema: v" + std::to_string(kTarget) +
                                       "；恢复前安全备份: " + safety_copies()[0]});
}

TEST_F(RestoreTest, NoDatabaseBefore) {
    make_marked_backup(backups / "b.db", "new");
    const RestoreResult r = restore(backups / "b.db", "alice");
    // With nothing to save, the path in the result is empty and no copy is made. The audit detail
    // then says that the target did not exist, instead of naming a file.
    EXPECT_TRUE(r.safety_backup.empty());
    EXPECT_TRUE(safety_copies().empty());
    EXPECT_EQ(marker_of(dst), "new");
    const auto audit = restore_audit(dst);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0], "alice|b.db|来源: 命令行；备份: b.db；schema: v" + std::to_string(kTarget) +
                            "；恢复前安全备份: 无（目标库原本不存在）");
}

TEST_F(RestoreTest, OlderSchemaIsRestoredAsIs) {
    make_marked_db(dst, "old");
    make_marked_backup(backups / "old.db", "older", kTarget - 2);
    const RestoreResult r = restore(backups / "old.db");
    EXPECT_EQ(r.schema_version, kTarget - 2);
    Db db(dst, 1);
    // Db opens the file without migrating it, so this reads the version the restore left behind.
    // The audit row must fit into this older schema too.
    EXPECT_EQ(db.schema_version(), kTarget - 2);  // the next start migrates it
    EXPECT_EQ(test::query_i64(db, "SELECT COUNT(*) FROM audit_log WHERE action = 'restore';"), 1);
}

TEST_F(RestoreTest, VeryOldSchemaGetsNoAuditRow) {
    make_marked_db(dst, "old");
    // At v4 the audit_log table does not exist yet. The restore must succeed without its audit row
    // and must not create the table, which a later migration would then find in its way.
    make_marked_backup(backups / "v4.db", "v4", 4);
    restore(backups / "v4.db");
    EXPECT_EQ(marker_of(dst), "v4");
    Db db(dst, 1);
    EXPECT_EQ(test::query_i64(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'audit_log';"), 0);
}

TEST_F(RestoreTest, SchemaBeforeClientAddressColumnsStillAudits) {
    make_marked_db(dst, "old");
    make_marked_backup(backups / "v20.db", "v20", 20);
    restore(backups / "v20.db");
    const auto audit = restore_audit(dst);
    ASSERT_EQ(audit.size(), 1u);
    // The separators on both sides are part of the search, so v20 is not mistaken for the start of
    // a longer number.
    EXPECT_NE(audit[0].find("；schema: v20；"), std::string::npos) << audit[0];
}

// Refusals before anything is replaced: the database keeps its content and
// gets the audit row, the backup directory gets nothing.
TEST_F(RestoreTest, RefusalsLeaveEverythingInPlace) {
    make_marked_db(dst, "old");
    make_marked_backup(backups / "ok.db", "new");
    make_newer_backup(backups / "newer.db", kTarget + 1);
    make_foreign_backup(backups / "foreign.db");
    touch(backups / "junk.db", std::string(3000, 'j'));
    {
        // Opened with plain SQLite so that the file has neither a schema_migration table nor a
        // user_version, which stays 0. It is sound, but its version can't be told.
        sqlite3* c = nullptr;
        ASSERT_EQ(sqlite3_open(path_to_utf8(backups / "none.db").c_str(), &c), SQLITE_OK);
        exec_sql(c, "CREATE TABLE t (x);");
        sqlite3_close(c);
    }
    // The last three cases reach the target by a symbolic link, a relative path and a path with
    // "." in it. Comparing path strings would miss them, and the restore would take its source
    // from the file it replaces.
    fs::create_symlink(dst, data / "link.db");
    const std::string t = std::to_string(kTarget);
    struct Case {
        fs::path src;
        std::string code;
        // An empty text means that just the code is compared. The actual message is still caught
        // below and must appear in the audit row.
        std::string message;
    };
    const Case cases[] = {
        {backups / "missing.db", "BACKUP_NOT_FOUND", "备份文件不存在：" + (backups / "missing.db").string()},
        {backups / "newer.db", "SCHEMA_TOO_NEW",
         "备份的数据库结构版本为 v" + std::to_string(kTarget + 1) + "，高于当前程序支持的 v" + t +
             "，请先把程序升级到对应版本再恢复。"},
        {backups / "foreign.db", "MIGRATION_CHECKSUM",
         "备份记录的迁移 v3 与当前程序不一致，恢复后程序将无法打开，请用生成该备份的程序版本恢复"},
        {backups / "junk.db", "BACKUP_INVALID", ""},
        {backups / "none.db", "SCHEMA_UNKNOWN",
         "无法识别备份的数据库结构版本（缺少 schema_migration / user_version），为避免覆盖现有数据，已拒绝恢复：" +
             (backups / "none.db").string()},
        {data / "link.db", "INVALID_INPUT", "恢复源与目标数据库相同"},
        {fs::relative(dst), "INVALID_INPUT", "恢复源与目标数据库相同"},
        {data / "." / "app.db", "INVALID_INPUT", "恢复源与目标数据库相同"},
    };
    // Taken after all the setup, so a refused restore that added a safety copy, a temporary file
    // or a lock file would show as a difference.
    const auto before = names_in(backups);
    // The cases share one database, and each refusal adds one audit row: 1 after the first case, 8
    // after the last. A missing or doubled row shows at the case that caused it.
    size_t audits = 0;
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(error_code_of([&] { restore(c.src); }, &message), c.code) << c.src;
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(names_in(backups), before) << c.src;
        EXPECT_EQ(names_in(data), (std::vector<std::string>{"app.db", "link.db"})) << c.src;
        EXPECT_EQ(work_folders(data), 0) << c.src;
        EXPECT_EQ(marker_of(dst), "old") << c.src;
        const auto audit = restore_audit(dst);
        ASSERT_EQ(audit.size(), ++audits) << c.src;
        // The newest row must carry the same message that the caller got, and must say that the
        // failure came before the safety copy was made.
        EXPECT_NE(audit.back().find("；失败原因: " + message + "；恢复前安全备份: 无（在创建安全备份前失败）"),
                  std::string::npos)
            << audit.back();
    }
}

// A folder copied from a running program: rows committed only in its
// "-wal". Inspection and restore read them from a folded copy, and the
// folder keeps every file and byte it had.
TEST_F(RestoreTest, RowsOnlyInTheBackupsLogAreRestoredAndItsFolderIsUntouched) {
    make_marked_db(dst, "old");
    const fs::path folder = test::temp_dir("copied");
    const fs::path src = folder / "app.db";
    test::make_marked_db_with_log(src, "only in the log");
    // Makes sure the rows really are in the log; with an empty log the test would pass without
    // exercising the folding.
    ASSERT_GT(fs::file_size(folder / "app.db-wal"), 0u);
    // The test does not open `src` with SQLite itself: closing the last connection could fold the
    // log into the main file and remove it, changing the folder being compared.
    const auto before = test::folder_bytes(folder);

    // Work copies go to `data`, not beside the backup, so the source folder is left alone. Both
    // folders are checked afterwards.
    const BackupInspection i = inspect_backup(src, data);
    EXPECT_TRUE(i.ok) << i.error_message;
    EXPECT_EQ(test::folder_bytes(folder), before);
    EXPECT_EQ(work_folders(data), 0);

    const RestoreResult r = restore(src);
    EXPECT_EQ(test::folder_bytes(folder), before);
    EXPECT_EQ(names_in(data), std::vector<std::string>{"app.db"});
    EXPECT_EQ(work_folders(data), 0);
    // This label was committed in the log alone, so finding it proves that the log was folded in
    // before the target was replaced.
    EXPECT_EQ(marker_of(dst), "only in the log");
    EXPECT_EQ(marker_of(r.safety_backup), "old");
}

// Without its log the copy would lose rows: a log that does not fold
// refuses, and nothing is replaced.
TEST_F(RestoreTest, ALogThatDoesNotFoldRefusesTheBackup) {
    make_marked_db(dst, "old");
    const fs::path folder = test::temp_dir("copied");
    const fs::path src = folder / "app.db";
    test::make_marked_db_with_log(src, "only in the log");
    // The main file is no database any more; its log still holds pages.
    touch(src, std::string(8192, 'q'));
    const auto before = test::folder_bytes(folder);
    std::string message;
    // The log is not dropped in favour of the main file alone: failing to fold it is an error of
    // the backup, and inspection below reports the same code as the restore.
    EXPECT_EQ(error_code_of([&] { restore(src); }, &message), "BACKUP_INVALID");
    // Just the beginning is compared, because the end of the message holds the detail of the
    // failure.
    EXPECT_EQ(message.rfind("备份的预写日志无法并入：", 0), 0u) << message;
    EXPECT_EQ(inspect_backup(src, data).error_code, "BACKUP_INVALID");
    EXPECT_EQ(test::folder_bytes(folder), before);
    EXPECT_EQ(marker_of(dst), "old");
    EXPECT_EQ(work_folders(data), 0);
}

TEST_F(RestoreTest, HardLinkIsTheSameFile) {
    make_marked_db(dst, "old");
    // A hard link has a path of its own that resolves to nothing else, so resolving links is not
    // enough. The check has to compare the identity of the files.
    fs::create_hard_link(dst, data / "twin.db");
    EXPECT_EQ(error_code_of([&] { restore(data / "twin.db"); }), "INVALID_INPUT");
}

// Committed pages still in "-wal" belong in the safety copy.
TEST_F(RestoreTest, WriteAheadLogReachesTheSafetyCopy) {
    make_marked_db(dst, "old");
    {
        sqlite3* c = nullptr;
        ASSERT_EQ(sqlite3_open_v2(dst.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // Normally the last connection to close folds the log into the database and deletes it.
        // This setting stops that, so the update below stays in "-wal" as after a crash.
        ASSERT_EQ(sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
        exec_sql(c, "PRAGMA journal_mode=WAL;");
        exec_sql(c, "UPDATE restore_marker SET label = 'only in the log';");
        sqlite3_close(c);
    }
    ASSERT_GT(fs::file_size(data / "app.db-wal"), 0u);
    make_marked_backup(backups / "b.db", "new");
    const RestoreResult r = restore(backups / "b.db");
    // The old log must not remain beside the new file, because a "-wal" belongs to one particular
    // database. Its rows are kept in the safety copy instead.
    EXPECT_FALSE(fs::exists(data / "app.db-wal"));
    EXPECT_FALSE(fs::exists(data / "app.db-shm"));
    EXPECT_EQ(marker_of(r.safety_backup), "only in the log");
    EXPECT_EQ(marker_of(dst), "new");
}

// A log that cannot be folded (a reader holds it) refuses the restore
// before anything is copied or replaced.
TEST_F(RestoreTest, LogThatCannotBeFoldedRefuses) {
    make_marked_db(dst, "old");
    make_marked_backup(backups / "b.db", "new");
    sqlite3* writer = nullptr;
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dst.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_open_v2(dst.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    exec_sql(writer, "PRAGMA journal_mode=WAL;");
    // The SELECT matters: BEGIN alone takes no snapshot. The reader now holds the state before the
    // update that follows, so the log can't be folded completely while this transaction is open.
    exec_sql(reader, "BEGIN; SELECT COUNT(*) FROM restore_marker;");
    exec_sql(writer, "UPDATE restore_marker SET label = 'in the log';");
    std::string message;
    EXPECT_EQ(error_code_of([&] { restore(backups / "b.db"); }, &message), "RESTORE_FAILED");
    EXPECT_EQ(message.rfind("无法把预写日志并入数据库，已拒绝恢复（数据库未改动）：", 0), 0u) << message;
    EXPECT_TRUE(safety_copies().empty());
    // Ends the snapshot that held the log. The reader closes first, so the writer is the last
    // connection and can fold the log on closing; the update is then still there, untouched by the
    // refused restore.
    exec_sql(reader, "COMMIT;");
    sqlite3_close(reader);
    sqlite3_close(writer);
    EXPECT_EQ(marker_of(dst), "in the log");
}

// A damaged database without a log is what a restore is for.
TEST_F(RestoreTest, DamagedDatabaseIsReplaced) {
    // These bytes are no database, but there is no log to fold, so nothing can be lost by going
    // on. The safety copy must come from copying bytes, as SQLite could not read this file.
    touch(dst, std::string(8192, 'z'));
    make_marked_backup(backups / "b.db", "new");
    const RestoreResult r = restore(backups / "b.db");
    EXPECT_EQ(marker_of(dst), "new");
    EXPECT_EQ(slurp(r.safety_backup), std::string(8192, 'z'));
}

TEST_F(RestoreTest, LeftoversOfAnEarlierRunAreRemoved) {
    make_marked_db(dst, "old");
    make_marked_backup(backups / "b.db", "new");
    touch(data / "app.db.restore.tmp", "half");
    touch(data / "app.db.restore.tmp-shm", "x");
    // Starts with "pre-restore-", so safety_copies() would count it if it stayed. The expected
    // size of 1 shows that it was removed and the new copy was made.
    touch(backups / "pre-restore-20200101-000000.db.tmp", "half");
    fs::create_directories(data / ".restore-work-AbC123");
    // A file inside makes the work folder non-empty, so removing it has to be recursive.
    touch(data / ".restore-work-AbC123" / "backup.db", "half");
    restore(backups / "b.db");
    EXPECT_EQ(names_in(data), std::vector<std::string>{"app.db"});
    EXPECT_EQ(work_folders(data), 0);
    ASSERT_EQ(safety_copies().size(), 1u);
    EXPECT_EQ(names_in(backups), (std::vector<std::string>{".backup.lock", "b.db", safety_copies()[0]}));
}

TEST_F(RestoreTest, RollbackPutsTheSafetyCopyBack) {
    make_marked_db(dst, "new");
    // A log from the failed state must go as well, or it would lie beside a database it does not
    // belong to.
    touch(data / "app.db-wal", "stale");
    const fs::path safety = test::temp_dir("safety") / "pre-restore-1.db";
    make_marked_backup(safety, "old");
    // An empty string means success; otherwise the function returns text instead of throwing.
    EXPECT_EQ(rollback_to_safety(dst, safety), "");
    EXPECT_EQ(marker_of(dst), "old");
    EXPECT_EQ(names_in(data), std::vector<std::string>{"app.db"});
    // Equal byte for byte: the rollback adds no audit row and changes nothing in the copy it puts
    // back.
    EXPECT_EQ(slurp(dst), slurp(safety));
}

// --- hand-off files ---

class HandOffTest : public RestoreTest {
protected:
    // Writes the JSON directly rather than through write_restore_request(), so tests can leave out
    // members or give them the wrong type.
    void stage(const nlohmann::json& request) {
        touch(data / ".restore-request.json", request.dump());
    }
};

TEST_F(HandOffTest, FilesAreSortedIndentedJson) {
    // Filled by position: file, source, actor, origin, requested_at. The file on disk has the keys
    // in alphabetical order instead, since nlohmann::json keeps objects sorted.
    RestoreRequestInfo r{"b.db", "/x/b.db", "admin", "网页向导", "2026-01-02 03:04:05"};
    std::string error;
    ASSERT_TRUE(write_restore_request(data, r, error)) << error;
    EXPECT_EQ(slurp(data / ".restore-request.json"),
              "{\n  \"actor\": \"admin\",\n  \"file\": \"b.db\",\n  \"origin\": \"网页向导\",\n"
              "  \"requested_at\": \"2026-01-02 03:04:05\",\n  \"source\": \"/x/b.db\"\n}\n");
    const auto back = read_restore_request(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->source, "/x/b.db");
    EXPECT_EQ(back->origin, "网页向导");

    // `ok`, `safety_backup` and `schema_version` are left at their defaults and must still be
    // written, as false, "" and 0, so a reader finds every member.
    RestoreOutcome o;
    o.ran = true;
    o.file = "b.db";
    o.at = "2026-01-02 03:04:06";
    o.error_code = "RESTORE_SOURCE_MISSING";
    o.error_message = "没了";
    write_restore_result(data, o);
    EXPECT_EQ(slurp(data / ".restore-result.json"),
              "{\n  \"at\": \"2026-01-02 03:04:06\",\n  \"error_code\": \"RESTORE_SOURCE_MISSING\",\n"
              "  \"error_message\": \"没了\",\n  \"file\": \"b.db\",\n  \"ok\": false,\n  \"ran\": true,\n"
              "  \"safety_backup\": \"\",\n  \"schema_version\": 0\n}\n");
    // The result is written under a temporary name first; none may remain once the final file is
    // there.
    EXPECT_FALSE(fs::exists(data / ".restore-result.json.tmp"));
    clear_restore_result(data);
    EXPECT_FALSE(read_restore_result(data));
    clear_restore_result(data);  // nothing to clear: no error
}

TEST_F(HandOffTest, UnwritableDirectoryReportsTheTemporaryFile) {
    std::string error;
    // The missing folder makes the write fail whatever rights the test runs with. The function
    // returns false and names the temporary file, the first one it tries to create.
    EXPECT_FALSE(write_restore_request(data / "missing", RestoreRequestInfo{"b", "s", "a", "o", "t"}, error));
    EXPECT_EQ(error, "无法写入 " + (data / "missing" / ".restore-request.json.tmp").string());
}

TEST_F(HandOffTest, AppliesAStagedRequestOnce) {
    make_marked_db(dst, "old");
    make_marked_backup(backups / "b.db", "new");
    // The missing origin is filled with "网页向导", which the audit row at the end shows. The actor is
    // taken from the request.
    stage({{"file", "b.db"}, {"source", (backups / "b.db").string()}, {"actor", "boss"}});  // no origin
    const auto o = apply_pending_restore(data, dst, backups);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->ran);
    EXPECT_TRUE(o->ok) << o->error_message;
    EXPECT_EQ(o->schema_version, kTarget);
    // The outcome holds just the file name of the safety copy, whereas restore_database() returns
    // its full path.
    EXPECT_EQ(o->safety_backup, safety_copies().at(0));
    EXPECT_EQ(o->error_code, "");
    EXPECT_EQ(marker_of(dst), "new");
    EXPECT_FALSE(fs::exists(data / ".restore-request.json"));
    // The stored result must match the returned one, so the outcome can be shown later by code
    // that did not run the restore.
    const auto stored = read_restore_result(data);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->ok);
    EXPECT_EQ(stored->safety_backup, o->safety_backup);
    EXPECT_EQ(stored->at, o->at);
    const auto audit = restore_audit(dst);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].rfind("boss|b.db|来源: 网页向导；", 0), 0u) << audit[0];
    // Nothing staged any more: nothing happens.
    EXPECT_FALSE(apply_pending_restore(data, dst, backups));
}

TEST_F(HandOffTest, FailuresLandInTheResult) {
    make_marked_db(dst, "old");
    // Far above the target version, so this file exists but the restore itself refuses it. The
    // other case fails earlier, before a restore is tried.
    make_newer_backup(backups / "newer.db", 999);
    struct Case {
        std::string file;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"gone.db", "RESTORE_SOURCE_MISSING", "待恢复的备份文件已不存在：gone.db，恢复已取消"},
        {"newer.db", "SCHEMA_TOO_NEW", ""},
    };
    for (const Case& c : cases) {
        // The request of the round before has been removed, so each case stages its own. The
        // absent file gives RESTORE_SOURCE_MISSING here, not the BACKUP_NOT_FOUND of a direct
        // restore, because the hand-off checks for it first.
        stage({{"file", c.file}, {"source", (backups / c.file).string()}, {"actor", "boss"}, {"origin", "网页向导"}});
        const auto o = apply_pending_restore(data, dst, backups);
        ASSERT_TRUE(o);
        EXPECT_FALSE(o->ok);
        EXPECT_EQ(o->error_code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(o->error_message, c.message);
        }
        EXPECT_EQ(o->schema_version, 0);
        // The result file is replaced in each round, so it must hold the code of this case and not
        // the one before.
        EXPECT_EQ(read_restore_result(data)->error_code, c.code);
        EXPECT_FALSE(fs::exists(data / ".restore-request.json"));  // never tried again
        EXPECT_EQ(marker_of(dst), "old");
    }
}

TEST_F(HandOffTest, UnusableRequestsAreNotApplied) {
    make_marked_db(dst, "old");
    make_marked_backup(backups / "b.db", "new");
    // Without a source: ignored and left in place, no result.
    stage({{"file", "b.db"}, {"source", ""}});
    // An empty optional means that no restore was tried, unlike a failed one, which returns an
    // outcome and stores a result. Broken JSON below is treated the same way and also stays in
    // place.
    EXPECT_FALSE(apply_pending_restore(data, dst, backups));
    EXPECT_TRUE(fs::exists(data / ".restore-request.json"));
    EXPECT_FALSE(fs::exists(data / ".restore-result.json"));
    touch(data / ".restore-request.json", "{broken");
    EXPECT_FALSE(apply_pending_restore(data, dst, backups));
    EXPECT_TRUE(fs::exists(data / ".restore-request.json"));

    // A member that is not text: set aside with a warning, never fatal.
    stage({{"file", "b.db"}, {"source", (backups / "b.db").string()}, {"actor", 7}});
    std::string warning;
    // Reading alone is enough to move the request aside: the numeric actor makes it invalid, the
    // file gets the ".invalid" suffix, and the warning names the new file.
    EXPECT_FALSE(read_restore_request(data, &warning));
    EXPECT_FALSE(fs::exists(data / ".restore-request.json"));
    EXPECT_TRUE(fs::exists(data / ".restore-request.json.invalid"));
    EXPECT_NE(warning.find(".restore-request.json.invalid"), std::string::npos) << warning;
    EXPECT_EQ(marker_of(dst), "old");
}

TEST_F(HandOffTest, ResultOfWrongTypesReadsAsDefaults) {
    // Each member falls back on its own and nothing is converted: "yes" gives false, "7" gives 0
    // and 3 gives an empty name, while the valid `ran` is kept.
    touch(data / ".restore-result.json", R"({"ok": "yes", "ran": true, "schema_version": "7", "file": 3})");
    const auto o = read_restore_result(data);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->ran);
    EXPECT_FALSE(o->ok);
    EXPECT_EQ(o->schema_version, 0);
    EXPECT_EQ(o->file, "");
}

} // namespace
} // namespace mirvel
