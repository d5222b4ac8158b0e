// Writing files that must survive a crash or power cut once they carry
// their final name: data synced before the rename, the directory after it.
// New files are private to the account (0600).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace mirvel {

// Copies `from` to the new file `to` (replacing it) and syncs it. Returns the
// number of bytes copied; throws std::system_error with the failing call's
// error. `after_first_chunk`, when set, runs once after the first chunk.
int64_t copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::function<void()>& after_first_chunk = {});
// Writes `text` to the new file `to` (replacing it) and syncs it; throws
// std::system_error.
void write_file_synced(const std::filesystem::path& to, const std::string& text);
// fsync of a directory, so a rename or unlink in it is durable; errors ignored.
void sync_directory(const std::filesystem::path& dir);

} // namespace mirvel
