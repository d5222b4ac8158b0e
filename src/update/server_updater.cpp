/*
 * Runs update checks and package downloads on two background threads, coordinated through one
 * guarded download record. start_scheduler launches scheduler_loop, which sleeps, runs
 * run_scheduled_check and sleeps again; a check that finds a release may hand it to
 * start_download. That claims the record by setting it to "running", and download_loop later
 * writes the outcome. Downloads and installs exclude each other because both claim under
 * download_mutex_. stop must run before the members are destroyed, since both threads use this
 * object.
 */
#include "update/server_updater.h"

#include <ctime>
#include <random>

#include "core/ids.h"
#include "core/log.h"
#include "update/package.h"

namespace mirvel {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The retry wait after attempt n is retry_waits[n - 1], so this must stay at most one above that
// array's length of two.
constexpr int kAttempts = 3;

std::string local_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace

ServerUpdater::ServerUpdater(ServerUpdaterConfig config) : config_(std::move(config)) {}

ServerUpdater::~ServerUpdater() { stop(); }

void ServerUpdater::set_state(const std::string& state, const std::string& code, const std::string& message,
                              const std::string& file, int64_t bytes) {
    state_.state = state;
    state_.code = code;
    state_.message = message;
    state_.file = file;
    state_.bytes = bytes;
    state_.at = local_now();
}

void ServerUpdater::start_scheduler() {
    if (!config_.network_mode || !config_.auto_check || stopping_.load()) return;
    const UpdateSettings s = config_.settings();
    if (s.manifest_file.empty() && s.manifest_url.empty()) return;
    std::lock_guard<std::mutex> lock(scheduler_mutex_);
    if (scheduler_.joinable()) return;
    scheduler_ = std::thread([this] { scheduler_loop(); });
}

void ServerUpdater::scheduler_loop() {
    std::mt19937 generator(static_cast<uint32_t>(Clock::now().time_since_epoch().count()));
    std::chrono::milliseconds wait = config_.first_check;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(scheduler_mutex_);
            // The deadline is fixed once, so a spurious wake goes back to waiting for the
            // remainder instead of a full new wait.
            const auto deadline = Clock::now() + wait;
            while (!stopping_.load() && Clock::now() < deadline) scheduler_cv_.wait_until(lock, deadline);
            if (stopping_.load()) return;
        }
        // An exception leaving a thread function would terminate the process; caught here, it
        // costs one check and the loop goes on.
        try {
            run_scheduled_check(static_cast<int64_t>(std::time(nullptr)));
        } catch (const std::exception& e) {
            log_message(LogLevel::WARN, std::string("更新：后台自动检查异常：") + e.what());
        } catch (...) {
            log_message(LogLevel::WARN, "更新：后台自动检查异常：未知错误");
        }
        // 79200 s is 22 h and the remainder is 0 to 14400 s, so the longest wait is 93600 s, 26 h.
        wait = std::chrono::seconds(79200 + generator() % 14401);
    }
}

void ServerUpdater::clear_packages_unless_running(const fs::path& keep) {
    // Held through the removal, so start_download cannot claim the slot while files are being
    // deleted.
    std::lock_guard<std::mutex> lock(download_mutex_);
    if (state_.state == "running" || installing_) return;
    remove_update_packages(config_.download_dir, keep);
}

void ServerUpdater::run_scheduled_check(int64_t now) {
    const UpdateSettings settings = config_.settings();
    if (settings.manifest_file.empty() && settings.manifest_url.empty()) return;
    const UpdateCheckResult check = check_for_update(settings, config_.self_query(), now);
    if (!check.ok) {
        log_message(LogLevel::WARN, "更新：后台自动检查未通过（" + check.code + "）" + check.message);
        return;
    }
    if (!check.decision.update_available) {
        log_message(LogLevel::INFO, "更新：后台自动检查完成，当前已是最新");
        std::lock_guard<std::mutex> lock(download_mutex_);
        if (state_.state == "running" || installing_) return;
        // The packages go next, so a finished download must not keep naming its file; failed and
        // canceled results stay readable.
        if (state_.state == "done") set_state("idle", "", "", "", 0);
        remove_update_packages(config_.download_dir, {});
        return;
    }
    const UpdateManifest& m = check.manifest;
    log_message(LogLevel::INFO, "更新：后台自动检查发现新版本 " + m.version + "（build " + std::to_string(m.build) + "）");
    if (!config_.prefetch || stopping_.load()) return;
    const fs::path package = update_package_path(config_.download_dir, m);
    std::error_code ec;
    const bool present = fs::is_regular_file(package, ec);
    // Without a positive size in the manifest, presence is enough. If file_size fails it returns
    // the largest uintmax_t, which casts to -1 and never equals a positive size, so the package is
    // fetched again.
    const bool right_size = present && (m.size <= 0 || static_cast<int64_t>(fs::file_size(package, ec)) == m.size);
    if (!present || !right_size) {
        start_download(settings, check.manifest_path, m, true);
        return;
    }
    log_message(LogLevel::INFO, "更新：本地已有同版本安装包，跳过后台下载");
    clear_packages_unless_running(package);
}

