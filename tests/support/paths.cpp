#include "support/paths.h"

#include <atomic>
#include <unistd.h>

namespace mirvel::test {

std::filesystem::path temp_dir(const std::string& tag) {
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path() /
                ("mirvel-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    return base;
}

std::filesystem::path source_dir() { return MIRVEL_SOURCE_DIR; }
std::filesystem::path binary_path() { return MIRVEL_BINARY; }

} // namespace mirvel::test
