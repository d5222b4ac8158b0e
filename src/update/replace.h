// Replacing the running executable: the server never swaps its own file.
// It copies the new program next to the executable (hidden, 0755, synced),
// proves it runs (`--version` prints the release's version), then hands the
// swap to a /bin/sh script in a session of its own that outlives it:
//   1. wait for the server process to end (exit_wait_seconds; after that the
//      copy is removed and nothing changes);
//   2. hard-link the executable to "<exe>.old", rename the copy over it (the
//      path never names a missing or partial file);
//   3. start it with the same arguments, folder and environment and wait
//      until GET /api/health answers 200 with the new version (then ".old"
//      goes), the process ends, or health_wait_seconds pass;
//   4. otherwise stop it (TERM, then KILL), rename ".old" back, start the old
//      executable and check it the same way; when the old build does not
//      come up either (a database the new release already migrated), say so.
// Every step is logged to the log file ("update-apply.log").
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "update/package.h"

namespace mirvel {

struct UpdateApplyOptions {
    std::filesystem::path executable;  // the running executable to replace
    std::vector<std::string> arguments;  // its command line without the program
    std::filesystem::path working_directory;  // empty: the executable's folder
    std::filesystem::path log_path;    // empty: "update-apply.log" in the script's folder
    int64_t pid = 0;                   // process to wait for; below 1: this one
    std::string health_url;            // http://<host>:<port>/api/health of this server
    std::string old_version;           // the running version
    std::string new_version;           // the release's version
    int exit_wait_seconds = 120;
    int health_wait_seconds = 600;     // a first start may migrate a big database
};

// The single-quoted shell form of a value ('\'' for a quote inside).
std::string shell_quote(const std::string& value);

// The script's text; "" when a value it must carry holds a line break.
std::string update_replace_script(const UpdateApplyOptions& options, const std::filesystem::path& new_executable);

// Copies `payload` next to `executable` as a hidden file (0755, fsynced) and
// runs it with --version (10 s): it must print `version`. Codes:
// UPDATE_APPLY_FAILED (the folder cannot be written, 500),
// UPDATE_PACKAGE_INVALID (it does not run as that version, 409). On failure
// the copy is gone.
UpdatePackageResult prepare_replacement(const std::filesystem::path& payload, const std::filesystem::path& executable,
                                        const std::string& version);

// Writes "apply-update.sh" (0700) into `dir` and starts it detached in its
// own session. `new_executable` is the prepared copy. Codes:
// UPDATE_APPLY_UNSUPPORTED, UPDATE_APPLY_FAILED.
UpdatePackageResult schedule_update_replace(const std::filesystem::path& new_executable,
                                            const UpdateApplyOptions& options, const std::filesystem::path& dir);

// http://<host>:<port>/api/health for a listen address: 0.0.0.0 (or empty)
// asks 127.0.0.1, :: asks ::1.
std::string health_url_for(const std::string& listen, int port);

} // namespace mirvel