DownloadStart ServerUpdater::start_download(const UpdateSettings& settings, const std::string& manifest_path,
                                            const UpdateManifest& manifest, bool background) {
    if (stopping_.load()) return DownloadStart::stopping;
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(download_mutex_);
        if (stopping_.load()) return DownloadStart::stopping;
        if (installing_) return DownloadStart::installing;
        if (state_.state == "running") return DownloadStart::busy;
        // A finished thread stays joinable until joined, so it is moved out here and joined below
        // before its member is reused. Setting "running" before the lock is released makes a
        // concurrent caller get busy.
        previous = std::move(download_thread_);
        cancel_requested_.store(false);
        set_state("running", "", "", "", 0);
    }
    if (previous.joinable()) previous.join();
    std::lock_guard<std::mutex> lock(download_mutex_);
    download_thread_ = std::thread([this, settings, manifest_path, manifest, background] {
        download_loop(settings, manifest_path, manifest, background);
    });
    return DownloadStart::started;
}

void ServerUpdater::download_loop(UpdateSettings settings, std::string manifest_path, UpdateManifest manifest,
                                  bool background) {
    const auto canceled_message = [this] { return stopping_.load() ? "服务正在停止，已中止后台下载" : "已取消下载"; };
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (stopping_.load() || cancel_requested_.load()) {
            std::lock_guard<std::mutex> lock(download_mutex_);
            set_state("canceled", "UPDATE_DOWNLOAD_CANCELED", canceled_message(), "", 0);
            return;
        }
        UpdatePackageResult r;
        try {
            r = download_update_package(settings, manifest_path, manifest, config_.download_dir, &cancel_requested_);
        } catch (const std::exception& e) {
            r.code = "UPDATE_DOWNLOAD_FAILED";
            r.message = std::string("下载安装包失败：") + e.what();
        }
        std::unique_lock<std::mutex> lock(download_mutex_);
        if (r.code == "UPDATE_DOWNLOAD_CANCELED") {
            set_state("canceled", r.code, stopping_.load() ? canceled_message() : r.message, "", 0);
            return;
        }
        if (r.ok) {
            set_state("done", r.code, "下载并校验通过", r.file.filename().string(), r.size);
            return;
        }
        // A foreground download fails on its first error; a background one only after attempt 3,
        // which also keeps the index below at 0 or 1.
        if (!background || attempt == kAttempts) {
            set_state("failed", r.code, r.message, "", r.size);
            return;
        }
        // Staying "running" through the wait keeps the slot claimed, so cancel_download still
        // works and begin_install still refuses.
        set_state("running", r.code, "第 " + std::to_string(attempt) + " 次下载失败，稍后自动重试：" + r.message, "",
                  r.size);
        const auto deadline = Clock::now() + config_.retry_waits[attempt - 1];
        while (!stopping_.load() && !cancel_requested_.load() && Clock::now() < deadline) {
            download_cv_.wait_until(lock, deadline);
        }
        if (stopping_.load() || cancel_requested_.load()) {
            set_state("canceled", "UPDATE_DOWNLOAD_CANCELED", canceled_message(), "", 0);
            return;
        }
    }
}

UpdateDownloadState ServerUpdater::download_state() const {
    std::lock_guard<std::mutex> lock(download_mutex_);
    return state_;
}

bool ServerUpdater::cancel_download() {
    {
        std::lock_guard<std::mutex> lock(download_mutex_);
        if (state_.state != "running") return false;
        // Set under the mutex the retry wait uses for its flag check, so the notify below cannot
        // slip between that check and the sleep.
        cancel_requested_.store(true);
    }
    download_cv_.notify_all();
    return true;
}

bool ServerUpdater::begin_install(bool& downloading) {
    std::lock_guard<std::mutex> lock(download_mutex_);
    downloading = state_.state == "running";
    if (downloading || installing_) return false;
    // Whoever got true must call end_install; until then downloads and scheduled package removal
    // are refused.
    installing_ = true;
    return true;
}

void ServerUpdater::end_install() {
    std::lock_guard<std::mutex> lock(download_mutex_);
    installing_ = false;
}

void ServerUpdater::package_removed(const std::string& file, const std::string& code, const std::string& message) {
    std::lock_guard<std::mutex> lock(download_mutex_);
    // A name that no longer matches belongs to another package, so the current result is left
    // alone.
    if (state_.state == "done" && state_.file == file) set_state("failed", code, message, "", 0);
}

void ServerUpdater::stop() {
    stopping_.store(true);
    cancel_requested_.store(true);
    {
        // Taking each mutex once orders the flag before a waiter's check.
        std::lock_guard<std::mutex> a(download_mutex_);
    }
    {
        std::lock_guard<std::mutex> b(scheduler_mutex_);
    }
    download_cv_.notify_all();
    scheduler_cv_.notify_all();
    // The scheduler is joined first because its check may still start a download.
    if (scheduler_.joinable()) scheduler_.join();
    std::thread download;
    {
        std::lock_guard<std::mutex> lock(download_mutex_);
        // Moved out under the lock but joined without it, since download_loop needs the mutex to
        // record its last state.
        download = std::move(download_thread_);
    }
    if (download.joinable()) download.join();
}

} // namespace mirvel
