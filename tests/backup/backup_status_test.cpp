/*
 * Checks what a backup directory holds besides the copies: the status file, the number of backups,
 * the lock and the remains of interrupted runs, plus the probe for a writable database. The status
 * tests put raw JSON in a fresh directory and compare it with what read_status returns, or go
 * through write_status and examine the text on disk. The lock tests turn on object lifetime, since
 * a BackupDirLock holds the directory from construction to destruction. Taking the lock is also
 * the moment when leftovers are removed, so the name rule tested near the end decides what a new
 * holder deletes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup/backup.h"
#include "backup_fixture.h"

namespace mirvel {
namespace {

// One row of the table: the raw file text and the values read_status must give for it. A side with
// no entry is expected as empty strings and zero.
struct StatusCase {
    const char* name;
    std::string file;  // content of backup-status.json; "-" for no file
    std::string success_at, success_file;
    int64_t success_bytes;
    std::string failure_at, failure_reason;
    int schema_version;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase. Without it a failure would print the bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ReadStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ReadStatusTest, ReadsBothLayouts) {
    const StatusCase& c = GetParam();
    auto dir = test::temp_dir("status");
    if (c.file != "-") test::touch(dir / "backup-status.json", c.file);
    BackupStatus st = read_status(dir);
    EXPECT_EQ(st.last_success_at, c.success_at);
    EXPECT_EQ(st.last_success_file, c.success_file);
    EXPECT_EQ(st.last_success_bytes, c.success_bytes);
    EXPECT_EQ(st.last_failure_at, c.failure_at);
    EXPECT_EQ(st.last_failure_reason, c.failure_reason);
    EXPECT_EQ(st.schema_version, c.schema_version);
    // No .db file exists in this directory, so the count is zero whatever the JSON says.
    EXPECT_EQ(st.count, 0);
}

// In the flat layout last_result picks the side: "ok" sends last_at to the success fields and cuts
// /x/y/app-1.db to app-1.db, "failed" sends it to the failure fields with last_message as the
// reason. A last_success that is not an object makes the reader use the flat keys. In the last row
// "at" is kept as "t" although "file" is a number, so values read before the mismatch survive.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadStatusTest,
    ::testing::Values(
        StatusCase{"missing", "-", "", "", 0, "", "", 0},
        StatusCase{"not_json", "{oops", "", "", 0, "", "", 0},
        StatusCase{"nested",
                   R"({"last_success":{"at":"2026-01-02 03:04:05","file":"a.db","bytes":12},)"
                   R"("last_failure":{"at":"2026-01-01 00:00:00","reason":"坏了"},"schema_version":40})",
                   "2026-01-02 03:04:05", "a.db", 12, "2026-01-01 00:00:00", "坏了", 40},
        StatusCase{"flat_ok", R"({"last_result":"ok","last_at":"2025-05-05 05:05:05","last_path":"/x/y/app-1.db","last_bytes":7,"schema_version":30})",
                   "2025-05-05 05:05:05", "app-1.db", 7, "", "", 30},
        StatusCase{"flat_failed", R"({"last_result":"failed","last_at":"2025-05-05 05:05:05","last_message":"disk"})", "",
                   "", 0, "2025-05-05 05:05:05", "disk", 0},
        StatusCase{"success_as_string_falls_back",
                   R"({"last_success":"yes","last_result":"ok","last_at":"t","last_path":"p.db","last_bytes":1})", "t",
                   "p.db", 1, "", "", 0},
        StatusCase{"wrong_type_stops_reading", R"({"last_success":{"at":"t","file":5}})", "t", "", 0, "", "", 0}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(WriteStatusTest, NestedLayoutWithSortedKeysAndNoTemporaryLeft) {
    auto dir = test::temp_dir("status");
    // Starting from the flat layout makes this a conversion test too: the old keys pass through
    // the struct and come out nested.
    test::touch(dir / "backup-status.json",
                R"({"last_result":"ok","last_at":"2025-05-05 05:05:05","last_path":"/x/app-9.db","last_bytes":9})");
    BackupStatus st = read_status(dir);
    st.last_failure_at = "2026-02-02 02:02:02";
    st.last_failure_reason = "目录不可写";
    // A full path goes in and the check below expects app-9.db, so write_status must drop the
    // directories.
    st.last_success_file = "/full/path/app-9.db";
    st.schema_version = 40;
    write_status(dir, st);

    const std::string text = test::slurp(dir / "backup-status.json");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("目录不可写"), std::string::npos);  // UTF-8, not escaped
    // Key order has to be checked in the raw text, because nlohmann::json sorts object keys when
    // it parses.
    EXPECT_LT(text.find("\"last_failure\""), text.find("\"last_success\""));
    EXPECT_LT(text.find("\"last_success\""), text.find("\"schema_version\""));
    EXPECT_LT(text.find("\"schema_version\""), text.find("\"updated_at\""));
    auto json = nlohmann::json::parse(text);
    EXPECT_TRUE(json["last_success"]["bytes"].is_number_integer());
    EXPECT_EQ(json["last_success"]["file"], "app-9.db");
    EXPECT_EQ(json["schema_version"], 40);
    EXPECT_EQ(json["last_failure"]["reason"], "目录不可写");
    // Comparing the whole listing makes a stray backup-status.json.tmp fail the test.
    EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"backup-status.json"});
}

TEST(WriteStatusTest, EmptyEntriesAreNull) {
    auto dir = test::temp_dir("status");
    // A default BackupStatus has neither time set, and both sides must become null rather than
    // objects full of empty strings.
    write_status(dir, BackupStatus{});
    auto json = nlohmann::json::parse(test::slurp(dir / "backup-status.json"));
    EXPECT_TRUE(json["last_success"].is_null());
    EXPECT_TRUE(json["last_failure"].is_null());
}

// Two of the six entries count, app-1-daily.db and pre-restore-1.db. The suffix is case-sensitive
// and must end the name, which drops UPPER.DB and x.db.tmp, and folder.db is a directory.
TEST(BackupStatusTest, CountsOnlyRegularDotDbFiles) {
    auto dir = test::temp_dir("count");
    test::touch(dir / "app-1-daily.db");
    test::touch(dir / "pre-restore-1.db");
    test::touch(dir / "notes.txt");
    test::touch(dir / "UPPER.DB");
    test::touch(dir / "x.db.tmp");
    std::filesystem::create_directory(dir / "folder.db");
    EXPECT_EQ(backup_status(dir).count, 2);
    EXPECT_EQ(backup_status(dir / "absent").count, 0);
}

TEST(BackupDirLockTest, ExclusiveAndReleasedOnDestruction) {
    auto dir = test::temp_dir("lock");
    {
        BackupDirLock first(dir);
        EXPECT_TRUE(first.held());
        // A refused lock neither waits nor throws, so callers must ask held(). The refusal applies
        // within one process too.
        BackupDirLock second(dir);
        EXPECT_FALSE(second.held());
    }
    BackupDirLock again(dir);
    EXPECT_TRUE(again.held());
    struct stat info {};
    ASSERT_EQ(::stat((dir / ".backup.lock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A lock directory of earlier builds, left by a crash, never blocks.
TEST(BackupDirLockTest, LeftoverLockDirectoryGivesWay) {
    auto dir = test::temp_dir("lock");
    // A plain open for writing fails on a directory, yet the lock must still come out held.
    std::filesystem::create_directories(dir / ".backup.lock");
    BackupDirLock lock(dir);
    EXPECT_TRUE(lock.held());
}

// The holder is killed: the kernel drops its lock at once, and the next
// holder removes what the killed run left behind.
TEST(BackupDirLockTest, KilledHolderReleasesAndLeftoversAreRemoved) {
    auto dir = test::temp_dir("lock");
    // The pipe tells the parent that the child has tried the lock and made its files. Without it
    // the parent could get to the lock first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BackupDirLock lock(dir);
        test::touch(dir / "app-20260301-120000-manual.db.tmp", "half a copy");
        test::touch(dir / "app-20260301-120000-manual.db.tmp-journal", "journal");
        // A failed expectation in the child would not reach the parent's test result, so the
        // outcome travels as one byte.
        const char byte = lock.held() ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        // The child must not return into the test runner, and its lock destructor must not run. It
        // sleeps until SIGKILL ends it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early yields end of file and a
    // return of 0 instead of an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, 'y');
    {
        BackupDirLock busy(dir);
        EXPECT_FALSE(busy.held());
    }
    ::kill(child, SIGKILL);
    // kill only sends the signal. Once waitpid returns, the child's descriptors are closed and the
    // lock is free, so the next attempt cannot race with its exit.
    int status = 0;
    ::waitpid(child, &status, 0);

    test::touch(dir / "app-20260301-110000-daily.db", "a finished backup stays");
    BackupDirLock lock(dir);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(test::names_in(dir), std::vector<std::string>({".backup.lock", "app-20260301-110000-daily.db"}));
}

// A match leads to deletion, so finished backups, the status file and the lock file must not
// match. The bare suffix .db.tmp is refused as well, as it has no backup name in front.
TEST(BackupDirLockTest, LeftoverNames) {
    const std::pair<const char*, bool> cases[] = {
        {"app-20260301-120000-manual.db.tmp", true},
        {"app-20260301-120000-manual.db.tmp-journal", true},
        {"app-20260301-120000-manual.db.tmp-wal", true},
        {"app-20260301-120000-manual.db.tmp-shm", true},
        {"backup-status.json.tmp", true},
        {".write-probe-20260301-120000-123", true},
        {"app-20260301-120000-manual.db", false},
        {"backup-status.json", false},
        {".backup.lock", false},
        {".db.tmp", false},
        {"notes.tmp", false},
    };
    for (auto [name, leftover] : cases) EXPECT_EQ(is_backup_leftover(name), leftover) << name;
}

TEST(DatabaseWritableTest, TrueForLiveDatabase) {
    test::BackupFixture f;
    EXPECT_TRUE(database_writable(*f.db));
    // The probe leaves no transaction open: a normal write still works.
    f.exec("CREATE TABLE t (x INTEGER);");
}

} // namespace
} // namespace mirvel
