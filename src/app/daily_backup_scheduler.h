// The background thread that keeps the daily backup taken while the program
// runs: one attempt at start, then one every 30 minutes on the monotonic
// clock. Whether a backup is due is decided by the backup service from the
// files on disk, so the thread keeps no state between attempts.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace mirvel {

class Db;

class DailyBackupScheduler {
public:
    DailyBackupScheduler(Db& db, std::filesystem::path data_dir, std::filesystem::path backup_dir,
                         std::chrono::milliseconds interval = std::chrono::seconds(1800));
    // Wakes the thread and joins it; an attempt under way finishes first.
    ~DailyBackupScheduler();
    DailyBackupScheduler(const DailyBackupScheduler&) = delete;
    DailyBackupScheduler& operator=(const DailyBackupScheduler&) = delete;

    // Starts the thread once; std::system_error when it cannot be created.
    void start();
    // Attempts finished so far, for observers such as tests.
    int attempts() const { return attempts_.load(); }

private:
    void run();
    void attempt();

    Db& db_;
    std::filesystem::path data_dir_;
    std::filesystem::path backup_dir_;
    std::chrono::milliseconds interval_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> running_{true};
    std::atomic<int> attempts_{0};
};

} // namespace mirvel
