/*
 * Checks daily and manual backup runs together with the naming, retention and due-day rules they
 * rest on. The rule tests use placeholder files, because those rules go by file names and, for the
 * due check, by the status file. The run tests work on a live database from BackupFixture and
 * judge a run by its traces: the copy, the status entry, the audit row and the released lock. A
 * success recorded in the status file links the two kinds of run, since a manual backup made today
 * also makes the daily one unnecessary.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <set>

#include "backup/backup.h"
#include "backup_fixture.h"
#include "core/error.h"
#include "documents/document_engine.h"

namespace mirvel {
namespace {

using test::BackupFixture;

// YYYYMMDD of the day `offset` days after y-m-d (noon, so DST never moves it).
std::string day_text(int y, int m, int d, int offset) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    // mktime normalises a day beyond the end of the month: 1 March 2026 with offset 31 gives day
    // 32, which becomes 1 April and the text 20260401.
    tm.tm_mday = d + offset;
    tm.tm_hour = 12;
    std::mktime(&tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

// File names carry the date without dashes, so 2026-03-01 becomes 20260301. remove only shifts the
// kept characters forward; erase cuts off the rest.
std::string today_compact() {
    std::string t = today_text();
    t.erase(std::remove(t.begin(), t.end(), '-'), t.end());
    return t;
}

// A daily name is app-, eight digits, a dash, six digits, then -daily with an optional number, and
// .db at the very end. The number tells apart backups of the same second. app-.db is shorter than
// a stamp, so the parser must cope with names too short to slice.
TEST(ParseDailyNameTest, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"app-20260301-120000-daily.db", true},   {"app-20260301-120000-daily-1.db", true},
        {"app-20260301-120000-dailyx.db", false}, {"app-20260301-120000-manual.db", false},
        {"app-20260301-120000-pre-v20.db", false}, {"app-2026030x-120000-daily.db", false},
        {"app-20260301_120000-daily.db", false},  {"app-20260301-120000-daily.db.tmp", false},
        {"bak-20260301-120000-daily.db", false},  {"app-20260301-120000-daily", false},
        {"app-.db", false},
    };
    for (auto [name, want] : cases) {
        // Both are output parameters and are checked only after a match; what they hold after a
        // refusal is left open.
        std::string stamp, month;
        EXPECT_EQ(parse_daily_name(name, stamp, month), want) << name;
        if (want) {
            EXPECT_EQ(stamp, "20260301-120000") << name;
            EXPECT_EQ(month, "202603") << name;
        }
    }
}

// kept and removed count daily files alone, so in each row they add up to days.
struct RetentionCase {
    const char* name;
    int y, m, d, days;  // one daily backup per day from y-m-d
    int keep;
    int64_t kept, removed;
    std::vector<std::string> must_stay;  // YYYYMMDD
};

void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.name; }

class RetentionTest : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(RetentionTest, KeepsNewestAndMonthly) {
    const RetentionCase& c = GetParam();
    auto dir = test::temp_dir("retention");
    // These come close to the daily pattern without matching it. They are older than the daily
    // files in the table, so a looser match would put them among the oldest candidates for
    // removal.
    std::set<std::string> others = {"app-20200101-000000-manual.db", "app-20200101-000000-pre-v20.db",
                                    "app-20200101-000000-dailyx.db", "pre-restore-20200101-000000.db"};
    for (const auto& o : others) test::touch(dir / o);
    for (int i = 0; i < c.days; ++i) test::touch(dir / ("app-" + day_text(c.y, c.m, c.d, i) + "-010203-daily.db"));

    auto [kept, removed] = apply_daily_retention(dir, c.keep);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(removed, c.removed);
    for (const auto& o : others) EXPECT_TRUE(std::filesystem::exists(dir / o)) << o;
    for (const auto& day : c.must_stay) {
        EXPECT_TRUE(std::filesystem::exists(dir / ("app-" + day + "-010203-daily.db"))) << day;
    }
    // The size of the listing catches what the returned counts could hide: a file reported as
    // removed but still there, or an extra one.
    EXPECT_EQ(test::names_in(dir).size(), others.size() + static_cast<size_t>(c.kept));
}

// In into_april the 30 newest reach back to 11 March; 31 January and 28 February bring the total
// to 32, and 99 - 32 = 67 go. keep_zero shows the monthly rule alone: four months leave four
// files, and 95 go.
INSTANTIATE_TEST_SUITE_P(
    Table, RetentionTest,
    ::testing::Values(
        // 1 March to 9 April: the 30 newest cover both months' newest.
        RetentionCase{"forty_days", 2026, 3, 1, 40, 30, 30, 10, {"20260311", "20260409", "20260331"}},
        // 1 January to 9 April: January's and February's newest survive too.
        RetentionCase{"into_april", 2026, 1, 1, 99, 30, 32, 67, {"20260131", "20260228", "20260311"}},
        RetentionCase{"keep_zero", 2026, 1, 1, 99, 0, 4, 95, {"20260131", "20260228", "20260331", "20260409"}},
        RetentionCase{"few", 2026, 5, 1, 3, 30, 3, 0, {"20260501", "20260503"}}),
    [](const ::testing::TestParamInfo<RetentionCase>& info) { return std::string(info.param.name); });

TEST(RetentionTest, SameSecondBackupsBothCount) {
    auto dir = test::temp_dir("retention");
    // The two January files share a stamp but count as two. With keep at 1 one of them goes, while
    // December's file stays as the newest of its month. Which of the twins survives is not fixed
    // here.
    test::touch(dir / "app-20260101-010203-daily.db");
    test::touch(dir / "app-20260101-010203-daily-1.db");
    test::touch(dir / "app-20251201-010203-daily.db");
    auto [kept, removed] = apply_daily_retention(dir, 1);
    // The newest stamp and the newest of each month stay.
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "app-20251201-010203-daily.db"));
    // A missing directory gives two zeros instead of an exception.
    EXPECT_EQ(apply_daily_retention(dir / "absent", 30), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(DailyBackupDueTest, Table) {
    auto dir = test::temp_dir("due");
    EXPECT_TRUE(daily_backup_due(dir / "absent"));
    EXPECT_TRUE(daily_backup_due(dir));
    // A daily file from an earlier day must not satisfy today's check.
    test::touch(dir / ("app-" + day_text(2020, 1, 1, 0) + "-000000-daily.db"));
    test::touch(dir / ("app-" + today_compact() + "-000000-manual.db"));
    EXPECT_TRUE(daily_backup_due(dir));  // a manual file alone does not count, only its status entry
    // The numbered form counts as a daily backup too, so the day is now covered.
    test::touch(dir / ("app-" + today_compact() + "-000000-daily-2.db"));
    EXPECT_FALSE(daily_backup_due(dir));

    // A fresh directory leaves the status entry as the sole evidence; in the first one today's
    // daily file would already decide.
    auto dir2 = test::temp_dir("due");
    BackupStatus st;
    st.last_success_at = now_text();
    write_status(dir2, st);
    EXPECT_FALSE(daily_backup_due(dir2));  // status names a success today, no file needed
}

// entity_no tells a daily run from a manual one. kind is pasted into the SQL text, so it must not
// contain a single quote.
int64_t backup_audits(const BackupFixture& f, const std::string& kind) {
    return f.scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'backup' AND entity = 'database' AND entity_no = '" +
                    kind + "';");
}

TEST(RunDailyBackupTest, OncePerDayWithStatusAndAudit) {
    BackupFixture f;
    DailyBackupOutcome first = run_daily_backup(*f.db, f.data_dir, {});
    ASSERT_TRUE(first.ran);
    EXPECT_EQ(first.backup.path.parent_path(), f.backup_dir);  // empty backup dir: <data>/backups
    // Retention runs after the copy, so the new backup is itself the one kept.
    EXPECT_EQ(first.kept, 1);
    EXPECT_EQ(first.removed, 0);
    BackupStatus st = backup_status(f.backup_dir);
    // The status file stores the bare file name, not the path, hence filename() here.
    EXPECT_EQ(st.last_success_file, first.backup.path.filename().string());
    EXPECT_EQ(st.last_success_bytes, first.backup.bytes);
    EXPECT_EQ(st.schema_version, target_schema_version());
    EXPECT_EQ(st.count, 1);
    EXPECT_EQ(backup_audits(f, "daily"), 1);
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM audit_log WHERE action='backup' AND detail = '" +
                       std::to_string(first.backup.bytes) + " 字节';"),
              1);

    // The directory is now given explicitly, yet the run finds the first backup because both calls
    // resolve to the same place. The reason says that today is already backed up.
    DailyBackupOutcome second = run_daily_backup(*f.db, f.data_dir, f.backup_dir);
    EXPECT_FALSE(second.ran);
    EXPECT_EQ(second.reason, "今天已备份");
    EXPECT_EQ(backup_status(f.backup_dir).count, 1);
    // The temporary lock is taken and dropped within this expression, so it would fail if either
    // run had kept the directory locked.
    EXPECT_TRUE(BackupDirLock(f.backup_dir).held());  // released again
}

// The copy reads a snapshot on its own connection: a posting whose write
// transaction is open for the whole copy neither waits for it nor makes it
// wait, and commits once the copy is done. (A copy that needed the writer
// could not finish inside this transaction.)
TEST(RunDailyBackupTest, PostingWhileTheCopyRunsSucceeds) {
    BackupFixture f;
    // This insert commits before the copy starts, so the item must appear in the copy while the
    // later document must not.
    f.exec("INSERT INTO item (id, code, name, created_at, updated_at) VALUES (7, 'A', 'a', 'x', 'x');");
    DocumentEngine engine(*f.db);
    DocInput in;
    in.doc_type = "OTH_IN";
    in.warehouse_id = 1;
    in.lines.push_back(DocLineInput{.item_id = 7, .qty = 30000, .price_cents = 250});

    // Declared outside the callback because the result is read after the commit. A future from
    // std::async also waits in its destructor, which inside the callback would hold the
    // transaction open until the copy ended.
    std::future<BackupResult> running;
    std::future_status copied_inside = std::future_status::timeout;
    f.db->write([&](sqlite3* conn) {
        // Posting comes first, so the transaction already has uncommitted changes when the copy
        // begins.
        engine.save_and_approve_on(conn, in, false);
        running = std::async(std::launch::async, [&] { return backup_database(*f.db, f.backup_dir, "daily"); });
        // The time limit turns a deadlock into a failed check: a copy waiting for the writer,
        // which waits here for the copy, would otherwise hang the test.
        copied_inside = running.wait_for(std::chrono::seconds(120));
    });
    EXPECT_EQ(copied_inside, std::future_status::ready) << "the copy waited for the writer";
    const BackupResult copy = running.get();
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM doc_header;"), 1);
    EXPECT_EQ(f.scalar("SELECT qty FROM stock_balance WHERE item_id = 7;"), 30000);
    // The copy holds the snapshot from before the posting committed.
    verify_database(copy.path);
    Db copied(copy.path, 1);
    // No document but one item: the copy shows the database as it stood before the transaction,
    // not a mixture.
    EXPECT_EQ(test::query_i64(copied, "SELECT COUNT(*) FROM doc_header;"), 0);
    EXPECT_EQ(test::query_i64(copied, "SELECT COUNT(*) FROM item;"), 1);
}

TEST(RunDailyBackupTest, ManualBackupTodayMakesDailyNotDue) {
    BackupFixture f;
    // The manual run records today's success in the status file. That entry alone makes the daily
    // run skip, as no daily file exists.
    run_manual_backup(*f.db, f.data_dir, f.backup_dir);
    DailyBackupOutcome o = run_daily_backup(*f.db, f.data_dir, f.backup_dir);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.reason, "今天已备份");
    EXPECT_EQ(backup_audits(f, "manual"), 1);
}

TEST(RunDailyBackupTest, BusyLockSkipsDailyAndRefusesManual) {
    BackupFixture f;
    // The lock file lives in this directory, and no backup run has yet had a chance to create it.
    std::filesystem::create_directories(f.backup_dir);
    BackupDirLock held(f.backup_dir);
    ASSERT_TRUE(held.held());
    // The same busy lock has two outcomes: the daily run returns with ran false and a reason, the
    // manual run throws BACKUP_BUSY.
    DailyBackupOutcome o = run_daily_backup(*f.db, f.data_dir, f.backup_dir);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.reason, "另一进程正在备份");
    try {
        run_manual_backup(*f.db, f.data_dir, f.backup_dir);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BACKUP_BUSY");
        EXPECT_EQ(std::string(e.what()), "另一个备份任务正在进行，请稍后重试。");
    }
    // A busy lock leaves no trace in the status file or the audit log.
    EXPECT_FALSE(std::filesystem::exists(f.backup_dir / "backup-status.json"));
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'backup';"), 0);
}

// A failed verification is recorded, leaves no backup behind, and the day
// stays due so the next attempt tries again.
TEST(RunDailyBackupTest, FailedVerificationIsRecordedAndRetried) {
    BackupFixture f;
    // The copy inherits user_version from the live database, so 5 makes its verification find a
    // schema version other than the expected one.
    f.exec("PRAGMA user_version = 5;");
    EXPECT_THROW(run_daily_backup(*f.db, f.data_dir, f.backup_dir), AppError);
    BackupStatus st = backup_status(f.backup_dir);
    // The rejected copy must be gone, or it would count as a backup and its daily name would mark
    // the day as done.
    EXPECT_EQ(st.count, 0);
    EXPECT_TRUE(st.last_success_at.empty());
    EXPECT_FALSE(st.last_failure_at.empty());
    EXPECT_NE(st.last_failure_reason.find("不一致"), std::string::npos);
    // The audit row is written although the run throws, and the prefix 失败 marks it as a failure.
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM audit_log WHERE action='backup' AND detail LIKE '失败：%';"), 1);
    EXPECT_TRUE(daily_backup_due(f.backup_dir));

    f.exec("PRAGMA user_version = " + std::to_string(target_schema_version()) + ";");
    DailyBackupOutcome o = run_daily_backup(*f.db, f.data_dir, f.backup_dir);
    EXPECT_TRUE(o.ran);
    st = backup_status(f.backup_dir);
    EXPECT_FALSE(st.last_failure_at.empty());  // the failure entry stays beside the success
    EXPECT_FALSE(st.last_success_at.empty());
}

TEST(RunDailyBackupTest, UnwritableDirectoryRecordsNothing) {
    BackupFixture f;
    // A regular file stands where the directory should be. Unlike permission bits, this also stops
    // a test running as root.
    test::touch(f.data_dir / "not-a-dir");
    try {
        run_daily_backup(*f.db, f.data_dir, f.data_dir / "not-a-dir");
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BACKUP_DIR_UNWRITABLE");
    }
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'backup';"), 0);
}

TEST(RunDailyBackupTest, RetentionRunsAfterTheBackup) {
    BackupFixture f;
    std::filesystem::create_directories(f.backup_dir);
    // Offsets 0 to 33 run from 1 January to 3 February 2020. With June 2019 and today's own backup
    // that makes 36 daily files, which split into 31 kept and 5 removed.
    for (int i = 0; i < 34; ++i) test::touch(f.backup_dir / ("app-" + day_text(2020, 1, 1, i) + "-000000-daily.db"));
    test::touch(f.backup_dir / "app-20190615-000000-daily.db");
    DailyBackupOutcome o = run_daily_backup(*f.db, f.data_dir, f.backup_dir);
    ASSERT_TRUE(o.ran);
    // Today's and the 29 newest of 2020 (6 January to 3 February), plus June
    // 2019 as its month's newest; 1 to 5 January go.
    EXPECT_EQ(o.kept, 31);
    EXPECT_EQ(o.removed, 5);
    EXPECT_TRUE(std::filesystem::exists(f.backup_dir / "app-20190615-000000-daily.db"));
    EXPECT_FALSE(std::filesystem::exists(f.backup_dir / "app-20200105-000000-daily.db"));
}

} // namespace
} // namespace mirvel
