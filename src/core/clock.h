// The wall clock behind every stamp the ledger writes: now_text and
// today_text, row ids and SQLite's 'now' on the program's connections.
// Tests that compare whole answers pin it to one instant so that those
// answers repeat byte for byte; the program itself never pins it.
#pragma once
#include <chrono>
#include <optional>

namespace mirvel {

std::chrono::system_clock::time_point wall_now();

// While pinned, wall_now() answers `at` and row ids differ only by their
// process-wide counter (4,096 ids before they repeat).
void pin_wall_clock(std::chrono::system_clock::time_point at);
void unpin_wall_clock();
// The pinned instant, or nothing when the clock runs.
std::optional<std::chrono::system_clock::time_point> pinned_wall_clock();

} // namespace mirvel
