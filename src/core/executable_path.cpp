/*
 * Asks Linux for the running program's file by reading the /proc/self/exe link, and turns a
 * failure into an empty path.
 */
#include "core/executable_path.h"

#include <system_error>

namespace mirvel {

std::filesystem::path current_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

} // namespace mirvel
