// Compiled only into the test executable (see test_hooks.h).
#ifdef MIRVEL_TEST_HOOKS
#include "backup/test_hooks.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace mirvel {

namespace {

bool env_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

} // namespace

void test_hook(const char* point) {
    if (env_is("MIRVEL_TEST_CRASH_AT", point)) ::kill(::getpid(), SIGKILL);
    if (env_is("MIRVEL_TEST_PAUSE_AT", point)) {
        std::cout << "PAUSED " << point << std::endl;
        const char* resume = std::getenv("MIRVEL_TEST_RESUME_FILE");
        // Bounded, so a test that forgets to resume cannot leave a process behind.
        for (int i = 0; resume && i < 6000 && !std::filesystem::exists(resume); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::chrono::milliseconds database_lock_wait() {
    const char* v = std::getenv("MIRVEL_TEST_LOCK_WAIT_MS");
    if (!v || !*v) return std::chrono::seconds(30);
    return std::chrono::milliseconds(std::strtol(v, nullptr, 10));
}

} // namespace mirvel
#endif
