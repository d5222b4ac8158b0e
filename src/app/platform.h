// What depends on the operating system at start-up: its name for the banner,
// the default data directory, cloud-sync folder detection, the running
// executable's path, the single-instance lock, and the desktop shell entry.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/executable_path.h"

namespace mirvel::platform {

std::string name();
// Default data directory; not created here.
std::filesystem::path app_data_dir();
// The default data directory as users read it in messages ("~/...").
std::string app_data_dir_hint();
// "iCloud Drive", "OneDrive" or empty, judged from the path's text alone.
std::string sync_service_for(const std::filesystem::path& dir);
using mirvel::current_executable_path;

// Runs the desktop shell on the calling (main) thread with the start URL.
// Without a desktop window it prints the URL and keeps the process serving
// while `keep_running` answers true (polled every 200 ms); returns 0 when it
// answers false so that teardown runs in order.
// The desktop window's updater also needs the folders in use and the
// arguments to restart with.
struct WebviewContext {
    std::filesystem::path data_dir;
    std::filesystem::path backup_dir;
    std::vector<std::string> arguments;  // without the program name
};
int run_webview(const std::string& url, const std::string& title, const std::function<bool()>& keep_running,
                const WebviewContext& context = {});

} // namespace mirvel::platform

namespace mirvel {

// The whole-file advisory lock (flock) on app.lock in the data directory,
// and on the directory itself, so that deleting app.lock cannot let a second
// instance in. The locks belong to the open descriptors, so they end with the
// process; the file is never deleted and holds the holder's process id.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // true: held by this process; false: another holds it (see holder_pid).
    // AppError "LOCK_FAILED" when the file cannot be opened.
    bool acquire(const std::filesystem::path& data_dir);
    void release();

    const std::filesystem::path& path() const { return path_; }
    // When busy: the first line of the lock file, trailing CR and spaces off.
    const std::string& holder_pid() const { return holder_pid_; }

private:
    std::filesystem::path path_;
    std::string holder_pid_;
    int fd_ = -1;
    int dir_fd_ = -1;
};

} // namespace mirvel
