// Pins core/clock's wall clock for a scope: stamps, sign-in locks, sessions
// and SQLite's 'now' on the program's connections stand still, and a test
// moves them on by exactly what it means to, however slow the machine.
#pragma once
#include <chrono>

#include "core/clock.h"

namespace mirvel::test {

class PinnedClock {
public:
    // At the current second.
    PinnedClock() : PinnedClock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {}
    explicit PinnedClock(std::chrono::system_clock::time_point at) { pin_wall_clock(at); }
    ~PinnedClock() { unpin_wall_clock(); }
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;

    void advance(std::chrono::seconds by) { pin_wall_clock(*pinned_wall_clock() + by); }
};

} // namespace mirvel::test
