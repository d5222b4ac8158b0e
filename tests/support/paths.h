// Where tests find the source tree, the built executable and scratch space.
#pragma once
#include <filesystem>
#include <string>

namespace mirvel::test {
// A fresh empty directory under the system temp dir, unique per call.
std::filesystem::path temp_dir(const std::string& tag);
std::filesystem::path source_dir();
std::filesystem::path binary_path();
} // namespace mirvel::test
