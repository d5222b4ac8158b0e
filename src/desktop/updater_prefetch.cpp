// The desktop updater's prefetch: downloading and verifying the package in
// the background, its retries, cancelling and the files it leaves. Split
// from updater.cpp, which keeps the state, preferences and timers.
#include "desktop/updater.h"

#include <cctype>

#include "core/log.h"
#include "desktop/updater_detail.h"
#include "update/verifier.h"

namespace mirvel::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace updater_detail;

namespace {

// Counts the first download too: with 3, a failing automatic prefetch runs once, again after 60
// seconds, again after 600 seconds, then stays "failed".
constexpr int kPrefetchTries = 3;

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, so each char goes through unsigned char
    // first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    // An unreadable file counts as 0 bytes, which finish_prefetch then reports as a size mismatch
    // whenever the package states a size.
    return ec ? 0 : static_cast<int64_t>(n);
}

} // namespace

// ------------------------------------------------------------- prefetch

bool Updater::download_active() const { return static_cast<bool>(active_cancel_); }

// Returns false unless both version and URL are stored; the other fields of `out` are then left
// untouched. A missing hash still returns true, and finish_prefetch rejects that package after the
// download.
bool Updater::pending_package(Package& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.version = text_of(prefs_, "MirvelPendingVersion");
    out.url = text_of(prefs_, "MirvelPendingPackageURL");
    if (out.version.empty() || out.url.empty()) return false;
    out.build = int_of(prefs_, "MirvelPendingBuild");
    out.sha256 = text_of(prefs_, "MirvelPendingPackageSHA256");
    out.size = int_of(prefs_, "MirvelPendingPackageSize");
    return true;
}

// Updates the copy in memory and the saved preferences under one lock, so the two agree. It takes
// mutex_ itself, and std::mutex is not recursive: calling it with the lock held would deadlock.
void Updater::set_prefetch_state(const std::string& state, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    prefetch_state_ = state;
    prefetch_message_ = message;
    prefs_["MirvelPrefetchState"] = state;
    if (message.empty()) {
        prefs_.erase("MirvelPrefetchMessage");
    } else {
        prefs_["MirvelPrefetchMessage"] = message;
    }
    save_prefs_locked();
}

// Leaves dot files alone and keeps both `name` and its ".part"; an empty name keeps neither. A
// missing directory just gives an empty loop, because the iterator gets an error code.
void Updater::remove_prefetch_files_except(const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates_dir(), ec)) {
        const std::string n = e.path().filename().string();
        if (n.empty() || n[0] == '.') continue;
        if (!name.empty() && (n == name || n == name + ".part")) continue;
        fs::remove_all(e.path(), ec);
    }
}

void Updater::cancel_active_download() {
    // Makes stale any result a finished download has already posted to the queue but that has not
    // run yet; the flag below stops only work that still checks it.
    ++prefetch_generation_;
    if (active_cancel_) active_cancel_->store(true);
    // Dropping the pointer is what makes download_active() false, so a new download may start at
    // once. The worker holds its own reference to the flag.
    active_cancel_.reset();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates_dir(), ec)) {
        if (e.path().extension() == ".part") fs::remove(e.path(), ec);
    }
}

void Updater::reset_prefetch() {
    // Disarms a retry that is already scheduled: its timer still fires, but finds another token
    // and returns.
    ++prefetch_retry_token_;
    cancel_active_download();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const char* k : {"MirvelPrefetchVersion", "MirvelPrefetchAttempts", "MirvelPrefetchFile", "MirvelPrefetchBytes",
                              "MirvelPrefetchTotal", "MirvelPrefetchMessage"}) {
            prefs_.erase(k);
        }
        // Written directly instead of through set_prefetch_state, which would lock mutex_ a second
        // time.
        prefs_["MirvelPrefetchState"] = "idle";
        prefetch_state_ = "idle";
        prefetch_message_.clear();
        prefetch_file_.clear();
        prefetch_received_ = prefetch_total_ = 0;
        save_prefs_locked();
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates_dir(), ec)) fs::remove_all(e.path(), ec);
}

