// Points at which the crash tests kill or pause a restore, and the wait for
// the database lock. They exist only in the separate test executable built
// with the CMake option MIRVEL_TEST_HOOKS; in the shipped program a hook is
// an empty inline function and the wait is fixed at 30 s.
#pragma once
#include <chrono>

namespace mirvel {

#ifdef MIRVEL_TEST_HOOKS
// MIRVEL_TEST_CRASH_AT=<point>: the process kills itself with SIGKILL there.
// MIRVEL_TEST_PAUSE_AT=<point>: prints "PAUSED <point>" and waits until the
// file MIRVEL_TEST_RESUME_FILE exists.
void test_hook(const char* point);
// MIRVEL_TEST_LOCK_WAIT_MS, else 30 s.
std::chrono::milliseconds database_lock_wait();
#else
inline void test_hook(const char*) {}
inline std::chrono::milliseconds database_lock_wait() { return std::chrono::seconds(30); }
#endif

} // namespace mirvel
