// The running program's own file, as the operating system names it now (an
// update install replaces that file).
#pragma once
#include <filesystem>

namespace mirvel {

// Empty when the system does not say.
std::filesystem::path current_executable_path();

} // namespace mirvel