void Updater::prepare_prefetch(const Package& p, bool auto_start) {
    if (p.version.empty()) return;
    // A different pending version discards the old one's files, attempts and state. The version is
    // stored after the reset, since the reset erases that key.
    if (pref_text("MirvelPrefetchVersion") != p.version) {
        reset_prefetch();
        set_pref("MirvelPrefetchVersion", p.version);
    }
    std::string state, file;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state = prefetch_state_;
        file = prefetch_file_;
    }
    if (!pref_bool("MirvelPrefetchEnabled", true)) {
        // Switching prefetch off stops work under way or waiting, but a "done" package keeps its
        // state and file.
        if (state == "running" || state == "retrying" || state == "needs_consent") {
            cancel_active_download();
            set_prefetch_state("idle", "");
        }
        return;
    }
    if (state == "done") {
        // The state outlives the file: if the package was deleted from disk, fall back to "idle"
        // and go on as if it had never been downloaded.
        if (file_exists(file)) return;
        set_prefetch_state("idle", "");
        state = "idle";
    }
    // Both states hold for this version until the user starts a download by hand; otherwise every
    // call here would restart what was cancelled or had used up its tries.
    if (state == "canceled" || state == "failed") return;
    if (!pref_bool("MirvelPrefetchNoticeAcked")) return set_prefetch_state("needs_consent", "首次后台下载前需要确认流量提示");
    if (auto_start) return start_prefetch(p, false);
    if (state != "running" && state != "retrying") set_prefetch_state("idle", "");
}

// Automatic starts obey the preference, an earlier cancel and the traffic notice; a manual start
// overrides all three and counts as acknowledging the notice.
void Updater::start_prefetch(const Package& p, bool manual) {
    if (!manual && !pref_bool("MirvelPrefetchEnabled", true)) return;
    if (download_active() || p.version.empty()) return;
    if (pref_text("MirvelPrefetchVersion") != p.version) {
        reset_prefetch();
        set_pref("MirvelPrefetchVersion", p.version);
    }
    std::string state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state = prefetch_state_;
    }
    if (!manual && state == "canceled") return;
    if (!pref_bool("MirvelPrefetchNoticeAcked")) {
        if (!manual) return set_prefetch_state("needs_consent", "首次后台下载前需要确认流量提示");
        set_pref("MirvelPrefetchNoticeAcked", true);
    }
    if (manual) {
        set_pref("MirvelPrefetchAttempts", 0);
        // The user's download replaces a waiting retry, which would otherwise fire later as well.
        ++prefetch_retry_token_;
    }
    const std::string name = package_file_name(p.version, p.build, p.url);
    std::error_code ec;
    fs::create_directories(updates_dir(), ec);
    const bool https = p.url.rfind("https://", 0) == 0 && p.url.size() > 8;
    if (!fs::is_directory(updates_dir(), ec) || name.empty() || !https) {
        return set_prefetch_state("failed", "无法创建更新缓存目录或安装包地址无效");
    }
    const fs::path final_path = updates_dir() / name;
    const fs::path part = updates_dir() / (name + ".part");
    remove_prefetch_files_except(name);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prefs_.erase("MirvelPrefetchFile");
        prefetch_file_.clear();
        prefetch_received_ = 0;
        prefetch_total_ = p.size > 0 ? p.size : 0;
    }
    set_prefetch_state("running", "正在后台下载安装包");
    // Ties the result to this download: if the counter has moved on by the time the queue runs the
    // result, it is dropped.
    const uint64_t generation = ++prefetch_generation_;
    auto cancel = new_download_flag();
    active_cancel_ = cancel;
    auto progress = [this, cancel](int64_t received, int64_t expected) {
        // A cancelled download may still report progress; without this check it would overwrite
        // the counters of its successor.
        if (cancel->load()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        prefetch_received_ = received;
        if (expected > 0) prefetch_total_ = expected;
    };
    TaskQueue* queue = queue_.get();
    std::lock_guard<std::mutex> lock(downloads_mutex_);
    if (closing_) return;
    // The transfer runs outside the queue and only posts its outcome back, so verification and
    // state changes happen on the queue like the other steps. Everything it needs is captured by
    // value, because start_prefetch has returned by then.
    downloads_.emplace_back([this, queue, cancel, progress, generation, part, final_path, p, manual] {
        const std::string error = hooks_.download(p.url, part, p.size, progress, cancel.get());
        if (cancel->load()) return;
        queue->post([this, error, generation, part, final_path, p, manual] {
            if (generation != prefetch_generation_) return;
            finish_prefetch(error, part, final_path, p, manual);
        });
    });
}

