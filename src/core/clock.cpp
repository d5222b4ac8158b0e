/*
 * Answers the current time from the system clock or from one pinned instant, held in a
 * process-wide atomic that the pin functions set and wall_now() consults through
 * pinned_wall_clock() first.
 */
#include "core/clock.h"

#include <atomic>
#include <cstdint>

namespace mirvel {

namespace {
// Microseconds since 1970 of the pinned instant; kRunning when not pinned.
constexpr int64_t kRunning = INT64_MIN;
// Relaxed access suffices throughout: the value guards no other data.
std::atomic<int64_t> g_pinned_us{kRunning};
} // namespace

std::chrono::system_clock::time_point wall_now() {
    if (const auto pinned = pinned_wall_clock()) return *pinned;
    return std::chrono::system_clock::now();
}

void pin_wall_clock(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Anything finer than a microsecond is cut off.
    g_pinned_us.store(duration_cast<microseconds>(at.time_since_epoch()).count(), std::memory_order_relaxed);
}

void unpin_wall_clock() { g_pinned_us.store(kRunning, std::memory_order_relaxed); }

std::optional<std::chrono::system_clock::time_point> pinned_wall_clock() {
    const int64_t us = g_pinned_us.load(std::memory_order_relaxed);
    if (us == kRunning) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(us)));
}

} // namespace mirvel
