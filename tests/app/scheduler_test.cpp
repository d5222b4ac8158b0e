#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/daily_backup_scheduler.h"
#include "backup/backup.h"
#include "core/db.h"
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

// Never started: destruction has nothing to join.
TEST(DailyBackupSchedulerTest, UnstartedSchedulerIsHarmless) {
    auto dir = test::temp_dir("sched");
    Db db(dir / "app.db", 2);
    DailyBackupScheduler s(db, dir, dir / "backups");
    EXPECT_EQ(s.attempts(), 0);
}

} // namespace
} // namespace mirvel
