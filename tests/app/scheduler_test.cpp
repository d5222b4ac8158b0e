#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/daily_backup_scheduler.h"
#include "backup/backup.h"
#include "core/db.h"
#include "core/log.h"
#include "core/migrations.h"
#include "support/paths.h"

namespace mirvel {
namespace {

void wait_for_attempts(const DailyBackupScheduler& s, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.attempts() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(s.attempts(), n);
}

int daily_files(const std::filesystem::path& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string stamp, month;
        if (parse_daily_name(e.path(), stamp, month)) ++n;
    }
    return n;
}

// However many attempts run, a day gets one daily backup; a restart agrees.
TEST(DailyBackupSchedulerTest, OneBackupPerDayAcrossAttemptsAndRestarts) {
    auto dir = test::temp_dir("sched");
    Db db(dir / "app.db", 2);
    migrate(db);
    {
        DailyBackupScheduler s(db, dir, dir / "backups", std::chrono::milliseconds(1));
        s.start();
        wait_for_attempts(s, 5);
    }
    EXPECT_EQ(daily_files(dir / "backups"), 1);
    {
        DailyBackupScheduler again(db, dir, dir / "backups", std::chrono::milliseconds(1));
        again.start();
        wait_for_attempts(again, 3);
    }
    EXPECT_EQ(daily_files(dir / "backups"), 1);
}

// With the real 30-minute interval, stopping ends the wait at once; the
// destructor returning is the assertion (the test would otherwise time out).
TEST(DailyBackupSchedulerTest, StopWakesTheWaitingThread) {
    auto dir = test::temp_dir("sched");
    Db db(dir / "app.db", 2);
    migrate(db);
    auto s = std::make_unique<DailyBackupScheduler>(db, dir, dir / "backups");
    s->start();
    wait_for_attempts(*s, 1);
    s.reset();
    EXPECT_EQ(daily_files(dir / "backups"), 1);
}

// A failing attempt is logged and retried; the thread keeps going.
TEST(DailyBackupSchedulerTest, FailuresDoNotEndTheThread) {
    auto dir = test::temp_dir("sched");
    Db db(dir / "app.db", 2);
    migrate(db);
    std::ofstream(dir / "blocked") << "x";
    DailyBackupScheduler s(db, dir, dir / "blocked", std::chrono::milliseconds(1));
    s.start();
    wait_for_attempts(s, 3);
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the thread logs: one INFO line for the backup it took, nothing for an
// attempt that finds the day done, one ERROR line for every failed attempt.
TEST(DailyBackupSchedulerTest, LogsTakenBackupsAndFailures) {
    auto dir = test::temp_dir("sched");
    Db db(dir / "app.db", 2);
    migrate(db);
    init_logging(LogOptions{dir / "logs", LogLevel::INFO, 5242880, 3});
    {
        DailyBackupScheduler s(db, dir, dir / "backups", std::chrono::milliseconds(1));
        s.start();
        wait_for_attempts(s, 3);
    }
    std::ofstream(dir / "blocked") << "x";
    {
        DailyBackupScheduler s(db, dir, dir / "blocked", std::chrono::milliseconds(1));
        s.start();
        wait_for_attempts(s, 2);
    }
    shutdown_logging();
    const std::string log = read_text(dir / "logs" / "app.log");
    EXPECT_EQ(count_of(log, "] 每日备份完成，清理旧备份 0 份\n"), 1) << log;
    EXPECT_GE(count_of(log, "[ERROR] "), 2) << log;
    EXPECT_GE(count_of(log, "] 每日备份失败：备份目录不可写：" + (dir / "blocked").string() + "：路径不是目录\n"), 2)
        << log;
}

// Never started: destruction has nothing to join.
TEST(DailyBackupSchedulerTest, UnstartedSchedulerIsHarmless) {
    auto dir = test::temp_dir("sched");
    Db db(dir / "app.db", 2);
    DailyBackupScheduler s(db, dir, dir / "backups");
    EXPECT_EQ(s.attempts(), 0);
}

} // namespace
} // namespace mirvel
