/*
 * Pins the wall clock to one instant and checks that the text stamps, the row ids and SQLite's own
 * clock all report it. The zone and the pin are process-wide, so both are undone at the end for
 * the tests that follow.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/db.h"
#include "core/ids.h"
#include "support/paths.h"

using namespace mirvel;

// A pinned clock is every stamp's clock: the texts of now and today, the
// time part of row ids and SQLite's 'now' on the program's connections.
TEST(Clock, PinnedInstantIsEveryStampsNow) {
    const char* zone = std::getenv("TZ");
    const std::string old_zone = zone ? zone : "";
    // POSIX counts offsets westward, so CST-8 is eight hours ahead of UTC: 02:00:07 UTC reads
    // 10:00:07 locally.
    setenv("TZ", "CST-8", 1);
    tzset();
    using namespace std::chrono;
    const system_clock::time_point at = sys_days{year{2026} / April / 15} + hours{2} + seconds{7};
    pin_wall_clock(at);
    EXPECT_EQ(now_text(), "2026-04-15 10:00:07");
    EXPECT_EQ(today_text(), "2026-04-15");
    const int64_t ms_since_2020 = duration_cast<milliseconds>(at - sys_days{year{2020} / January / 1}).count();
    const int64_t first = next_id();
    EXPECT_EQ(first >> 12, ms_since_2020);
    EXPECT_EQ(next_id(), first + 1);

    Db db(test::temp_dir("clock") / "app.db", 1);
    std::string local, utc;
    db.read([&](sqlite3* c) {
        Stmt s(c, "SELECT datetime('now', 'localtime'), datetime('now');");
        ASSERT_TRUE(s.step());
        local = s.text(0);
        utc = s.text(1);
    });
    EXPECT_EQ(local, "2026-04-15 10:00:07");
    EXPECT_EQ(utc, "2026-04-15 02:00:07");

    unpin_wall_clock();
    EXPECT_FALSE(pinned_wall_clock().has_value());
    // An unset TZ must become unset again, because an empty value selects UTC rather than the
    // system zone.
    if (zone) {
        setenv("TZ", old_zone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
