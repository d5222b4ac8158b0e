// The data directory, the database, its backups and the logs hold every
// business record, password hashes and session digests: they belong to the
// account running the program alone, whatever umask it was started under.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

// Adds group and other to the process's file creation mask, so that every
// file and directory created from then on is private to the account. Called
// first thing in main, before any thread starts.
void keep_new_files_private();

struct TightenedPath {
    std::filesystem::path path;
    mode_t from = 0;  // permission bits before and after
    mode_t to = 0;
};

// Takes group and other permissions away from `dir` (following a symbolic
// link to it) and from the regular files and directories directly in it
// whose names start with `prefix` (symbolic links there are left alone).
// Nothing happens when `dir` does not exist. Returns what changed; a path
// that cannot be changed is skipped.
std::vector<TightenedPath> make_private(const std::filesystem::path& dir, std::string_view prefix = {});

// "0755" for a log line.
std::string mode_text(mode_t mode);

} // namespace mirvel
