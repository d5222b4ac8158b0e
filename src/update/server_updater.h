// The network-mode server's own updater: the scheduler thread (first check
// after 30 s, then every 22 to 26 hours), the one download slot with its
// thread, background retries and cancel, and the install slot that keeps a
// download from starting while an install runs. Owned by the HTTP server,
// which stops it before its listener closes.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "update/manifest.h"
#include "update/update_check.h"
#include "update/update_settings.h"

namespace mirvel {

// One per server, under the download mutex.
struct UpdateDownloadState {
    std::string state = "idle";  // idle, running, done, failed, canceled
    std::string code;            // of the last result, or UPDATE_DOWNLOAD_CANCELED
    std::string message;
    std::string file;            // package file name after "done"
    int64_t bytes = 0;
    std::string at;              // local time of the last change
};

struct ServerUpdaterConfig {
    bool network_mode = false;
    bool auto_check = true;
    bool prefetch = true;
    std::filesystem::path download_dir;  // <data>/updates
    std::function<UpdateSettings()> settings;  // built afresh for every check
    std::function<UpdateQuery()> self_query;
    // Waits; tests shorten them.
    std::chrono::milliseconds first_check{30000};
    std::chrono::milliseconds retry_waits[2] = {std::chrono::seconds(60), std::chrono::seconds(600)};
};

enum class DownloadStart { started, busy, installing, stopping };

class ServerUpdater {
public:
    explicit ServerUpdater(ServerUpdaterConfig config);
    ~ServerUpdater();
    ServerUpdater(const ServerUpdater&) = delete;
    ServerUpdater& operator=(const ServerUpdater&) = delete;

    // Starts the scheduler thread in network mode with auto_check on and a
    // manifest configured; otherwise does nothing.
    void start_scheduler();
    // One scheduled check, on the calling thread.
    void run_scheduled_check(int64_t now);

    // Starts the download thread; background downloads try up to 3 times.
    DownloadStart start_download(const UpdateSettings& settings, const std::string& manifest_path,
                                 const UpdateManifest& manifest, bool background);
    UpdateDownloadState download_state() const;
    // Flags a running download; false when none runs.
    bool cancel_download();

    // The install slot: false (and `downloading` set) while a download
    // runs or another install holds it. While held, no download starts.
    bool begin_install(bool& downloading);
    void end_install();
    // Install found the downloaded package `file` (a name in the download
    // folder) gone or deleted it: its finished download no longer stands.
    void package_removed(const std::string& file, const std::string& code, const std::string& message);

    // Sets stopping and cancel, wakes and joins both threads; safe to repeat.
    void stop();
    bool stopping() const { return stopping_.load(); }
    bool scheduler_running() const { return scheduler_.joinable(); }

private:
    void scheduler_loop();
    void download_loop(UpdateSettings settings, std::string manifest_path, UpdateManifest manifest, bool background);
    void set_state(const std::string& state, const std::string& code, const std::string& message,
                   const std::string& file, int64_t bytes);  // caller holds download_mutex_
    void clear_packages_unless_running(const std::filesystem::path& keep);

    ServerUpdaterConfig config_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex download_mutex_;
    std::condition_variable download_cv_;
    UpdateDownloadState state_;
    std::thread download_thread_;
    std::atomic<bool> cancel_requested_{false};
    bool installing_ = false;

    std::mutex scheduler_mutex_;
    std::condition_variable scheduler_cv_;
    std::thread scheduler_;
};

} // namespace mirvel
