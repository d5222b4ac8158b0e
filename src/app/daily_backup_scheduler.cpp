/*
 * Loops on its own thread: an attempt, then a wait that ends at the deadline or when the
 * destructor clears the running flag. A failed attempt is logged and the loop goes on.
 */
#include "app/daily_backup_scheduler.h"

#include "backup/backup.h"
#include "core/log.h"

namespace mirvel {

DailyBackupScheduler::DailyBackupScheduler(Db& db, std::filesystem::path data_dir, std::filesystem::path backup_dir,
                                           std::chrono::milliseconds interval)
    : db_(db), data_dir_(std::move(data_dir)), backup_dir_(std::move(backup_dir)), interval_(interval) {}

DailyBackupScheduler::~DailyBackupScheduler() {
    {
        // The waiter checks the flag under this mutex. Without it the notify could fall between
        // check and sleep, and the join would last until the deadline.
        std::lock_guard<std::mutex> lock(mutex_);
        running_.store(false);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DailyBackupScheduler::start() { thread_ = std::thread([this] { run(); }); }

void DailyBackupScheduler::attempt() {
    try {
        DailyBackupOutcome outcome = run_daily_backup(db_, data_dir_, backup_dir_);
        if (outcome.ran) {
            log_message(LogLevel::INFO, "每日备份完成，清理旧备份 " + std::to_string(outcome.removed) + " 份");
        }
    } catch (const std::exception& e) {
        log_message(LogLevel::ERROR, std::string("每日备份失败：") + e.what());
    } catch (...) {
        // Anything else would end the process from a background thread.
        log_message(LogLevel::ERROR, "每日备份失败：未知错误");
    }
}

void DailyBackupScheduler::run() {
    while (running_.load()) {
        attempt();
        ++attempts_;
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted from the end of the attempt: after a two-minute backup, starts lie 32 minutes
        // apart by default.
        const auto deadline = std::chrono::steady_clock::now() + interval_;
        cv_.wait_until(lock, deadline, [this] { return !running_.load(); });
    }
}

} // namespace mirvel
