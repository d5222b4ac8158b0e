#include "support/paths.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mirvel::test {

namespace {

// Scratch folders go when the test process ends: a whole suite run leaves
// gigabytes of databases behind otherwise, and a small disk fills mid-run.
// A forked child that exits must not remove its parent's folders.
// MIRVEL_KEEP_TEST_DIRS=1 keeps them for a look after a failure.
struct Scratch {
    std::mutex mutex;
    std::vector<std::filesystem::path> dirs;
    pid_t owner = ::getpid();

    ~Scratch() {
        if (::getpid() != owner || std::getenv("MIRVEL_KEEP_TEST_DIRS")) return;
        for (const auto& dir : dirs) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

} // namespace

std::filesystem::path temp_dir(const std::string& tag) {
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path() /
                ("mirvel-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    auto& s = scratch();
    std::lock_guard lock(s.mutex);
    s.dirs.push_back(base);
    return base;
}

std::filesystem::path source_dir() { return MIRVEL_SOURCE_DIR; }
std::filesystem::path binary_path() { return MIRVEL_BINARY; }

} // namespace mirvel::test