// Checks the ".part" file in order: download error, size, hash, then rename. The final name
// therefore appears only for a package that passed, and "done" is set last, once the path is
// stored.
void Updater::finish_prefetch(const std::string& error, const fs::path& part, const fs::path& final_path,
                              const Package& p, bool manual) {
    // Must come before any failure path, or download_active() would stay true and block the next
    // start.
    active_cancel_.reset();
    std::error_code ec;
    if (!error.empty()) {
        fs::remove(part, ec);
        return prefetch_failure("下载失败：" + error, p, manual);
    }
    const int64_t actual = file_size_or_zero(part);
    // A size of 0 means unknown and skips the check; the actual size then serves as the total
    // below.
    if (p.size >= 1 && actual != p.size) {
        fs::remove(part, ec);
        return prefetch_failure("安装包大小不符（应为 " + std::to_string(p.size) + " 字节，实际 " + std::to_string(actual) +
                                    " 字节）",
                                p, manual);
    }
    const std::string digest = file_sha256_hex(part);
    // An empty digest means the file could not be hashed. An empty expected hash never matches
    // either, so a package without one fails.
    if (digest.empty() || digest != lower(p.sha256)) {
        fs::remove(part, ec);
        return prefetch_failure("安装包 SHA-256 校验失败", p, manual);
    }
    fs::remove(final_path, ec);
    fs::rename(part, final_path, ec);
    if (ec) {
        fs::remove(part, ec);
        return prefetch_failure("无法保存安装包：" + ec.message(), p, manual);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prefs_["MirvelPrefetchAttempts"] = 0;
        prefs_["MirvelPrefetchFile"] = final_path.string();
        prefs_["MirvelPrefetchBytes"] = actual;
        prefs_["MirvelPrefetchTotal"] = p.size >= 1 ? p.size : actual;
        prefetch_file_ = final_path.string();
        prefetch_received_ = actual;
        prefetch_total_ = p.size >= 1 ? p.size : actual;
    }
    set_prefetch_state("done", "下载并校验通过");
    log_message(LogLevel::INFO, "更新：后台预下载完成 " + final_path.filename().string());
}

void Updater::prefetch_failure(const std::string& text, const Package& p, bool manual) {
    const int64_t n = pref_int("MirvelPrefetchAttempts");
    set_pref("MirvelPrefetchAttempts", n + 1);
    log_message(LogLevel::WARN, "更新：后台预下载失败（第 " + std::to_string(n + 1) + " 次）：" + text);
    // `n` is the count before this failure: 0 and 1 schedule a retry, 2 gives up. Manual downloads
    // never retry by themselves.
    if (!manual && pref_bool("MirvelPrefetchEnabled", true) && n < kPrefetchTries - 1) {
        set_prefetch_state("retrying", text + "，稍后自动重试（第 " + std::to_string(n + 2) + "/" +
                                           std::to_string(kPrefetchTries) + " 次）");
        const uint64_t token = ++prefetch_retry_token_;
        queue_->post_after(std::chrono::seconds(n == 0 ? 60 : 600), [this, token, p] {
            // Things may have changed during the wait, so the retry runs only if no newer token,
            // switched-off preference or other version has replaced it.
            if (token != prefetch_retry_token_ || !pref_bool("MirvelPrefetchEnabled", true) ||
                pref_text("MirvelPrefetchVersion") != p.version) {
                return;
            }
            start_prefetch(p, false);
        });
        return;
    }
    set_prefetch_state("failed", text);
}

void Updater::download_now(UpdateReply reply) {
    queue_->post([this, reply] {
        auto answer = [&](bool ok, const char* code) { reply_main(reply, {{"ok", ok}, {"code", code}, {"status", status()}}); };
        Package p;
        if (!pending_package(p)) return answer(false, "NO_PENDING_UPDATE");
        if (download_active()) return answer(true, "RUNNING");
        std::string state, file;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state = prefetch_state_;
            file = prefetch_file_;
        }
        if (state == "done" && file_exists(file)) return answer(true, "DONE");
        start_prefetch(p, true);
        {
            // start_prefetch returns nothing, so the answer comes from the state it left: a
            // refused URL, for example, leaves "failed" and answers "FAILED".
            std::lock_guard<std::mutex> lock(mutex_);
            state = prefetch_state_;
        }
        answer(state == "running", state == "running" ? "STARTED" : "FAILED");
    });
}

void Updater::cancel_prefetch(UpdateReply reply) {
    queue_->post([this, reply] {
        std::string state;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state = prefetch_state_;
        }
        // Read before cancelling, which clears the flag. "retrying" counts although nothing is
        // downloading, since a timer is pending; a "done" package answers "NOT_RUNNING" and stays.
        const bool active = download_active() || state == "running" || state == "retrying";
        ++prefetch_retry_token_;
        cancel_active_download();
        if (active) set_prefetch_state("canceled", "已取消本次后台下载");
        reply_main(reply, {{"ok", true}, {"code", active ? "CANCELED" : "NOT_RUNNING"}, {"status", status()}});
    });
}

} // namespace mirvel::desktop
